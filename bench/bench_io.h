// The file, BMP and giflib plumbing that the benchmark programs share, over
// the images of bench_images.h (tests/support/, shared with the tests).
#pragma once

#include "bench_images.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
