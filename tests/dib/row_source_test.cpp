// The row source seen through whole conversions: the pixels that giflib
// decodes from the GIF are those of the bitmap, top row first.
#include <gtest/gtest.h>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"

namespace {

// Writes the bitmap to a file, converts it to a GIF file and decodes that again. The checks are
// EXPECT and not ASSERT because GoogleTest's ASSERT macros only work in functions returning void;
// after a failed check the function still returns whatever was decoded, and the caller's
// comparison fails as well.
std::vector<uint8_t> DecodedPixels(const BmpSpec& s) {
    ConversionResult r = ConvertBytes(BuildBmp(s), Medium::File, Medium::File);
    EXPECT_EQ(r.code, QTX_OK);
    DecodedGif d = DecodeGif(r.gif);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, static_cast<int>(s.width));
    EXPECT_EQ(d.height, static_cast<int>(s.height));
    return d.pixels;
}

// One stored row with the indices it must give. storedRow includes the padding to a multiple of
// four bytes: 10 one-bit pixels fill two bytes and are stored in four.
struct RowCase {
    const char* name;
    int32_t width;
    uint16_t bits;
    std::vector<uint8_t> storedRow;
    std::vector<uint8_t> pixels;
};

// GoogleTest finds this by argument-dependent lookup and names the case in failure messages
// instead of dumping the bytes of the struct.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam, since BalanceTest already brings in the
// ::testing::Test base and a second one would be ambiguous.
class StoredRowTest : public BalanceTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(StoredRowTest, UnpacksLeftmostPixelFromTheHighBits) {
    const RowCase& c = GetParam();
    BmpSpec s;
    s.width = c.width;
    s.height = 1;
    s.bitCount = c.bits;
    // The row goes in as stored bytes and s.pixels stays unset, so the expected indices are
    // written out by hand and not taken from the same list the bitmap was built from.
    s.pixelData = c.storedRow;
    EXPECT_EQ(DecodedPixels(s), c.pixels);
}

// In OneBit, 0xA5 is 10100101 and the top two bits of 0xC0 are 11, which gives the ten pixels. In
// FourBits, 0x3C gives 3 and 12, 0x70 gives 7, and its low nibble lies past the width and must not
// show up.
INSTANTIATE_TEST_SUITE_P(
    All, StoredRowTest,
    ::testing::Values(RowCase{"OneBit", 10, 1, {0xA5, 0xC0, 0, 0}, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1}},
                      RowCase{"FourBits", 3, 4, {0x3C, 0x70, 0, 0}, {3, 12, 7}},
                      RowCase{"EightBits", 5, 8, {9, 200, 0, 255, 17, 0, 0, 0}, {9, 200, 0, 255, 17}},
                      RowCase{"OnePixel", 1, 8, {42, 0, 0, 0}, {42}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ImageCase {
    int32_t width, height;
    uint16_t bits;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.width << "x" << c.height << ", " << c.bits << " bits"; }

class ImageOrderTest : public BalanceTest, public ::testing::WithParamInterface<ImageCase> {};

// Widths at byte and word edges of the stored rows, for every depth.
TEST_P(ImageOrderTest, TopRowFirstEachLeftToRight) {
    const ImageCase& c = GetParam();
    BmpSpec s;
    s.width = c.width;
    s.height = c.height;
    s.bitCount = c.bits;
    // The seed depends on width and depth alone: 7 x 3 at 1 bit uses 7 * 31 + 1 = 218 on each run.
    s.pixels = PatternPixels(c.width, c.height, c.bits, static_cast<uint32_t>(c.width * 31 + c.bits));
    EXPECT_EQ(DecodedPixels(s), s.pixels);
}

// At 1 bit, widths 31, 32 and 33 take strides of 4, 4 and 8 bytes; at 4 bits the same step lies
// between 8 and 9.
INSTANTIATE_TEST_SUITE_P(All, ImageOrderTest,
                         ::testing::Values(ImageCase{1, 1, 1}, ImageCase{7, 3, 1}, ImageCase{8, 3, 1},
                                           ImageCase{9, 5, 1}, ImageCase{33, 4, 1}, ImageCase{1, 9, 4},
                                           ImageCase{2, 2, 4}, ImageCase{7, 6, 4}, ImageCase{9, 3, 4},
                                           ImageCase{1, 4, 8}, ImageCase{3, 3, 8}, ImageCase{4, 2, 8},
                                           ImageCase{5, 7, 8}, ImageCase{640, 480, 8},
                                           ImageCase{1000, 70, 4}, ImageCase{4099, 9, 1},
                                           ImageCase{31, 3, 1}, ImageCase{32, 3, 1}, ImageCase{64, 2, 1},
                                           ImageCase{8, 3, 4}, ImageCase{16, 2, 4}, ImageCase{17, 3, 4}),
                         [](const auto& info) {
                             // GoogleTest needs unique names of letters, digits and underscores,
                             // so two cases may not share width, height and depth.
                             return "W" + std::to_string(info.param.width) + "H" +
                                    std::to_string(info.param.height) + "Bits" + std::to_string(info.param.bits);
                         });

// With bfOffBits (62) below the stride (80) the last row is delivered whole
// and nothing is read after it.
TEST_F(BalanceTest, LastRowIsDeliveredWithoutReadingFurther) {
    BmpSpec s;
    // 62 is 14 + 40 bytes of headers and two 4-byte palette entries; the stride is 640 / 8 = 80.
    s.width = 640;
    s.height = 1;
    s.bitCount = 1;
    s.pixels = PatternPixels(640, 1, 1, 5);
    EXPECT_EQ(DecodedPixels(s), s.pixels);
}

} // namespace

#include "dib/row_source.h"
#include "row_cursor.h"
#include "stream/stream.h"

using namespace qtx;

namespace {

// The encoder's source objects on their own: the stored rows in a memory
// image, the top row held, the stream at its start, as the driver leaves
// them.
class RowCursorTest : public BalanceTest {
protected:
    // Every value of the source over the image, then extraCalls more.
    template <int bits>
    std::vector<int16_t> Drain(int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
                               size_t extraCalls) {
        BmpSpec s;
        s.width = width;
        s.height = height;
        s.bitCount = bits;
        s.pixels = pixels;
        // Packed bottom row first, so the last stride bytes are the top row. At 13 x 6 and 8 bits
        // the stride is 16, the image 96 bytes, and the seek below goes to 80.
        const std::vector<uint8_t> rows = PackBmpRows(s);
        const uint32_t stride = BmpStride(width, bits);
        MemoryDesignator image(rows);
        StreamContext streams{};
        Dib d{};
        d.input = StreamOpen(&streams, image.bytes, "rbm");
        // One zero byte follows the row. d only points into this vector, so it must neither grow
        // nor go away while the cursor is in use.
        std::vector<uint8_t> held(stride + 1);
        std::copy(rows.end() - stride, rows.end(), held.begin());
        StreamSeek(d.input, static_cast<int32_t>(rows.size() - stride), 0);
        d.rowBuffer = held.data();
        d.stride = static_cast<uint16_t>(stride);
        d.infoHeader.biWidth = width;
        d.infoHeader.biHeight = height;
        d.infoHeader.biBitCount = bits;
        RowSourceBegin(d);
        RowCursor<bits> cursor = RowCursor<bits>::Begin(d);
        std::vector<int16_t> got;
        // The first negative value ends the loop and is not kept; what extraCalls adds comes from
        // calls made after the end.
        for (int16_t p; (p = cursor()) >= 0;) got.push_back(p);
        for (size_t i = 0; i < extraCalls; ++i) got.push_back(cursor());
        StreamClose(d.input);
        return got;
    }

    // Indices are widened to int16_t so that 255 stays distinct from -1. The three -1 wanted are
    // the answers to the three extra calls.
    template <int bits>
    void ExpectEveryPixelThenEnd(int32_t width, int32_t height, uint32_t seed) {
        const std::vector<uint8_t> pixels = PatternPixels(width, height, bits, seed);
        std::vector<int16_t> want(pixels.begin(), pixels.end());
        want.insert(want.end(), {-1, -1, -1});
        EXPECT_EQ(Drain<bits>(width, height, pixels, 3), want) << width << " x " << height << ", " << bits << " bits";
    }
};

TEST_F(RowCursorTest, DeliversEveryPixelThenKeepsSayingEnd) {
    ExpectEveryPixelThenEnd<1>(13, 6, 1);
    ExpectEveryPixelThenEnd<4>(13, 6, 4);
    ExpectEveryPixelThenEnd<8>(13, 6, 8);
}

// Widths on both sides of every byte and word edge of a stored row.
TEST_F(RowCursorTest, EveryWidthAcrossByteAndWordEdges) {
    for (int32_t width = 1; width <= 70; ++width) {
        // Heights cycle through 2, 3 and 1, so single-row images are covered too.
        const int32_t height = 1 + width % 3;
        ExpectEveryPixelThenEnd<1>(width, height, static_cast<uint32_t>(width));
        ExpectEveryPixelThenEnd<4>(width, height, static_cast<uint32_t>(width));
        ExpectEveryPixelThenEnd<8>(width, height, static_cast<uint32_t>(width));
    }
}

// A progress interface that stops the rows: the source says so at the row end.
TEST_F(RowCursorTest, ARowEndAnswerStopsTheImage) {
    const std::vector<uint8_t> pixels = PatternPixels(3, 4, 8, 2);
    BmpSpec s;
    s.width = 3;
    s.height = 4;
    // bitCount keeps its default, which has to be 8 to agree with the stride computed below.
    s.pixels = pixels;
    const std::vector<uint8_t> rows = PackBmpRows(s);
    const uint32_t stride = BmpStride(3, 8);
    MemoryDesignator image(rows);
    StreamContext streams{};
    Dib d{};
    d.input = StreamOpen(&streams, image.bytes, "rbm");
    std::vector<uint8_t> held(rows.end() - stride, rows.end());
    // The extra byte is added before held.data() is taken, as push_back may move the storage.
    held.push_back(0);
    StreamSeek(d.input, static_cast<int32_t>(rows.size() - stride), 0);
    d.rowBuffer = held.data();
    d.stride = static_cast<uint16_t>(stride);
    d.infoHeader.biWidth = 3;
    d.infoHeader.biHeight = 4;
    d.infoHeader.biBitCount = 8;
    std::vector<uint16_t> seen;
    // The callback captures nothing and reaches the list through its context pointer, so log and
    // seen must outlive the cursor's calls.
    struct Log {
        std::vector<uint16_t>* seen;
    } log{&seen};
    d.progress = DibProgress{[](void* context, uint16_t rowsDone) -> int16_t {
                                 static_cast<Log*>(context)->seen->push_back(rowsDone);
                                 return rowsDone == 2 ? 1 : 0;
                             },
                             &log};
    RowSourceBegin(d);
    RowCursor<8> cursor = RowCursor<8>::Begin(d);
    std::vector<int16_t> got;
    // Declared outside the loop because the value that ended it is checked afterwards.
    int16_t p;
    while ((p = cursor()) >= 0) got.push_back(p);
    EXPECT_EQ(p, kProgressCancel);
    // 3 + 3 + 2 = 8 pixels: the callback hears 0, 1 and 2 at the ends of the first three rows, and
    // its non-zero answer to 2 takes the place of the ninth pixel.
    EXPECT_EQ(got, std::vector<int16_t>(pixels.begin(), pixels.begin() + 8))
        << "two rows and the third but its last pixel, where its row end stopped";
    EXPECT_EQ(seen, (std::vector<uint16_t>{0, 1, 2}));
    StreamClose(d.input);
}

} // namespace
