// The row source: the pixel source of the exports' conversion. Bitmaps
// store their rows bottom row first, GIF images are coded top row first, so
// the source holds one stored row in the Dib's rowBuffer and walks the input
// backwards a row at a time, handing the encoder spans of unpacked pixels
// (RowSpans); the row end (progress report and the next row's fetch) is
// where its progress calls are made. Frozen for byte-exactness: the rows
// read, and the progress calls made, and where (guarded by the oracle and
// the progress tests, tests/filter and tests/dib/row_source_test.cpp).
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

// The end of a row (or a call after the last one): progress report, then
// the next stored row. Returns `pixel`, the row's last, when both went well,
// else kProgressCancel or kRowUnreadable; kEndOfPixels for a call after the
// last row. dib.column starts again at 0.
int16_t RowSourceRowEnd(Dib& dib, int16_t pixel);

// The rows as spans of unpacked pixels, one index a byte, for an encoder that
// takes its pixels a span at a time. The pixels, progress calls and stops are
// those of the exports' pixel-at-a-time source, at the same points (the
// tests keep that source, tests/support/row_cursor.h): a row's last pixel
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
