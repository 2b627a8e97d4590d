// What both bitmap readers (and the stream extent) take the headers apart
// with: the records' sizes and field offsets, the compression codes, the
// records themselves and their unpacking (little-endian, platform/bytes.h),
// and a header record read whole or in part. The readers themselves stay
// apart: the exports' one is frozen.
//
// Frozen: the BMP format's own numbers, the exports' unpacking (a core
// header read as an information header) and ReadHeaderRecord's short read
// (tests/dib/header_reader_test.cpp, layout_test.cpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/bytes.h"
#include "stream/stream.h"

namespace qtx {

// Sizes of the BMP records as stored in a file.
inline constexpr int32_t kFileHeaderBytes = 14;
inline constexpr int32_t kInfoHeaderBytes = 40; // BITMAPINFOHEADER
inline constexpr int32_t kCoreHeaderBytes = 12; // BITMAPCOREHEADER (OS/2 1.x)
inline constexpr int32_t kOs2MinHeaderBytes = 16; // an OS/2 2.x header may stop after any field from here
inline constexpr int32_t kOs2MaxHeaderBytes = 64;
inline constexpr int32_t kQuadBytes = 4;   // RGBQUAD, after an information header
inline constexpr int32_t kTripleBytes = 3; // RGBTRIPLE, after a core header
inline constexpr uint16_t kBitmapType = 0x4D42; // "BM"

// The later Windows headers (V2 to V5): the 40 bytes, then colour masks,
// colour space and profile fields.
inline constexpr bool IsLaterInfoHeaderSize(uint32_t size) {
    return size == 52 || size == 56 || size == 108 || size == 124;
}

// Field offsets: the file header, the information header (and the OS/2 2.x
// one, which shares its first 40 bytes), the core header.
inline constexpr int kFileType = 0, kFileSize = 2, kFileReserved1 = 6, kFileReserved2 = 8, kFileOffBits = 10;
inline constexpr int kInfoSize = 0, kInfoWidth = 4, kInfoHeight = 8, kInfoPlanes = 12, kInfoBitCount = 14,
                     kInfoCompression = 16, kInfoSizeImage = 20, kInfoXPelsPerMeter = 24,
                     kInfoYPelsPerMeter = 28, kInfoClrUsed = 32, kInfoClrImportant = 36;
inline constexpr int kCoreSize = 0, kCoreWidth = 4, kCoreHeight = 6, kCorePlanes = 8, kCoreBitCount = 10;

// biCompression.
inline constexpr uint32_t kCompressionNone = 0;
inline constexpr uint32_t kCompressionRle8 = 1;
inline constexpr uint32_t kCompressionRle4 = 2;
inline constexpr uint32_t kCompressionBitFields = 3;
inline constexpr uint32_t kCompressionJpeg = 4;
inline constexpr uint32_t kCompressionPng = 5;
inline constexpr uint32_t kCompressionAlphaBitFields = 6;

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

inline void UnpackFileHeader(const uint8_t* b, BITMAPFILEHEADER& h) {
    h.bfType = LoadU16(b + kFileType);
    h.bfSize = LoadU32(b + kFileSize);
    h.bfReserved1 = LoadU16(b + kFileReserved1);
    h.bfReserved2 = LoadU16(b + kFileReserved2);
    h.bfOffBits = LoadU32(b + kFileOffBits);
}

inline void UnpackInfoHeader(const uint8_t* b, BITMAPINFOHEADER& h) {
    h.biSize = LoadU32(b + kInfoSize);
    h.biWidth = static_cast<int32_t>(LoadU32(b + kInfoWidth));
    h.biHeight = static_cast<int32_t>(LoadU32(b + kInfoHeight));
    h.biPlanes = LoadU16(b + kInfoPlanes);
    h.biBitCount = LoadU16(b + kInfoBitCount);
    h.biCompression = LoadU32(b + kInfoCompression);
    h.biSizeImage = LoadU32(b + kInfoSizeImage);
    h.biXPelsPerMeter = static_cast<int32_t>(LoadU32(b + kInfoXPelsPerMeter));
    h.biYPelsPerMeter = static_cast<int32_t>(LoadU32(b + kInfoYPelsPerMeter));
    h.biClrUsed = LoadU32(b + kInfoClrUsed);
    h.biClrImportant = LoadU32(b + kInfoClrImportant);
}

// An OS/2 core header carries only size, dimensions, planes and bit count;
// the rest of the information header reads as zero, so its palette count comes from the
// bit count.
inline void UnpackCoreHeader(const uint8_t* b, BITMAPCOREHEADER& core, BITMAPINFOHEADER& info) {
    core.bcSize = LoadU32(b + kCoreSize);
    core.bcWidth = LoadU16(b + kCoreWidth);
    core.bcHeight = LoadU16(b + kCoreHeight);
    core.bcPlanes = LoadU16(b + kCorePlanes);
    core.bcBitCount = LoadU16(b + kCoreBitCount);
    info = BITMAPINFOHEADER{};
    info.biSize = kInfoHeaderBytes;
    info.biWidth = core.bcWidth;
    info.biHeight = core.bcHeight;
    info.biPlanes = core.bcPlanes;
    info.biBitCount = core.bcBitCount;
}

// A short read is accepted (a core-header file may be shorter than the 40
// bytes asked for), but what it did not deliver reads as zero, never as the
// bytes of an earlier header. A read that delivers nothing fails.
inline bool ReadHeaderRecord(Stream* input, uint8_t* buffer, int32_t count) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    return StreamRead(buffer, 1, count, input) > 0;
}

// The same, telling how many bytes were delivered (0 when none, or when the
// stream failed).
inline int32_t ReadHeaderBytes(Stream* input, uint8_t* buffer, int32_t count) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    const int32_t got = StreamRead(buffer, 1, count, input);
    return got > 0 ? got : 0;
}

} // namespace qtx
