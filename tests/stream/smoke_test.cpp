/*
 * Checks, on a file opened by path alone, that many tiny writes and one large one store the
 * expected bytes, and that they read back correctly when the second half is fetched before the
 * first.
 */
#include "stream_fixture.h"

namespace {

using FileStreamBasics = StreamTest;

TEST_F(FileStreamBasics, WriteThenReadBack) {
    std::string path = Path("a.bin");
    auto bytes = Pattern(100000);
    Stream* out = StreamOpen(path.c_str(), "wb+");
    ASSERT_NE(out, nullptr);
    // Single-byte writes come first so that the 95000-byte write starts at offset 5000, inside a
    // page.
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(StreamWrite(&bytes[i], 1, 1, out), 1);
    ASSERT_EQ(StreamWrite(bytes.data() + 5000, 1, 95000, out), 95000);
    EXPECT_EQ(StreamClose(out), 0);
    EXPECT_EQ(ReadFile(path), bytes);

    Stream* in = StreamOpen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<uint8_t> back(100000);
    ASSERT_EQ(StreamSeek(in, 50000, 0), 0);
    ASSERT_EQ(StreamRead(back.data() + 50000, 1, 50000, in), 50000);
    ASSERT_EQ(StreamSeek(in, 0, 0), 0);
    ASSERT_EQ(StreamRead(back.data(), 1000, 50, in), 50);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(StreamClose(in), 0);
}

} // namespace
