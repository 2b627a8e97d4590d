// The one record of the conversion in progress, shared by the GIF encoder,
// the bitmap reader and the driver. It is module-wide: zero when the library
// is loaded and never cleared between conversions, so each conversion sets a
// field before it reads it.
#pragma once

#include <cstdint>

#include "stream/stream.h"

namespace qtx {

// The BMP records, unpacked field by field from the file (little-endian), so
// their in-memory layout does not matter.
struct BITMAPFILEHEADER {
    uint16_t bfType;
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
};

struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct BITMAPCOREHEADER {
    uint32_t bcSize;
    uint16_t bcWidth;
    uint16_t bcHeight;
    uint16_t bcPlanes;
    uint16_t bcBitCount;
};

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

struct ConversionState {
    const uint8_t* hostBlock;   // the host's parameter block, or null
    Stream* inputStream;
    Stream* outputStream;
    StreamContext streams;      // the two streams' shared values
    BITMAPFILEHEADER fileHeader; // bfSize holds the end of the pixel data once read
    BITMAPINFOHEADER infoHeader;
    BITMAPCOREHEADER coreHeader;
    RGBQUAD palette[256];
    uint16_t paletteCount;
    uint16_t stride;
    uint8_t* rowBuffer;         // stride + 1 bytes while a conversion runs
    uint16_t column;
    uint16_t rowsDone;
    int16_t pendingStatus;
};

extern ConversionState conversionState;

} // namespace qtx
