// A GIF written to a full disk (/dev/full): the failure must be reported,
// never a success, and everything released. Pages that stay in memory fail
// at close (21); a page evicted during the conversion, because memory ran
// short, fails its write-back and the byte that needed the page is lost (13).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "host_helpers.h"
#include "qtxogif.h"

namespace {

struct DiskCase {
    const char* name;
    int32_t width, height;
    bool shortOfMemory; // room for one output page only
    int16_t code;
};

class DiskFull : public BalanceTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskFull, TheFailureIsReportedAndNothingIsLeft) {
    const DiskCase& c = GetParam();
    BmpSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.pixels.resize(static_cast<size_t>(c.width) * c.height);
    uint32_t x = 3;
    for (auto& p : spec.pixels) p = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16); // incompressible
    MemoryDesignator input(BuildBmp(spec));
    if (c.shortOfMemory) {
        // The row buffer, the LZW table, the name copy and one page of 32,767
        // bytes; the GIF's second page must take the first one's block.
        PlatformFailAllocationsAbove(PlatformLiveBytes() + (BmpStride(c.width, 8) + 1) + 25015 + 10 + 32767);
    }
    EXPECT_EQ(QTXSAVEGIF(input.bytes, "/dev/full", nullptr), c.code);
    PlatformResetFaults();
}

const DiskCase kDiskCases[] = {
    {"one_page", 40, 30, false, QTX_ERR_OUTPUT_CLOSE},
    {"several_pages", 300, 300, false, QTX_ERR_OUTPUT_CLOSE},
    {"several_pages_short_of_memory", 300, 300, true, QTX_ERR_OUTPUT_WRITE},
};

INSTANTIATE_TEST_SUITE_P(Outputs, DiskFull, ::testing::ValuesIn(kDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
