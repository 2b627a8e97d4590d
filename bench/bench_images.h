// Test images for the benchmarks, made deterministically, and the little
// BMP and giflib plumbing that the benchmark programs share.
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
bool BenchWriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool BenchReadFile(const std::string& path, std::vector<uint8_t>& bytes);

// A BMP as written by MakeBmpFile (or any uncompressed 1/4/8-bit bitmap with
// an information header), seen through its headers. ParseBmp needs the
// headers and palette in `head` (`available` bytes) and the file's length.
struct BmpView {
    int width = 0;
    int height = 0; // rows, bottom row first in the file
    int bitCount = 0;
    size_t stride = 0;
    size_t pixelOffset = 0;
    std::vector<BenchRgb> palette;
};
bool ParseBmp(const uint8_t* head, size_t available, size_t length, BmpView& view);

// Unpacks one stored row into one index per pixel.
void UnpackBmpRow(const BmpView& view, const uint8_t* in, uint8_t* out);

// Encodes `pixels` (one index per pixel, top row first) with giflib through
// its public API. Returns the byte count written (0 on failure); when `out`
// is given the bytes are kept there.
size_t GiflibEncode(const BenchImage& image, std::vector<uint8_t>* out);

// Decodes a GIF with giflib; true when it is one image with exactly these
// pixels.
bool GiflibDecodesTo(const std::vector<uint8_t>& gif, const BenchImage& image);
