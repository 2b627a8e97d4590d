// Stream behaviours that the robustness work found wrong, each at its
// smallest: the scenario that broke, checked against the bytes a plain model
// of the stream holds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "balance_test.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "platform/platform.h"
#include "scratch_dir.h"
#include "stream/stream.h"

using namespace qtx;

namespace {

class WriteOnlyStream : public BalanceTest, public ::testing::WithParamInterface<const char*> {
protected:
    StreamContext streams{};
};

// A write-only stream over an existing file loses a page's block to another
// page, then comes back to it: the page must be filled with the file's bytes
// again, or the dirty range of two later writes (which covers the bytes
// between them) writes the other page's leftovers over the file.
TEST_P(WriteOnlyStream, APageTakenBackAfterEvictionKeepsTheFilesBytes) {
    const std::string path = ScratchPath(std::string("write-only-") + GetParam() + ".bin");
    WriteFileBytes(path, std::vector<uint8_t>(10, 'x')); // an existing file: opened, not created
    Stream* s = StreamOpen(&streams, path.c_str(), GetParam());
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> model(32767 + 200, 0);

    const std::vector<uint8_t> a(100, 'A'), c(200, 'C');
    const uint8_t b = 'B';
    ASSERT_EQ(StreamWrite(a.data(), 1, 100, s), 100);
    std::copy(a.begin(), a.end(), model.begin());
    PlatformFailAllocationsAbove(PlatformLiveBytes()); // no further page block can be had
    ASSERT_EQ(StreamSeek(s, 32767, 0), 0);
    ASSERT_EQ(StreamWrite(c.data(), 1, 200, s), 200); // page 1 takes page 0's block
    std::copy(c.begin(), c.end(), model.begin() + 32767);
    for (int32_t at : {0, 50}) {                       // page 0 takes it back
        ASSERT_EQ(StreamSeek(s, at, 0), 0);
        ASSERT_EQ(StreamWrite(&b, 1, 1, s), 1);
        model[static_cast<size_t>(at)] = b;
    }
    PlatformResetFaults();
    ASSERT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFileBytes(path), model);
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteOnlyStream, ::testing::Values("wb", "w", "wt"),
                         [](const auto& info) { return std::string(info.param); });

class LastPosition : public BalanceTest {
protected:
    StreamContext streams{};
};

// The largest position a stream can take is INT32_MAX; a one-byte write there
// stores nothing (a memory block that large is past the budget, a file page
// that far is past the page array's end) and must not overflow on the way
// (the sanitize build aborts on it).
TEST_F(LastPosition, AOneByteWriteThereStoresNothing) {
    const uint8_t byte = 'x';
    uint8_t designator[kDesignatorSize] = {0, 'm'};
    Stream* memory = StreamOpen(&streams, designator, "wbm");
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(StreamWrite(&byte, 1, 1, memory), 1); // the block exists: the one-byte path is taken
    ASSERT_EQ(StreamSeek(memory, INT32_MAX, 0), 0);
    EXPECT_EQ(StreamWrite(&byte, 1, 1, memory), -1);
    EXPECT_EQ(StreamTell(memory), INT32_MAX);
    ASSERT_EQ(StreamClose(memory), 0);
    EXPECT_EQ(GetLong(designator + kDesignatorLength), 1u);
    if (uint16_t block = FarSelector(GetLong(designator + kDesignatorData))) GlobalFree(block);

    const std::string path = ScratchPath("last-position.bin");
    Stream* file = StreamOpen(&streams, path.c_str(), "wb+");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(StreamWrite(&byte, 1, 1, file), 1);
    ASSERT_EQ(StreamSeek(file, INT32_MAX, 0), 0);
    EXPECT_EQ(StreamWrite(&byte, 1, 1, file), 0);
    ASSERT_EQ(StreamClose(file), 0);
    EXPECT_EQ(ReadFileBytes(path), std::vector<uint8_t>{byte});
}

} // namespace
