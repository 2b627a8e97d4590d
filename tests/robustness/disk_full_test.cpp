// A GIF written to a full disk (/dev/full) through the exports: the failure
// must be reported, never a success, and everything released. However many
// pages the GIF takes, the exports run on past a page whose write-back fails
// and report the failure at close (21), after every row's progress report,
// as when every page stayed in memory. Only when memory runs short too does
// the byte that needed a page fail at once (13), the reports cut short.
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

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public BalanceTest, public ::testing::WithParamInterface<DiskCase> {};

std::vector<uint8_t> NoiseBmp(int32_t width, int32_t height) {
    BmpSpec spec;
    spec.width = width;
    spec.height = height;
    spec.pixels.resize(static_cast<size_t>(width) * height);
    uint32_t x = 3;
    for (auto& p : spec.pixels) p = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16); // incompressible
    return BuildBmp(spec);
}

// The progress values of a conversion, to a full disk or, as the reference,
// to a file with room; the value carried over from the last conversion is
// set first to one that no row gives.
std::vector<uint16_t> Reports(const std::vector<uint8_t>& bmp, bool fullDisk, int16_t* code) {
    SetLegacyLastProgress(1);
    RecordingHost host(0, 1000);
    if (fullDisk) {
        MemoryDesignator input(bmp);
        *code = QTXSAVEGIF(input.bytes, "/dev/full", host.block);
    } else {
        *code = ConvertBytes(bmp, Medium::Memory, Medium::File, host.block, "disk-full").code;
    }
    return host.reports;
}

TEST_P(DiskFull, TheFailureIsReportedAndNothingIsLeft) {
    const DiskCase& c = GetParam();
    const std::vector<uint8_t> bmp = NoiseBmp(c.width, c.height);
    int16_t code = -1;
    std::vector<uint16_t> reference = Reports(bmp, false, &code);
    ASSERT_EQ(code, QTX_OK);
    ASSERT_EQ(reference.back(), 1000); // the end's report, made only on success
    reference.pop_back();

    if (c.shortOfMemory) {
        // The input's block, the row buffer, the LZW table, the name copy and
        // one page of 32,767 bytes; the GIF's second page must take the
        // first one's block.
        PlatformFailAllocationsAbove(PlatformLiveBytes() + bmp.size() + (BmpStride(c.width, 8) + 1) + 25015 + 10 +
                                     32767);
    }
    const std::vector<uint16_t> reports = Reports(bmp, true, &code);
    PlatformResetFaults();
    EXPECT_EQ(code, c.code);
    if (c.code == QTX_ERR_OUTPUT_CLOSE) {
        EXPECT_EQ(reports, reference);
    } else {
        ASSERT_LT(reports.size(), reference.size());
        EXPECT_TRUE(std::equal(reports.begin(), reports.end(), reference.begin()));
    }
}

// Of 30 KB, 8.6 pages (the most a stream keeps resident is 8) and 34 pages.
const DiskCase kDiskCases[] = {
    {"one_page", 40, 30, false, QTX_ERR_OUTPUT_CLOSE},
    {"several_pages", 300, 300, false, QTX_ERR_OUTPUT_CLOSE},
    {"past_the_resident_pages", 512, 400, false, QTX_ERR_OUTPUT_CLOSE},
    {"many_pages", 1024, 768, false, QTX_ERR_OUTPUT_CLOSE},
    {"several_pages_short_of_memory", 300, 300, true, QTX_ERR_OUTPUT_WRITE},
};

INSTANTIATE_TEST_SUITE_P(Outputs, DiskFull, ::testing::ValuesIn(kDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
