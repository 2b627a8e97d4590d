/*
 * Builds BMP files in memory from a BmpSpec, including files whose headers do not match their
 * contents. BuildBmp assembles the info or core header and the palette, gets the pixel rows, and
 * only then writes the file header in front, because its size and offset fields depend on both. An
 * override of a header field changes that field alone.
 */
#include "bmp_builder.h"

#include <cstdlib>

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

void putInfoHeader(std::vector<uint8_t>& out, const BmpSpec& s) {
    // An override changes the declared size only; 40 bytes are still written.
    put32(out, s.headerSize.value_or(40));
    put32(out, static_cast<uint32_t>(s.width));
    put32(out, static_cast<uint32_t>(s.height));
    put16(out, s.planes);
    put16(out, s.bitCount);
    put32(out, s.compression);
    put32(out, 0); // biSizeImage
    put32(out, 2835);
    put32(out, 2835);
    put32(out, s.clrUsed);
    put32(out, 0);
}

void putCoreHeader(std::vector<uint8_t>& out, const BmpSpec& s) {
    put32(out, s.headerSize.value_or(12));
    put16(out, static_cast<uint32_t>(s.width) & 0xFFFF);
    put16(out, static_cast<uint32_t>(s.height) & 0xFFFF);
    put16(out, s.planes);
    put16(out, s.bitCount);
}

} // namespace

uint32_t BmpSpec::paletteEntries() const {
    // A nonzero clrUsed wins; otherwise 4 bits give 16 entries and 24 bits none.
    if (clrUsed) return clrUsed;
    return bitCount <= 8 ? (1u << bitCount) : 0;
}

uint32_t BmpStride(int32_t width, uint16_t bitCount, uint16_t planes) {
    // Each plane's row is rounded up to whole bytes before multiplying: 10 one-bit pixels take 2
    // bytes, three planes 6, padded to 8. The 64-bit arithmetic keeps width * bitCount from
    // overflowing.
    uint64_t rowBytes = ((static_cast<uint64_t>(width) * bitCount + 7) / 8) * planes;
    return static_cast<uint32_t>((rowBytes + 3) & ~uint64_t{3});
}

std::vector<std::array<uint8_t, 3>> DefaultPalette(uint32_t count) {
    std::vector<std::array<uint8_t, 3>> p(count);
    for (uint32_t i = 0; i < count; ++i)
        p[i] = {static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(255 - i),
                static_cast<uint8_t>(i * 101 + (i >> 8))};
    return p;
}

std::vector<uint8_t> PatternPixels(int32_t width, int32_t height, uint16_t bitCount, uint32_t seed) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t x = seed * 2654435761u + 1;
    const uint32_t mask = bitCount >= 8 ? 0xFF : (1u << bitCount) - 1;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // runs of equal pixels mixed with noise, so that LZW has work of both kinds
        x = x * 1103515245u + 12345u;
        // About one pixel in five takes generator bits. The rest step up every 7 pixels and at
        // each new row: with width 10, i = 20 gives 2 + 2 = 4 before masking.
        pixels[i] = static_cast<uint8_t>(((x >> 16) % 5 == 0 ? (x >> 8) : (i / 7 + i / static_cast<size_t>(width))) & mask);
    }
    return pixels;
}

std::vector<uint8_t> PackBmpRows(const BmpSpec& s) {
    const uint32_t rows = static_cast<uint32_t>(std::abs(s.height));
    const uint32_t stride = BmpStride(s.width, s.bitCount, s.planes);
    std::vector<uint8_t> data(static_cast<size_t>(stride) * rows);
    // Depths that are not packed here give zeroed rows of the computed stride.
    if (s.bitCount == 0 || s.bitCount > 8 || s.planes == 0) return data;
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* row = data.data() + static_cast<size_t>(rows - 1 - r) * stride; // bottom row first
        for (int32_t c = 0; c < s.width; ++c) {
            size_t i = static_cast<size_t>(r) * static_cast<size_t>(s.width) + static_cast<size_t>(c);
            // A short pixel list is filled out with index 0.
            uint8_t v = i < s.pixels.size() ? s.pixels[i] : 0;
            uint32_t bit = static_cast<uint32_t>(c) * s.bitCount;
            uint32_t shift = 8 - s.bitCount - (bit % 8);
            // Masked so that an index too large for the depth cannot spill into its neighbours.
            row[bit / 8] |= static_cast<uint8_t>((v & ((1u << s.bitCount) - 1)) << shift);
        }
    }
    return data;
}

std::vector<uint8_t> BuildBmp(const BmpSpec& s) {
    const bool core = s.header == BmpSpec::Header::Core;
    std::vector<std::array<uint8_t, 3>> palette = s.palette;
    if (palette.empty() && s.writePalette) palette = DefaultPalette(s.paletteEntries());
    // Turning writePalette off also drops a palette given in the spec.
    if (!s.writePalette) palette.clear();

    std::vector<uint8_t> body;
    if (core) putCoreHeader(body, s);
    else putInfoHeader(body, s);
    for (const auto& c : palette) {
        // Entries go out as blue, green, red; only the info form adds a fourth byte.
        body.push_back(c[2]);
        body.push_back(c[1]);
        body.push_back(c[0]);
        if (!core) body.push_back(0);
    }
    // 14 is the file header's length: an info header with 256 entries puts the pixels at 14 + 40 +
    // 1024 = 1078.
    const uint32_t offBits = 14 + static_cast<uint32_t>(body.size());
    const std::vector<uint8_t> pixels = s.pixelData ? *s.pixelData : PackBmpRows(s);

    std::vector<uint8_t> out;
    put16(out, s.bfType.value_or(0x4D42));
    put32(out, s.bfSize.value_or(offBits + static_cast<uint32_t>(pixels.size())));
    put32(out, 0);
    put32(out, s.bfOffBits.value_or(offBits));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

std::vector<uint8_t> PatternBitmap(int32_t width, int32_t height, uint16_t bitCount, uint32_t seed) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.bitCount = bitCount;
    s.pixels = PatternPixels(width, height, bitCount, seed);
    return BuildBmp(s);
}
