// Builds the bytes of BMP files for tests, benchmarks and fuzz seeds: any
// header field can be set, including the wrong values that the reader must
// refuse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct BmpSpec {
    enum class Header { Info, Core }; // 40-byte information header or 12-byte OS/2 core header
    Header header = Header::Info;
    int32_t width = 1;
    int32_t height = 1;    // a core header stores the low 16 bits of width and height
    uint16_t planes = 1;
    uint16_t bitCount = 8;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    // Colours as r, g, b. When empty, DefaultPalette(paletteEntries()) is
    // written. Entries are 4 bytes after an information header, 3 after a
    // core header.
    std::vector<std::array<uint8_t, 3>> palette;
    bool writePalette = true;
    // Pixel indices, top row first, width x |height| of them; missing ones
    // are 0. Packed into stored rows bottom row first, each padded to a
    // multiple of 4 bytes (for 1 to 8 bits per pixel).
    std::vector<uint8_t> pixels;
    // Stored rows exactly as they go into the file; replaces `pixels` when set.
    std::optional<std::vector<uint8_t>> pixelData;
    // Overrides of derived fields.
    std::optional<uint16_t> bfType;
    std::optional<uint32_t> bfSize;    // default: the file's length
    std::optional<uint32_t> bfOffBits; // default: the end of the palette
    std::optional<uint32_t> headerSize;

    // The palette entry count a reader derives: clrUsed, or 2^bitCount up to 8 bits.
    uint32_t paletteEntries() const;
};

// Bytes of a stored row: ((width x bits + 7) / 8) x planes, rounded up to 4.
uint32_t BmpStride(int32_t width, uint16_t bitCount, uint16_t planes = 1);

// Distinct, recognisable colours.
std::vector<std::array<uint8_t, 3>> DefaultPalette(uint32_t count);

// Pixel indices below 2^bitCount from a fixed seed, width x height of them.
std::vector<uint8_t> PatternPixels(int32_t width, int32_t height, uint16_t bitCount, uint32_t seed = 1);

// The stored rows of `pixels`, bottom row first.
std::vector<uint8_t> PackBmpRows(const BmpSpec& spec);

std::vector<uint8_t> BuildBmp(const BmpSpec& spec);

// A plain bottom-up bitmap of PatternPixels with the default palette.
std::vector<uint8_t> PatternBitmap(int32_t width, int32_t height, uint16_t bitCount, uint32_t seed = 1);
