// The row source a pixel at a time, for the tests: the pixels of the held
// row in order, then the library's row end (RowSourceRowEnd: progress
// report, next row) after each row's last pixel, so that its answers can be
// watched pixel by pixel. The encoder itself takes spans (RowSpans).
#pragma once

#include <cstdint>
#include <cstring>

#include "dib/dib.h"
#include "dib/row_source.h"

namespace qtx {

// 1, 2 and 4 bits: the row is read a 32-bit word at a time (a stored row is
// a whole number of words), leftmost pixel in the word's high bits.
template <int bits>
struct RowCursor {
    static_assert(bits == 1 || bits == 2 || bits == 4);
    static constexpr unsigned kPixelsPerWord = 32 / bits;

    Dib* dib;
    const uint8_t* next; // the row's next word
    uint32_t acc;        // the word's pixels not yet delivered, at its top
    unsigned left;       // how many
    unsigned afterWord;  // pixels of the row beyond the current word

    // Once the image is done (width limit 0) no word is read: every call
    // goes to the row end, which says so.
    static RowCursor AtRowStart(Dib& d, unsigned pixels) {
        RowCursor c{&d, d.rowBuffer, 0, 1, 0};
        if (pixels != 0) c.LoadWord(pixels);
        return c;
    }

    static RowCursor Begin(Dib& d) { return AtRowStart(d, d.layout.limit); }

    void LoadWord(unsigned pixels) {
        uint32_t word;
        std::memcpy(&word, next, 4);
        next += 4;
        acc = __builtin_bswap32(word);
        left = pixels < kPixelsPerWord ? pixels : kPixelsPerWord;
        afterWord = pixels - left;
    }

    int16_t operator()() {
        const auto pixel = static_cast<int16_t>(acc >> (32 - bits));
        acc <<= bits;
        if (--left != 0) return pixel;
        if (afterWord != 0) {
            LoadWord(afterWord);
            return pixel;
        }
        const int16_t result = RowSourceRowEnd(*dib, pixel);
        *this = AtRowStart(*dib, dib->layout.limit);
        return result;
    }
};

// 8 bits: a pointer to the next pixel.
template <>
struct RowCursor<8> {
    Dib* dib;
    const uint8_t* next;

    static RowCursor Begin(Dib& d) { return RowCursor{&d, d.rowBuffer + d.column}; }

    int16_t operator()() {
        const unsigned limit = dib->layout.limit;
        if (limit == 0) return RowSourceRowEnd(*dib, 0);
        const auto pixel = static_cast<int16_t>(*next++);
        if (static_cast<unsigned>(next - dib->rowBuffer) < limit) return pixel;
        next = dib->rowBuffer;
        return RowSourceRowEnd(*dib, pixel);
    }
};

} // namespace qtx
