// Images at the stream positions' limit (INT32_MAX bytes). Pixel data that
// end past it are refused from the headers alone: too large for the
// converter (300) on the modern entries, and 7 from the exports, as ever.
// Files longer than positions reach are read as their first INT32_MAX bytes;
// they are sparse here, never written.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "filter/filter.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"
#include "stream/stream.h"

namespace {

// The headers and palette of an 8-bit bitmap, without its rows.
std::vector<uint8_t> HeadersOnly(int32_t width, int32_t height) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.bitCount = 8;
    s.pixelData = std::vector<uint8_t>{};
    s.bfSize = 0;
    return BuildBmp(s);
}

// Writes bytes at the start of a file of `length` bytes that holds nothing
// else: the rest is a hole.
bool WriteSparse(const std::string& path, const std::vector<uint8_t>& bytes, off_t length) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ok && ftruncate(fd, length) == 0;
    return close(fd) == 0 && ok;
}

int16_t Legacy(const std::string& in, const std::string& out) { return QTXSAVEGIF(in.c_str(), out.c_str(), nullptr); }

struct EndCase {
    const char* name;
    int32_t width, height;
    int16_t modern, legacy;
};

// 8-bit rows of 65,532 bytes after 1,078 bytes of headers: 32,769 of them end
// at 2,147,419,186, inside the limit, and the file is then merely too short
// (7); one row more ends past it.
const EndCase kEndCases[] = {
    {"last_row_inside", 65532, 32769, QTX_ERR_INPUT_SEEK, QTX_ERR_INPUT_SEEK},
    {"one_row_past", 65532, 32770, QTX_ERR_BAD_LAYOUT, QTX_ERR_INPUT_SEEK},
    {"square_past", 46341, 46341, QTX_ERR_BAD_LAYOUT, QTX_ERR_INPUT_SEEK},
    {"largest_declared", 65532, 65535, QTX_ERR_BAD_LAYOUT, QTX_ERR_INPUT_SEEK},
    // Top-down rows are the modern reader's own: the same end, the same code.
    {"top_down_past", 65532, -32770, QTX_ERR_BAD_LAYOUT, QTX_ERR_INPUT_SEEK},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }


class PixelDataEnd : public BalanceTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PixelDataEnd, IsRefusedFromTheHeadersWhenPastThePositionLimit) {
    const EndCase& c = GetParam();
    const std::vector<uint8_t> bmp = HeadersOnly(c.width, c.height);
    const std::string in = ScratchPath(std::string(c.name) + ".bmp"), out = ScratchPath("limit.gif");
    WriteFileBytes(in, bmp);
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), nullptr, nullptr), c.modern);
    void* gif = nullptr;
    size_t gifLength = 0;
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &gifLength, nullptr, nullptr), c.modern);
    EXPECT_EQ(gif, nullptr);
    // The exports never read past the headers either: a legacy top-down
    // bitmap fails on its wrapped row position.
    EXPECT_EQ(Legacy(in, out), c.legacy);
    // Refused before any row: the GIF holds nothing.
    EXPECT_TRUE(ReadFileBytes(out).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PixelDataEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SizeLimitMessage, SaysTheImageIsTooLargeForTheConverter) {
    EXPECT_NE(std::strstr(QtxResultMessage(QTX_ERR_BAD_LAYOUT), "too large for the converter"), nullptr);
}

class LongFile : public BalanceTest {};

// A real image of this size, 46,341 rows of 46,344 bytes, is longer than
// positions reach: the file opens, and its headers refuse it.
TEST_F(LongFile, WhoseRowsEndPastTheLimitIsTooLarge) {
    const std::vector<uint8_t> head = HeadersOnly(46341, 46341);
    const off_t end = static_cast<off_t>(head.size()) + off_t{46344} * 46341;
    const std::string in = ScratchPath("square.bmp"), out = ScratchPath("square.gif");
    ASSERT_TRUE(WriteSparse(in, head, end));
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), nullptr, nullptr), QTX_ERR_BAD_LAYOUT);
    EXPECT_EQ(Legacy(in, out), QTX_ERR_INPUT_SEEK);
    unlink(in.c_str());
}

// Bytes past the limit are never needed by a bitmap that ends before it:
// both entries convert it, as they convert the bitmap alone.
TEST_F(LongFile, WhoseRowsEndInsideTheLimitConverts) {
    BmpSpec s;
    s.width = 37;
    s.height = 11;
    s.bitCount = 4;
    s.pixels = PatternPixels(37, 11, 4);
    const std::vector<uint8_t> bmp = BuildBmp(s);
    const std::string alone = ScratchPath("alone.bmp"), in = ScratchPath("long.bmp");
    WriteFileBytes(alone, bmp);
    ASSERT_TRUE(WriteSparse(in, bmp, off_t{INT32_MAX} + 4096));
    const std::string want = ScratchPath("want.gif"), modern = ScratchPath("modern.gif"),
                      legacy = ScratchPath("legacy.gif");
    ASSERT_EQ(QtxConvertFile(alone.c_str(), want.c_str(), nullptr, nullptr), QTX_OK);
    EXPECT_EQ(QtxConvertFile(in.c_str(), modern.c_str(), nullptr, nullptr), QTX_OK);
    EXPECT_EQ(Legacy(in, legacy), QTX_OK);
    EXPECT_EQ(ReadFileBytes(modern), ReadFileBytes(want));
    EXPECT_EQ(ReadFileBytes(legacy), ReadFileBytes(want));
    unlink(in.c_str());
}

// A GIF that reaches the last position: the conversion writes into a handle
// stream that begins 20,000 bytes short of it, in a sparse file. The
// encoding stops at the byte that would pass the limit, long before the
// last row, with the bytes before it written; the modern reader reports
// the image as too large (300), the exports' reader the write that failed
// (13).
struct LimitCase {
    const char* name;
    BitmapReader reader;
    int16_t code;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class GifAtTheLimit : public BalanceTest, public ::testing::WithParamInterface<LimitCase> {};

int16_t NoteLast(uint16_t value, void* context) {
    *static_cast<uint16_t*>(context) = value;
    return 0;
}

TEST_P(GifAtTheLimit, StopsAtTheByteThatWouldPassIt) {
    constexpr int32_t kRoom = 20000;
    BmpSpec s;
    s.width = 300;
    s.height = 300;
    s.pixels = PatternPixels(300, 300, 8, 5);
    for (size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = static_cast<uint8_t>(s.pixels[i] * 131 + i * 7);
    const std::string in = ScratchPath("limit-in.bmp"), whole = ScratchPath("limit-whole.gif"),
                      edge = ScratchPath("limit-edge.bin");
    WriteFileBytes(in, BuildBmp(s));
    ASSERT_EQ(QtxConvertFile(in.c_str(), whole.c_str(), nullptr, nullptr), QTX_OK);
    const std::vector<uint8_t> gif = ReadFileBytes(whole);
    ASSERT_GT(gif.size(), 2u * kRoom);

    const int fd = open(edge.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto c = std::make_unique<Conversion>();
    uint16_t last = 0;
    c->options.progress = NoteLast;
    c->options.progressContext = &last;
    c->dib.input = StreamOpen(&c->streams, in.c_str(), "rb");
    const HandleStreamSpec spec{static_cast<int16_t>(fd), INT32_MAX - kRoom};
    c->outputStream = StreamOpen(&c->streams, &spec, nullptr);
    ASSERT_NE(c->dib.input, nullptr);
    ASSERT_NE(c->outputStream, nullptr);
    EXPECT_EQ(RunOpenedConversion(*c, GetParam().reader), GetParam().code);
    EXPECT_LT(last, kModernProgressEnd / 2) << "stopped far from the last row";
    std::vector<uint8_t> written(kRoom);
    EXPECT_EQ(pread(fd, written.data(), kRoom, INT32_MAX - kRoom), kRoom);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), gif.begin()));
    close(fd);
    unlink(edge.c_str());
}

INSTANTIATE_TEST_SUITE_P(Readers, GifAtTheLimit,
                         ::testing::Values(LimitCase{"modern", BitmapReader::Full, QTX_ERR_BAD_LAYOUT},
                                           LimitCase{"exports", BitmapReader::Filter, QTX_ERR_OUTPUT_WRITE}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
