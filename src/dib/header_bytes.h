// What both bitmap readers (and the stream extent) take the headers apart
// with: the records' sizes and field offsets, the compression codes, the
// little-endian loads (platform/bytes.h), and a header record read whole or
// in part. The readers themselves stay apart: the exports' one is frozen.
//
// Frozen: the BMP format's own numbers, and ReadHeaderRecord's short read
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
