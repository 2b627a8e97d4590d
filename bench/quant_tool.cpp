// The quantiser alone over a 24-bit bitmap, for bench/quality.py: writes the
// mapped image as a binary PPM and prints the time of each step.
// usage: qtxogif_quant IN.bmp OUT.ppm [--colors N] [--dither|--no-dither]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quant/quantiser.h"

namespace {

// Joins four bytes lowest first, whatever the machine's byte order: 36 04 00 00 in hex gives
// 0x436, or 1078. The top byte is widened to unsigned before its shift, because a value of 128 or
// more shifted by 24 would not fit a signed int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

struct Image {
    uint32_t width = 0, height = 0;
    // Three bytes a pixel in red, green, blue order, with no padding between rows, so row y starts
    // at y * width * 3.
    std::vector<uint8_t> rgb; // top row first
};

// Uncompressed 24-bit bitmaps only (what `convert IN BMP3:OUT.bmp` writes
// for a photograph).
bool ReadBmp(const char* path, Image& image) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    // The 54 bytes required here cover both headers, so the fixed offsets read below, up to byte
    // 33, exist.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    const uint32_t offset = Le32(&bytes[10]);
    const auto width = static_cast<int32_t>(Le32(&bytes[18]));
    // Read as signed because the sign carries the row order: a negative height means the top row
    // is stored first.
    const auto height = static_cast<int32_t>(Le32(&bytes[22]));
    const uint16_t bits = bytes[28] | (bytes[29] << 8);
    if (bits != 24 || Le32(&bytes[30]) != 0 || width <= 0 || height == 0) return false;
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height < 0 ? -height : height);
    // Stored rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes (15 +
    // 3) & ~3 = 16.
    const size_t stride = (static_cast<size_t>(image.width) * 3 + 3) & ~static_cast<size_t>(3);
    // Comes before the resize, so a header claiming more rows than the file holds is refused
    // before the pixel buffer is allocated.
    if (offset + stride * image.height > bytes.size()) return false;
    image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);
    for (uint32_t y = 0; y < image.height; ++y) {
        // Turns bottom-up files over: with a height of 4, output row 0 comes from stored row 3.
        const uint32_t stored = height < 0 ? y : image.height - 1 - y;
        const uint8_t* src = &bytes[offset + stride * stored];
        uint8_t* dst = &image.rgb[static_cast<size_t>(y) * image.width * 3];
        for (uint32_t x = 0; x < image.width; ++x) {
            // The file stores blue, green, red; swapping the outer two gives the order that the
            // PPM output uses.
            dst[x * 3] = src[x * 3 + 2];
            dst[x * 3 + 1] = src[x * 3 + 1];
            dst[x * 3 + 2] = src[x * 3];
        }
    }
    return true;
}

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN.bmp OUT.ppm [--colors N] [--dither|--no-dither]\n", argv[0]);
        return 2;
    }
    uint16_t colors = 256;
    bool dither = true;
    for (int i = 3; i < argc; ++i) {
        // The increment consumes the number, so it is not examined as an option itself. A trailing
        // --colors without a value matches no branch and is ignored.
        if (!std::strcmp(argv[i], "--colors") && i + 1 < argc) colors = static_cast<uint16_t>(std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dither")) dither = true;
        else if (!std::strcmp(argv[i], "--no-dither")) dither = false;
    }
    Image image;
    if (!ReadBmp(argv[1], image)) {
        std::fprintf(stderr, "%s: not a 24-bit uncompressed bitmap\n", argv[1]);
        return 1;
    }
    const size_t rowBytes = static_cast<size_t>(image.width) * 3;
    auto t = std::chrono::steady_clock::now();
    qtx::PaletteBuilder builder;
    if (!builder.Init()) return 1;
    // The builder takes the whole image row by row before Build is asked for a palette.
    for (uint32_t y = 0; y < image.height; ++y) builder.AddRow(&image.rgb[y * rowBytes], image.width);
    const double histogramMs = Since(t);
    t = std::chrono::steady_clock::now();
    qtx::QuantColor palette[256];
    const uint16_t count = builder.Build(colors, palette, dither);
    const double buildMs = Since(t);
    // A count of zero is treated as failure, before the mapper is given the palette.
    if (!count) return 1;
    t = std::chrono::steady_clock::now();
    qtx::RowMapper mapper;
    // The mapper gets the same dither setting as Build, and is told whether the palette came out
    // exact.
    if (!mapper.Init(palette, count, image.width, dither, builder.BuiltExact())) return 1;
    std::vector<uint8_t> indices(static_cast<size_t>(image.width) * image.height);
    for (uint32_t y = 0; y < image.height; ++y)
        mapper.MapRow(&image.rgb[y * rowBytes], &indices[static_cast<size_t>(y) * image.width]);
    // Taken before the PPM is written, so file output counts in none of the three times.
    const double mapMs = Since(t);
    std::printf("histogram %.1f ms, palette %.1f ms, mapping %.1f ms, %u colours%s\n", histogramMs, buildMs, mapMs,
                count, builder.BuiltExact() ? " (exact)" : "");
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fprintf(out, "P6\n%u %u\n255\n", image.width, image.height);
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            const qtx::QuantColor c = palette[indices[static_cast<size_t>(y) * image.width + x]];
            row[x * 3] = c.r;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.b;
        }
        std::fwrite(row.data(), 1, rowBytes, out);
    }
    // Closing flushes what stdio still buffers, so a write error at that point becomes exit status
    // 1.
    return std::fclose(out) == 0 ? 0 : 1;
}
