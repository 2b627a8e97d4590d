// The benchmark images, made deterministically, shared by the benchmarks
// (bench/) and the tests that convert the same images (the LZW differential
// test). Needs nothing but the standard library; the benchmarks' file and
// giflib plumbing is in bench/bench_io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BenchRgb {
    uint8_t red, green, blue;
};

// One palettized image: an index per pixel, top row first, as a GIF wants
// them, plus the palette that goes into the bitmap.
struct BenchImage {
    std::string name;
    int width = 0;
    int height = 0;
    int bitCount = 0; // 1, 4 or 8
    std::vector<uint8_t> pixels;
    std::vector<BenchRgb> palette;

    size_t PixelCount() const { return static_cast<size_t>(width) * height; }
};

// The benchmark set: photo8 (4096x4096), flat8 (4096x4096), noise8
// (2048x2048), photo4 (4096x4096), bits1 (8192x8192). The same name always
// gives the same pixels. noise8_4096 (4096x4096) is there too for the
// encoder-alone baseline.
const std::vector<std::string>& BenchImageNames();
BenchImage MakeBenchImage(const std::string& name);

// Bitmaps too large to hold as a BenchImage, written row by row straight to
// a BMP file: photo8_11000 (8-bit 11000x11000, 121 MB), photo4_15000 (4-bit
// 15000x15000, 112 MB) and noise8_11000 (8-bit 11000x11000, whose GIF is
// about 170 MB). Any KIND_SIZE of photo8, photo4 or noise8 works, so that the
// same content can be had at a small size. False for another name or when
// the file cannot be written.
const std::vector<std::string>& LargeBenchImageNames();
bool WriteLargeBmpFile(const std::string& path, const std::string& name);

// The colour table size the converter picks for this image: 1, 4, or 5 to 8
// from the palette length of an 8-bit image.
int BenchColorBits(const BenchImage& image);

// A complete BMP file (Windows 3 information header, uncompressed rows,
// bottom row first, rows padded to four bytes).
std::vector<uint8_t> MakeBmpFile(const BenchImage& image);
