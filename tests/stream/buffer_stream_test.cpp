// Streams over a caller's memory: the bytes read where they lie, the buffer
// written, grown, refused and handed over at close.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "stream_fixture.h"

namespace {

class BufferStream : public StreamTest {
protected:
    void TearDown() override {
        std::free(out.data);
        StreamTest::TearDown();
    }
    std::vector<uint8_t> Written() const { return {out.data, out.data + out.length}; }
    StreamBuffer out{};
};

// Reads and positions as a memory stream over the same bytes; no write goes
// through, and the caller's bytes are never copied or changed.
TEST_F(BufferStream, BytesAreReadWhereTheyLie) {
    const std::vector<uint8_t> bytes = Pattern(100000, 3);
    const std::vector<uint8_t> kept = bytes;
    Stream* s = StreamOpenBytes(&streams, bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pages->data, bytes.data());
    std::vector<uint8_t> got(40000);
    ASSERT_EQ(StreamSeek(s, 70000, 0), 0);
    EXPECT_EQ(StreamRead(got.data(), 1, 40000, s), 30000) << "the read stops at the end";
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 30000, bytes.begin() + 70000));
    EXPECT_EQ(StreamSeek(s, 0, 2), 0);
    EXPECT_EQ(StreamTell(s), 100000);
    const uint8_t byte = 1;
    EXPECT_EQ(StreamWrite(&byte, 1, 1, s), -1);
    ASSERT_EQ(StreamSeek(s, 5, 0), 0);
    EXPECT_EQ(StreamPutBytes(s, &byte, 1), 0);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(bytes, kept);
}

// Writes of every size, a one-byte run through the window, a seek past the
// end (the gap reads as zero) and a write back inside: the buffer holds
// exactly that at close, and becomes the caller's.
TEST_F(BufferStream, WritesGrowTheBufferAndAreHandedOverAtClose) {
    Stream* s = StreamOpenBuffer(&streams, &out);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> expected;
    const std::vector<uint8_t> big = Pattern(300000, 9);
    ASSERT_EQ(StreamWrite(big.data(), 1, 300000, s), 300000);
    expected = big;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(StreamPutByte(s, static_cast<uint8_t>(i)), 1);
        expected.push_back(static_cast<uint8_t>(i));
    }
    ASSERT_EQ(StreamSeek(s, 5000, 2), 0);
    const uint8_t tail[3] = {7, 8, 9};
    ASSERT_EQ(StreamPutBytes(s, tail, 3), 3);
    expected.resize(expected.size() + 5000, 0);
    expected.insert(expected.end(), tail, tail + 3);
    ASSERT_EQ(StreamSeek(s, 10, 0), 0);
    ASSERT_EQ(StreamWrite(tail, 1, 3, s), 3);
    std::copy(tail, tail + 3, expected.begin() + 10);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Written(), expected);
}

// Reserved room is taken at once and the writes below it never move the
// buffer; a buffer that cannot grow refuses the write with ENOMEM and keeps
// what it holds; a reserve that cannot be had changes nothing.
TEST_F(BufferStream, ReserveAndARefusedGrowth) {
    Stream* s = StreamOpenBuffer(&streams, &out);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StreamReserve(s, 200000));
    const uint8_t* at = s->pages->data;
    const std::vector<uint8_t> first = Pattern(200000, 1);
    ASSERT_EQ(StreamPutBytes(s, first.data(), 100000), 100000);
    ASSERT_EQ(StreamWrite(first.data() + 100000, 1, 100000, s), 100000);
    EXPECT_EQ(s->pages->data, at);

    PlatformFailAllocationsAbove(PlatformLiveBytes() + 200000); // not one byte more
    EXPECT_FALSE(StreamReserve(s, 300000));
    EXPECT_EQ(s->pages->data, at);
    const uint8_t more[2] = {1, 2};
    EXPECT_EQ(StreamPutBytes(s, more, 2), 0);
    EXPECT_EQ(StreamLastError(s), ENOMEM);
    PlatformResetFaults();
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Written(), first);
}

// Streams of other kinds have nothing to reserve.
TEST_F(BufferStream, ReserveLeavesOtherStreamsAlone) {
    Stream* s = StreamOpen(&streams, Path("f.bin").c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(StreamReserve(s, 1 << 20));
    EXPECT_EQ(StreamClose(s), 0);
}

} // namespace
