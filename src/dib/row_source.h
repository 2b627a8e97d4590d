// The row source: the pixel source of a conversion. Bitmaps store their rows
// bottom row first, GIF images are coded top row first, so the source holds
// one stored row in the Dib's rowBuffer and walks the input backwards a row
// at a time, unpacking one 1-, 4- or 8-bit pixel per call.
//
// The per-pixel path (RowCursor) is defined here so that the encoder can
// inline it; the row end (progress report and the next row's fetch) stays
// out of line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dib/dib.h"

namespace qtx {

// What the source returns besides pixels. The encoder ends the image data at
// kEndOfPixels and stops at once at any other negative value.
inline constexpr int16_t kEndOfPixels = -1;
inline constexpr int16_t kRowUnreadable = -2; // a row could not be fetched
inline constexpr int16_t kProgressCancel = -3; // the progress interface said stop

// Starts delivery at the top row, which the owner has loaded into rowBuffer
// with the input positioned at that row's start (or a row fetch that loads
// the next rows). biBitCount must be 1, 2, 4 or 8.
void RowSourceBegin(Dib& dib);

// The fetch that a null DibRowFetch stands for (context: the Dib): the
// stored row before the one held, the exports' walk backwards.
bool RowSourceFetchPrevious(void* dib, uint16_t rowsDone);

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

// What the row end leaves for the next call: the value to return in place of
// the pixel (the pixel itself, or a negative stop) and the new limit.
struct RowTurn {
    int16_t result;
    uint16_t limit;
};

// The end of a row (or a call after the last one), for a caller that keeps
// the column itself: progress report, then the next stored row. `column` is
// the one after the row's last pixel; the column starts again at 0.
RowTurn RowSourceTurn(Dib& dib, int16_t pixel, unsigned column);

// The encoder's source object: the next pixel of the image, top row first,
// or -1 after the last one (-2 when a row cannot be fetched, -3 when the
// progress interface asked to stop). Its place in the row lives in the
// object, which the encoder holds by value, so it stays in registers from
// pixel to pixel instead of being loaded and stored through the Dib each time
// (the table stores in between may alias any byte). dib.column is brought up
// to date at each row end, where the rest of the row source takes over; it
// is not stored for every pixel. Begin() starts at the start of the held row,
// where RowSourceBegin leaves the source.
//
// 1, 2 and 4 bits: the row is read a 32-bit word at a time (a stored row is a
// whole number of words), leftmost pixel in the word's high bits; `acc`
// holds the word's pixels not yet delivered at its top, `left` counts them.
// How many pixels of the row lie beyond the current word is kept in the Dib,
// since it is needed only once per word.
template <int bits>
struct RowCursor {
    static_assert(bits == 1 || bits == 2 || bits == 4);
    static constexpr unsigned kPixelsPerWord = 32 / bits;

    Dib* dib;
    const uint8_t* next; // the row's next word
    uint32_t acc;
    unsigned left;

    // The first word of the held row, `pixels` being the row's width. Once
    // the image is done (width limit 0) no word is read: every call goes to
    // the row end, which says so.
    static RowCursor AtRowStart(Dib& d, unsigned pixels) {
        RowCursor c{&d, d.rowBuffer, 0, 1};
        if (pixels == 0) {
            d.rowPixelsAfterWord = 0;
        } else {
            c.LoadWord(pixels);
        }
        return c;
    }

    static RowCursor Begin(Dib& d) { return AtRowStart(d, d.layout.limit); }

    // `pixels`: the row's pixels from this word on, at least 1.
    void LoadWord(unsigned pixels) {
        uint32_t word;
        std::memcpy(&word, next, 4);
        next += 4;
        acc = __builtin_bswap32(word);
        left = pixels < kPixelsPerWord ? pixels : kPixelsPerWord;
        dib->rowPixelsAfterWord = pixels - left;
    }

    int16_t operator()() {
        const auto pixel = static_cast<int16_t>(acc >> (32 - bits));
        acc <<= bits;
        if (--left != 0) [[likely]] return pixel;
        if (dib->rowPixelsAfterWord != 0) {
            LoadWord(dib->rowPixelsAfterWord);
            return pixel;
        }
        // The row's last pixel.
        Dib& d = *dib;
        const unsigned limit = d.layout.limit;
        const RowTurn turn = RowSourceTurn(d, pixel, limit ? limit : 1);
        *this = AtRowStart(d, turn.limit);
        return turn.result;
    }
};

// 8 bits: one register, a pointer to the next pixel; the address of the
// row's last pixel is kept in the Dib (0 once the image is done, so that
// every call goes to the row end) and compared from memory.
template <>
struct RowCursor<8> {
    Dib* dib;
    const uint8_t* next;

    static uintptr_t LastOf(const uint8_t* row, unsigned limit) {
        return limit ? reinterpret_cast<uintptr_t>(row + (limit - 1)) : 0;
    }

    static RowCursor Begin(Dib& d) {
        d.rowLastPixel = LastOf(d.rowBuffer, d.layout.limit);
        return RowCursor{&d, d.rowBuffer + d.column};
    }

    int16_t operator()() {
        const uint8_t* const at = next;
        const auto pixel = static_cast<int16_t>(*at);
        next = at + 1;
        if (reinterpret_cast<uintptr_t>(at) < dib->rowLastPixel) [[likely]] return pixel;
        Dib& d = *dib;
        const uint8_t* const row = d.rowBuffer;
        const RowTurn turn = RowSourceTurn(d, pixel, static_cast<unsigned>(at + 1 - row));
        next = row;
        d.rowLastPixel = LastOf(row, turn.limit);
        return turn.result;
    }
};

// The rows as spans of unpacked pixels, one index a byte, for an encoder that
// takes its pixels a span at a time. The pixels, progress calls and stops are
// those of the pixel-at-a-time source, at the same points: a row's last pixel
// is delivered only once its row end (progress report, next row's fetch) went
// well, so the spans are the top row's first width - 1 pixels, then each
// row's last pixel together with the next row's first width - 1, then the
// bottom row's last pixel alone. Next returns 0 with a span, or the source's
// negative value (-1 at the end). Starts where RowSourceBegin leaves the
// source.
class RowSpans {
public:
    // `buffer`: RowSpanBytes(width) bytes, the width being infoHeader's.
    RowSpans(Dib& dib, uint8_t* buffer);
    int16_t Next(const uint8_t** pixels, size_t* count);

    // For a reader that runs ahead of the encoder: from DeferCalls on, the
    // row ends make no progress call but keep it for MakeCall, which the
    // reader makes once the encoder has caught up. NextCallAt is the number
    // of pixels delivered before the first call kept (UINT64_MAX: none);
    // MakeCall makes it and gives 0, or kProgressCancel for a stop.
    // CallDirectly, with no call kept, goes back to calling at the row ends.
    void DeferCalls();
    void CallDirectly();
    uint64_t NextCallAt() const {
        if (!deferring_ || !kept_.rowEnd || replayRow_ >= dib_->rowsDone) return UINT64_MAX;
        return (uint64_t{replayRow_} + 1) * width_ - 1;
    }
    int16_t MakeCall();

private:
    void UnpackHeldRow(); // into out_ + 1

    Dib* dib_;
    uint8_t* out_;
    unsigned width_;
    unsigned bits_;
    bool begun_ = false;
    bool deferring_ = false;
    DibProgress kept_{nullptr, nullptr};
    uint32_t replayRow_ = 0; // the row whose call comes next
};

// A stored row of 1, 2, 4 or 8 bits as one index a byte: width of them,
// and up to 7 more bytes after them (a whole byte is unpacked at a time).
void UnpackRowIndices(const uint8_t* row, unsigned bits, unsigned width, uint8_t* to);

// Room for a row unpacked a whole byte at a time (up to 7 pixels beyond the
// width) after the carried pixel in front.
inline size_t RowSpanBytes(unsigned width) { return width + 1 + 8; }

} // namespace qtx
