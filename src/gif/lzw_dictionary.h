// The compressor's string table, in two parts.
//
// The codes of a GIF depend on the table only through three things: which
// strings it holds, when it is reset, and which lookups give up. The filter's
// table is 5003 slots probed quadratically from the home slot
// ((pixel << 5) ^ prefix) mod 5003; a lookup that meets neither its string nor
// an empty slot among the 2502 slots it can reach gives up, and that string
// gets its code counted but no slot. A string once stored is always found
// again (slots only fill until the next reset), so:
//
// - a dictionary of our own choosing answers every lookup, and
// - a shadow of the 5003 slots' occupancy, walked only when a string is new,
//   says where the filter would have put it, or that it would have given up.
//
// Together they give the filter's codes exactly.
//
// Frozen for byte-exactness: the slot emulation (SlotShadow, HomeSlot: which
// strings the filter's table holds, and which lookups give up). Free: the
// dictionaries, which only have to answer every lookup. Guarded by
// tests/gif/lzw_differential_test.cpp against the literal oracle
// tests/gif/lzw_oracle.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>


namespace qtx::lzw {

inline constexpr int kTableSlots = 5003; // the filter's slot count, prime
// Slots h + k*k (mod 5003) for k = 0..2501 are distinct; later k repeat them.
inline constexpr unsigned kReachableSlots = (kTableSlots + 1) / 2; // 2502
inline constexpr unsigned kMaxCode = 4095;

// The filter's home slot. pixel < 256 and prefix < 4096, so the value lies
// below 8192 and one subtraction reduces it.
inline unsigned HomeSlot(unsigned pixel, unsigned prefix) {
    const unsigned v = (pixel << 5) ^ prefix;
    return v >= kTableSlots ? v - kTableSlots : v;
}

// How many steps a walk looks at together (see SlotShadow::Take). With 1,
// photo8 mispredicted twice as often; with 8 it took more instructions and
// mispredicted more than with 4 (docs/PERFORMANCE.md).
inline constexpr unsigned kWalkGroup = 4;

// k*k mod 5003 for every step k a walk can take, where it resumes, and one
// group more, so that a group that begins below 2502 reads inside the table.
struct Squares {
    uint16_t at[kReachableSlots + kWalkGroup];
};
constexpr Squares MakeSquares() {
    Squares s{};
    for (unsigned k = 0; k < kReachableSlots + kWalkGroup; ++k) s.at[k] = static_cast<uint16_t>(k * k % kTableSlots);
    return s;
}
inline constexpr Squares kSquares = MakeSquares();

// Which of the 5003 slots the filter would have filled since the last reset.
// For every home slot it remembers the first step k whose slot is not known
// to be taken: all slots h + j*j with j below it were taken when a walk from
// h passed them, and taken slots stay taken, so the next walk from h starts
// there. The taken flags are kept twice over, slot s also at s + 5003, so
// that h + k*k (mod 5003) is looked up as h + (k*k mod 5003) with no
// reduction. It works in caller-given memory (kBytes, any alignment of 2):
// the resume steps, then the flags, so that one pointer reaches both.
class SlotShadow {
public:
    static constexpr size_t kResumeBytes = kTableSlots * sizeof(uint16_t) + 2;
    static constexpr size_t kBytes = kResumeBytes + 2 * kTableSlots;

    explicit SlotShadow(uint8_t* memory) : memory_(memory) {}

    void Clear() { std::memset(memory_, 0, kBytes); }

    // Takes the slot the filter would give a new string whose home slot is
    // `home`; false when all reachable slots are taken (the filter gives up).
    // The steps are looked at kWalkGroup together and the first free one of
    // the group taken: how far a walk goes varies from string to string, and
    // one branch per group mispredicts far less often than one per step.
    [[gnu::always_inline]] bool Take(unsigned home) {
        static_assert(kWalkGroup == 4, "the group's flags are read one by one below");
        uint16_t* const resume = reinterpret_cast<uint16_t*>(memory_);
        uint8_t* const taken = memory_ + kResumeBytes;
        const uint8_t* const flags = taken + home;
        for (unsigned k = resume[home]; k < kReachableSlots; k += kWalkGroup) {
            const uint16_t* squares = kSquares.at + k;
            const unsigned group = unsigned{flags[squares[0]]} | unsigned{flags[squares[1]]} << 1 |
                                   unsigned{flags[squares[2]]} << 2 | unsigned{flags[squares[3]]} << 3;
            if (group == (1u << kWalkGroup) - 1) continue;
            // Never a step past the last reachable one: step 5003 - j reaches
            // the slot of step j, which lies below it and is taken (below k,
            // or before it in this group).
            const unsigned step = k + static_cast<unsigned>(__builtin_ctz(~group));
            const unsigned at = home + kSquares.at[step]; // one of the slot's two flags
            taken[at] = 1;
            taken[at >= kTableSlots ? at - kTableSlots : at + kTableSlots] = 1;
            resume[home] = static_cast<uint16_t>(step + 1);
            return true;
        }
        resume[home] = static_cast<uint16_t>(kReachableSlots);
        return false;
    }

private:
    uint8_t* memory_;
};

// The dictionary for small pixels: the code of string (prefix, pixel) at
// next[prefix][pixel], 0 for none (no assigned code is 0). A code's row is
// emptied when the code is assigned, and the roots' rows at a reset, so a
// reset costs 2^m rows and no row is cleared that was not used.
//
// A loop that follows a run of known strings waits on each lookup for the
// one before, so each must cost no more than a load. The encoder's loop
// holds a string as its key (KeyOf: the offset of its code's row, which is
// what the array stores while that fits 16 bits), and the next lookup is
// one load at column pixel, row key, with nothing to compute in between.
template <int kPixelBits>
class DirectDictionary {
public:
    static constexpr unsigned kWidth = 1u << kPixelBits;
    static constexpr size_t kBytes = size_t{kMaxCode + 1} * kWidth * sizeof(uint16_t);
    static constexpr bool kRowOffsets = (kMaxCode << kPixelBits) <= 0xFFFFu;
    // Up to 4 bits, strings run to a dozen pixels and more, and runs of one
    // pixel are common in every kind of image.
    static constexpr bool kSmallPixels = kPixelBits <= 4;

    explicit DirectDictionary(void* memory) : next_(static_cast<uint16_t*>(memory)) {}

    void Clear(unsigned roots) { std::memset(next_, 0, size_t{roots} * kWidth * sizeof(uint16_t)); }

    static unsigned KeyOf(unsigned code) { return kRowOffsets ? code << kPixelBits : code; }
    static unsigned CodeOf(unsigned key) { return kRowOffsets ? key >> kPixelBits : key; }

    // The key of string (key, pixel), 0 for none.
    unsigned FindKey(unsigned key, unsigned pixel) const {
        if constexpr (kRowOffsets) {
            const uint16_t* column = next_ + pixel;
            // Kept apart from the key, so that the load's address is the
            // column plus the key and the key waits on nothing but a load.
            __asm__("" : "+r"(column));
            return column[key];
        } else {
            return next_[key * kWidth + pixel];
        }
    }
    void AddKey(unsigned key, unsigned pixel, unsigned code) {
        const unsigned row = kRowOffsets ? key : key * kWidth;
        next_[row + pixel] = static_cast<uint16_t>(KeyOf(code));
        std::memset(next_ + size_t{code} * kWidth, 0, kWidth * sizeof(uint16_t));
    }

    unsigned Find(unsigned prefix, unsigned pixel) const { return CodeOf(FindKey(KeyOf(prefix), pixel)); }
    void Add(unsigned prefix, unsigned pixel, unsigned code) { AddKey(KeyOf(prefix), pixel, code); }
    void Prefetch(unsigned prefix, unsigned pixel) const { __builtin_prefetch(next_ + prefix * kWidth + pixel); }

    uint8_t* Memory() const { return reinterpret_cast<uint8_t*>(next_); }

private:
    uint16_t* next_;
};

// The dictionary for pixels up to 8 bits: open addressing with a
// multiplicative hash over kSlots words, each (prefix << 8 | pixel) << 12 |
// code, 0 for empty. At most 4090 strings, so the load stays below a half
// (an eighth with the encoder's 32768 slots). Find remembers the empty slot
// it ended on, where Add of the same string goes.
template <int kSlotBits>
class HashDictionary {
public:
    static constexpr unsigned kSlots = 1u << kSlotBits;
    static constexpr size_t kBytes = size_t{kSlots} * sizeof(uint32_t);

    explicit HashDictionary(void* memory) : slots_(static_cast<uint32_t*>(memory)) {}

    void Clear(unsigned /*roots*/) { std::memset(slots_, 0, kBytes); }

    // One load and no branch when the string's home slot holds it or is
    // empty, which at this load is nearly always; only a slot taken by
    // another string makes it look further.
    unsigned Find(unsigned prefix, unsigned pixel) {
        const uint32_t key = prefix << 8 | pixel;
        uint32_t at = Home(key);
        uint32_t word = slots_[at];
        while (static_cast<int>(word != 0) & static_cast<int>((word >> 12) != key)) [[unlikely]] {
            at = (at + 1) & (kSlots - 1);
            word = slots_[at];
        }
        empty_ = at;
        return word & 0xFFFu;
    }

    // The miss path's next lookup is known a pixel ahead: its slot is
    // fetched while this one is decided.
    void Prefetch(unsigned prefix, unsigned pixel) const { __builtin_prefetch(slots_ + Home(prefix << 8 | pixel)); }

    // Right after a Find of the same string that returned 0.
    void Add(unsigned prefix, unsigned pixel, unsigned code) {
        slots_[empty_] = (prefix << 8 | pixel) << 12 | code;
    }

    // A string's key is its code.
    static unsigned KeyOf(unsigned code) { return code; }
    static unsigned CodeOf(unsigned key) { return key; }
    unsigned FindKey(unsigned key, unsigned pixel) { return Find(key, pixel); }
    void AddKey(unsigned key, unsigned pixel, unsigned code) { Add(key, pixel, code); }

    uint8_t* Memory() const { return reinterpret_cast<uint8_t*>(slots_); }

private:
    static uint32_t Home(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kSlotBits); }

    uint32_t* slots_;
    uint32_t empty_ = 0;
};

// The keys of the strings of one pixel repeated, pixel^j for j = 1 up to
// the longest the dictionary holds, so that a loop at the start of a run of
// one colour takes the longest such string it knows in one step instead of
// one lookup per pixel (flat artwork: runs of hundreds of pixels, matched
// by strings as long). A dictionary only ever holds pixel^(j+1) if it holds
// pixel^j, and it gets it from a string (pixel^j, pixel), so an Added of
// each string stored keeps the table whole; strings that find no slot are
// never added, here or in the dictionary. The keys of one pixel are kept in
// blocks of 64, found through a directory per pixel; a reset costs the
// roots' lengths and tops.
class RunKeys {
public:
    static constexpr unsigned kBlock = 64;
    // pixel^1 needs no block; the other strings of a cycle, at most 4094 of
    // them spread over at most 256 pixels, need one block per 64 of a pixel
    // or part of it.
    static constexpr unsigned kBlocks = (kMaxCode + 1) / kBlock + 256;
    static constexpr unsigned kDirectory = (kMaxCode + 1) / kBlock;
    // In 16-bit words: the blocks used, each pixel's longest run, its key,
    // the directories, the blocks.
    static constexpr size_t kLength = 2, kTop = kLength + 256, kDirectoryAt = kTop + 256,
                            kBlocksAt = kDirectoryAt + 256 * kDirectory;
    static constexpr size_t kBytes = (kBlocksAt + size_t{kBlocks} * kBlock) * sizeof(uint16_t);

    explicit RunKeys(void* memory) : words_(static_cast<uint16_t*>(memory)) {}

    // An empty cycle: root r is r^1, its key rootKey(r). Pixels lie below
    // 256 even where the roots go up to 511 (9-bit codes for 8-bit pixels).
    template <class KeyOf>
    void Clear(unsigned roots, KeyOf rootKey) {
        words_[0] = 0;
        for (unsigned r = 0; r < roots && r < 256; ++r) {
            words_[kLength + r] = 1;
            words_[kTop + r] = static_cast<uint16_t>(rootKey(r));
        }
    }

    // String (prefix, pixel) was stored with key `key`.
    void Added(unsigned prefixKey, unsigned pixel, unsigned key) {
        if (prefixKey != words_[kTop + pixel]) [[likely]]
            return;
        const unsigned at = words_[kLength + pixel]++ - 1u; // pixel^(at + 2) lies at `at`
        words_[kTop + pixel] = static_cast<uint16_t>(key);
        uint16_t& block = words_[kDirectoryAt + pixel * kDirectory + at / kBlock];
        if (at % kBlock == 0) block = words_[0]++;
        words_[kBlocksAt + size_t{block} * kBlock + at % kBlock] = static_cast<uint16_t>(key);
    }

    unsigned Longest(unsigned pixel) const { return words_[kLength + pixel]; }
    // The key of pixel^j, 2 <= j <= Longest(pixel).
    unsigned Key(unsigned pixel, unsigned j) const {
        const unsigned at = j - 2;
        return words_[kBlocksAt + size_t{words_[kDirectoryAt + pixel * kDirectory + at / kBlock]} * kBlock + at % kBlock];
    }

private:
    uint16_t* words_;
};

// How many of at[0..end) equal pixel, from the first on.
inline size_t RunLength(const uint8_t* at, const uint8_t* end, unsigned pixel) {
    const uint8_t* p = at;
    const uint64_t all = 0x0101010101010101ull * pixel;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (const uint64_t differ = word ^ all) {
            if constexpr (std::endian::native == std::endian::little) {
                return static_cast<size_t>(p - at) + static_cast<size_t>(__builtin_ctzll(differ) / 8);
            } else {
                return static_cast<size_t>(p - at) + static_cast<size_t>(__builtin_clzll(differ) / 8);
            }
        }
        p += 8;
    }
    while (p < end && *p == pixel) ++p;
    return static_cast<size_t>(p - at);
}

// A dictionary for pixels of at most 4 bits (DirectDictionary::kSmallPixels).
template <class Dictionary>
consteval bool SmallPixels() {
    if constexpr (requires { Dictionary::kSmallPixels; }) {
        return Dictionary::kSmallPixels;
    } else {
        return false;
    }
}

// A dictionary with two accelerators in front. Each code's last extension:
// the pixel that a code was last extended by and the code of the longer
// string, in a 16 KB array indexed by the code. In flat artwork the lookups
// extend each code by the pixel they did last time, and so find it in one
// small load instead of the inner dictionary's larger one; elsewhere the
// extra load and its ill-predicted test cost more than they save. So the
// array is used in a cycle (reset to reset) only when the caller asks for it
// at the reset (the encoders do after a cycle of strings of 32 pixels or
// more on average). A code's entry is emptied when the code is assigned, the
// roots' entries at a reset. And the run keys (RunKeys) for the loops'
// TakeRun: behind the direct arrays in every cycle (runs are common at 1 to
// 4 bits: photo4 gets about 20% faster), behind the hash only in the cycles
// of long strings, since elsewhere the hash's loop, which would hold one
// value more than it has registers for, got slower on photographs.
template <class Inner>
class LastExtension {
public:
    static constexpr size_t kLastBytes = (kMaxCode + 1) * sizeof(uint32_t);
    // Pixels of at most 4 bits: the run keys are kept in every cycle, not
    // only in those of long strings.
    static constexpr bool kSmallPixels = SmallPixels<Inner>();
    static constexpr size_t kBytes = Inner::kBytes + kLastBytes + RunKeys::kBytes;
    static_assert(Inner::kBytes % alignof(uint32_t) == 0);

    explicit LastExtension(void* memory) : inner_(memory) {}

    void Clear(unsigned roots, bool useLast = false) {
        inner_.Clear(roots);
        on_ = useLast;
        if (on_ || kSmallPixels) Runs().Clear(roots, [](unsigned r) { return Inner::KeyOf(r); });
        if (on_) std::memset(Last(), 0, size_t{roots} * sizeof(uint32_t));
    }

    unsigned Find(unsigned prefix, unsigned pixel) { return on_ ? FindAs<true>(prefix, pixel) : FindAs<false>(prefix, pixel); }
    void Add(unsigned prefix, unsigned pixel, unsigned code) {
        if (on_) {
            AddAs<true>(prefix, pixel, code);
        } else {
            AddAs<false>(prefix, pixel, code);
        }
    }

    void Prefetch(unsigned prefix, unsigned pixel) const {
        if constexpr (requires { inner_.Prefetch(prefix, pixel); }) inner_.Prefetch(prefix, pixel);
    }

    // Both arrays lie at fixed offsets after the inner dictionary's memory,
    // so that a loop holds one pointer for all three.
    RunKeys Runs() const { return RunKeys(inner_.Memory() + Inner::kBytes + kLastBytes); }

    // Find and Add for a caller that keeps the mode itself between resets.
    bool UsesLast() const { return on_; }
    template <bool kOn>
    unsigned FindAs(unsigned prefix, unsigned pixel) {
        if constexpr (!kOn) return inner_.Find(prefix, pixel);
        const uint32_t last = Last()[prefix];
        if ((last & 0x1FFu) == pixel + 1) return last >> 9;
        const unsigned code = inner_.Find(prefix, pixel);
        if (code) Last()[prefix] = code << 9 | (pixel + 1);
        return code;
    }

    // The inner dictionary's keys (see DirectDictionary): with the array of
    // last extensions on, which is indexed by code, through codes.
    static unsigned KeyOf(unsigned code) { return Inner::KeyOf(code); }
    static unsigned CodeOf(unsigned key) { return Inner::CodeOf(key); }
    template <bool kOn>
    unsigned FindKeyAs(unsigned key, unsigned pixel) {
        if constexpr (!kOn) {
            return inner_.FindKey(key, pixel);
        } else {
            return KeyOf(FindAs<true>(CodeOf(key), pixel));
        }
    }
    template <bool kOn>
    void AddKeyAs(unsigned key, unsigned pixel, unsigned code) {
        if constexpr (!kOn) {
            inner_.AddKey(key, pixel, code);
            if constexpr (kSmallPixels) Runs().Added(key, pixel, KeyOf(code));
        } else {
            AddAs<true>(CodeOf(key), pixel, code);
        }
    }

    // Right after a Find of the same string that returned 0.
    template <bool kOn>
    void AddAs(unsigned prefix, unsigned pixel, unsigned code) {
        inner_.Add(prefix, pixel, code);
        if constexpr (kOn || kSmallPixels) Runs().Added(KeyOf(prefix), pixel, KeyOf(code));
        if constexpr (!kOn) return;
        Last()[prefix] = code << 9 | (pixel + 1);
        Last()[code] = 0;
    }

private:
    uint32_t* Last() const { return reinterpret_cast<uint32_t*>(inner_.Memory() + Inner::kBytes); }

    Inner inner_;
    bool on_ = false;
};

// Where a new string begins with pixel at `at` and the next pixels repeat
// it (StartsRun, end: the end of the span): the key of the longest string
// of that pixel repeated that the dictionary holds and the pixels begin
// with, and its length (RunJump; the pixel's own key and 1 when it holds
// none longer). Matching pixel by pixel would reach the same string: each pixel^j
// is found, and pixel^(j+1) is either not held or not there. Kept apart
// from the test, so that the loops' usual path, a run too short to be worth
// the scan, waits on nothing it loads. A run counts from 8 pixels: at 4,
// 1-bit images, where half the pixels begin one, jumped so often that the
// pipeline's dictionary thread was 10% slower.
inline bool StartsRun(const uint8_t* at, const uint8_t* end, unsigned pixel) {
    if (end - at < 8) [[unlikely]]
        return false;
    uint64_t eight;
    std::memcpy(&eight, at, sizeof eight); // one test: a branch per pixel compared mispredicts in photographs
    return eight == 0x0101010101010101ull * pixel;
}
inline unsigned RunJump(RunKeys runs, unsigned rootKey, const uint8_t* at, const uint8_t* end, unsigned pixel,
                        size_t* length) {
    *length = 1;
    const size_t longest = runs.Longest(pixel);
    if (longest < 2) return rootKey;
    const size_t run = RunLength(at, end - at > static_cast<ptrdiff_t>(longest) ? at + longest : end, pixel);
    *length = run;
    return runs.Key(pixel, static_cast<unsigned>(run));
}
// The loops' step at a new string: true, with the key and length of the
// string to take (the pixel alone, length 1, when the table holds no longer
// run of it), where a run begins, in a cycle of long strings (kOn) or in
// every cycle at 1 to 4 bits.
template <bool kOn, class Dictionary>
[[gnu::always_inline]] inline bool TakeRun(const Dictionary& d, const uint8_t* at, const uint8_t* end, unsigned pixel,
                                           unsigned* key, size_t* length) {
    if constexpr (requires { d.Runs(); }) {
        if constexpr (!kOn && !Dictionary::kSmallPixels) return false;
        if (StartsRun(at, end, pixel)) [[unlikely]] {
            *key = RunJump(d.Runs(), Dictionary::KeyOf(pixel), at, end, pixel, length);
            return true;
        }
    }
    return false;
}

// The mode-fixed Find and Add of a dictionary, where it has them.
template <bool kOn, class Dictionary>
inline unsigned FindIn(Dictionary& d, unsigned prefix, unsigned pixel) {
    if constexpr (requires { d.UsesLast(); }) {
        return d.template FindAs<kOn>(prefix, pixel);
    } else {
        return d.Find(prefix, pixel);
    }
}
template <bool kOn, class Dictionary>
inline void AddIn(Dictionary& d, unsigned prefix, unsigned pixel, unsigned code) {
    if constexpr (requires { d.UsesLast(); }) {
        d.template AddAs<kOn>(prefix, pixel, code);
    } else {
        d.Add(prefix, pixel, code);
    }
}
template <bool kOn, class Dictionary>
inline unsigned FindKeyIn(Dictionary& d, unsigned key, unsigned pixel) {
    if constexpr (requires { d.UsesLast(); }) {
        return d.template FindKeyAs<kOn>(key, pixel);
    } else {
        return d.FindKey(key, pixel);
    }
}
template <bool kOn, class Dictionary>
inline void AddKeyIn(Dictionary& d, unsigned key, unsigned pixel, unsigned code) {
    if constexpr (requires { d.UsesLast(); }) {
        d.template AddKeyAs<kOn>(key, pixel, code);
    } else {
        d.AddKey(key, pixel, code);
    }
}
template <class Dictionary>
inline bool UsesLast(const Dictionary& d) {
    if constexpr (requires { d.UsesLast(); }) {
        return d.UsesLast();
    } else {
        return false;
    }
}

// Whether a cycle of this many pixels (for about 4,090 codes) made long
// strings: LastExtension's choice for the next.
inline bool LongStrings(uint64_t pixelsInCycle) { return pixelsInCycle >= 32 * 4096; }

} // namespace qtx::lzw
