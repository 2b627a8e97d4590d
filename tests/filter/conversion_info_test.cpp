// What the modern path tells back about the bitmap it read: the out fields
// of QtxConvertMemoryEx and QtxConvertFileEx, and the refusal details of the
// internal record that the command turns into messages.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "filter/file_conversion.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

using namespace qtx;

namespace {

QtxOptions Options() {
    QtxOptions o{};
    o.size = sizeof o;
    return o;
}

TEST_F(BalanceTest, PalettizedBitmapIsToldBack) {
    BmpSpec s;
    s.width = 37;
    s.height = -5; // top-down
    s.bitCount = 8;
    s.clrUsed = 64;
    s.pixels = PatternPixels(37, 5, 6, 3);
    std::vector<uint8_t> bmp = BuildBmp(s);
    QtxOptions o = Options();
    void* gif = nullptr;
    size_t length = 0;
    ASSERT_EQ(QtxConvertMemoryEx(bmp.data(), bmp.size(), &gif, &length, &o), QTX_OK);
    QtxFreeMemory(gif);
    EXPECT_EQ(o.width, 37u);
    EXPECT_EQ(o.height, 5u);
    EXPECT_EQ(o.bitsPerPixel, 8);
    EXPECT_EQ(o.paletteKind, QTX_PALETTE_BITMAP);
    EXPECT_EQ(o.paletteSize, 64);
    EXPECT_EQ(o.gifLength, length);
    EXPECT_EQ(o.reason, 0);

    const std::string in = ScratchPath("info.bmp"), out = ScratchPath("info.gif");
    WriteFileBytes(in, bmp);
    QtxOptions f = Options();
    ASSERT_EQ(QtxConvertFileEx(in.c_str(), out.c_str(), &f), QTX_OK);
    EXPECT_EQ(f.width, 37u);
    EXPECT_EQ(f.paletteSize, 64);
    EXPECT_EQ(f.gifLength, ReadFileBytes(out).size());
}

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int16_t code;
    Refusal refusal;
    uint64_t value;
    OtherFormat format = OtherFormat::None;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

std::vector<uint8_t> Bitmap(int32_t width, uint16_t bits, uint32_t compression = 0, uint32_t headerSize = 40) {
    BmpSpec s;
    s.width = width;
    s.height = 1;
    s.bitCount = bits;
    s.compression = compression;
    if (bits > 8) s.writePalette = false;
    s.pixelData = std::vector<uint8_t>(BmpStride(width < 65536 ? width : 1, bits <= 64 ? bits : 8), 0);
    if (headerSize != 40) s.headerSize = headerSize;
    return BuildBmp(s);
}

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

const RefusalCase kRefusals[] = {
    {"Empty", {}, QTX_ERR_INPUT_READ, Refusal::Empty, 0},
    {"Png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, QTX_ERR_UNSUPPORTED,
     Refusal::OtherFormat, 0, OtherFormat::Png},
    {"Jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0}, QTX_ERR_UNSUPPORTED, Refusal::OtherFormat, 0,
     OtherFormat::Jpeg},
    {"Gif", Text("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), QTX_ERR_UNSUPPORTED, Refusal::OtherFormat, 0, OtherFormat::Gif},
    {"Tiff", Text(std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14)), QTX_ERR_UNSUPPORTED, Refusal::OtherFormat, 0,
     OtherFormat::Tiff},
    {"Webp", Text(std::string("RIFF\x20\0\0\0WEBPVP8 ", 16)), QTX_ERR_UNSUPPORTED, Refusal::OtherFormat, 0, OtherFormat::Webp},
    {"Text", Text("just some words, not a picture"), QTX_ERR_UNSUPPORTED, Refusal::NotBitmap, 0},
    {"HeaderSize66", Bitmap(4, 8, 0, 66), QTX_ERR_UNSUPPORTED, Refusal::HeaderSize, 66},
    {"ThreeBits", Bitmap(4, 3), QTX_ERR_UNSUPPORTED, Refusal::BitDepth, 3},
    {"SixtyFourBits", Bitmap(4, 64), QTX_ERR_NO_PALETTE, Refusal::BitDepth, 64},
    {"FortyEightBits", Bitmap(4, 48), QTX_ERR_NO_PALETTE, Refusal::BitDepth, 48},
    {"Jpeg24", Bitmap(4, 24, 4), QTX_ERR_UNSUPPORTED, Refusal::Compression, 4},
    {"JpegWithoutBitCount", Bitmap(4, 0, 4), QTX_ERR_UNSUPPORTED, Refusal::Compression, 4},
    {"PngWithoutBitCount", Bitmap(4, 0, 5), QTX_ERR_UNSUPPORTED, Refusal::Compression, 5},
    {"Rle8At4Bits", Bitmap(4, 4, 1), QTX_ERR_UNSUPPORTED, Refusal::Compression, 1},
    {"TooWide", Bitmap(70000, 8), QTX_ERR_BAD_LAYOUT, Refusal::RowTooWide, 70000},
};

class RefusalTest : public BalanceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, SaysWhy) {
    const RefusalCase& c = GetParam();
    const std::string in = ScratchPath(std::string("refusal-") + c.name + ".bmp");
    WriteFileBytes(in, c.bytes);
    FileConversion f;
    f.inputPath = in.c_str();
    const std::string out = ScratchPath("refusal.gif");
    f.outputPath = out.c_str();
    EXPECT_EQ(ConvertFiles(f), c.code);
    EXPECT_EQ(f.info.refusal, c.refusal);
    EXPECT_EQ(f.info.refusalValue, c.value);
    EXPECT_EQ(f.info.format, c.format);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
