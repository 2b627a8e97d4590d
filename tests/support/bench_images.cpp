/*
 * Makes repeatable benchmark bitmaps, as pixel arrays or as BMP files. A name picks the kind of
 * content, and fixed seeds drive a small generator whose draws are consumed in pixel order, so
 * adding or reordering a draw changes the images. MakeBenchImage holds an image in memory and
 * MakeBmpFile packs it; WriteLargeBmpFile reuses those headers but computes and writes one row at
 * a time.
 */
#include "bench_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// splitmix64: small, fast and the same on every machine.
struct Random {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

constexpr double kTwoPi = 6.283185307179586;

// A smooth brightness field, 0..255, built from a few slow waves so that
// neighbouring pixels are close, like a photograph's.
struct SmoothField {
    // One table per direction, so that At costs three lookups instead of three sines. x + y
    // indexes the diagonal table, hence its width + height entries. The amplitudes add up to 125,
    // so values stay within 3..253.
    std::vector<double> across, down, diagonal;
    SmoothField(int width, int height) : across(width), down(height), diagonal(width + height) {
        // Periods relative to a 4096-pixel image, so every size looks alike.
        double scale = 4096.0 / width;
        for (int x = 0; x < width; ++x) across[x] = 55 * std::sin(x * scale * kTwoPi / 1500 + 0.7);
        for (int y = 0; y < height; ++y) down[y] = 45 * std::sin(y * scale * kTwoPi / 1100);
        for (int d = 0; d < width + height; ++d)
            diagonal[d] = 25 * std::sin(d * scale * kTwoPi / 700 + 1.9);
    }
    double At(int x, int y) const { return 128 + across[x] + down[y] + diagonal[x + y]; }
};

uint8_t Clamp(double v, int top) {
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, top));
}

// count must be at least 2, since the ramp divides by count - 1. With 16 entries the steps are 17,
// from 0 to 255.
void RampPalette(BenchImage& image, int count) {
    image.palette.resize(count);
    for (int i = 0; i < count; ++i) {
        int v = i * 255 / (count - 1);
        image.palette[i] = {static_cast<uint8_t>(v), static_cast<uint8_t>((v * 3 / 4 + 32) & 0xFF),
                            static_cast<uint8_t>(255 - v)};
    }
}

BenchImage Blank(const std::string& name, int width, int height, int bitCount) {
    BenchImage image;
    image.name = name;
    image.width = width;
    image.height = height;
    image.bitCount = bitCount;
    image.pixels.resize(image.PixelCount());
    RampPalette(image, 1 << bitCount);
    return image;
}

// A smooth field with a little grain: the typical palettized photograph.
BenchImage Photo(const std::string& name, int size, int bitCount) {
    BenchImage image = Blank(name, size, size, bitCount);
    SmoothField field(size, size);
    Random random{0x5EED0000u + static_cast<uint64_t>(bitCount)};
    int top = (1 << bitCount) - 1;
    // Maps 256 brightness levels to the palette: at 4 bits the factor is 1/16, so 128 becomes
    // index 8, while 253 rounds to 16 and is held at 15.
    double scale = (top + 1) / 256.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // The cast to int comes before the subtraction, since an unsigned 0 - 3 would wrap.
            double grain = static_cast<int>(random.Next() % 7) - 3; // -3..3 levels of 256
            // At 1 bit, noise of -64..63 is added before the comparison with 128, which dithers
            // the field: brighter areas get more ones.
            double v = bitCount == 1 ? (field.At(x, y) + (static_cast<int>(random.Next() % 128) - 64)
                                        >= 128 ? 1 : 0)
                                     : (field.At(x, y) + grain) * scale;
            image.pixels[static_cast<size_t>(y) * size + x] = Clamp(v, top);
        }
    }
    return image;
}

// Large tiles of one colour with a round shape in every other tile and thin
// grid lines: drawings, screenshots, maps.
BenchImage Flat(int size) {
    BenchImage image = Blank("flat8", size, size, 8);
    constexpr int kTile = 512;
    Random random{0xF1A7};
    std::vector<uint8_t> tileColour(64), discColour(64);
    for (int i = 0; i < 64; ++i) {
        tileColour[i] = static_cast<uint8_t>(random.Next());
        discColour[i] = static_cast<uint8_t>(random.Next());
    }
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Tiles are numbered 8 to a row and wrap at 64: pixel (600, 1100) has tx 1 and ty 2,
            // so it takes tile 17.
            int tx = x / kTile, ty = y / kTile, tile = (ty * 8 + tx) & 63;
            int dx = x % kTile - kTile / 2, dy = y % kTile - kTile / 2;
            uint8_t v = tileColour[tile];
            if ((tx + ty) % 2 == 0 && dx * dx + dy * dy < 180 * 180) v = discColour[tile];
            // Comes last so that the grid lines cover both tile and disc.
            if (x % kTile == 0 || y % kTile == 0) v = 0;
            image.pixels[static_cast<size_t>(y) * size + x] = v;
        }
    }
    return image;
}

BenchImage Noise(const std::string& name, int size) {
    BenchImage image = Blank(name, size, size, 8);
    Random random{0x4015E};
    // Random bytes from the top of each draw leave LZW almost no repeats to use.
    for (auto& p : image.pixels) p = static_cast<uint8_t>(random.Next() >> 56);
    return image;
}

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}
} // namespace

const std::vector<std::string>& BenchImageNames() {
    static const std::vector<std::string> names = {"photo8", "flat8", "noise8", "photo4", "bits1"};
    return names;
}

BenchImage MakeBenchImage(const std::string& name) {
    if (name == "photo8") return Photo(name, 4096, 8);
    if (name == "flat8") return Flat(4096);
    if (name == "noise8") return Noise(name, 2048);
    if (name == "noise8_4096") return Noise(name, 4096);
    if (name == "photo4") return Photo(name, 4096, 4);
    if (name == "bits1") return Photo(name, 8192, 1);
    // An unknown name gives an image with no pixels and a bitCount of 0.
    return {};
}

const std::vector<std::string>& LargeBenchImageNames() {
    static const std::vector<std::string> names = {"photo8_11000", "photo4_15000", "noise8_11000"};
    return names;
}

bool WriteLargeBmpFile(const std::string& path, const std::string& name) {
    // KIND_SIZE: photo8, photo4 or noise8, SIZE pixels square.
    const size_t cut = name.find('_');
    if (cut == std::string::npos) return false;
    const std::string kind = name.substr(0, cut);
    const int size = std::atoi(name.c_str() + cut + 1);
    const bool noise = kind == "noise8";
    const int bitCount = kind == "photo4" ? 4 : 8;
    // A size that is not a number arrives from atoi as 0 and is refused here. The upper limit
    // keeps the file size in its 32-bit field: 65535 square at 8 bits needs 65536 * 65535 + 1078 =
    // 4294902838 bytes, just under 2^32.
    if ((kind != "photo8" && kind != "photo4" && !noise) || size < 1 || size > 65535) return false;
    // The headers and palette, as MakeBmpFile writes them for a one-row image
    // with the real height put in afterwards.
    BenchImage head = Blank(name, size, 1, bitCount);
    std::vector<uint8_t> bytes = MakeBmpFile(head);
    // Rounds the row's bits up to whole 32-bit words: 15000 pixels at 4 bits are 60000 bits, or
    // 7500 bytes.
    const size_t stride = (static_cast<size_t>(size) * bitCount + 31) / 32 * 4;
    // The one-row file ends with that row, so taking off one stride leaves headers and palette: 54
    // + 1024 = 1078 bytes at 8 bits.
    const size_t pixelOffset = bytes.size() - stride;
    bytes.resize(pixelOffset);
    Put32(bytes, 2, static_cast<uint32_t>(pixelOffset + stride * size));
    Put32(bytes, 22, static_cast<uint32_t>(size));
    Put32(bytes, 34, static_cast<uint32_t>(stride * size));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    SmoothField field(size, size);
    Random random{0x1A56E000u + static_cast<uint64_t>(bitCount)};
    const int top = (1 << bitCount) - 1;
    const double scale = (top + 1) / 256.0;
    std::vector<uint8_t> row(stride);
    // Bottom row first, as the file stores them.
    for (int y = size - 1; y >= 0 && ok; --y) {
        // Needed because 4-bit pixels are ORed in; it also keeps the padding zero.
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < size; ++x) {
            uint8_t v;
            if (noise) {
                v = static_cast<uint8_t>(random.Next() >> 56);
            } else {
                double grain = static_cast<int>(random.Next() % 7) - 3;
                v = Clamp((field.At(x, y) + grain) * scale, top);
            }
            if (bitCount == 8) row[x] = v;
            else row[x / 2] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
        }
        ok = std::fwrite(row.data(), 1, stride, f) == stride;
    }
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // because buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

int BenchColorBits(const BenchImage& image) {
    if (image.bitCount != 8) return image.bitCount;
    size_t n = image.palette.size();
    // Palettes of 32, 64 or 128 entries lower the answer; any other length gives 8.
    return n == 32 ? 5 : n == 64 ? 6 : n == 128 ? 7 : 8;
}

std::vector<uint8_t> MakeBmpFile(const BenchImage& image) {
    const size_t stride = (static_cast<size_t>(image.width) * image.bitCount + 31) / 32 * 4;
    const size_t paletteBytes = image.palette.size() * 4;
    const size_t pixelOffset = 14 + 40 + paletteBytes;
    // Zero-filled, which covers the header fields not set below, the fourth byte of each palette
    // entry and the row padding.
    std::vector<uint8_t> b(pixelOffset + stride * image.height);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(b.size()));
    Put32(b, 10, static_cast<uint32_t>(pixelOffset));
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(image.width));
    Put32(b, 22, static_cast<uint32_t>(image.height));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<uint32_t>(image.bitCount));
    Put32(b, 34, static_cast<uint32_t>(stride * image.height));
    Put32(b, 38, 2835);
    Put32(b, 42, 2835);
    Put32(b, 46, static_cast<uint32_t>(image.palette.size()));
    for (size_t i = 0; i < image.palette.size(); ++i) {
        b[54 + 4 * i] = image.palette[i].blue;
        b[54 + 4 * i + 1] = image.palette[i].green;
        b[54 + 4 * i + 2] = image.palette[i].red;
    }
    const int perByte = 8 / image.bitCount;
    for (int y = 0; y < image.height; ++y) {
        uint8_t* row = b.data() + pixelOffset + stride * (image.height - 1 - y);
        const uint8_t* src = image.pixels.data() + static_cast<size_t>(y) * image.width;
        for (int x = 0; x < image.width; ++x) {
            // The leftmost pixel takes the highest bits: at 4 bits x = 0 shifts by 4 and x = 1 by
            // 0; at 1 bit x = 9 shifts by 6.
            int shift = 8 - image.bitCount * (x % perByte + 1);
            row[x / perByte] |= static_cast<uint8_t>(src[x] << shift);
        }
    }
    return b;
}
