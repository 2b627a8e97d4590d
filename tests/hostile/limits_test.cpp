// Inputs that ask for more than they hold: run-length bombs (refused by
// default with 300 and the refusal's detail, converted when the options
// lift the limit), RLE data cut before the last row (7 on the modern path),
// and a header the input ends inside of (8).
#include <chrono>
#include <cstring>

#include "dib/pixel_limit.h"
#include "filter/file_conversion.h"
#include "hostile_support.h"

using namespace hostile;

namespace {

struct Outcome {
    int16_t code;
    qtx::ConversionInfo info;
    std::vector<uint8_t> gif;
};

Outcome ConvertWith(const std::vector<uint8_t>& bmp, uint64_t maxPixels, const std::string& name) {
    const std::string in = ScratchPath(name + ".bmp"), out = ScratchPath(name + ".gif");
    WriteFileBytes(in, bmp);
    unlink(out.c_str());
    qtx::FileConversion c;
    c.inputPath = in.c_str();
    c.outputPath = out.c_str();
    c.options.maxPixels = maxPixels;
    Outcome o{qtx::ConvertFiles(c), c.info, {}};
    if (o.code == QTX_OK) o.gif = ReadFileBytes(out);
    return o;
}

// A header and an end of bitmap: any size in a few bytes.
std::vector<uint8_t> Bomb(int32_t width, int32_t height, uint16_t bits) { return RleBitmap(width, height, bits, {0, 1}); }

struct BombCase {
    const char* name;
    int32_t width, height;
    uint16_t bits;
};

class Bombs : public ::testing::TestWithParam<BombCase> {};

TEST_P(Bombs, AreRefusedAtOnceByDefault) {
    const BombCase& b = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = ConvertWith(Bomb(b.width, b.height, b.bits), 0, b.name);
    EXPECT_EQ(o.code, QTX_ERR_BAD_LAYOUT);
    EXPECT_EQ(o.info.refusal, qtx::Refusal::TooManyPixels);
    EXPECT_EQ(o.info.refusalValue, uint64_t(b.width) * uint64_t(b.height));
    EXPECT_TRUE(Temporaries(ScratchPath("")).empty());
    // Not a timing test: a bomb that was decoded takes many seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Rle, Bombs,
                         ::testing::Values(BombCase{"Rle4Largest", 65535, 65535, 4},
                                           BombCase{"Rle8Square", 30000, 30000, 8},
                                           BombCase{"Rle8JustPastTheDefault", 8193, 8192, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// The default lets through what the data can fill and 2^26 pixels more.
TEST(PixelLimit, TheDefaultAllowanceIsWhatTheDataFillAnd2To26) {
    qtx::BitmapLayout layout{};
    layout.coding = qtx::PixelCoding::Rle8;
    layout.width = 8192;
    layout.rows = 8192;
    layout.pixelOffset = 1078;
    layout.inputLength = 1078 + 2;
    uint64_t declared = 0;
    EXPECT_FALSE(qtx::ExceedsPixelLimit(layout, 0, &declared));
    EXPECT_EQ(declared, uint64_t{1} << 26);
    layout.width = 8193;
    EXPECT_TRUE(qtx::ExceedsPixelLimit(layout, 0, &declared));
    EXPECT_FALSE(qtx::ExceedsPixelLimit(layout, UINT64_MAX, &declared));
    layout.inputLength += 2 * 32; // 32 runs more fill 8,160 pixels
    EXPECT_FALSE(qtx::ExceedsPixelLimit(layout, 0, &declared));
    layout.coding = qtx::PixelCoding::Plain; // its rows must all be there
    layout.width = 65535;
    layout.rows = 65535;
    EXPECT_FALSE(qtx::ExceedsPixelLimit(layout, 1, &declared));
}

// The limit counts what the data can fill: a real file whose rows are all
// runs converts under the smallest limit; the same header with half the
// rows left to the end of bitmap does not.
TEST(PixelLimit, CountsWhatTheDataCanFill) {
    const std::vector<uint8_t> full = RleBitmap(1000, 400, 8, Rle8Rows(1000, 400, 3));
    const Outcome o = ConvertWith(full, 1, "filled");
    ASSERT_EQ(o.code, QTX_OK);
    const DecodedGif d = DecodeGif(o.gif);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.pixels, std::vector<uint8_t>(400000, 3));

    const Outcome half = ConvertWith(RleBitmap(1000, 400, 8, Rle8Rows(1000, 200, 3)), 1, "half");
    EXPECT_EQ(half.code, QTX_ERR_BAD_LAYOUT);
    EXPECT_EQ(half.info.refusal, qtx::Refusal::TooManyPixels);
    EXPECT_EQ(qtx::RleFillablePixels(4), 510u);
}

// The options lift the limit: no limit at all, or a larger one.
TEST(PixelLimit, IsLiftedByTheOptions) {
    const std::vector<uint8_t> bomb = Bomb(2000, 1500, 4);
    EXPECT_EQ(ConvertWith(bomb, 1000, "lift_small").code, QTX_ERR_BAD_LAYOUT);
    EXPECT_EQ(ConvertWith(bomb, 3'000'000, "lift_larger").code, QTX_OK);
    EXPECT_EQ(ConvertWith(Bomb(70000 / 7, 7000, 8), 0, "lift_default").code, QTX_ERR_BAD_LAYOUT);

    QtxOptions options{};
    options.size = sizeof options;
    options.maxPixels = QTX_PIXELS_UNLIMITED;
    void* gif = nullptr;
    size_t length = 0;
    ASSERT_EQ(QtxConvertMemoryEx(bomb.data(), bomb.size(), &gif, &length, &options), QTX_OK);
    QtxFreeMemory(gif);
    options.maxPixels = 1000;
    EXPECT_EQ(QtxConvertMemoryEx(bomb.data(), bomb.size(), &gif, &length, &options), QTX_ERR_BAD_LAYOUT);
    EXPECT_EQ(gif, nullptr);
    // The exports refuse every compressed bitmap as they always have.
    const std::string in = ScratchPath("legacy_bomb.bmp"), out = ScratchPath("legacy_bomb.gif");
    WriteFileBytes(in, bomb);
    EXPECT_EQ(QTXSAVEGIF(in.c_str(), out.c_str(), nullptr), QTX_ERR_UNSUPPORTED);
}

// Every prefix of an RLE file that cuts its data before the last row, with
// no end of bitmap, is truncated: 7 on the modern path (the exports give
// 350 to RLE whatever it holds); a cut inside the last row converts, its
// rest 0, and so does the whole file.
TEST(RleCutShort, GivesSevenOnTheModernPath) {
    constexpr int32_t kWidth = 20, kRows = 6;
    const std::vector<uint8_t> data = Rle8Rows(kWidth, kRows, 7);
    const std::vector<uint8_t> whole = RleBitmap(kWidth, kRows, 8, data);
    const size_t pixelsAt = whole.size() - data.size();
    const size_t lastRowAt = pixelsAt + (data.size() / kRows) * (kRows - 1);
    for (size_t cut = pixelsAt; cut <= whole.size(); ++cut) {
        const std::vector<uint8_t> bmp(whole.begin(), whole.begin() + static_cast<long>(cut));
        void* gif = nullptr;
        size_t length = 0;
        const int16_t code = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr);
        QtxFreeMemory(gif);
        EXPECT_EQ(code, cut < lastRowAt ? QTX_ERR_INPUT_SEEK : QTX_OK) << "cut at " << cut;
    }
}

// A header the input ends inside of is cut short: 8, never a refusal of the
// zero fields the missing bytes would read as.
TEST(HeaderCutShort, GivesEightOnTheModernPath) {
    const std::vector<uint8_t> info = Bitmap(9, 3, 8);
    BmpSpec core;
    core.header = BmpSpec::Header::Core;
    core.width = 9;
    core.height = 3;
    core.pixels = PatternPixels(9, 3, 8, 2);
    for (const std::vector<uint8_t>& whole : {info, BuildBmp(core)}) {
        const size_t headerEnd = 14 + whole[14];
        for (size_t cut = 15; cut < headerEnd; ++cut) {
            const std::vector<uint8_t> bmp(whole.begin(), whole.begin() + static_cast<long>(cut));
            void* gif = nullptr;
            size_t length = 0;
            EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_READ)
                << "header of " << int(whole[14]) << " cut at " << cut;
        }
    }
}

} // namespace
