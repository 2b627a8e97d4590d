/*
 * Runs streams against a device that refuses every write, and under tight memory limits, to pin
 * down when a failed write-back shows and that pages can lose their blocks and take them back
 * without losing bytes. Written bytes land in page blocks first, so on a full disk a write
 * succeeds until a page has to give up its block or the stream is closed. A limit is set relative
 * to the bytes live at that moment, so the writing stream is opened before it.
 */
#include <cerrno>
#include <random>

#include "stream_fixture.h"

namespace {

constexpr int32_t P = kStreamPageSize;

using FullDisk = StreamTest;

TEST_F(FullDisk, WritesGoIntoPagesAndCloseReportsTheFailure) {
    size_t blocks = PlatformLiveBlocks();
    size_t records = PlatformLiveRecords();
    Stream* s = StreamOpen(&streams, "/dev/full", "wb+");
    ASSERT_NE(s, nullptr);
    auto bytes = Pattern(50000);
    // The 50000 bytes span two pages of 32767 and both get a block, so nothing has to go to the
    // device yet.
    EXPECT_EQ(StreamWrite(bytes.data(), 1, 50000, s), 50000);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(StreamWrite(&bytes[i], 1, 1, s), 1);
    // The dirty pages meet the device here. The failure must not stop the release: the block and
    // record counts are back where they were before the open.
    EXPECT_EQ(StreamClose(s), -1);
    EXPECT_EQ(PlatformLiveBlocks(), blocks);
    EXPECT_EQ(PlatformLiveRecords(), records);

    // A clean stream on the same device closes without complaint.
    s = StreamOpen(&streams, "/dev/full", "wb+");
    ASSERT_NE(s, nullptr);
    // Nothing was written to this stream, so close has no dirty page to send to the device.
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(PlatformLiveBlocks(), blocks);
}

TEST_F(FullDisk, AnEvictionThatCannotWriteBackEndsTheWriteShort) {
    Stream* s = StreamOpen(&streams, "/dev/full", "wb");
    ASSERT_NE(s, nullptr);
    // Room for two page blocks: the third page can only take the block of a dirty page, whose
    // write-back the device refuses.
    PlatformFailAllocationsAbove(PlatformLiveBytes() + 2 * P);
    auto bytes = Pattern(3 * P);
    // The count covers the two pages that were stored, 65534 bytes, and position and length stop
    // there too, so none of the third page counts as written.
    EXPECT_EQ(StreamWrite(bytes.data(), 1, 3 * P, s), 2 * P);
    EXPECT_EQ(s->position, 2 * P);
    EXPECT_EQ(s->length, 2 * P);
    EXPECT_EQ(StreamClose(s), -1);
}

// The exports' output: pages whose write-back fails stay with their bytes,
// past the resident budget, so every write goes through and can be read
// back; close fails, with the system's reason.
TEST_F(FullDisk, KeptUnwrittenPagesHoldTheirBytesUntilClose) {
    size_t blocks = PlatformLiveBlocks();
    Stream* s = StreamOpen(&streams, "/dev/full", "wb+");
    ASSERT_NE(s, nullptr);
    // Without this call a failed write-back would end the write short, as in the test above.
    StreamKeepUnwrittenPages(s);
    constexpr int32_t kPages = 3 * kResidentPageBudget;
    auto bytes = Pattern(kPages * P);
    EXPECT_EQ(StreamWrite(bytes.data(), 1, kPages * P, s), kPages * P);
    // The write returned its full count, so the failure met on the way is visible only through the
    // stream's last error until close.
    EXPECT_EQ(StreamLastError(s), ENOSPC);
    std::vector<uint8_t> back(kPages * P);
    ASSERT_EQ(StreamSeek(s, 0, 0), 0);
    EXPECT_EQ(StreamRead(back.data(), 1, kPages * P, s), kPages * P);
    EXPECT_TRUE(back == bytes);
    int error = 0;
    EXPECT_EQ(StreamClose(s, &error), -1);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(PlatformLiveBlocks(), blocks);
}

using RoundTrip = StreamTest;

// 20 MB written in uneven pieces, some of them back over earlier bytes, under
// a memory limit that leaves room for six pages; read back by a new stream.
TEST_F(RoundTrip, TwentyMegabytesThroughAFewPages) {
    constexpr size_t kSize = 20 * 1000 * 1000;
    // The seed is fixed, so each run repeats the same offsets, sizes and bytes.
    std::mt19937 random(20261222);
    std::string path = Path("big.bin");
    Stream* out = StreamOpen(&streams, path.c_str(), "wb+");
    ASSERT_NE(out, nullptr);
    PlatformFailAllocationsAbove(PlatformLiveBytes() + 6 * P);

    std::vector<uint8_t> expected;
    // A piece starts below kSize and is at most 90000 bytes long, so the vector never outgrows
    // this reserve.
    expected.reserve(kSize + 100000);
    std::vector<uint8_t> piece;
    while (expected.size() < kSize) {
        size_t at = expected.size();
        if (random() % 5 == 0 && at > 0) at = random() % at; // back over earlier bytes
        size_t count = random() % 4 == 0 ? 1 + random() % 16 : 1 + random() % 90000;
        piece.resize(count);
        for (auto& b : piece) b = static_cast<uint8_t>(random());
        ASSERT_EQ(StreamSeek(out, static_cast<int32_t>(at), 0), 0);
        if (count == 1) {
            ASSERT_EQ(StreamWrite(piece.data(), 1, 1, out), 1);
        } else {
            ASSERT_EQ(StreamWrite(piece.data(), 1, static_cast<int32_t>(count), out), static_cast<int32_t>(count));
        }
        // A piece that starts back over earlier bytes can still run past the end, so the model
        // grows only by what sticks out.
        if (at + count > expected.size()) expected.resize(at + count);
        std::copy(piece.begin(), piece.end(), expected.begin() + static_cast<ptrdiff_t>(at));
        ASSERT_EQ(out->length, static_cast<int32_t>(expected.size()));
    }
    int blocksHeld = 0;
    for (int16_t i = 0; i < out->pageCount; ++i) blocksHeld += out->pages[i].data != nullptr;
    // Exactly six: the stream used all the room the limit left and got through hundreds of pages
    // by reusing those blocks.
    EXPECT_EQ(blocksHeld, 6);
    EXPECT_EQ(StreamClose(out), 0);

    // The limit is still in force here and is lifted only after this stream is closed.
    Stream* in = StreamOpen(&streams, path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->length, static_cast<int32_t>(expected.size()));
    std::vector<uint8_t> back(expected.size());
    size_t done = 0;
    while (done < back.size()) {
        auto count = static_cast<int32_t>(1 + random() % 70000);
        int32_t got = StreamRead(back.data() + done, 1, count, in);
        // A read of 0 before the end would keep this loop going forever, so it stops the test.
        ASSERT_GT(got, 0);
        done += static_cast<size_t>(got);
    }
    EXPECT_EQ(StreamRead(back.data(), 1, 1, in), 0);
    EXPECT_TRUE(back == expected);
    // And some reads at random places.
    for (int i = 0; i < 200; ++i) {
        size_t at = random() % expected.size();
        uint8_t window[64];
        ASSERT_EQ(StreamSeek(in, static_cast<int32_t>(at), 0), 0);
        int32_t got = StreamRead(window, 1, 64, in);
        // Within 64 bytes of the end the read is short: 10 bytes before it, 10 come back.
        ASSERT_EQ(got, static_cast<int32_t>(std::min<size_t>(64, expected.size() - at)));
        ASSERT_TRUE(std::equal(window, window + got, expected.begin() + static_cast<ptrdiff_t>(at)));
    }
    EXPECT_EQ(StreamClose(in), 0);
    PlatformResetFaults();
    EXPECT_TRUE(ReadFile(path) == expected);
}

} // namespace
