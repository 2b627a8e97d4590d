// The LZW encoder on one thread: setup (Start), compress a span (Compress,
// its loop in Run), the end (End); the dictionary and the slot shadow are
// in lzw_dictionary.h, the packer in lzw_packer.h.
//
// Frozen for byte-exactness: the codes it writes, their widths and resets
// (lzw_codes.h) and the give-ups (lzw_dictionary.h); the shadow's block
// taken where the table's was (tests/gif/lzw_differential_test.cpp against
// tests/gif/lzw_oracle.h, tests/robustness/allocation_sweep_test.cpp). Free:
// how it gets there.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "gif/lzw_codes.h"
#include "gif/lzw_dictionary.h"
#include "gif/lzw_packer.h"
#include "gif/pipeline_settings.h"
#include "platform/block.h"
#include "qtxogif.h"

namespace qtx {

inline constexpr int kLzwTableSlots = lzw::kTableSlots;
// The table's block: 5003 slots of 5 bytes (prefix, code, suffix). The shadow
// takes a block of this size where the table did, so that an allocation
// fails where it always has.
inline constexpr uint32_t kLzwTableBytes = kLzwTableSlots * 5;
inline constexpr int kLzwMaxCodeBits = 12;
inline constexpr unsigned kLzwMaxCode = lzw::kMaxCode;
static_assert(lzw::SlotShadow::kBytes <= kLzwTableBytes);

// The encoder's state, one per encoding in progress; the caller owns it (a
// conversion keeps it in its record) and may reuse it for the next encoding.
// The blocks are held only while an encoding runs; the counts are those of
// the last encoding.
struct GifEncoderState {
    bool pipelined;   // the caller's choice: a span source's encoding runs on four or five threads
    uint8_t* shadow;  // the slot shadow: shadowBlock's bytes, or null
    OwnedBlock shadowBlock;
    void* dictionary; // the dictionary's memory, or null
    long giveUps;     // new strings that found no slot: counted, not stored
    long resets;      // Clear Codes written because the table was full
    // Threads for the pipeline, lent by the caller: takeThreads(context, n)
    // is true when n more threads may run now, and giveThreads hands them
    // back (null: always). With joinLater, an encoding that starts on one
    // thread starts its pipeline at a Clear Code once they can be had.
    bool (*takeThreads)(void* context, int count);
    void (*giveThreads)(void* context, int count);
    void* threadsContext;
    bool joinLater;
    lzw::PipelineSettings pipeline; // the caller's settings for this encoding's pipeline
};

// Takes the shadow's block and dictionaryBytes for the dictionary. Returns 0,
// or 64 with nothing held.
int16_t LzwAcquire(GifEncoderState& st, size_t dictionaryBytes);
// Releases whatever is held; both pointers become null.
void LzwRelease(GifEncoderState& st);

namespace lzw {

// The code stream for minimum code size m after its size byte: Start (or
// Resume), Compress for each span of pixels (each below 2^m and 256), End.
template <class Dictionary, class Sink>
class Encoder {
public:
    Encoder(GifEncoderState& st, LzwPacker<Sink>& packer, int m)
        : st_(st), dictionary_(st.dictionary), shadow_(st.shadow), packer_(packer), clearCode_(1u << m), codes_(m) {}

    // An empty table and the first Clear Code.
    int16_t Start() {
        Reset();
        return packer_.Put(clearCode_, codes_.Bits());
    }

    // Takes over a cycle begun elsewhere whose shadow is in place: the first
    // `stored` strings of the cycle (prefixes[r], pixels[r]) hold codes
    // 2^m + 2 + r, the code count is as given, and `prefix` is the string
    // matched so far.
    void Resume(const uint16_t* prefixes, const uint8_t* pixels, size_t stored, const CodeCount& codes,
                unsigned prefix) {
        dictionary_.Clear(clearCode_);
        for (size_t r = 0; r < stored; ++r) {
            dictionary_.Find(prefixes[r], pixels[r]); // where Add puts it
            dictionary_.Add(prefixes[r], pixels[r], clearCode_ + 2 + static_cast<unsigned>(r));
        }
        codes_ = codes;
        prefix_ = prefix;
        started_ = true;
    }

    // The longest known string grows a pixel at a time; a pixel that makes a
    // new string ends it (its prefix is written), and the new string starts
    // from that pixel.
    int16_t Compress(const uint8_t* pixels, size_t count) {
        pixelsInCycle_ += count;
        size_t i = 0;
        if (!started_) {
            if (count == 0) return 0;
            prefix_ = pixels[i++]; // the first string is the first pixel
            started_ = true;
        }
        while (i < count) {
            // A cycle's dictionary mode is fixed: Run returns at a reset.
            const int16_t status = UsesLast(dictionary_) ? Run<true>(pixels, count, i) : Run<false>(pixels, count, i);
            if (status) return status;
        }
        return 0;
    }

    // The last string and End of Information at the width in force after
    // the last assignment.
    int16_t End() { return packer_.End(started_, prefix_, codes_.EndCode(), codes_.Bits()); }

private:
    void Reset() {
        if constexpr (requires { dictionary_.Clear(clearCode_, true); }) {
            dictionary_.Clear(clearCode_, LongStrings(pixelsInCycle_));
        } else {
            dictionary_.Clear(clearCode_);
        }
        pixelsInCycle_ = 0;
        shadow_.Clear();
        codes_.Reset();
    }

    // Compresses pixels[i..count) until the end or a Clear Code. Everything
    // the loop changes lives in locals (copies of the dictionary, the shadow,
    // the code count and the packer's bits), so that no byte stored into the
    // tables makes the compiler reload it; they go back at every exit.
    //
    // A pixel that makes a new string (prefix, pixel): prefix is written and
    // the new string gets the next code (CodeCount: when the table is full, a
    // Clear Code instead). When the table has no slot for it, the code is
    // still counted but the string is not stored, so it is never found
    // again.
    template <bool kOn>
    int16_t Run(const uint8_t* pixels, size_t count, size_t& at) {
        Dictionary dictionary = dictionary_;
        SlotShadow shadow = shadow_;
        CodeCount codes = codes_;
        uint8_t* const out = packer_.Data();
        typename LzwPacker<Sink>::Bits bits = packer_.Take();
        // The string matched so far, as the dictionary's key.
        unsigned prefix = Dictionary::KeyOf(prefix_);
        int16_t status = 0;
        const uint8_t* next = pixels + at;
        const uint8_t* const end = pixels + count;
        for (; next < end; ++next) {
            const unsigned pixel = *next;
            if (const unsigned key = FindKeyIn<kOn>(dictionary, prefix, pixel)) {
                prefix = key;
                continue;
            }
            const unsigned prefixCode = Dictionary::CodeOf(prefix);
            // The next lookup is (pixel, the next pixel): its slot is fetched
            // while the code is written and the new string's slot found.
            if (next + 1 < end) dictionary.Prefetch(pixel, next[1]);
            if (LzwPacker<Sink>::Due(bits)) [[unlikely]] {
                if ((status = packer_.Spill(bits))) break;
            }
            LzwPacker<Sink>::PutTo(out, bits, prefixCode, codes.Bits());
            if (codes.Full()) [[unlikely]] {
                ++st_.resets;
                if (LzwPacker<Sink>::Due(bits)) {
                    if ((status = packer_.Spill(bits))) break;
                }
                LzwPacker<Sink>::PutTo(out, bits, clearCode_, codes.Bits());
                packer_.Keep(bits);
                prefix_ = pixel;
                at = static_cast<size_t>(next + 1 - pixels);
                Reset();
                return 0;
            }
            const unsigned code = codes.Assign();
            if (shadow.Take(HomeSlot(pixel, prefixCode))) [[likely]] {
                AddKeyIn<kOn>(dictionary, prefix, pixel, code);
            } else {
                ++st_.giveUps;
            }
            // The new string starts at this pixel: at a run of it, with the
            // longest string of the run the dictionary knows.
            prefix = Dictionary::KeyOf(pixel);
            size_t run;
            if (TakeRun<kOn>(dictionary, next, end, pixel, &prefix, &run)) next += run - 1;
        }
        dictionary_ = dictionary;
        codes_ = codes;
        packer_.Keep(bits);
        prefix_ = Dictionary::CodeOf(prefix);
        at = static_cast<size_t>(next - pixels);
        return status;
    }

    GifEncoderState& st_;
    Dictionary dictionary_;
    SlotShadow shadow_;
    LzwPacker<Sink>& packer_;
    const unsigned clearCode_;
    CodeCount codes_;
    unsigned prefix_ = 0; // the string matched so far, between spans
    bool started_ = false;
    uint64_t pixelsInCycle_ = 0; // about: counted a span at a time
};

// A span source: Next gives the next run of pixels (0, with zero or more
// pixels), -1 after the last one, or another negative value for a failure.
template <class Spans>
concept SpanSource = requires(Spans s, const uint8_t** p, size_t* n) {
    { s.Next(p, n) } -> std::same_as<int16_t>;
};

// The spans through the encoder until the source ends (then End) or fails
// (its value).
template <class Encoder, class Spans>
int16_t RunSpans(Encoder& encoder, Spans& spans) {
    for (;;) {
        const uint8_t* pixels = nullptr;
        size_t count = 0;
        const int16_t next = spans.Next(&pixels, &count);
        if (next == -1) return encoder.End();
        if (next < 0) return next;
        if (int16_t status = encoder.Compress(pixels, count)) return status;
    }
}

} // namespace lzw
} // namespace qtx
