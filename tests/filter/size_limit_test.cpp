// Images at the stream positions' limit (INT32_MAX bytes). Pixel data that
// end past it are refused from the headers alone: too large for the
// converter (300) on the modern entries, and 7 from the exports, as ever.
// Files longer than positions reach are read as their first INT32_MAX bytes;
// they are sparse here, never written.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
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

// Where a GIF is stopped: a stream that stands at the last position is full,
// which the modern entries report as too large; a stream that fails before
// it does not. The handle stream begins a few bytes short of the limit in a
// sparse file.
TEST(PositionLimit, TellsAFullStreamFromAFailedWrite) {
    const std::string path = ScratchPath("edge.bin");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    StreamContext streams{};
    const HandleStreamSpec spec{static_cast<int16_t>(fd), INT32_MAX - 5};
    Stream* s = StreamOpen(&streams, &spec, nullptr);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(StreamAtPositionLimit(s));
        EXPECT_EQ(StreamPutByte(s, static_cast<uint8_t>('a' + i)), 1);
    }
    EXPECT_EQ(StreamPutByte(s, 'f'), 0);
    EXPECT_TRUE(StreamAtPositionLimit(s));
    EXPECT_EQ(StreamClose(s), 0);
    char tail[5] = {};
    EXPECT_EQ(pread(fd, tail, 5, INT32_MAX - 5), 5);
    EXPECT_EQ(std::string(tail, 5), "abcde");
    close(fd);
    unlink(path.c_str());
}

} // namespace
