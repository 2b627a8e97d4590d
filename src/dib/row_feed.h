// Image rows of the layouts only the modern entries read, top row first,
// each loaded into the row buffer in its stored (plain, packed) form so that
// the row source unpacks them as it unpacks the exports' rows: plain rows
// stored top row first, read forwards; run-length encoded rows, decoded from
// an index of where each stored row's codes begin. Plain rows stored bottom
// row first are the exports' own and are not handled here.
#pragma once

#include <cstdint>

#include "dib/layout.h"
#include "dib/rle.h"

namespace qtx {

struct Stream;

// The feed of one conversion, which owns it (zero when it starts).
struct RowFeed {
    Stream* input;
    uint8_t* row;
    uint16_t stride;
    uint16_t rows;
    bool topDown;
    bool compressed;
    uint32_t pixelOffset;
    RleImage image;
    RleInput data;
    RleRowStart* index; // a locked platform block while held
};

// Loads the top row into `row` (layout.stride bytes). Returns 0, 7 (the pixel
// data lie outside the input, or compressed data end before the last row
// without an end of bitmap), 8 (a row cannot be read) or 64 (no memory for
// the row index). The input and the row buffer must stay as given until
// RowFeedEnd.
int16_t RowFeedBegin(RowFeed& feed, Stream* input, const BitmapLayout& layout, uint8_t* row);

// The row source's fetch (DibRowFetch, context: the RowFeed): the image row
// rowsDone.
bool RowFeedFetch(void* feed, uint16_t rowsDone);

// Releases what RowFeedBegin took; safe to call when it took nothing.
void RowFeedEnd(RowFeed& feed);

} // namespace qtx
