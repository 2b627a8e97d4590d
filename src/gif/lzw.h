// LZW compressor: the Table Based Image Data of a GIF87a stream, from the LZW
// Minimum Code Size byte to the Block Terminator.
//
// The codes are those of a 5003-slot hash table probed quadratically, which
// decides which strings are known and which new ones find no slot;
// lzw_dictionary.h reproduces those decisions with a dictionary that answers
// every lookup and a shadow of the slots that is walked only for new strings.
// lzw_packer.h packs the codes into sub-blocks.
//
// Every writer returns 0 or the sink's first non-zero code, and nothing more
// is written after it. All state lives in a GifEncoderState that the caller
// owns, so encodings on different threads, or one inside another, never meet.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "gif/callbacks.h"
#include "gif/lzw_dictionary.h"
#include "gif/lzw_packer.h"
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
    uint8_t* shadow;  // the slot shadow's locked platform block, or null
    void* dictionary; // the dictionary's memory, or null
    long giveUps;     // new strings that found no slot: counted, not stored
    long resets;      // Clear Codes written because the table was full
};

// The LZW Minimum Code Size for a bitmap bit count, or 0 for one that the
// compressor does not take.
constexpr int LzwMinimumCodeSize(int bitCount) {
    if (bitCount == 1) return 2; // GIF has no 1-bit code size
    return bitCount >= 2 && bitCount <= 9 ? bitCount : 0;
}

// Takes the shadow's block and dictionaryBytes for the dictionary. Returns 0,
// or 64 with nothing held.
int16_t LzwAcquire(GifEncoderState& st, size_t dictionaryBytes);
// Releases whatever is held; both pointers become null.
void LzwRelease(GifEncoderState& st);

namespace lzw {

// The code stream for minimum code size m: Start, Compress for each span of
// pixels (each below 2^m and 256), End.
template <class Dictionary, class Sink>
class Encoder {
public:
    Encoder(GifEncoderState& st, Sink sink, int m)
        : st_(st), dictionary_(st.dictionary), shadow_(st.shadow), sink_(sink), packer_(sink), m_(m),
          clearCode_(1u << m) {
        st_.giveUps = 0;
        st_.resets = 0;
    }

    // The LZW Minimum Code Size byte and the first Clear Code.
    int16_t Start() {
        if (int16_t status = sink_(static_cast<int16_t>(m_))) return status;
        Reset();
        return packer_.Put(clearCode_, codeBits_);
    }

    // The longest known string grows a pixel at a time; a pixel that makes a
    // new string ends it (Emit), and the new string starts from that pixel.
    int16_t Compress(const uint8_t* pixels, size_t count) {
        size_t i = 0;
        if (!started_) {
            if (count == 0) return 0;
            prefix_ = pixels[i++]; // the first string is the first pixel
            started_ = true;
        }
        unsigned prefix = prefix_;
        for (; i < count; ++i) {
            const unsigned pixel = pixels[i];
            if (const unsigned code = dictionary_.Find(prefix, pixel)) {
                prefix = code;
                continue;
            }
            if (int16_t status = Emit(prefix, pixel)) return status;
            prefix = pixel;
        }
        prefix_ = prefix;
        return 0;
    }

    // The last string, End of Information at the width in force after the
    // last assignment (no width test before it), the pending bytes and the
    // Block Terminator.
    int16_t End() {
        if (started_) {
            if (int16_t status = packer_.Put(prefix_, codeBits_)) return status;
        }
        if (int16_t status = packer_.Put(clearCode_ + 1, codeBits_)) return status;
        return packer_.Finish();
    }

private:
    void Reset() {
        dictionary_.Clear(clearCode_);
        shadow_.Clear();
        nextCode_ = clearCode_ + 2;
        codeBits_ = m_ + 1;
        codeLimit_ = 1u << codeBits_;
    }

    // (prefix, pixel) is new: write prefix and give the new string the next
    // code. When the table has no slot for it, the code is still counted (a
    // decoder adds an entry for every code it reads) but the string is not
    // stored, so it is never found again. Code 4096 is not assigned: the
    // table is full, and a Clear Code follows, still 12 bits wide.
    int16_t Emit(unsigned prefix, unsigned pixel) {
        if (int16_t status = packer_.Put(prefix, codeBits_)) return status;
        const unsigned code = nextCode_;
        if (code > kMaxCode) [[unlikely]] {
            ++st_.resets;
            if (int16_t status = packer_.Put(clearCode_, codeBits_)) return status;
            Reset();
            return 0;
        }
        if (shadow_.Take(HomeSlot(pixel, prefix))) [[likely]] {
            dictionary_.Add(prefix, pixel, code);
        } else {
            ++st_.giveUps;
        }
        nextCode_ = code + 1;
        if (code == codeLimit_) { // the first code that needs another bit
            ++codeBits_;
            codeLimit_ <<= 1;
        }
        return 0;
    }

    GifEncoderState& st_;
    Dictionary dictionary_;
    SlotShadow shadow_;
    Sink sink_;
    LzwPacker<Sink> packer_;
    const int m_;
    const unsigned clearCode_;
    unsigned nextCode_ = 0;
    int codeBits_ = 0;
    unsigned codeLimit_ = 0;
    unsigned prefix_ = 0; // the string matched so far, between spans
    bool started_ = false;
};

// A span source: Next gives the next run of pixels (0, with at least zero
// pixels), -1 after the last one, or another negative value for a failure.
template <class Spans>
concept SpanSource = requires(Spans s, const uint8_t** p, size_t* n) {
    { s.Next(p, n) } -> std::same_as<int16_t>;
};

// A pixel-at-a-time source seen as spans of one pixel, each masked to m bits.
template <class Source>
struct OnePixelSpans {
    Source source;
    unsigned mask;
    uint8_t pixel = 0;

    int16_t Next(const uint8_t** pixels, size_t* count) {
        const int16_t value = source();
        if (value < 0) return value;
        pixel = static_cast<uint8_t>(static_cast<unsigned>(value) & mask);
        *pixels = &pixel;
        *count = 1;
        return 0;
    }
};

// The dictionary for a code size: a direct array while it is small (4096 x
// 2^m codes), a hash above (see the benchmark's dictionary comparison).
template <int m>
struct DictionaryFor {
    using Type = HashDictionary<14>;
};
template <> struct DictionaryFor<2> { using Type = DirectDictionary<2>; };
template <> struct DictionaryFor<3> { using Type = DirectDictionary<3>; };
template <> struct DictionaryFor<4> { using Type = DirectDictionary<4>; };

// Takes the blocks, runs the spans through an encoder until the source ends
// (then End) or fails (its value), and releases the blocks.
template <class Dictionary, class Spans, class Sink>
int16_t CompressUsing(GifEncoderState& st, int m, Spans& spans, Sink sink) {
    if (int16_t status = LzwAcquire(st, Dictionary::kBytes)) return status;
    struct Hold {
        GifEncoderState& st;
        ~Hold() { LzwRelease(st); }
    } hold{st};
    Encoder<Dictionary, Sink> encoder(st, sink, m);
    if (int16_t status = encoder.Start()) return status;
    for (;;) {
        const uint8_t* pixels = nullptr;
        size_t count = 0;
        const int16_t next = spans.Next(&pixels, &count);
        if (next == -1) return encoder.End();
        if (next < 0) return next;
        if (int16_t status = encoder.Compress(pixels, count)) return status;
    }
}

template <class Spans, class Sink>
int16_t CompressSpans(GifEncoderState& st, int m, Spans& spans, Sink sink) {
    switch (m) {
    case 2: return CompressUsing<DictionaryFor<2>::Type>(st, m, spans, sink);
    case 3: return CompressUsing<DictionaryFor<3>::Type>(st, m, spans, sink);
    case 4: return CompressUsing<DictionaryFor<4>::Type>(st, m, spans, sink);
    default: return CompressUsing<DictionaryFor<8>::Type>(st, m, spans, sink);
    }
}

} // namespace lzw

// Compresses the pixels of source into sink, for pixels of pixelBits bits,
// with its source and sink as objects (see gif/callbacks.h): a span source,
// or a pixel-at-a-time function object. Returns 0, the first failing sink's
// code, 350 (pixelBits not 1..9), 64 (no memory for the tables), or the
// source's negative failure value. Pixels at or above 2^m (and 256) are taken
// modulo it. The blocks are released on every path.
template <class Source, class Sink>
int16_t LzwCompressWith(GifEncoderState& st, uint16_t pixelBits, Source source, Sink sink) {
    const int m = LzwMinimumCodeSize(pixelBits);
    if (m == 0) return QTX_ERR_UNSUPPORTED;
    if constexpr (lzw::SpanSource<Source>) {
        return lzw::CompressSpans(st, m, source, sink);
    } else {
        lzw::OnePixelSpans<Source> spans{source, m >= 8 ? 0xFFu : (1u << m) - 1};
        return lzw::CompressSpans(st, m, spans, sink);
    }
}

} // namespace qtx
