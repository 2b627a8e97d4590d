// The colours of true-colour rows, read by the modern layout reader and its
// row source, against ImageMagick's decoding of the same file (alpha off,
// 8 bits a colour): every BMP Suite file of 16, 24 or 32 bits that
// ImageMagick reads, every mask among them, top row first. A field of n
// bits with value v reads as round(v x 255 / (2^n - 1)); ImageMagick 6 puts
// v in the top n bits of its value instead (filling the rest in part, or
// rounding through 16 bits), so for fields below 8 bits the oracle is the
// scaling of the v its value stands for, and for wider ones its value
// within 1. Hand-built bitmaps cover the masks no
// tool writes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "balance_test.h"
#include "dib/bitmap_rows.h"
#include "dib/layout.h"
#include "scratch_dir.h"
#include "stream/stream.h"

using namespace qtx;
namespace fs = std::filesystem;

namespace {

struct Read {
    int16_t code = -1;
    BitmapLayout layout{};
    std::vector<uint8_t> rgb; // top row first
};

Read ReadColours(const std::string& path) {
    Read r;
    StreamContext context{};
    Stream* input = StreamOpen(&context, path.c_str(), "rb");
    if (!input) return r;
    r.code = ReadBitmapLayout(input, r.layout);
    if (r.code == 0) {
        BitmapRows rows{};
        r.code = BitmapRowsBegin(rows, input, r.layout);
        std::vector<uint8_t> row(size_t{3} * r.layout.width);
        for (uint32_t y = 0; r.code == 0 && y < r.layout.rows; ++y) {
            if (!BitmapRowsLoad(rows, y)) r.code = 8;
            BitmapRowsColours(rows, row.data());
            r.rgb.insert(r.rgb.end(), row.begin(), row.end());
        }
        BitmapRowsEnd(rows);
    }
    StreamClose(input);
    return r;
}

std::vector<uint8_t> Slurp(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

std::string Flat(std::string name) {
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class SuiteColoursTest : public BalanceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SuiteColoursTest, AreImageMagicksColours) {
    const std::string path = (fs::path(QTX_CORPUS_DIR) / "bmpsuite" / GetParam()).string();
    const std::string oracle = ScratchPath(Flat(GetParam()) + ".rgb");
    const std::string run = "convert '" + path + "' -alpha off -depth 8 'rgb:" + oracle + "' 2>/dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0) << run << " (ImageMagick is one of the test packages)";
    const Read r = ReadColours(path);
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.layout.TrueColour());
    const std::vector<uint8_t> expected = Slurp(oracle);
    ASSERT_EQ(r.rgb.size(), expected.size());
    const bool wide = r.layout.bits == 24;
    const unsigned bits[3] = {wide ? 8u : r.layout.red.bits, wide ? 8u : r.layout.green.bits,
                              wide ? 8u : r.layout.blue.bits};
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned n = bits[i % 3];
        bool good;
        if (n == 0) {
            good = r.rgb[i] == 0;
        } else if (n >= 8) {
            good = std::abs(int(r.rgb[i]) - int(expected[i])) <= (n > 8 ? 1 : 0);
        } else {
            // ImageMagick's v: its top n bits, or (32-bit pixels, scaled
            // through 16 bits and rounded) those rounded.
            const unsigned max = (1u << n) - 1, down = expected[i] >> (8 - n);
            const unsigned up = std::min(max, (expected[i] + (1u << (7 - n))) >> (8 - n));
            auto scaled = [&](unsigned v) { return (v * 510 + max) / (2 * max); };
            good = r.rgb[i] == scaled(down) || r.rgb[i] == scaled(up);
        }
        ASSERT_TRUE(good) << "pixel " << i / 3 << " (x " << i / 3 % r.layout.width << ", y "
                          << i / 3 / r.layout.width << "), colour " << i % 3 << " of " << bits[i % 3]
                          << " bits: " << int(r.rgb[i]) << " for ImageMagick's " << int(expected[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BmpSuite, SuiteColoursTest,
    ::testing::Values("b/rgb16-880.bmp", "g/rgb16-565.bmp", "g/rgb16-565pal.bmp", "g/rgb16.bmp", "g/rgb16bfdef.bmp",
                      "g/rgb24.bmp", "g/rgb24pal.bmp", "g/rgb32.bmp", "g/rgb32bf.bmp", "g/rgb32bfdef.bmp",
                      "q/rgb16-231.bmp", "q/rgb16-3103.bmp", "q/rgb16faketrns.bmp", "q/rgb24largepal.bmp",
                      "q/rgb24lprof.bmp", "q/rgb24prof.bmp", "q/rgb24prof2.bmp", "q/rgb32-111110.bmp",
                      "q/rgb32-7187.bmp", "q/rgb32-xbgr.bmp", "q/rgb32fakealpha.bmp", "q/rgb32h52.bmp",
                      "q/rgba16-1924.bmp", "q/rgba16-4444.bmp", "q/rgba16-5551.bmp", "q/rgba32-1.bmp",
                      "q/rgba32-1010102.bmp", "q/rgba32-2.bmp", "q/rgba32-61754.bmp", "q/rgba32-81284.bmp",
                      "q/rgba32h56.bmp"),
    [](const auto& info) { return Flat(info.param); });

} // namespace

namespace {

void Put(std::vector<uint8_t>& v, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One row of `pixels` (each `bits` wide) after a header of `headerBytes`
// (40: the masks follow it when compression is 3; 108 and 124 hold them).
struct MaskCase {
    const char* name;
    uint32_t headerBytes;
    uint16_t bits;
    uint32_t compression;
    uint32_t masks[3];
    std::vector<uint32_t> pixels;
    int16_t code;
    std::vector<uint8_t> rgb; // expected, when code is 0
};

std::vector<uint8_t> MaskBitmap(const MaskCase& c) {
    std::vector<uint8_t> info;
    const auto width = static_cast<uint32_t>(c.pixels.size());
    Put(info, c.headerBytes, 4), Put(info, width, 4), Put(info, 1, 4), Put(info, 1, 2), Put(info, c.bits, 2);
    Put(info, c.compression, 4);
    info.resize(40, 0);
    if (c.headerBytes > 40 || c.compression == 3)
        for (uint32_t m : c.masks) Put(info, m, 4);
    info.resize(std::max<size_t>(info.size(), c.headerBytes), 0);
    std::vector<uint8_t> row;
    for (uint32_t p : c.pixels) Put(row, p, c.bits / 8);
    row.resize((row.size() + 3) & ~size_t{3}, 0);
    std::vector<uint8_t> out;
    const auto offBits = static_cast<uint32_t>(14 + info.size());
    Put(out, 0x4D42, 2), Put(out, offBits + static_cast<uint32_t>(row.size()), 4), Put(out, 0, 4), Put(out, offBits, 4);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), row.begin(), row.end());
    return out;
}

void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }

class MaskTest : public BalanceTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskTest, FieldsScaleToEightBits) {
    const MaskCase& c = GetParam();
    const std::string path = ScratchPath(std::string(c.name) + ".bmp");
    const std::vector<uint8_t> bytes = MaskBitmap(c);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const Read r = ReadColours(path);
    ASSERT_EQ(r.code, c.code);
    if (c.code == 0) {
        EXPECT_EQ(r.rgb, c.rgb);
    }
}

const MaskCase kMasks[] = {
    // 16 bits, no masks: 5-5-5, the top bit unused. 1 of 5 bits is 8 (8.23).
    {"Rgb16Default", 40, 16, 0, {}, {0x7FFF, 0x8000, 0x0421, 0x7C00}, 0, {255, 255, 255, 0, 0, 0, 8, 8, 8, 255, 0, 0}},
    // 5-6-5 from a 40-byte header: green 1 of 6 bits is 4 (4.05), 32 is 130 (129.5 up).
    {"Rgb565", 40, 16, 3, {0xF800, 0x07E0, 0x001F}, {0x0020, 0x0400, 0xF81F}, 0, {0, 4, 0, 0, 130, 0, 255, 0, 255}},
    // Fields of 1, 2 and 3 bits, out of the usual order: 1 of 2 is 85, 6 of 3 is 219 (218.6).
    {"OddWidths", 40, 16, 3, {0x0001, 0x0030, 0x0E00}, {0x0001, 0x0010, 0x0200, 0x0C00}, 0,
     {255, 0, 0, 0, 85, 0, 0, 0, 36, 0, 0, 219}},
    // A zero mask reads as 0; an 8-bit field as it is.
    {"ZeroBlue", 40, 16, 3, {0xFF00, 0x00FF, 0}, {0x1234}, 0, {0x12, 0x34, 0}},
    // 32 bits, no masks: 8-8-8 with the top byte ignored.
    {"Rgb32Default", 40, 32, 0, {}, {0xAA102030}, 0, {0x10, 0x20, 0x30}},
    // Masks in a V4 header, blue on top; the alpha byte ignored.
    {"V4Masks", 108, 32, 3, {0x0000FF00, 0x00FF0000, 0xFF000000}, {0x11223344}, 0, {0x33, 0x22, 0x11}},
    // Fields wider than 8 bits: 10 bits, 1023 -> 255, 512 -> 128 (127.6).
    {"TenBits", 124, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0x3FF00200}, 0, {255, 0, 128}},
    // Masks of a V5 header that BI_RGB does not use.
    {"V5MasksWithoutBitFields", 124, 32, 0, {0xFF, 0xFF00, 0xFF0000}, {0x00102030}, 0, {0x10, 0x20, 0x30}},
    // Refused: a mask with a gap, one past a 16-bit pixel, bit fields at 24 bits.
    {"GapInMask", 40, 16, 3, {0xF00F, 0x00F0, 0x0F00}, {0}, 350, {}},
    {"MaskPastThePixel", 40, 16, 3, {0x1F0000, 0x07E0, 0x001F}, {0}, 350, {}},
    {"BitFieldsAt24Bits", 40, 24, 3, {0xFF0000, 0xFF00, 0xFF}, {0}, 350, {}},
    {"Rle8At32Bits", 40, 32, 1, {}, {0}, 350, {}},
};

INSTANTIATE_TEST_SUITE_P(Masks, MaskTest, ::testing::ValuesIn(kMasks),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
