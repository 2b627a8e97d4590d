// The bitmap side of the exports' conversion: the header reader, which
// checks a BMP's headers and palette and fills a Dib (the modern entries
// read every layout with dib/layout.h), and the row source (dib/row_source.h),
// which hands the pixels to the encoder top row first. A Dib is one bitmap
// being read; its owner (the conversion) supplies the input stream and the
// progress interface and keeps the record for as long as the rows are read.
//
// Frozen for byte-exactness: the legacy header reader's record and checks
// (tests/dib/header_reader_test.cpp, tests/e2e/suite_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dib/header_bytes.h"

namespace qtx {

struct Stream;

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

// The rows as the row source walks them, derived once from infoHeader by
// RowSourceBegin. `limit` is the width while rows remain and 0 once the last
// row has been delivered, so that the per-pixel path needs one test for both
// the row's end and the image's.
struct RowLayout {
    uint16_t limit;
    uint16_t rowCount; // low 16 bits of biHeight
};

// How the row source reports the end of a row: rowEnd(context, rowsDone)
// with the rows done before this one; a non-zero answer stops the image
// (the row source then returns kProgressCancel). A null rowEnd reports
// nothing.
struct DibProgress {
    int16_t (*rowEnd)(void* context, uint16_t rowsDone);
    void* context;
};

// How the row source gets each next row into rowBuffer, in its stored form:
// fetch(context, rowsDone) for the image row rowsDone; false when it cannot
// be had. A null fetch is the exports' own walk backwards over plain rows
// stored bottom row first.
struct DibRowFetch {
    bool (*fetch)(void* context, uint16_t rowsDone);
    void* context;
};

inline constexpr size_t kDibPaletteSlots = 256;

struct Dib {
    Stream* input;
    BITMAPFILEHEADER fileHeader; // bfSize holds the end of the pixel data once read
    BITMAPINFOHEADER infoHeader;
    BITMAPCOREHEADER coreHeader;
    RGBQUAD palette[kDibPaletteSlots];
    uint16_t paletteCount;
    uint16_t stride;
    uint8_t* rowBuffer;          // stride + 1 bytes while the rows are read (the owner's block)
    // The row source's place.
    uint16_t column;
    uint16_t rowsDone;
    RowLayout layout;
    DibProgress progress;
    DibRowFetch fetchRow;
};

// Reads the file header, the information (or core) header and the palette
// from dib.input at position 0. Returns 0, 8, 300 or 350; on 0 the stream is
// left at the start of the pixel data and fileHeader.bfSize holds the end of
// the pixel data.
int16_t readBitmapHeaders(Dib& dib);

// The number of palette entries that an information header declares.
uint16_t paletteEntryCount(const BITMAPINFOHEADER& h);

} // namespace qtx
