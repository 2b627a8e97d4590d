// The encoder on four threads against the encoder on the caller's thread:
// the same progress calls, and under failing outputs the same code and the
// same bytes left; under refused allocations a code of the closed set and
// nothing left behind. (The bytes of good conversions are checked against
// the oracle in tests/gif/lzw_differential_test.cpp, in both modes.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "filter/filter.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "platform/platform.h"
#include "qtxogif.h"
#include "scratch_dir.h"

using namespace qtx;

namespace {

enum class Threads { One, Pipeline };

struct Outcome {
    int16_t code = 0;
    std::vector<uint8_t> gif;
    std::vector<uint16_t> reports;
};

// A noise image: the table fills and resets, and the GIF is large.
std::vector<uint8_t> NoiseBitmap(uint16_t bitCount, int32_t width, int32_t height) {
    BmpSpec spec;
    spec.bitCount = bitCount;
    spec.width = width;
    spec.height = height;
    spec.pixels = PatternPixels(width, height, bitCount, 77);
    uint32_t x = 9;
    for (auto& p : spec.pixels) p = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16) & ((1u << bitCount) - 1);
    return BuildBmp(spec);
}

class PipelineTest : public BalanceTest {
protected:
    void TearDown() override {
        SetPipelineMinimumPixels(0);
        BalanceTest::TearDown();
    }
    static void Use(Threads threads) { SetPipelineMinimumPixels(threads == Threads::Pipeline ? 1 : UINT64_MAX); }

    // Memory to memory, with live global bytes above `extraBytes` more than
    // now refused (0: none), and a recording host.
    static Outcome Convert(const std::vector<uint8_t>& bmp, Threads threads, uint64_t extraBytes = 0) {
        // The exports carry the last progress value over: both runs start alike.
        SetLegacyLastProgress(7777);
        Use(threads);
        Outcome r;
        MemoryDesignator input(bmp, true), output;
        RecordingHost host(0, 500);
        if (extraBytes) PlatformFailAllocationsAbove(PlatformLiveBytes() + extraBytes);
        r.code = QTXSAVEGIF(input.bytes, output.bytes, host.block);
        PlatformResetFaults();
        r.gif = output.contents();
        r.reports = host.reports;
        return r;
    }
};

TEST_F(PipelineTest, SameProgressCallsAndBytes) {
    for (uint16_t bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        const std::vector<uint8_t> bmp = NoiseBitmap(bits, 1500, 1100);
        const Outcome one = Convert(bmp, Threads::One), three = Convert(bmp, Threads::Pipeline);
        ASSERT_EQ(one.code, 0);
        EXPECT_EQ(three.code, 0);
        EXPECT_EQ(three.reports, one.reports);
        EXPECT_EQ(three.gif, one.gif);
    }
}

// The output's block cannot grow past a limit: the write that needs it fails
// with 13, the same bytes before it.
TEST_F(PipelineTest, OutputFailingAtManyPointsGivesTheSameCodeAndBytes) {
    const std::vector<uint8_t> bmp = NoiseBitmap(8, 1200, 900);
    const uint64_t rowBuffer = 1200 + 8;
    int failures = 0;
    for (uint64_t room = 25015 + rowBuffer + 4096; room < 1400000; room = room * 5 / 4) {
        SCOPED_TRACE(room);
        const Outcome one = Convert(bmp, Threads::One, room), three = Convert(bmp, Threads::Pipeline, room);
        EXPECT_EQ(three.code, one.code);
        EXPECT_EQ(three.gif, one.gif);
        failures += one.code == QTX_ERR_OUTPUT_WRITE;
        ExpectBalanced();
    }
    EXPECT_GE(failures, 5);
}

TEST_F(PipelineTest, FullDeviceGivesTheSameCode) {
    const std::string in = ScratchPath("pipeline-full.bmp");
    WriteFileBytes(in, NoiseBitmap(8, 1200, 900));
    for (Threads threads : {Threads::One, Threads::Pipeline}) {
        Use(threads);
        EXPECT_EQ(QTXSAVEGIF(in.c_str(), "/dev/full", nullptr), QTX_ERR_OUTPUT_CLOSE);
        ExpectBalanced();
    }
}

bool InClosedSet(int16_t code) {
    switch (code) {
    case QTX_OK: case QTX_ERR_INPUT_SEEK: case QTX_ERR_INPUT_READ: case QTX_ERR_INPUT_OPEN:
    case QTX_ERR_OUTPUT_WRITE: case QTX_ERR_OUTPUT_OPEN: case QTX_ERR_OUTPUT_CLOSE: case QTX_ERR_NO_MEMORY:
        return true;
    default: return false;
    }
}

// Every allocation of a conversion on four threads refused once, file to
// file and memory to memory: a code of the closed set, nothing left held,
// and where the conversion succeeds, the bytes of a clean run.
TEST_F(PipelineTest, RefusedAllocationsGiveClosedSetCodesAndLeakNothing) {
    Use(Threads::Pipeline);
    const std::vector<uint8_t> bmp = NoiseBitmap(4, 1400, 1000);
    const std::string in = ScratchPath("pipeline-sweep.bmp"), out = ScratchPath("pipeline-sweep.gif");
    WriteFileBytes(in, bmp);
    for (Medium medium : {Medium::File, Medium::Memory}) {
        SCOPED_TRACE(medium == Medium::File ? "file" : "memory");
        const uint64_t before = PlatformAllocationCount();
        const ConversionResult clean = ConvertBytes(bmp, medium, medium);
        ASSERT_EQ(clean.code, 0);
        const uint64_t allocations = PlatformAllocationCount() - before;
        for (uint64_t n = 1; n <= allocations + 1; ++n) {
            MemoryDesignator input(bmp, true), output;
            PlatformFailNthAllocation(n);
            const int16_t code = medium == Medium::File ? QTXSAVEGIF(in.c_str(), out.c_str(), nullptr)
                                                        : QTXSAVEGIF(input.bytes, output.bytes, nullptr);
            PlatformResetFaults();
            ASSERT_TRUE(InClosedSet(code)) << "allocation " << n << ": " << code;
            if (code == 0) {
                const std::vector<uint8_t> gif = medium == Medium::File ? ReadFileBytes(out) : output.contents();
                EXPECT_EQ(gif, clean.gif) << "allocation " << n;
            }
        }
        ExpectBalanced();
    }
}

} // namespace
