// The exact bytes of whole streams and of the stream's fixed parts.
#include "gif_test_support.h"
#include "param_names.h"

#include <string>

namespace giftest {
namespace {

using Bytes = std::vector<uint8_t>;

// Compares encoder output with literal bytes, first for whole streams and then for the header
// fields, the colour table and the compressed data. Some tests run the whole encoder; others run
// the compressor alone, whose output starts at the minimum code size and ends with the Block
// Terminator. Both draw pixels from the fixture's source log and write to its sink log, so a test
// that encodes more than once has to reset them in between. The refusal tests also pin how far the
// output gets before each error: no byte at all, or everything up to the Image Descriptor.
class GifStreamTest : public EncoderTest {};

TEST_F(GifStreamTest, TwoByTwoOneBitImageIsExactly36Bytes) {
    SetImage(1, 2, 2);
    testColors[0] = GifColor{0, 0, 0};
    testColors[1] = GifColor{255, 255, 255};
    int16_t result = -99;
    Bytes gif = Encode({0, 1, 1, 0}, 1, &result);
    EXPECT_EQ(result, 0);
    // The data bytes 44 02 05 hold the codes 4, 0, 1, 1 at 3 bits and then 0 and 5 at 4 bits. The
    // width grows because the third string added takes code 8. That makes 20 bits, so three bytes.
    EXPECT_EQ(gif, (Bytes{0x47, 0x49, 0x46, 0x38, 0x37, 0x61, 0x02, 0x00, 0x02, 0x00, 0x80, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x2C, 0x00, 0x00, 0x00, 0x00,
                          0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x03, 0x44, 0x02, 0x05, 0x00, 0x3B}));
}

TEST_F(GifStreamTest, OnePixelEightBitImageIs799Bytes) {
    SetImage(8, 1, 1);
    for (int i = 0; i < 256; ++i) {
        // The three channels differ in every entry, so a swapped order shows up. The casts wrap:
        // entry 255 is red 1, green 0, blue 255.
        testColors[i] = GifColor{static_cast<uint8_t>(i + 2), static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i)};
    }
    int16_t result = -99;
    Bytes gif = Encode({0}, 8, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(gif.size(), 799u);
    EXPECT_EQ(Bytes(gif.begin(), gif.begin() + 13),
              (Bytes{0x47, 0x49, 0x46, 0x38, 0x37, 0x61, 0x01, 0x00, 0x01, 0x00, 0xF7, 0x00, 0x00}));
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE("colour " + std::to_string(i));
        EXPECT_EQ(gif[13 + 3 * i], static_cast<uint8_t>(i + 2)); // red
        EXPECT_EQ(gif[14 + 3 * i], static_cast<uint8_t>(i + 1)); // green
        EXPECT_EQ(gif[15 + 3 * i], static_cast<uint8_t>(i));     // blue
    }
    // 13 header bytes and 768 table bytes come first. The codes 256, 0 and 257 at 9 bits each make
    // 27 bits, hence a sub-block of 4 bytes.
    EXPECT_EQ(Bytes(gif.begin() + 781, gif.end()),
              (Bytes{0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x08, 0x04, 0x00,
                     0x01, 0x04, 0x04, 0x00, 0x3B}));
}

// An output sized by GifStreamBound never grows: noise (the most codes per
// pixel) of every pixel width, from one pixel to many tables' worth.
TEST_F(GifStreamTest, NoStreamIsLongerThanItsBound) {
    for (int bits : {1, 2, 4, 8}) {
        // With 8-bit noise, 70000 pixels fill the string table many times over, so the Clear Codes
        // count towards the length too.
        for (size_t count : {size_t{1}, size_t{2}, size_t{255}, size_t{70000}}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(count) + " pixels");
            SetImage(bits, static_cast<int32_t>(count), 1);
            int16_t result = -99;
            const Bytes gif = Encode(Noise(count, bits, 5), static_cast<int16_t>(bits), &result);
            ASSERT_EQ(result, 0);
            EXPECT_LE(gif.size(), GifStreamBound(count));
        }
    }
}

// The Logical Screen Descriptor's packed byte and the size of the colour table
// for every colour table size.
class ColorTableSizeTest : public EncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ColorTableSizeTest, PackedByteAndTableSizeFollowColorBits) {
    const int a = GetParam();
    SetImage(8, 3, 1);
    SetGrayPalette();
    int16_t result = -99;
    // With a = 1 the table has two entries, yet pixels 2 and 3 must still come back, since the
    // data carry indexes and not colours.
    Bytes gif = Encode({1, 2, 3}, static_cast<int16_t>(a), &result);
    ASSERT_EQ(result, 0);
    // The table size goes in twice, as a - 1 in bits 4 to 6 and in bits 0 to 2. For a = 5 this is
    // 0x80 + 64 + 4 = 0xC4.
    EXPECT_EQ(gif[10], 0x80 + (a - 1) * 16 + (a - 1));
    ASSERT_GT(gif.size(), HeaderBytes(a));
    EXPECT_EQ(gif[13 + 3 * (1 << a)], 0x2C) << "Image Separator right after the table";
    EXPECT_EQ(gif[HeaderBytes(a)], 8) << "LZW Minimum Code Size follows the bit count, not a";
    DecodedGif decoded = DecodeGif(gif);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.colorTable.size(), 3u << a);
    EXPECT_EQ(decoded.pixels, (Bytes{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(AllSizes, ColorTableSizeTest, ::testing::Range(1, 9), NamedByValue("colorBits"));

TEST_F(GifStreamTest, ColourTableWritesEntriesAsTheyStand) {
    // Entries beyond the bitmap's own colours are written with what they hold.
    SetImage(1, 1, 1);
    testColors[0] = GifColor{3, 2, 1};
    testColors[1] = GifColor{7, 6, 5};
    testColors[2] = GifColor{9, 9, 9};
    int16_t result = -99;
    // Two colour bits give four entries, 12 bytes from offset 13, although a one-bit image uses
    // two of them.
    Bytes gif = Encode({0}, 2, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Bytes(gif.begin() + 13, gif.begin() + 25),
              (Bytes{3, 2, 1, 7, 6, 5, 9, 9, 9, testColors[3].red, testColors[3].green, testColors[3].blue}));
}

TEST_F(GifStreamTest, DimensionsAreWrittenModulo65536) {
    // 65536 leaves 0, and 65537 + 0x1200 = 0x11201 leaves 0x1201, written low byte first as 01 12.
    SetImage(8, 65536, 65537 + 0x1200);
    int16_t result = -99;
    // An empty source is enough, as the dimensions are written before any pixel is read.
    Bytes gif = Encode({}, 1, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(Bytes(gif.begin() + 6, gif.begin() + 10), (Bytes{0x00, 0x00, 0x01, 0x12}));
    const size_t descriptor = 13 + 6;
    EXPECT_EQ(Bytes(gif.begin() + descriptor, gif.begin() + descriptor + 10),
              (Bytes{0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x12, 0x00}));
}

// The Image Descriptor's packed byte is 0: no Local Color Table, and the
// rows in the order given, as a decoder reads them back.
TEST_F(GifStreamTest, NotInterlacedAndNoLocalTable) {
    SetImage(8, 4, 4);
    SetGrayPalette();
    // Noise makes the rows differ, and four rows are enough to expose interlacing, which would
    // order them 0, 2, 1, 3.
    const std::vector<int16_t> pixels = Noise(16, 8, 7);
    int16_t result = -99;
    const Bytes gif = Encode(pixels, 8, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(gif[HeaderBytes(8) - 1], 0x00);
    const DecodedGif decoded = DecodeGif(gif);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_FALSE(decoded.interlace);
    EXPECT_EQ(decoded.pixels, Bytes(pixels.begin(), pixels.end()));
}

// The Table Based Image Data for small pixel sequences, compressor alone.
struct ImageDataCase {
    const char* name;
    int bitCount;
    std::vector<int16_t> pixels;
    Bytes expected;
};

void PrintTo(const ImageDataCase& c, std::ostream* os) { *os << c.name; }

class LzwBytesTest : public EncoderTest, public ::testing::WithParamInterface<ImageDataCase> {};

TEST_P(LzwBytesTest, WritesExactly) {
    const ImageDataCase& c = GetParam();
    // The size need not match the pixels: the compressor reads until the source reports its end.
    SetImage(c.bitCount, 1, 1);
    source.pixels = c.pixels;
    EXPECT_EQ(CompressWith(VectorSource, RecordingSink), 0);
    EXPECT_EQ(sink.bytes, c.expected);
    EXPECT_EQ(testEncoder.shadow, nullptr);
    EXPECT_EQ(testEncoder.dictionary, nullptr);
}

// The empty cases hold just the Clear and End of Information codes. For M4 these are 16 and 17 at
// 5 bits: 16 + (17 << 5) = 0x230, stored as 30 02.
INSTANTIATE_TEST_SUITE_P(
    Vectors, LzwBytesTest,
    ::testing::Values(
        ImageDataCase{"EmptyM8", 8, {}, {0x08, 0x03, 0x00, 0x03, 0x02, 0x00}},
        ImageDataCase{"EmptyM2", 1, {}, {0x02, 0x01, 0x2C, 0x00}},
        ImageDataCase{"EmptyM4", 4, {}, {0x04, 0x02, 0x30, 0x02, 0x00}},
        ImageDataCase{"OnePixelM8", 8, {0}, {0x08, 0x04, 0x00, 0x01, 0x04, 0x04, 0x00}},
        ImageDataCase{"FourPixelsM2", 1, {0, 1, 1, 0}, {0x02, 0x03, 0x44, 0x02, 0x05, 0x00}},
        // A run of one value: codes 0, 258, 259 (strings 0, 00, 000) then 0
        // for the last pixel. The first lookup, for (0, 0), meets a slot
        // whose prefix and suffix are 0 as well but whose code is 0: new.
        ImageDataCase{"RunM8", 8, {0, 0, 0, 0, 0, 0, 0},
                      {0x08, 0x07, 0x00, 0x01, 0x08, 0x1C, 0x08, 0x20, 0x20, 0x00}}),
    [](const ::testing::TestParamInfo<ImageDataCase>& info) { return info.param.name; });

// Bit counts the compressor refuses: nothing allocated, no byte written.
class BadBitCountTest : public EncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(BadBitCountTest, CompressorReturns350WithoutSinkCall) {
    SetImage(GetParam(), 1, 1);
    source.pixels = {0};
    // The counter is compared with its value just before the call, so allocations made earlier do
    // not matter.
    uint64_t allocations = PlatformAllocationCount();
    EXPECT_EQ(CompressWith(VectorSource, RecordingSink), 350);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(PlatformAllocationCount(), allocations);
}

// The bit count is refused by the compressor, which starts after the header, colour table and
// Image Descriptor have gone out.
TEST_P(BadBitCountTest, EncoderStopsAfterTheImageDescriptor) {
    SetImage(GetParam(), 1, 1);
    int16_t result = 0;
    Bytes gif = Encode({0}, 8, &result);
    EXPECT_EQ(result, 350);
    EXPECT_EQ(gif.size(), HeaderBytes(8));
}

INSTANTIATE_TEST_SUITE_P(Refused, BadBitCountTest, ::testing::Values(0, 10, 16, 24, 0xFFFF), NamedByValue("bits"));

TEST_F(GifStreamTest, AcceptedBitCountsGiveTheirMinimumCodeSize) {
    for (int bits = 1; bits <= 9; ++bits) {
        SCOPED_TRACE(bits);
        SetImage(bits, 1, 1);
        // Without fresh logs, bytes[0] would still be the first byte of the first stream.
        sink = SinkLog{};
        source = SourceLog{};
        source.pixels = {1};
        ASSERT_EQ(CompressWith(VectorSource, RecordingSink), 0);
        // One-bit images use 2, the smallest minimum code size that GIF allows.
        EXPECT_EQ(sink.bytes[0], bits == 1 ? 2 : bits);
    }
}

// A colour table size the palette cannot fill is refused before any byte.
class BadColorBitsTest : public EncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(BadColorBitsTest, Returns350WithoutSinkCall) {
    SetImage(8, 1, 1);
    int16_t result = 0;
    Encode({0}, static_cast<int16_t>(GetParam()), &result);
    EXPECT_EQ(result, 350);
    EXPECT_EQ(sink.calls, 0);
}

// 0 and 9 lie just outside the accepted range of 1 to 8.
INSTANTIATE_TEST_SUITE_P(Refused, BadColorBitsTest, ::testing::Values(0, -1, 9, 16), NamedByValue("colorBits"));

TEST_F(GifStreamTest, NoTableBlockGives64AndCompressorWritesNothing) {
    SetImage(8, 1, 1);
    PlatformFailNthAllocation(1);
    source.pixels = {0};
    EXPECT_EQ(CompressWith(VectorSource, RecordingSink), 64);
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(testEncoder.shadow, nullptr);
    EXPECT_EQ(testEncoder.dictionary, nullptr);

    // The failure is armed again for the full encoder, which has written its header parts by the
    // time it asks for the table block.
    PlatformFailNthAllocation(1);
    int16_t result = 0;
    Bytes gif = Encode({0}, 8, &result);
    EXPECT_EQ(result, 64);
    EXPECT_EQ(gif.size(), HeaderBytes(8)) << "no byte after the Image Descriptor";
}

// The callbacks as function objects, which the encoder inlines.
struct InlineSource {
    // The context pointer can be null because the callback works on the fixture's source log.
    int16_t operator()() const { return VectorSource(nullptr); }
};
struct InlineSink {
    int16_t operator()(int16_t value) const { return RecordingSink(nullptr, value); }
};

TEST_F(GifStreamTest, CompileTimeCallbacksGiveTheSameBytes) {
    SetImage(8, 300, 300);
    SetGrayPalette();
    std::vector<int16_t> pixels = Noise(300 * 300, 8, 11);
    int16_t result = -99;
    Bytes expected = Encode(pixels, 8, &result);
    ASSERT_EQ(result, 0);
    sink = SinkLog{};
    source = SourceLog{};
    source.pixels = pixels;
    result = GifEncodeImageThrough(testEncoder, testImage, PixelSpans(InlineSource{}, testImage.pixelBits), InlineSink{});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sink.bytes, expected);

    // and the same failure: a sink failing inside the image data
    const long k = static_cast<long>(expected.size()) - 1000;
    sink = SinkLog{};
    // failCode keeps its default, which is the 13 expected below.
    sink.failAt = k;
    // Rewinds the source but keeps its pixels, so the same image is encoded again.
    source.next = 0;
    EXPECT_EQ(GifEncodeImageThrough(testEncoder, testImage, PixelSpans(InlineSource{}, testImage.pixelBits), InlineSink{}), 13);
    EXPECT_EQ(sink.calls, k);
    // Calls count from 1 and each carries one byte, so failing at call k leaves k - 1 bytes
    // accepted.
    EXPECT_EQ(sink.bytes, Bytes(expected.begin(), expected.begin() + (k - 1)));
}

} // namespace
} // namespace giftest
