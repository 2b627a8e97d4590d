#include "fuzz_oracle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gif_decode.h"
#include "platform/platform.h"

using namespace qtx;

bool IsResultCode(int code) {
    switch (code) {
    case 0: case 3: case 4: case 7: case 8: case 10: case 13: case 14: case 21:
    case 64: case 300: case 350: case 351:
        return true;
    default:
        return false;
    }
}

void FuzzFail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("\n*** qtxogif fuzz check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
    std::abort();
}

LiveCounts::LiveCounts() : blocks(PlatformLiveBlocks()), records(PlatformLiveRecords()) {}

void LiveCounts::Check(const char* what) const {
    if (PlatformLiveBlocks() != blocks || PlatformLiveRecords() != records)
        FuzzFail("%s left %zd blocks and %zd records behind", what,
                 static_cast<ptrdiff_t>(PlatformLiveBlocks() - blocks),
                 static_cast<ptrdiff_t>(PlatformLiveRecords() - records));
}

namespace {

// A header read that ends early leaves zeros in the rest of its buffer.
struct Bytes {
    const uint8_t* data;
    size_t size;
    uint32_t u8(size_t at) const { return at < size ? data[at] : 0; }
    uint32_t u16(size_t at) const { return u8(at) | u8(at + 1) << 8; }
    uint32_t u32(size_t at) const { return u16(at) | u16(at + 2) << 16; }
};

int colorBitsFor(int bitCount, uint32_t paletteCount) {
    if (bitCount != 8) return bitCount;
    switch (paletteCount) {
    case 32: return 5;
    case 64: return 6;
    case 128: return 7;
    default: return 8;
    }
}

} // namespace

ExpectedImage ModelConversion(const uint8_t* bitmap, size_t size) {
    Bytes in{bitmap, size};
    ExpectedImage e;
    const bool core = in.u8(14) == 12;
    const uint32_t offBits = in.u32(10);
    uint32_t width, height, planes, bitCount, clrUsed = 0;
    if (core) {
        width = in.u16(18), height = in.u16(20), planes = in.u16(22), bitCount = in.u16(24);
    } else {
        width = in.u32(18), height = in.u32(22), planes = in.u16(26), bitCount = in.u16(28);
        clrUsed = in.u32(46);
    }
    uint32_t paletteCount = clrUsed ? (clrUsed & 0xFFFF)
                                    : bitCount == 1 ? 2 : bitCount == 4 ? 16 : bitCount == 8 ? 256 : 0;
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(height);
    e.colorBits = colorBitsFor(static_cast<int>(bitCount), paletteCount);
    e.minCodeSize = bitCount == 1 ? 2 : static_cast<int>(bitCount);
    if (e.colorBits < 1 || e.colorBits > 8) return e;

    const size_t entries = size_t{1} << e.colorBits;
    const size_t paletteAt = core ? 26 : 54, entrySize = core ? 3 : 4;
    for (size_t i = 0; i < entries; ++i) {
        bool stored = i < paletteCount && i < 256;
        size_t at = paletteAt + i * entrySize;
        e.colorTable.push_back(stored ? static_cast<uint8_t>(in.u8(at + 2)) : 0);
        e.colorTable.push_back(stored ? static_cast<uint8_t>(in.u8(at + 1)) : 0);
        e.colorTable.push_back(stored ? static_cast<uint8_t>(in.u8(at)) : 0);
    }

    const uint64_t rowBytes = ((uint64_t{e.width} * bitCount + 7) >> 3) * planes;
    const int64_t stride = static_cast<int64_t>((rowBytes + 3) & ~uint64_t{3});
    // The end of the pixel data, in the 32 bits the stream positions have.
    const int64_t end = static_cast<int32_t>(offBits + static_cast<uint32_t>(stride) * height);
    e.complete = end >= 0;
    e.pixels.reserve(size_t{e.width} * e.height);
    for (uint32_t r = 0; r < e.height && e.complete; ++r) {
        const int64_t rowAt = end - stride * (r + 1);
        if (rowAt < 0 || static_cast<uint64_t>(rowAt + stride) > size) {
            e.complete = false;
            break;
        }
        const uint8_t* row = bitmap + rowAt;
        for (uint32_t x = 0; x < e.width; ++x) {
            uint8_t p = bitCount == 8   ? row[x]
                        : bitCount == 4 ? (x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4)
                                        : (row[x / 8] >> (7 - x % 8)) & 1;
            e.pixels.push_back(p);
        }
    }
    return e;
}

std::string CheckGif(const uint8_t* bitmap, size_t size, const std::vector<uint8_t>& gif) {
    ExpectedImage e = ModelConversion(bitmap, size);
    if (e.colorBits < 1 || e.colorBits > 8) return "success for a bit count the driver refuses";
    if (!e.complete) return "success although stored rows lie outside the input";
    const size_t tableBytes = size_t{3} << e.colorBits;
    if (gif.size() < 24 + tableBytes || std::string(gif.begin(), gif.begin() + 6) != "GIF87a")
        return "no GIF87a header";
    if (gif.back() != 0x3B) return "no Trailer at the end";
    if (gif[13 + tableBytes + 10] != e.minCodeSize)
        return "wrong LZW Minimum Code Size";
    if (e.height == 0) {
        // A negative height whose low 16 bits are 0 leaves no rows: the image
        // data of an image without pixels, which decoders refuse to show.
        static const std::vector<uint8_t> kEmpty2 = {0x02, 0x01, 0x2C, 0x00, 0x3B};
        static const std::vector<uint8_t> kEmpty4 = {0x04, 0x02, 0x30, 0x02, 0x00, 0x3B};
        static const std::vector<uint8_t> kEmpty8 = {0x08, 0x03, 0x00, 0x03, 0x02, 0x00, 0x3B};
        const auto& tail = e.minCodeSize == 2 ? kEmpty2 : e.minCodeSize == 4 ? kEmpty4 : kEmpty8;
        const size_t data = 13 + tableBytes + 10;
        if (gif.size() != data + tail.size() || !std::equal(tail.begin(), tail.end(), gif.begin() + data))
            return "an image without rows, but not the image data of one without pixels";
        return {};
    }
    DecodedGif d = DecodeGif(gif);
    if (!d.ok) return "giflib cannot decode it: " + d.error;
    if (d.imageCount != 1) return "not exactly one image";
    if (d.screenWidth != e.width || d.screenHeight != e.height || d.width != e.width ||
        d.height != e.height)
        return "wrong dimensions: " + std::to_string(d.width) + "x" + std::to_string(d.height) +
               " for " + std::to_string(e.width) + "x" + std::to_string(e.height);
    if (d.colorTable != e.colorTable) return "wrong Global Color Table";
    if (d.pixels != e.pixels) {
        size_t i = 0;
        while (i < d.pixels.size() && i < e.pixels.size() && d.pixels[i] == e.pixels[i]) ++i;
        return "pixel " + std::to_string(i) + " differs";
    }
    return {};
}
