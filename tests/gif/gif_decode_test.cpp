// Large images through a real decoder: table resets, many sub-blocks, code
// widths.
#include "gif_test_support.h"

#include <string>

namespace giftest {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes generated images and checks the stream at three levels: pixels through a decoder,
// sub-block sizes, and single LZW codes. The pixels depend on the case alone, so the large-image
// tests all work on the same stream for a given case. Parsing yields the joined code bytes, and
// reading those yields each code with its width and first bit, from which the sub-block and table
// rules are checked. Pixels out of range are not compared after decoding; for them the result, the
// number of source calls and the framing are checked.
struct LargeImageCase {
    const char* name;
    int bitCount;
    int colorBits;
    int width, height;
    bool smooth; // long runs of equal pixels instead of noise
};

void PrintTo(const LargeImageCase& c, std::ostream* os) { *os << c.name; }

class LargeImageTest : public EncoderTest, public ::testing::WithParamInterface<LargeImageCase> {
protected:
    static std::vector<int16_t> Pixels(const LargeImageCase& c) {
        const int bits = c.bitCount == 1 ? 1 : c.bitCount;
        if (!c.smooth) return Noise(static_cast<size_t>(c.width) * c.height, bits, 1234);
        std::vector<int16_t> pixels;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                // Bands seven pixels wide and five rows high, with the XOR term changing every 61
                // columns. At x = 70, y = 10 this is (10 + 2) ^ 1 = 13; the modulo keeps the value
                // below 1 << bits.
                pixels.push_back(static_cast<int16_t>(((x / 7 + y / 5) ^ (x / 61)) % (1 << bits)));
            }
        }
        return pixels;
    }
};

TEST_P(LargeImageTest, DecodesToThePixelsGiven) {
    const LargeImageCase& c = GetParam();
    SetImage(c.bitCount, c.width, c.height);
    SetGrayPalette();
    const std::vector<int16_t> pixels = Pixels(c);
    int16_t result = -99;
    const Bytes gif = Encode(pixels, static_cast<int16_t>(c.colorBits), &result);
    ASSERT_EQ(result, 0);

    DecodedGif decoded = DecodeGif(gif);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(decoded.width, c.width);
    ASSERT_EQ(decoded.height, c.height);
    ASSERT_EQ(decoded.pixels.size(), pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(decoded.pixels[i], pixels[i]) << "pixel " << i;
    }
}

// Every sub-block before the final flush is sent by the first code that
// begins at bit 2032 or later of it, and holds that code's complete bytes.
TEST_P(LargeImageTest, SubBlocksFollowThe254Or255Rule) {
    const LargeImageCase& c = GetParam();
    SetImage(c.bitCount, c.width, c.height);
    int16_t result = -99;
    const Bytes gif = Encode(Pixels(c), static_cast<int16_t>(c.colorBits), &result);
    ASSERT_EQ(result, 0);
    const ImageData data = ParseImageData(gif, HeaderBytes(c.colorBits));
    ASSERT_TRUE(data.terminated);
    EXPECT_EQ(data.end + 1, gif.size());
    EXPECT_EQ(gif.back(), 0x3B);
    ASSERT_GT(data.blockSizes.size(), 10u);

    const std::vector<CodeRecord> codes = ReadCodes(data.codes, data.minCodeSize);
    size_t blockStart = 0, next = 0;
    const size_t blocks = data.blockSizes.size();
    for (size_t b = 0; b + 1 < blocks; ++b) {
        const size_t size = static_cast<size_t>(data.blockSizes[b]);
        // 2041 or more bits left at the end make 256 bytes, which go out as 255 and then 1. That
        // 255 is sent by the flush and not by a code, so the rule is not applied to it.
        const bool finalFlush = b + 2 == blocks && size == 255 && data.blockSizes[b + 1] == 1;
        while (next < codes.size() && codes[next].bitStart < 8 * (blockStart + 254)) ++next;
        if (!finalFlush) {
            ASSERT_LT(next, codes.size());
            const size_t offset = codes[next].bitStart - 8 * blockStart;
            ASSERT_GE(offset, 2032u) << "sub-block " << b;
            // The code before began at bit 2031 at the latest and is at most 12 bits wide, so this
            // one begins no later than 2043.
            ASSERT_LE(offset, 2043u) << "sub-block " << b;
            // The division drops the unfinished byte: offset 2039 gives 254 bytes, 2040 gives 255.
            ASSERT_EQ(size, offset / 8) << "sub-block " << b;
        }
        blockStart += size;
    }
    EXPECT_GE(data.blockSizes.back(), 1);
}

// After a full table the Clear Code comes at 12 bits and the next code is a
// pixel at m + 1 bits.
TEST_P(LargeImageTest, ClearAfterFullTableAndCodeWidthAfterIt) {
    const LargeImageCase& c = GetParam();
    SetImage(c.bitCount, c.width, c.height);
    int16_t result = -99;
    const Bytes gif = Encode(Pixels(c), static_cast<int16_t>(c.colorBits), &result);
    ASSERT_EQ(result, 0);
    const ImageData data = ParseImageData(gif, HeaderBytes(c.colorBits));
    const int m = data.minCodeSize;
    const int clear = 1 << m;
    const std::vector<CodeRecord> codes = ReadCodes(data.codes, m);
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes.front().code, clear);
    EXPECT_EQ(codes.front().width, m + 1);
    EXPECT_EQ(codes.back().code, clear + 1);

    size_t resets = 0, since = 0;
    for (size_t i = 1; i < codes.size(); ++i) {
        if (codes[i].code != clear) {
            ++since;
            continue;
        }
        ++resets;
        // Strings take the codes clear + 2 to 4095, and one code more than there are strings goes
        // out before the reset. For m = 8 that is 3838 strings and 3839 codes.
        EXPECT_EQ(since, static_cast<size_t>(4096 - clear - 1)) << "code " << i;
        EXPECT_EQ(codes[i].width, 12);
        ASSERT_LT(i + 1, codes.size());
        EXPECT_EQ(codes[i + 1].width, m + 1);
        // The table holds no strings again, so the code can only name a single pixel.
        EXPECT_LT(codes[i + 1].code, clear);
        since = 0;
    }
    // Smooth images need fewer codes, so no number of resets is demanded of them.
    if (!c.smooth) {
        EXPECT_GT(resets, 2u);
    }
}

// Noise8In32Colours puts 8-bit pixels over a 32-entry table, so code size and table size differ.
INSTANTIATE_TEST_SUITE_P(
    Images, LargeImageTest,
    ::testing::Values(LargeImageCase{"Noise8", 8, 8, 1000, 1000, false},
                      LargeImageCase{"Noise4", 4, 4, 1000, 1000, false},
                      LargeImageCase{"Noise1", 1, 1, 1000, 1000, false},
                      LargeImageCase{"Noise8In32Colours", 8, 5, 640, 480, false},
                      LargeImageCase{"Smooth8", 8, 8, 1200, 900, true},
                      LargeImageCase{"Smooth4", 4, 4, 800, 600, true}),
    [](const ::testing::TestParamInfo<LargeImageCase>& info) { return info.param.name; });

// Pixels outside the permitted range make no sensible image, but they must
// not take the encoder outside its table or buffer, and the stream keeps its
// structure.
struct OutOfRangeCase {
    const char* name;
    int bitCount;
    int maxPixel;
};

void PrintTo(const OutOfRangeCase& c, std::ostream* os) { *os << c.name; }

class OutOfRangePixelTest : public EncoderTest,
                            public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(OutOfRangePixelTest, StaysInsideTableAndKeepsStreamStructure) {
    const OutOfRangeCase& c = GetParam();
    SetImage(c.bitCount, 300, 300);
    std::mt19937 random(5);
    std::uniform_int_distribution<int> value(0, c.maxPixel);
    std::vector<int16_t> pixels(300 * 300);
    // Negative values are left out because the source uses them for its end or a failure.
    for (auto& p : pixels) p = static_cast<int16_t>(value(random));
    for (size_t i = 0; i < pixels.size(); i += 97) pixels[i] = 32767;
    pixels[0] = 32767; // also the first pixel, which goes out as a code unchanged
    int16_t result = -99;
    const Bytes gif = Encode(pixels, 8, &result);
    EXPECT_EQ(result, 0);
    // One call for each pixel and one more that reports the end.
    EXPECT_EQ(source.calls, static_cast<long>(pixels.size()) + 1);
    const ImageData data = ParseImageData(gif, HeaderBytes(8));
    ASSERT_TRUE(data.terminated);
    EXPECT_EQ(data.end + 1, gif.size());
    EXPECT_EQ(gif.back(), 0x3B);
    // The last two are left out: the final flush may be short, or split into 255 and 1.
    for (size_t b = 0; b + 2 < data.blockSizes.size(); ++b) {
        EXPECT_TRUE(data.blockSizes[b] == 254 || data.blockSizes[b] == 255);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, OutOfRangePixelTest,
    ::testing::Values(OutOfRangeCase{"AboveByteM8", 8, 32767}, OutOfRangeCase{"AboveByteM2", 1, 32767},
                      OutOfRangeCase{"AboveCodeSizeM2", 1, 255},
                      OutOfRangeCase{"AboveCodeSizeM4", 4, 300}),
    [](const ::testing::TestParamInfo<OutOfRangeCase>& info) { return info.param.name; });

} // namespace
} // namespace giftest
