// The header reader on its own, over file streams: what it accepts, the
// code of each refusal, and what it leaves in the Dib.
#include <functional>
#include <gtest/gtest.h>

#include "balance_test.h"
#include "bmp_builder.h"
#include "dib/dib.h"
#include "gif_decode.h"
#include "scratch_dir.h"
#include "stream/stream.h"

using namespace qtx;

namespace {

// Builds bitmap files in memory, writes them to a scratch directory and runs readBitmapHeaders
// over a stream opened on each. One parameterised test walks a table of cases, whose builder
// functions make the bytes when the test runs, and compares the return code and, on success, the
// palette count, the row stride and the stream position. The later fixture tests go through
// ReadHeadersOf, which keeps a single Dib from call to call, so what an earlier file left behind
// would show up in the next result. The last test calls paletteEntryCount directly and needs no
// file.
struct HeaderCase {
    const char* name;
    std::function<std::vector<uint8_t>()> bitmap;
    int16_t code;
    uint16_t paletteCount = 0; // checked on success
    uint16_t stride = 0;
};

// GoogleTest finds this by argument-dependent lookup, so a failure names the case; without it the
// parameter would be printed as raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Fields not set here keep BmpSpec's defaults, so a case states only what it departs from.
BmpSpec Spec(int32_t width, int32_t height, uint16_t bits) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.bitCount = bits;
    return s;
}

// The spec is captured by value: the table outlives the temporary it was made from, and the file
// bytes exist only while a test runs.
std::function<std::vector<uint8_t>()> Of(BmpSpec s) {
    return [s] { return BuildBmp(s); };
}

// The change is applied once, to this function's own copy, before the capture; the returned
// function then builds from the altered spec.
template <class F>
std::function<std::vector<uint8_t>()> Of(BmpSpec s, F change) {
    change(s);
    return [s] { return BuildBmp(s); };
}

BmpSpec Core(int32_t width, int32_t height, uint16_t bits) {
    BmpSpec s = Spec(width, height, bits);
    s.header = BmpSpec::Header::Core;
    return s;
}

// keep counts bytes from the start of the file. It must not exceed the built size, because resize
// would then pad with zeros instead of cutting.
std::function<std::vector<uint8_t>()> Cut(BmpSpec s, size_t keep) {
    return [s, keep] {
        std::vector<uint8_t> b = BuildBmp(s);
        b.resize(keep);
        return b;
    };
}

// Strides round up to 4 bytes: 33 pixels of 8 bits are 264 bits, so 36 bytes; two planes make 528
// bits, so 68. At 65533 the row would need 65536 bytes, one more than 16 bits hold. With 256
// colours the pixel data may start at 54 + 4 * 256 = 1078, so 1079 is refused; with 16 colours the
// palette ends at 118, so 1078 is refused too. Size 296 is 0x128, whose low byte is 40, unlike 64,
// 108 and 124. Refusal rows leave the last two fields at 0, since they are not compared.
const HeaderCase kCases[] = {
    {"Info8Bit", Of(Spec(33, 2, 8)), 0, 256, 36},
    {"Info8BitSixteenColours", Of(Spec(33, 2, 8), [](BmpSpec& s) { s.clrUsed = 16; }), 0, 16, 36},
    {"Info4BitWidth31", Of(Spec(31, 2, 4)), 0, 16, 16},
    {"Info1BitWidth1", Of(Spec(1, 1, 1)), 0, 2, 4},
    {"Info1BitWidth640", Of(Spec(640, 2, 1)), 0, 2, 80},
    {"TwoPlanesDoubleTheRow", Of(Spec(33, 2, 8), [](BmpSpec& s) { s.planes = 2; }), 0, 256, 68},
    {"ZeroPlanesGiveAnEmptyRow", Of(Spec(33, 2, 8), [](BmpSpec& s) { s.planes = 0; s.bfSize = 0; }), 0, 256, 0},
    {"SizeField296ReadsAsInfo", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.headerSize = 296; }), 0, 256, 4},
    {"TrueColourWithoutTable", Of(Spec(5, 5, 24)), 0, 0, 16},
    // An OS/2 file of 36 bytes: shorter than a file and information header.
    {"Core1BitShorterThan54Bytes", Of(Core(8, 1, 1)), 0, 2, 4},
    {"Core8Bit", Of(Core(10, 3, 8)), 0, 256, 12},
    {"WidestRow", Of(Spec(65532, 1, 8), [](BmpSpec& s) { s.pixelData = std::vector<uint8_t>(65532); }), 0, 256,
     65532},
    {"TallestImage", Of(Spec(1, 65535, 1), [](BmpSpec& s) { s.pixelData = std::vector<uint8_t>(4); s.bfSize = 0; }),
     0, 2, 4},
    // More than 256 entries are all read and counted; the table keeps 256.
    {"OversizePalette", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.clrUsed = 300; }), 0, 300, 4},
    {"PaletteCountFromLow16Bits", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.clrUsed = 0x10002; s.palette = DefaultPalette(2); }),
     0, 2, 4},

    {"EmptyFile", Cut(Spec(4, 4, 8), 0), 8},
    {"NoInfoHeader", Cut(Spec(4, 4, 8), 14), 8},
    {"PaletteCutShort", Cut(Spec(4, 4, 8), 54 + 4 * 255), 8},
    {"CorePaletteCutShort", Cut(Core(4, 4, 8), 26 + 3 * 100), 8},
    // A header cut short reads as zeros where it ended, so its width is 0.
    {"InfoHeaderCutInTheWidth", Cut(Spec(4, 4, 8), 18), 300},

    {"NotBM", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.bfType = 0x4D41; }), 350},
    {"HeaderSize108", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.headerSize = 108; }), 350},
    {"HeaderSize124", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.headerSize = 124; }), 350},
    {"HeaderSize64", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.headerSize = 64; }), 350},
    // Compressed pixel data are refused once every other check has passed;
    // a file that fails one of them keeps that check's code.
    {"Rle8", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.compression = 1; }), 350},
    {"Rle4", Of(Spec(4, 4, 4), [](BmpSpec& s) { s.compression = 2; }), 350},
    {"BitFieldsTrueColour", Of(Spec(4, 4, 24), [](BmpSpec& s) { s.compression = 3; }), 350},
    {"Rle8ZeroWidth", Of(Spec(0, 4, 8), [](BmpSpec& s) { s.compression = 1; }), 300},
    {"Rle8OffBitsPastPalette", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.compression = 1; s.bfOffBits = 1079; }), 300},
    {"Rle8DeclaresNoPixelData", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.compression = 1; s.bfSize = 1078; }), 300},
    {"Rle8StrideAbove65532", Of(Spec(65533, 1, 8), [](BmpSpec& s) { s.compression = 1; s.pixelData = std::vector<uint8_t>(4); }), 300},
    {"Rle8PaletteCutShort", Cut([] { BmpSpec s = Spec(4, 4, 8); s.compression = 1; return s; }(), 54 + 4 * 100), 8},
    {"BitFieldsWithMasks", Of(Spec(4, 4, 16), [](BmpSpec& s) { s.compression = 3; s.bfOffBits = 66; }), 300},

    {"ZeroWidth", Of(Spec(0, 4, 8)), 300},
    {"ZeroHeight", Of(Spec(4, 0, 8)), 300},
    {"OffBitsPastPalette", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.bfOffBits = 1079; }), 300},
    {"OffBitsWithSixteenColours", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.clrUsed = 16; s.bfOffBits = 1078; }), 300},
    {"ColourMasksAfterHeader", Of(Spec(4, 4, 16), [](BmpSpec& s) { s.bfOffBits = 66; }), 300},
    {"DeclaresNoPixelData", Of(Spec(4, 4, 8), [](BmpSpec& s) { s.bfSize = 1078; }), 300},
    // The row arithmetic is 16 bits wide: what would not fit is refused.
    {"WidthAbove65535", Of(Spec(65536, 1, 1), [](BmpSpec& s) { s.pixelData = std::vector<uint8_t>(8192); }), 300},
    {"NegativeWidth", Of(Spec(-4, 4, 8), [](BmpSpec& s) { s.pixelData = std::vector<uint8_t>(16); }), 300},
    {"HeightAbove65535", Of(Spec(1, 65536, 1), [](BmpSpec& s) { s.pixelData = std::vector<uint8_t>(4); }), 300},
    {"StrideAbove65532", Of(Spec(65533, 1, 8), [](BmpSpec& s) { s.pixelData = std::vector<uint8_t>(4); }), 300},
    {"TrueColourStrideAbove65532", Of(Spec(21845, 1, 24), [](BmpSpec& s) { s.pixelData = std::vector<uint8_t>(4); }),
     300},
    {"PlanesOverflowTheRow", Of(Spec(30000, 1, 8), [](BmpSpec& s) { s.planes = 3; s.pixelData = std::vector<uint8_t>(4); }),
     300},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the fixture's own.
class HeaderReaderTest : public BalanceTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderReaderTest, ReadsOrRefuses) {
    const HeaderCase& c = GetParam();
    const std::vector<uint8_t> bytes = c.bitmap();
    // The case name becomes part of the file name, so it must be unique and valid in a path.
    const std::string path = ScratchPath(std::string(c.name) + ".bmp");
    WriteFileBytes(path, bytes);
    // Zeroed as a new owner's context must be, and declared before the stream because the stream
    // keeps a pointer to it.
    StreamContext streams{};
    Stream* in = StreamOpen(&streams, path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    Dib s{};
    s.input = in;
    const int16_t code = readBitmapHeaders(s);
    // Taken while the stream is still open. The close comes before the assertions because a
    // failing ASSERT returns at once and would leave the stream open.
    const int32_t position = StreamTell(in);
    StreamClose(in);
    ASSERT_EQ(code, c.code);
    // A refusal promises nothing about the Dib, so only its code is compared.
    if (code != 0) return;
    EXPECT_EQ(s.paletteCount, c.paletteCount);
    EXPECT_EQ(s.stride, c.stride);
    EXPECT_EQ(static_cast<uint32_t>(position), s.fileHeader.bfOffBits) << "left at the pixel data";
    // The size is recomputed from the rows, not taken from the bytes present: TallestImage
    // supplies 4 pixel bytes, yet its 65535 rows of 4 bytes must count as 262,140.
    EXPECT_EQ(s.fileHeader.bfSize,
              s.fileHeader.bfOffBits + uint32_t{c.stride} * static_cast<uint32_t>(s.infoHeader.biHeight));
    // Holds for core-header files as well, so the reader has to fill infoHeader for them too. Only
    // the low byte is compared, which lets the 296 case pass.
    EXPECT_EQ(s.infoHeader.biSize & 0xFF, 40u);
}

// GoogleTest requires unique test names of letters, digits and underscores, so a new case name
// must keep to that.
INSTANTIATE_TEST_SUITE_P(All, HeaderReaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The record of the last ReadHeadersOf, reused by the next one as a
// conversion's record is.
Dib lastRead{};

// Leaves lastRead's other fields as the previous call set them, which the stale-data tests depend
// on. The context is local, so the stream must be closed before returning, and input is cleared so
// that no pointer to the closed stream remains.
int16_t ReadHeadersOf(const std::vector<uint8_t>& bytes) {
    const std::string path = ScratchPath("reader.bmp");
    WriteFileBytes(path, bytes);
    StreamContext streams{};
    lastRead.input = StreamOpen(&streams, path.c_str(), "rb");
    int16_t code = readBitmapHeaders(lastRead);
    StreamClose(lastRead.input);
    lastRead.input = nullptr;
    return code;
}

TEST_F(BalanceTest, PaletteHoldsTheBitmapsColoursAndZerosAfterThem) {
    BmpSpec full = Spec(4, 4, 8);
    // Fills all 256 palette entries first, so that the 16-colour file read next has old colours to
    // clear.
    ASSERT_EQ(ReadHeadersOf(BuildBmp(full)), 0);
    BmpSpec core = Core(4, 4, 4);
    core.clrUsed = 0;
    core.palette = DefaultPalette(16);
    ASSERT_EQ(ReadHeadersOf(BuildBmp(core)), 0);
    const Dib& s = lastRead;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(s.palette[i].rgbRed, core.palette[i][0]);
        EXPECT_EQ(s.palette[i].rgbGreen, core.palette[i][1]);
        EXPECT_EQ(s.palette[i].rgbBlue, core.palette[i][2]);
    }
    for (int i = 16; i < 256; ++i) {
        // The OR is 0 only when all three components are 0.
        EXPECT_EQ(s.palette[i].rgbRed | s.palette[i].rgbGreen | s.palette[i].rgbBlue, 0) << i;
    }
    // The core header is kept in its own form beside the infoHeader made from it.
    EXPECT_EQ(s.coreHeader.bcBitCount, 4);
    EXPECT_EQ(s.infoHeader.biClrUsed, 0u);
}

TEST_F(BalanceTest, OversizePaletteKeepsTheFirst256) {
    BmpSpec s = Spec(4, 4, 8);
    s.clrUsed = 300;
    ASSERT_EQ(ReadHeadersOf(BuildBmp(s)), 0);
    const auto colours = DefaultPalette(300);
    // Entry 255 is the last slot: a reader that kept storing the surplus there would leave colour
    // 299 in it instead of colour 255.
    EXPECT_EQ(lastRead.palette[255].rgbRed, colours[255][0]);
    EXPECT_EQ(lastRead.palette[255].rgbBlue, colours[255][2]);
}

// Header bytes that a short read did not deliver are zero, not those of the
// file read before.
TEST_F(BalanceTest, ShortHeaderReadLeavesNoStaleBytes) {
    // Leaves width 77 and height 5 in lastRead, the values that must not survive into the next
    // read.
    ASSERT_EQ(ReadHeadersOf(BuildBmp(Spec(77, 5, 8))), 0);
    std::vector<uint8_t> cut = BuildBmp(Spec(77, 5, 8));
    cut.resize(14 + 6); // the size field and half of the width
    // Sets the low byte of the little-endian width. With a width of 77 the zero-width refusal
    // cannot be what gives 300, so the missing height has to read as 0.
    cut[14 + 4] = 77;
    EXPECT_EQ(ReadHeadersOf(cut), 300) << "the height is 0, not the earlier 5";
}

// A nonzero biClrUsed wins over the bit count, then only its low 16 bits count: 0x10005 gives 5,
// and 0x10000 gives 0, not the 256 of an 8-bit file, because the zero test sees the whole value.
// With biClrUsed 0, depths 1, 4 and 8 give 2, 16 and 256, while 2, 16 and 24 give none.
TEST(PaletteEntryCount, FollowsClrUsedThenTheBitCount) {
    struct {
        uint16_t bits;
        uint32_t clrUsed;
        uint16_t count;
    } cases[] = {{1, 0, 2}, {4, 0, 16}, {8, 0, 256}, {2, 0, 0}, {24, 0, 0}, {16, 0, 0},
                 {8, 7, 7}, {24, 3, 3}, {8, 0x10000, 0}, {8, 0x10005, 5}};
    for (const auto& c : cases) {
        BITMAPINFOHEADER h{};
        h.biBitCount = c.bits;
        h.biClrUsed = c.clrUsed;
        EXPECT_EQ(paletteEntryCount(h), c.count) << c.bits << " bits, biClrUsed " << c.clrUsed;
    }
}

} // namespace
