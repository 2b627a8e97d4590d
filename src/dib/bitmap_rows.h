// The rows of a bitmap that the modern reader described (dib/layout.h), one
// at a time in whatever order the caller asks: plain rows read where they
// lie, top-down or bottom-up; run-length encoded rows decoded from an index
// of where each stored row's codes begin. A row comes out as palette
// indices, a byte a pixel, or as colours, three bytes (red, green, blue) a
// pixel, whatever the bitmap's bits and masks. Only the stored row is held.
//
// Free (tests/dib/true_colour_rows_test.cpp, tests/e2e/suite_test.cpp).
#pragma once

#include <cstdint>

#include "dib/layout.h"
#include "dib/rle.h"
#include "platform/block.h"

namespace qtx {

struct Stream;

// The rows of one conversion, which owns the record (zero when it starts)
// and calls End on every path.
struct BitmapRows {
    Stream* input;
    const BitmapLayout* layout;
    uint8_t* row;       // the stored (or decoded) row, stride bytes of rowBlock while held
    RleImage image;
    RleInput data;
    RleRowStart* index; // indexBlock's, while held
    OwnedBlock rowBlock;
    OwnedBlock indexBlock;
    // A field of up to kTableBits bits to its 8-bit value, a table per colour.
    static constexpr unsigned kTableBits = 12;
    uint8_t scale[3][1u << kTableBits];
};

// Takes the row buffer (and, for compressed data, indexes the rows), then
// loads the image's top row. Returns 0, 7 (plain rows that lie outside the
// input, or compressed data that end before the last row without an end of
// bitmap), 8 (a row or the compressed data cannot be read) or 64 (no
// memory).
// The input and the layout must stay as given until BitmapRowsEnd.
int16_t BitmapRowsBegin(BitmapRows& rows, Stream* input, const BitmapLayout& layout);

// Loads image row `row` (0: the top row); false when the input fails.
bool BitmapRowsLoad(BitmapRows& rows, uint32_t row);

// Loads stored row `row` (0: the first in the file), for plain rows: the
// fastest order to read them all once.
bool BitmapRowsLoadStored(BitmapRows& rows, uint32_t row);

// The row loaded last as palette indices (at most 8 bits): width of them,
// and up to 7 more bytes written after them.
void BitmapRowsIndices(const BitmapRows& rows, uint8_t* indices);

// The row loaded last as red, green, blue bytes (true colour), width of
// them; an alpha channel is dropped.
void BitmapRowsColours(const BitmapRows& rows, uint8_t* rgb);

// Releases what BitmapRowsBegin took; safe to call when it took nothing.
void BitmapRowsEnd(BitmapRows& rows);

} // namespace qtx
