// Stream behaviours that the robustness work found wrong, each at its
// smallest: the scenario that broke, checked against the bytes a plain model
// of the stream holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "balance_test.h"
#include "gif_decode.h"
#include "platform/platform.h"
#include "scratch_dir.h"
#include "stream/stream.h"

namespace {

class WriteOnlyStream : public BalanceTest, public ::testing::WithParamInterface<const char*> {};

// A write-only stream over an existing file loses a page's block to another
// page, then comes back to it: the page must be filled with the file's bytes
// again, or the dirty range of two later writes (which covers the bytes
// between them) writes the other page's leftovers over the file.
TEST_P(WriteOnlyStream, APageTakenBackAfterEvictionKeepsTheFilesBytes) {
    const std::string path = ScratchPath(std::string("write-only-") + GetParam() + ".bin");
    WriteFileBytes(path, std::vector<uint8_t>(10, 'x')); // an existing file: opened, not created
    Stream* s = StreamOpen(path.c_str(), GetParam());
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

} // namespace
