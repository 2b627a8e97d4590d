// The layout reader of the modern entries: every palettized BMP layout that
// common readers open, and true colour at 16, 24 and 32 bits, reduced to a
// plain description of where the pixels are and how they are stored. The
// exports keep their own reader (header_reader.cpp); for every layout that
// one accepts and converts, this one gives the same palette, rows and
// positions.
//
// Free: the modern reader, so long as it agrees with the exports' wherever
// they convert (tests/dib/layout_test.cpp, tests/e2e/suite_test.cpp,
// modern_reader_test.cpp).
#pragma once

#include <cstdint>

#include "dib/dib.h"

namespace qtx {

struct Stream;

enum class PixelCoding : uint8_t { Plain, Rle8, Rle4 };

// Why a bitmap was refused, beyond its code; the filter passes it on.
enum class LayoutRefusal : uint8_t {
    None,
    Empty,        // no bytes at all
    OtherFormat,  // the signature of another image format (otherFormat)
    NotBitmap,    // does not start with "BM"
    HeaderSize,   // an information header of an unknown size (value)
    BitDepth,     // bits per pixel that are not read (value)
    Compression,  // a compression, or bit-field masks, that are not read (value: the compression)
    RowTooWide,   // a row longer than the converter takes (value: the width)
};

// The other formats told by their signature, in the filter's order.
enum class LayoutOtherFormat : uint8_t { None, Png, Jpeg, Gif, Tiff, Webp };

// One colour of a true-colour pixel: the bits under `mask`, shifted down by
// `shift`, `bits` wide (0: the colour is always 0).
struct ColourField {
    uint32_t mask;
    uint8_t shift;
    uint8_t bits;
};

struct BitmapLayout {
    uint32_t width;        // 1 to 65535
    uint32_t rows;         // image rows; 0 only for a wrapped height (below)
    // The height the GIF and the progress arithmetic take: the stored height
    // of a bottom-up bitmap, the row count of a top-down one. A negative
    // height whose stored rows the exports find inside the input (through
    // their 32-bit wrap of the end of the pixel data) is kept as it is, with
    // rows = its low 16 bits, so that both entries write the same GIF.
    uint32_t heightField;
    uint16_t bits;         // 1, 2, 4 or 8: palette indices; 16, 24 or 32: colours
    PixelCoding coding;
    bool topDown;          // stored rows run top row first
    uint16_t paletteCount; // entries the bitmap declares, or that fit before its pixels (indices only)
    RGBQUAD palette[256];  // entries past the bitmap's own are zero
    ColourField red, green, blue; // 16 and 32 bits
    uint32_t pixelOffset;  // bfOffBits
    // Plain rows: the end of the stored rows (pixelOffset + stride x rows,
    // or the wrapped end). Compressed data: the end of the input.
    int64_t pixelEnd;
    int32_t inputLength;
    uint32_t stride;       // bytes of a stored row, or of a decoded one, a multiple of 4
    // What the headers say, for the caller's report.
    uint32_t headerSize;   // 12, 16 to 64, 108 or 124
    uint32_t compression;
    // Why the bitmap was refused, when it was.
    LayoutRefusal refusal;
    LayoutOtherFormat otherFormat;
    uint64_t refusalValue;

    bool TrueColour() const { return bits > 8; }
};

// Reads the headers and the palette (or the colour masks) from a stream at
// position 0. Returns 0, 8 (a header or palette entry cannot be read), 300
// (an inconsistent layout, or plain rows that end past INT32_MAX, where no
// stream reaches), 350 (not a BMP, or a header, bit count, compression or
// set of masks that is not read) or 351 (48 or 64 bits). The header fields
// and the refusal are filled as far as the headers were read.
int16_t ReadBitmapLayout(Stream* input, BitmapLayout& layout);

} // namespace qtx
