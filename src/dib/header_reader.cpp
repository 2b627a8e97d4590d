// The exports' header reader (dib.h). FROZEN for byte-exactness, whole:
// which checks, in which order, which reads, and which code each failure
// gives (tests/dib/header_reader_test.cpp, tests/e2e/suite_test.cpp,
// tests/robustness/truncation_sweep_test.cpp). It shares with the modern
// reader only the BMP records and their unpacking (header_bytes.h).
#include "dib/dib.h"

#include <cstring>

#include "dib/header_bytes.h"
#include "qtxogif.h"
#include "stream/stream.h"

namespace qtx {

namespace {

// The row arithmetic is 16 bits wide: a stored row holds at most the largest
// multiple of 4 below 65536 bytes, and an image at most 65535 rows.
constexpr uint64_t kMaxStride = 65532;
constexpr int32_t kMaxDimension = 65535;

// The header's kind is decided by the low byte of its size field alone.
int16_t readInfoOrCoreHeader(Dib& s, bool& core) {
    Stream* const input = s.input;
    uint8_t buffer[kInfoHeaderBytes];
    if (!ReadHeaderRecord(input, buffer, kInfoHeaderBytes)) return QTX_ERR_INPUT_READ;
    if (buffer[0] == kInfoHeaderBytes) {
        core = false;
        UnpackInfoHeader(buffer, s.infoHeader);
        return 0;
    }
    if (buffer[0] != kCoreHeaderBytes) return QTX_ERR_UNSUPPORTED;
    core = true;
    // The 40-byte read may have met the end of a small file; read the 12
    // bytes again from where the header starts.
    if (StreamSeek(input, kFileHeaderBytes, 0) != 0) return QTX_ERR_INPUT_READ;
    if (!ReadHeaderRecord(input, buffer, kCoreHeaderBytes)) return QTX_ERR_INPUT_READ;
    UnpackCoreHeader(buffer, s.coreHeader, s.infoHeader);
    return 0;
}

// Every declared entry is read, so that bfOffBits is checked against all of
// them, but the table holds 256: the rest are skipped. Entries beyond the
// bitmap's own are cleared so that no colours of an earlier conversion reach
// this GIF's colour table.
int16_t readPalette(Dib& s, bool core) {
    Stream* const input = s.input;
    const int32_t entryBytes = core ? kTripleBytes : kQuadBytes;
    for (uint32_t i = 0; i < s.paletteCount; ++i) {
        uint8_t entry[kQuadBytes];
        if (!ReadHeaderRecord(input, entry, entryBytes)) return QTX_ERR_INPUT_READ;
        if (i < kDibPaletteSlots) {
            s.palette[i] = RGBQUAD{entry[0], entry[1], entry[2], core ? uint8_t{0} : entry[3]};
        }
    }
    for (size_t i = s.paletteCount; i < kDibPaletteSlots; ++i) s.palette[i] = RGBQUAD{};
    return 0;
}

// The length of a stored row, a multiple of 4 bytes. It is computed in 64
// bits and refused when it, the width or the height would not fit the
// 16-bit row arithmetic of the row source. A negative height is let through:
// the end of the pixel data then falls before the start of the file or
// inside the headers, and positioning or reading the rows fails.
int16_t computeStride(Dib& s) {
    const BITMAPINFOHEADER& h = s.infoHeader;
    if (h.biWidth < 1 || h.biWidth > kMaxDimension || h.biHeight > kMaxDimension) return QTX_ERR_BAD_LAYOUT;
    const uint64_t width = static_cast<uint64_t>(h.biWidth);
    const uint64_t rowBytes =
        h.biBitCount > 8 ? width * 3 : ((width * h.biBitCount + 7) >> 3) * h.biPlanes;
    const uint64_t stride = (rowBytes + 3) & ~uint64_t{3};
    if (stride > kMaxStride) return QTX_ERR_BAD_LAYOUT;
    s.stride = static_cast<uint16_t>(stride);
    return 0;
}

} // namespace

uint16_t paletteEntryCount(const BITMAPINFOHEADER& h) {
    if (h.biClrUsed != 0) return static_cast<uint16_t>(h.biClrUsed);
    switch (h.biBitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
    }
}

int16_t readBitmapHeaders(Dib& s) {
    Stream* const input = s.input;
    uint8_t fileHeader[kFileHeaderBytes];
    if (!ReadHeaderRecord(input, fileHeader, kFileHeaderBytes)) return QTX_ERR_INPUT_READ;
    UnpackFileHeader(fileHeader, s.fileHeader);
    if (s.fileHeader.bfType != kBitmapType) return QTX_ERR_UNSUPPORTED;

    bool core = false;
    if (int16_t r = readInfoOrCoreHeader(s, core)) return r;
    if (s.infoHeader.biWidth == 0 || s.infoHeader.biHeight == 0) return QTX_ERR_BAD_LAYOUT;

    s.paletteCount = paletteEntryCount(s.infoHeader);
    if (int16_t r = readPalette(s, core)) return r;

    // No bytes may lie between the palette and the pixels.
    const uint32_t paletteEnd = core ? kFileHeaderBytes + kCoreHeaderBytes + kTripleBytes * s.paletteCount
                                     : kFileHeaderBytes + kInfoHeaderBytes + kQuadBytes * s.paletteCount;
    if (s.fileHeader.bfOffBits != paletteEnd) return QTX_ERR_BAD_LAYOUT;
    if (int16_t r = computeStride(s)) return r;

    // A declared size that ends where the pixels begin declares no pixels.
    const int32_t pixelStart = StreamTell(input);
    if (static_cast<uint32_t>(pixelStart) == s.fileHeader.bfSize) return QTX_ERR_BAD_LAYOUT;
    s.fileHeader.bfSize =
        s.fileHeader.bfOffBits + static_cast<uint32_t>(s.stride) * static_cast<uint32_t>(s.infoHeader.biHeight);
    // The rows are read as they are stored: compressed pixel data (RLE,
    // bit fields and the rest) would come out as garbage reported as a
    // success. Every check above keeps its own code for such a file.
    if (s.infoHeader.biCompression != 0) return QTX_ERR_UNSUPPORTED;
    return 0;
}

} // namespace qtx
