// Conversions started from inside a progress function, on the same thread:
// an export inside an export's conversion is refused with 10 and leaves the
// outer one as it would have been; a convenience call runs on its own.
// And the convenience calls' progress, which takes no code address.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace {

std::vector<uint8_t> Bitmap(int32_t width, int32_t height, uint16_t bits, uint32_t seed) {
    return PatternBitmap(width, height, bits, seed);
}

// What a progress function does besides recording: `inside` runs at every
// report (the final one included).
struct Host {
    std::vector<uint16_t> reports;
    std::function<void()> inside;
};

int16_t Report(uint16_t value, void* context) {
    auto* host = static_cast<Host*>(context);
    host->reports.push_back(value);
    if (host->inside) host->inside();
    return 0;
}

// A parameter block whose code address calls Report on `host`.
struct ParameterBlock {
    uint8_t bytes[QTX_HOST_BLOCK_SIZE] = {};
    uint32_t address;
    ParameterBlock(Host& host, uint16_t start, uint16_t end) : address(QtxRegisterProgress(Report, &host)) {
        PutLong(bytes + QTX_HOST_PROGRESS_CALLBACK, address);
        bytes[QTX_HOST_PROGRESS_END] = static_cast<uint8_t>(end);
        bytes[QTX_HOST_PROGRESS_END + 1] = static_cast<uint8_t>(end >> 8);
        bytes[QTX_HOST_PROGRESS_START] = static_cast<uint8_t>(start);
        bytes[QTX_HOST_PROGRESS_START + 1] = static_cast<uint8_t>(start >> 8);
    }
    ~ParameterBlock() { QtxUnregisterProgress(address); }
};

struct Converted {
    int16_t code = -1;
    std::vector<uint8_t> gif;
};

Converted ConvertMemory(const std::vector<uint8_t>& bmp, QtxProgressFn fn = nullptr, void* context = nullptr) {
    Converted c;
    void* gif = nullptr;
    size_t length = 0;
    c.code = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, fn, context);
    if (gif) c.gif.assign(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    return c;
}

Converted ExportToMemory(const std::vector<uint8_t>& bmp, const void* hostBlock, bool otherName = false) {
    MemoryDesignator in(bmp, true), out;
    Converted c;
    c.code = otherName ? QTXEXPORTFILTER(in.bytes, out.bytes, hostBlock) : QTXSAVEGIF(in.bytes, out.bytes, hostBlock);
    c.gif = out.contents();
    return c;
}

// An export inside an export's conversion, many thousand times (the block
// table would once run out after 5,000 of them): each refused with 10 before
// anything is opened, and the outer conversion writes the bytes and makes the
// reports it makes alone, and leaves the same last progress value.
TEST_F(BalanceTest, ExportInsideAnExportIsRefusedAndChangesNothing) {
    const auto outerBmp = Bitmap(3, 6000, 1, 5); // one report per row
    const auto innerBmp = Bitmap(20, 10, 8, 6);
    const std::string innerIn = ScratchPath("nested-in.bmp"), innerOut = ScratchPath("nested-out.gif");
    WriteFileBytes(innerIn, innerBmp);
    std::filesystem::remove(innerOut);

    Host plain;
    Converted alone;
    {
        ParameterBlock block(plain, 0, 60000);
        SetLegacyLastProgress(7);
        alone = ExportToMemory(outerBmp, block.bytes);
    }
    ASSERT_EQ(alone.code, QTX_OK);
    ASSERT_GT(plain.reports.size(), 5000u);
    const uint16_t lastRowValue = plain.reports[plain.reports.size() - 2];
    EXPECT_TRUE(LegacyLastProgressIs(lastRowValue));

    Host nesting;
    std::vector<int16_t> nestedCodes;
    nesting.inside = [&] {
        MemoryDesignator in(innerBmp, true), out;
        nestedCodes.push_back(QTXSAVEGIF(innerIn.c_str(), innerOut.c_str(), nullptr));
        nestedCodes.push_back(QTXEXPORTFILTER(in.bytes, out.bytes, nullptr));
        if (out.block() != 0) nestedCodes.push_back(-1); // nothing may be handed back
    };
    Converted outer;
    {
        ParameterBlock block(nesting, 0, 60000);
        SetLegacyLastProgress(7);
        outer = ExportToMemory(outerBmp, block.bytes, true);
    }
    EXPECT_EQ(outer.code, QTX_OK);
    EXPECT_EQ(outer.gif, alone.gif);
    EXPECT_EQ(nesting.reports, plain.reports);
    EXPECT_TRUE(LegacyLastProgressIs(lastRowValue));
    ASSERT_EQ(nestedCodes.size(), 2 * plain.reports.size());
    EXPECT_EQ(std::count(nestedCodes.begin(), nestedCodes.end(), QTX_ERR_INPUT_OPEN),
              static_cast<ptrdiff_t>(nestedCodes.size()));
    EXPECT_FALSE(std::filesystem::exists(innerOut)) << "a refused call creates no output";
    // Outside a conversion the same call converts.
    EXPECT_EQ(QTXSAVEGIF(innerIn.c_str(), innerOut.c_str(), nullptr), QTX_OK);
}

struct NestedCase {
    const char* name;
    bool outerIsExport;
    bool innerIsExport;
};

void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class NestedRunsTest : public BalanceTest, public ::testing::WithParamInterface<NestedCase> {};

// A convenience call inside an export's or a convenience call's conversion,
// and an export inside a convenience call's: the nested call converts with
// the bytes it writes alone, and so does the outer one.
TEST_P(NestedRunsTest, BothConversionsGiveTheirOwnBytes) {
    const NestedCase& c = GetParam();
    const auto outerBmp = Bitmap(40, 30, 4, 11);
    const auto innerBmp = Bitmap(25, 17, 8, 12);
    const Converted outerAlone = ConvertMemory(outerBmp);
    const Converted innerAlone = ConvertMemory(innerBmp);
    ASSERT_EQ(outerAlone.code, QTX_OK);
    ASSERT_EQ(innerAlone.code, QTX_OK);

    Host innerHost;
    std::vector<Converted> nested;
    Host outerHost;
    outerHost.inside = [&] {
        nested.push_back(c.innerIsExport ? ExportToMemory(innerBmp, nullptr) : ConvertMemory(innerBmp, Report, &innerHost));
    };
    Converted outer;
    if (c.outerIsExport) {
        ParameterBlock block(outerHost, 0, 1000);
        outer = ExportToMemory(outerBmp, block.bytes);
    } else {
        outer = ConvertMemory(outerBmp, Report, &outerHost);
    }
    EXPECT_EQ(outer.code, QTX_OK);
    EXPECT_EQ(outer.gif, outerAlone.gif);
    ASSERT_EQ(nested.size(), outerHost.reports.size());
    for (const Converted& n : nested) {
        EXPECT_EQ(n.code, QTX_OK);
        EXPECT_EQ(n.gif, innerAlone.gif);
    }
    if (!c.innerIsExport) {
        // Every nested call made the same reports: none depends on what ran before.
        Host once;
        ConvertMemory(innerBmp, Report, &once);
        ASSERT_EQ(innerHost.reports.size(), once.reports.size() * nested.size());
        for (size_t i = 0; i < innerHost.reports.size(); ++i) {
            ASSERT_EQ(innerHost.reports[i], once.reports[i % once.reports.size()]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, NestedRunsTest,
                         ::testing::Values(NestedCase{"ConvenienceInsideExport", true, false},
                                           NestedCase{"ConvenienceInsideConvenience", false, false},
                                           NestedCase{"ExportInsideConvenience", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An export inside a convenience call that itself runs inside an export's
// conversion: the one context is still busy on this thread, so 10.
TEST_F(BalanceTest, ExportInsideAConvenienceCallInsideAnExportIsRefused) {
    const auto bmp = Bitmap(9, 5, 8, 13);
    std::vector<int16_t> innermost;
    Host middle;
    middle.inside = [&] { innermost.push_back(ExportToMemory(bmp, nullptr).code); };
    std::vector<int16_t> middleCodes;
    Host outerHost;
    outerHost.inside = [&] { middleCodes.push_back(ConvertMemory(bmp, Report, &middle).code); };
    ParameterBlock block(outerHost, 0, 1000);
    const Converted outer = ExportToMemory(bmp, block.bytes);
    EXPECT_EQ(outer.code, QTX_OK);
    EXPECT_EQ(outer.gif, ConvertMemory(bmp).gif);
    ASSERT_FALSE(innermost.empty());
    for (int16_t code : middleCodes) EXPECT_EQ(code, QTX_OK);
    for (int16_t code : innermost) EXPECT_EQ(code, QTX_ERR_INPUT_OPEN);
}

int16_t CancelWith77(uint16_t, void*) { return 77; }

// With every code address taken, the convenience calls still report and
// still cancel; an export whose block names no address converts without
// reports.
TEST_F(BalanceTest, ConvenienceProgressNeedsNoCodeAddress) {
    const auto bmp = Bitmap(30, 12, 8, 14);
    const std::string in = ScratchPath("exhaust.bmp"), out = ScratchPath("exhaust.gif");
    WriteFileBytes(in, bmp);
    Host before;
    const Converted expected = ConvertMemory(bmp, Report, &before);
    ASSERT_EQ(expected.code, QTX_OK);

    Host idle;
    std::vector<uint32_t> taken;
    for (uint32_t a; (a = QtxRegisterProgress(Report, &idle)) != 0;) taken.push_back(a);
    EXPECT_EQ(taken.size(), 4094u) << "the documented number of code addresses";

    Host during;
    const Converted got = ConvertMemory(bmp, Report, &during);
    EXPECT_EQ(got.code, QTX_OK);
    EXPECT_EQ(got.gif, expected.gif);
    EXPECT_EQ(during.reports, before.reports);
    EXPECT_EQ(ConvertMemory(bmp, CancelWith77, nullptr).code, 77);
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), CancelWith77, nullptr), 77);
    Host file;
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), Report, &file), QTX_OK);
    EXPECT_EQ(file.reports, before.reports);

    Host unregistered;
    ParameterBlock block(unregistered, 0, 100); // gets no address
    EXPECT_EQ(block.address, 0u);
    EXPECT_EQ(ExportToMemory(bmp, block.bytes).gif, expected.gif);
    EXPECT_TRUE(unregistered.reports.empty());

    for (uint32_t a : taken) QtxUnregisterProgress(a);
    EXPECT_TRUE(idle.reports.empty());
    const uint32_t again = QtxRegisterProgress(Report, &idle);
    EXPECT_NE(again, 0u) << "released addresses can be issued again";
    QtxUnregisterProgress(again);
}

} // namespace
