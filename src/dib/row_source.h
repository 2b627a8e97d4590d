// The row source: the PixelSource of a conversion. Bitmaps store their rows
// bottom row first, GIF images are coded top row first, so the source holds
// one stored row in conversionState.rowBuffer and walks the input backwards a
// row at a time, unpacking one 1-, 4- or 8-bit pixel per call.
//
// nextPixel is defined here so that the encoder can inline its per-pixel
// path; the row end (progress report and the next row's fetch) stays out of
// line.
#pragma once

#include <cstdint>
#include <cstring>

#include "conversion_state.h"
#include "gif/callbacks.h"

namespace qtx {

// What nextPixel returns besides pixels. The encoder ends the image data at
// kEndOfPixels and stops at once at any other negative value.
inline constexpr int16_t kEndOfPixels = -1;
inline constexpr int16_t kRowUnreadable = -2; // a row could not be fetched
inline constexpr int16_t kProgressCancel = -3; // the host's progress function said stop

// The running conversion's rows, derived once from infoHeader by
// RowSourceBegin. `limit` is the width while rows remain and 0 once the last
// row has been delivered, so that the per-pixel path needs one test for both
// the row's end and the image's.
// Loads the next image row (conversionState.rowsDone) into rowBuffer in its
// stored form; false when it cannot be had.
using RowFetch = bool (*)();

struct RowLayout {
    uint16_t limit;
    uint16_t rowCount; // low 16 bits of biHeight
    RowFetch fetchRow; // the exports' own: the stored row before the one held
};
extern RowLayout rowLayout;

// Starts delivery at the top row, which the driver has loaded into rowBuffer
// with the input positioned at that row's start. biBitCount must be 1, 2, 4
// or 8. `fetchRow` replaces the exports' backward walk over plain rows.
void RowSourceBegin(RowFetch fetchRow = nullptr);

// The end of a row (or a call after the last one): progress report, then the
// next stored row. Returns the pixel just taken, or a negative value when
// the image ends.
int16_t nextPixelRowEnd(int16_t pixel);

// The pixel at `column` of a stored row: the leftmost pixel of a byte is in
// its high bits.
template <int bits>
inline unsigned RowPixel(const uint8_t* row, unsigned column) {
    if constexpr (bits == 8) {
        return row[column];
    } else if constexpr (bits == 4) {
        return (row[column >> 1] >> ((~column & 1u) << 2)) & 0x0Fu;
    } else if constexpr (bits == 2) {
        return (row[column >> 2] >> ((~column & 3u) << 1)) & 0x03u;
    } else {
        static_assert(bits == 1);
        return (row[column >> 3] >> (~column & 7u)) & 1u;
    }
}

// nextPixel for a known bit count, for the encoder to inline. The pixel is
// taken before the end test: column is always inside the held row (and 0
// once the image is done), so the read stays in the buffer either way.
template <int bits>
inline int16_t nextPixelOf() {
    ConversionState& s = conversionState;
    const unsigned column = s.column;
    const auto pixel = static_cast<int16_t>(RowPixel<bits>(s.rowBuffer, column));
    s.column = static_cast<uint16_t>(column + 1);
    if (column + 1 < rowLayout.limit) return pixel;
    return nextPixelRowEnd(pixel);
}

// The PixelSource of a conversion: the next pixel of the image, top row
// first, or -1 after the last one (-2 when a row cannot be fetched, -3 when
// the host asked to stop).
int16_t nextPixel();

// What the row end leaves for the next call: the value to return in place of
// the pixel (the pixel itself, or a negative stop) and the new limit.
struct RowTurn {
    int16_t result;
    uint16_t limit;
};

// nextPixelRowEnd for a caller that keeps the column itself: `column` is the
// one after the row's last pixel. The column starts again at 0.
RowTurn RowSourceTurn(int16_t pixel, unsigned column);

// nextPixelOf<bits> as the encoder's source object. Its place in the row
// lives in the object, which the encoder holds by value, so it stays in
// registers from pixel to pixel instead of being loaded and stored through
// conversionState each time (the table stores in between may alias any
// byte). conversionState.column is brought up to date at each row end, where
// the rest of the row source takes over; it is not stored for every pixel.
// Begin() starts at the start of the held row, where RowSourceBegin leaves
// the source. Pointer() names the plain PixelSource that delivers the same
// pixels.
//
// 1, 2 and 4 bits: the row is read a 32-bit word at a time (a stored row is a
// whole number of words), leftmost pixel in the word's high bits; `acc`
// holds the word's pixels not yet delivered at its top, `left` counts them.
// How many pixels of the row lie beyond the current word is module-wide,
// since it is needed only once per word.
extern unsigned rowPixelsAfterWord;

template <int bits>
struct RowCursor {
    static_assert(bits == 1 || bits == 2 || bits == 4);
    static constexpr unsigned kPixelsPerWord = 32 / bits;

    const uint8_t* next; // the row's next word
    uint32_t acc;
    unsigned left;

    // The first word of the held row, `pixels` being the row's width. Once
    // the image is done (width limit 0) no word is read: every call goes to
    // the row end, which says so.
    static RowCursor AtRowStart(unsigned pixels) {
        RowCursor c{conversionState.rowBuffer, 0, 1};
        if (pixels == 0) {
            rowPixelsAfterWord = 0;
        } else {
            c.LoadWord(pixels);
        }
        return c;
    }

    static RowCursor Begin() { return AtRowStart(rowLayout.limit); }

    // `pixels`: the row's pixels from this word on, at least 1.
    void LoadWord(unsigned pixels) {
        uint32_t word;
        std::memcpy(&word, next, 4);
        next += 4;
        acc = __builtin_bswap32(word);
        left = pixels < kPixelsPerWord ? pixels : kPixelsPerWord;
        rowPixelsAfterWord = pixels - left;
    }

    int16_t operator()() {
        const auto pixel = static_cast<int16_t>(acc >> (32 - bits));
        acc <<= bits;
        if (--left != 0) [[likely]] return pixel;
        if (rowPixelsAfterWord != 0) {
            LoadWord(rowPixelsAfterWord);
            return pixel;
        }
        // The row's last pixel.
        const unsigned limit = rowLayout.limit;
        const RowTurn turn = RowSourceTurn(pixel, limit ? limit : 1);
        *this = AtRowStart(turn.limit);
        return turn.result;
    }

    PixelSource Pointer() const { return nextPixelOf<bits>; }
};

// 8 bits: one register, a pointer to the next pixel; the address of the
// row's last pixel is module-wide (0 once the image is done, so that every
// call goes to the row end) and compared from memory.
extern uintptr_t rowLastPixel;

template <>
struct RowCursor<8> {
    const uint8_t* next;

    static uintptr_t LastOf(const uint8_t* row, unsigned limit) {
        return limit ? reinterpret_cast<uintptr_t>(row + (limit - 1)) : 0;
    }

    static RowCursor Begin() {
        const ConversionState& s = conversionState;
        rowLastPixel = LastOf(s.rowBuffer, rowLayout.limit);
        return RowCursor{s.rowBuffer + s.column};
    }

    int16_t operator()() {
        const uint8_t* const at = next;
        const auto pixel = static_cast<int16_t>(*at);
        next = at + 1;
        if (reinterpret_cast<uintptr_t>(at) < rowLastPixel) [[likely]] return pixel;
        const uint8_t* const row = conversionState.rowBuffer;
        const RowTurn turn = RowSourceTurn(pixel, static_cast<unsigned>(at + 1 - row));
        next = row;
        rowLastPixel = LastOf(row, turn.limit);
        return turn.result;
    }

    PixelSource Pointer() const { return nextPixelOf<8>; }
};

} // namespace qtx
