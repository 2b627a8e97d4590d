// The layout reader of the modern entries: every palettized BMP layout that
// common readers open, reduced to a plain description of where the pixels
// are and how they are stored. The exports keep their own reader
// (header_reader.cpp); for every layout that one accepts and converts, this
// one gives the same palette, rows and positions.
#pragma once

#include <cstdint>

#include "dib/dib.h"

namespace qtx {

struct Stream;

enum class PixelCoding : uint8_t { Plain, Rle8, Rle4 };

struct BitmapLayout {
    uint16_t width;        // 1 to 65535
    uint16_t rows;         // image rows; 0 only for a wrapped height (below)
    // The height the GIF and the progress arithmetic take: the stored height
    // of a bottom-up bitmap, the row count of a top-down one. A negative
    // height whose stored rows the exports find inside the input (through
    // their 32-bit wrap of the end of the pixel data) is kept as it is, with
    // rows = its low 16 bits, so that both entries write the same GIF.
    uint32_t heightField;
    uint16_t bits;         // 1, 2, 4 or 8
    PixelCoding coding;
    bool topDown;          // stored rows run top row first
    uint16_t paletteCount; // entries the bitmap declares, or that fit before its pixels
    RGBQUAD palette[256];  // entries past the bitmap's own are zero
    uint32_t pixelOffset;  // bfOffBits
    // Plain rows: the end of the stored rows (pixelOffset + stride x rows,
    // or the wrapped end). Compressed data: the end of the input.
    int64_t pixelEnd;
    int32_t inputLength;
    uint16_t stride;       // bytes of a stored row, or of a decoded one, a multiple of 4
};

// Reads the headers and the palette from a stream at position 0. Returns 0,
// 8 (a header or palette entry cannot be read), 300 (an inconsistent
// layout, or plain rows that end past INT32_MAX, where no stream reaches),
// 350 (not a BMP, or a header, bit count or compression that is not read)
// or 351 (true colour: 16, 24, 32, 48 or 64 bits).
int16_t ReadBitmapLayout(Stream* input, BitmapLayout& layout);

} // namespace qtx
