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

#include "conversion_state.h"

// What nextPixel returns besides pixels. The encoder ends the image data at
// kEndOfPixels and stops at once at any other negative value.
inline constexpr int16_t kEndOfPixels = -1;
inline constexpr int16_t kRowUnreadable = -2; // a row could not be fetched
inline constexpr int16_t kProgressCancel = -3; // the host's progress function said stop

// The unpacking of the running conversion, derived once from infoHeader by
// RowSourceBegin: which byte holds column c (c >> byteShift), where in it the
// pixel sits, and how wide it is.
struct RowLayout {
    uint16_t width;    // low 16 bits of biWidth
    uint16_t rowCount; // low 16 bits of biHeight
    uint8_t byteShift;
    uint8_t pixelBits;
    uint8_t columnMask;
    uint8_t pixelMask;
};
extern RowLayout rowLayout;

// Starts delivery at the top row, which the driver has loaded into rowBuffer
// with the input positioned at that row's start. biBitCount must be 1, 4 or 8.
void RowSourceBegin();

// The end of a row: progress report, then the next stored row. Returns the
// pixel just taken, or a negative value when the image must end.
int16_t nextPixelRowEnd(int16_t pixel);

inline int16_t nextPixel() {
    ConversionState& s = conversionState;
    const RowLayout& l = rowLayout;
    if (s.rowsDone >= l.rowCount) return kEndOfPixels;
    const unsigned column = s.column;
    const unsigned byte = s.rowBuffer[column >> l.byteShift];
    const unsigned shift = (8u - l.pixelBits) - (column & l.columnMask) * l.pixelBits;
    const auto pixel = static_cast<int16_t>((byte >> shift) & l.pixelMask);
    s.column = static_cast<uint16_t>(column + 1);
    if (s.column < l.width) return pixel;
    return nextPixelRowEnd(pixel);
}
