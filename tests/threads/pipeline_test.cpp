// The encoder's pipeline against the encoder on the caller's thread: the
// same progress calls, and under failing outputs and cancels the same code,
// the same bytes left and the same progress calls; under refused
// allocations a code of the closed set and nothing left behind. (The bytes of good conversions are checked against
// the oracle in tests/gif/lzw_differential_test.cpp, in both modes.)
#include <gtest/gtest.h>

#include <cstdint>
#include <pthread.h>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "filter/filter.h"
#include "gif/lzw_pipeline.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "platform/platform.h"
#include "qtxogif.h"
#include "scratch_dir.h"

using namespace qtx;

namespace {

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

    // Memory to memory, with live global bytes above `extraBytes` more than
    // now refused (0: none), and a recording host.
    static Outcome Convert(const std::vector<uint8_t>& bmp, Threads threads, uint64_t extraBytes = 0) {
        // The exports carry the last progress value over: both runs start alike.
        SetLegacyLastProgress(7777);
        Outcome r;
        MemoryDesignator input(bmp, true), output;
        RecordingHost host(0, 500);
        if (extraBytes) PlatformFailAllocationsAbove(PlatformLiveBytes() + extraBytes);
        r.code = SaveGifOn(threads, input.bytes, output.bytes, host.block);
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
// with 13, the same bytes before it and the same progress calls.
TEST_F(PipelineTest, OutputFailingAtManyPointsGivesTheSameCodeAndBytes) {
    const std::vector<uint8_t> bmp = NoiseBitmap(8, 1200, 900);
    const uint64_t rowBuffer = 1200 + 8;
    int failures = 0;
    for (uint64_t room = 25015 + rowBuffer + 4096; room < 1400000; room = room * 5 / 4) {
        SCOPED_TRACE(room);
        const Outcome one = Convert(bmp, Threads::One, room), three = Convert(bmp, Threads::Pipeline, room);
        EXPECT_EQ(three.code, one.code);
        EXPECT_EQ(three.gif, one.gif);
        EXPECT_EQ(three.reports, one.reports);
        failures += one.code == QTX_ERR_OUTPUT_WRITE;
        ExpectBalanced();
    }
    EXPECT_GE(failures, 5);
}

int16_t Record(uint16_t value, void* context) {
    static_cast<std::vector<uint16_t>*>(context)->push_back(value);
    return 0;
}

// A full device, through the export (21 at close, after every report) and
// through the modern call (13, and only the few reports made before the
// first failing write): the same code and progress calls on both.
TEST_F(PipelineTest, FullDeviceGivesTheSameCodeAndReports) {
    const std::string in = ScratchPath("pipeline-full.bmp");
    WriteFileBytes(in, NoiseBitmap(8, 1200, 900));
    std::vector<uint16_t> exportReports[2], modernReports[2];
    int16_t modernCodes[2] = {};
    for (Threads threads : {Threads::One, Threads::Pipeline}) {
        const int t = threads == Threads::Pipeline;
        SetLegacyLastProgress(7777);
        RecordingHost host(0, 500);
        EXPECT_EQ(SaveGifOn(threads, in.c_str(), "/dev/full", host.block), QTX_ERR_OUTPUT_CLOSE);
        exportReports[t] = host.reports;
        modernCodes[t] = ConvertFileOn(threads, in.c_str(), "/dev/full", Record, &modernReports[t]);
        ExpectBalanced();
    }
    EXPECT_EQ(exportReports[1], exportReports[0]);
    EXPECT_EQ(modernCodes[1], modernCodes[0]);
    EXPECT_EQ(modernReports[1], modernReports[0]);
    EXPECT_LT(modernReports[0].size(), 100u) << "a full device stops the conversion early";
}

// A cancel at each of a range of progress calls: the same calls, code and
// bytes left as on one thread.
TEST_F(PipelineTest, CancelAtEachCallGivesTheSameCallsAndBytes) {
    const std::vector<uint8_t> bmp = NoiseBitmap(8, 1300, 1000);
    for (size_t cancelAt : {1u, 2u, 3u, 17u, 120u, 250u, 499u}) {
        SCOPED_TRACE(cancelAt);
        Outcome got[2];
        for (Threads threads : {Threads::One, Threads::Pipeline}) {
            SetLegacyLastProgress(7777);
            MemoryDesignator input(bmp, true), output;
            RecordingHost host(0, 500);
            host.cancelAt = cancelAt;
            host.answer = 77;
            Outcome& o = got[threads == Threads::Pipeline];
            o.code = SaveGifOn(threads, input.bytes, output.bytes, host.block);
            o.gif = output.contents();
            o.reports = host.reports;
        }
        EXPECT_EQ(got[0].code, 77);
        EXPECT_EQ(got[1].code, got[0].code);
        EXPECT_EQ(got[1].reports, got[0].reports);
        EXPECT_EQ(got[1].gif, got[0].gif);
        ExpectBalanced();
    }
}

// QtxConvertMemory's progress host: records every value and whether it came
// on the calling thread, and cancels (77) at call number cancelAt.
struct MemoryHost {
    pthread_t caller = pthread_self();
    size_t cancelAt = 0; // 0: never
    std::vector<uint16_t> reports;
    bool otherThread = false;
    static int16_t Report(uint16_t value, void* context) {
        auto& host = *static_cast<MemoryHost*>(context);
        host.reports.push_back(value);
        host.otherThread |= !pthread_equal(pthread_self(), host.caller);
        return host.reports.size() == host.cancelAt ? 77 : 0;
    }
};

// QtxConvertMemory with a recording host, the GIF's buffer refused past
// `room` more live bytes than now (0: no limit); and whether the pipeline
// ran a stretch on several threads.
struct MemoryOutcome : Outcome {
    bool pipelined = false;
    bool otherThread = false;
};
MemoryOutcome ConvertInMemory(const std::vector<uint8_t>& bmp, Threads threads, size_t cancelAt = 0,
                              uint64_t room = 0) {
    MemoryOutcome r;
    MemoryHost host;
    host.cancelAt = cancelAt;
    void* gif = nullptr;
    size_t length = 0;
    lzw::PipelineCounts counts;
    if (room) PlatformFailAllocationsAbove(PlatformLiveBytes() + room);
    r.code = ConvertMemoryOn(threads, bmp.data(), bmp.size(), &gif, &length, MemoryHost::Report, &host,
                             lzw::PipelineSettings{.counts = &counts});
    PlatformResetFaults();
    r.pipelined = counts.stretches.load() > 0;
    if (gif) r.gif.assign(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    r.reports = host.reports;
    r.otherThread = host.otherThread;
    return r;
}

// A conversion in memory runs on the pipeline (a single conversion does,
// by the same rule as from a file) and gives the bytes and progress calls
// of one thread, every call on the caller's thread.
TEST_F(PipelineTest, InMemorySameBytesAndCallsOnTheCallersThread) {
    for (uint16_t bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        const std::vector<uint8_t> bmp = NoiseBitmap(bits, 1500, 1100);
        const MemoryOutcome one = ConvertInMemory(bmp, Threads::One), three = ConvertInMemory(bmp, Threads::Pipeline);
        ASSERT_EQ(one.code, 0);
        EXPECT_FALSE(one.pipelined);
        EXPECT_EQ(three.code, 0);
        EXPECT_TRUE(three.pipelined);
        EXPECT_EQ(three.gif, one.gif);
        EXPECT_EQ(three.reports, one.reports);
        EXPECT_FALSE(three.otherThread);
        ExpectBalanced();
    }
}

// A cancel, and a GIF whose buffer cannot grow (64 at the first byte past
// it): the same code and calls as on one thread, and no GIF.
TEST_F(PipelineTest, InMemoryCancelAndShortBufferGiveTheSameCodeAndCalls) {
    const std::vector<uint8_t> bmp = NoiseBitmap(8, 1300, 1000);
    for (size_t cancelAt : {1u, 3u, 120u, 499u}) {
        SCOPED_TRACE(cancelAt);
        const MemoryOutcome one = ConvertInMemory(bmp, Threads::One, cancelAt);
        const MemoryOutcome three = ConvertInMemory(bmp, Threads::Pipeline, cancelAt);
        EXPECT_EQ(one.code, 77);
        EXPECT_EQ(three.code, one.code);
        EXPECT_EQ(three.reports, one.reports);
        EXPECT_TRUE(three.gif.empty());
        ExpectBalanced();
    }
    int short_ = 0;
    for (uint64_t room = 100000; room < 1400000; room = room * 3 / 2) {
        SCOPED_TRACE(room);
        const MemoryOutcome one = ConvertInMemory(bmp, Threads::One, 0, room);
        const MemoryOutcome three = ConvertInMemory(bmp, Threads::Pipeline, 0, room);
        EXPECT_EQ(three.code, one.code);
        EXPECT_EQ(three.reports, one.reports);
        EXPECT_TRUE(three.gif.empty() == (one.code != 0));
        short_ += one.code == QTX_ERR_NO_MEMORY;
        ExpectBalanced();
    }
    EXPECT_GE(short_, 3);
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
    const std::vector<uint8_t> bmp = NoiseBitmap(4, 1400, 1000);
    const std::string in = ScratchPath("pipeline-sweep.bmp"), out = ScratchPath("pipeline-sweep.gif");
    WriteFileBytes(in, bmp);
    for (Medium medium : {Medium::File, Medium::Memory}) {
        SCOPED_TRACE(medium == Medium::File ? "file" : "memory");
        const uint64_t before = PlatformAllocationCount();
        const ConversionResult clean = ConvertBytes(bmp, medium, medium, nullptr, "c", Threads::Pipeline);
        ASSERT_EQ(clean.code, 0);
        const uint64_t allocations = PlatformAllocationCount() - before;
        for (uint64_t n = 1; n <= allocations + 1; ++n) {
            MemoryDesignator input(bmp, true), output;
            PlatformFailNthAllocation(n);
            const int16_t code = medium == Medium::File
                                     ? SaveGifOn(Threads::Pipeline, in.c_str(), out.c_str(), nullptr)
                                     : SaveGifOn(Threads::Pipeline, input.bytes, output.bytes, nullptr);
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
