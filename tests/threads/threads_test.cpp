// Conversions on several threads at once: the modern entries on records of
// their own, the legacy exports one at a time behind their lock, and the
// platform's tables shared by all. Every result is compared with the same
// conversion made alone. `make tsan` runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "filter/filter.h"
#include "gif/lzw.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace {

constexpr int kThreads = 8;

// Distinct bitmaps of sizes that give one, a few and many rows. For the
// modern entries: every bit count, bottom-up and top-down rows; for the
// exports what their reader takes (1, 4 and 8 bits, bottom-up).
enum class Reader { Modern, Legacy };

std::vector<std::vector<uint8_t>> DistinctBitmaps(int count, Reader reader) {
    static const uint16_t kModernBits[] = {1, 2, 4, 8}, kLegacyBits[] = {1, 4, 8, 8};
    std::vector<std::vector<uint8_t>> bitmaps;
    for (int i = 0; i < count; ++i) {
        BmpSpec s;
        s.bitCount = (reader == Reader::Modern ? kModernBits : kLegacyBits)[i % 4];
        s.width = 1 + (i * 37) % 301;
        const int32_t rows = 1 + (i * 53) % 157;
        s.height = (reader == Reader::Modern && i % 5 == 4) ? -rows : rows;
        s.pixels = PatternPixels(s.width, rows, s.bitCount, 100 + static_cast<uint32_t>(i));
        bitmaps.push_back(BuildBmp(s));
    }
    return bitmaps;
}

struct Outcome {
    int16_t code = -1;
    std::vector<uint8_t> gif;
    std::vector<uint16_t> reports;
    bool operator==(const Outcome&) const = default;
};

int16_t Record(uint16_t value, void* context) {
    static_cast<std::vector<uint16_t>*>(context)->push_back(value);
    return 0;
}

Outcome ConvertInMemory(const std::vector<uint8_t>& bmp) {
    Outcome o;
    void* gif = nullptr;
    size_t length = 0;
    o.code = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, Record, &o.reports);
    if (gif) o.gif.assign(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    return o;
}

Outcome ConvertThroughFiles(const std::vector<uint8_t>& bmp, const std::string& tag) {
    const std::string in = ScratchPath(tag + ".bmp"), out = ScratchPath(tag + ".gif");
    WriteFileBytes(in, bmp);
    Outcome o;
    o.code = QtxConvertFile(in.c_str(), out.c_str(), Record, &o.reports);
    o.gif = ReadFileBytes(out);
    return o;
}

// Runs body(t) on kThreads threads at once, released together.
template <class Body>
void OnThreads(int threads, Body body) {
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            body(t);
        });
    }
    for (std::thread& th : pool) th.join();
}

// T threads, each converting every bitmap in its own order, through memory
// and through files: the same bytes and the same progress reports as one
// conversion at a time, whatever ran before on any thread.
TEST_F(BalanceTest, ModernConversionsOnManyThreadsMatchSequentialOnes) {
    const auto bitmaps = DistinctBitmaps(24, Reader::Modern);
    const int m = static_cast<int>(bitmaps.size());
    std::vector<Outcome> alone;
    for (const auto& bmp : bitmaps) {
        alone.push_back(ConvertInMemory(bmp));
        ASSERT_EQ(alone.back().code, QTX_OK);
        ASSERT_FALSE(alone.back().reports.empty());
        ASSERT_EQ(alone.back().reports.back(), 1000);
    }
    // Each thread records what differs; the checks run on the main thread.
    std::vector<std::vector<std::string>> faults(kThreads);
    OnThreads(kThreads, [&](int t) {
        for (int round = 0; round < 3; ++round) {
            for (int k = 0; k < m; ++k) {
                const int i = (k * (2 * t + 1) + t + round) % m; // a different order per thread
                const bool viaFiles = (i + t + round) % 3 == 0;
                const Outcome got = viaFiles ? ConvertThroughFiles(bitmaps[i], "t" + std::to_string(t))
                                             : ConvertInMemory(bitmaps[i]);
                if (!(got == alone[i])) {
                    faults[t].push_back("bitmap " + std::to_string(i) + (viaFiles ? " (files)" : " (memory)") +
                                        ": code " + std::to_string(got.code));
                }
            }
        }
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(faults[t].empty()) << "thread " << t << ": " << faults[t][0];
}

// The legacy exports from two threads at once (and a modern caller beside
// them): serialised, so every GIF is the one written alone, and the blocks
// and registrations of each thread stay its own.
TEST_F(BalanceTest, LegacyCallsFromTwoThreadsGiveTheSequentialBytes) {
    const auto bitmaps = DistinctBitmaps(10, Reader::Legacy);
    std::vector<std::vector<uint8_t>> alone;
    for (const auto& bmp : bitmaps) {
        const ConversionResult r = ConvertBytes(bmp, Medium::Memory, Medium::Memory);
        ASSERT_EQ(r.code, QTX_OK);
        alone.push_back(r.gif);
    }
    std::vector<std::vector<std::string>> faults(3);
    OnThreads(3, [&](int t) {
        RecordingHost host(0, 100); // registered on this thread, used only here
        for (int round = 0; round < 6; ++round) {
            for (size_t k = 0; k < bitmaps.size(); ++k) {
                const size_t i = t == 1 ? bitmaps.size() - 1 - k : k;
                std::vector<uint8_t> gif;
                int16_t code;
                if (t == 2) {
                    const Outcome o = ConvertInMemory(bitmaps[i]);
                    code = o.code;
                    gif = o.gif;
                } else {
                    // One thread names the exports' second name, both a block of their own.
                    MemoryDesignator in(bitmaps[i], true), out;
                    code = t == 0 ? QTXSAVEGIF(in.bytes, out.bytes, host.block)
                                  : QTXEXPORTFILTER(in.bytes, out.bytes, host.block);
                    gif = out.contents();
                    if (code == QTX_OK && host.reports.back() != 100) code = -100;
                }
                if (code != QTX_OK || gif != alone[i]) {
                    faults[t].push_back("bitmap " + std::to_string(i) + ": code " + std::to_string(code));
                }
            }
        }
    });
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(faults[t].empty()) << "thread " << t << ": " << faults[t][0];
}

// Designators whose blocks the main thread allocated, converted on other
// threads, their GIFs' blocks read and freed on the main thread again.
TEST_F(BalanceTest, BlocksMadeOnOneThreadAreConvertedOnAnother) {
    const auto bitmaps = DistinctBitmaps(12, Reader::Legacy);
    std::vector<std::vector<uint8_t>> alone;
    for (const auto& bmp : bitmaps) alone.push_back(ConvertBytes(bmp, Medium::Memory, Medium::Memory).gif);
    std::vector<std::unique_ptr<MemoryDesignator>> in, out;
    for (const auto& bmp : bitmaps) {
        in.push_back(std::make_unique<MemoryDesignator>(bmp, true));
        out.push_back(std::make_unique<MemoryDesignator>());
    }
    std::vector<int16_t> codes(bitmaps.size(), -1);
    OnThreads(4, [&](int t) {
        for (size_t i = static_cast<size_t>(t); i < bitmaps.size(); i += 4) {
            codes[i] = QTXSAVEGIF(in[i]->bytes, out[i]->bytes, nullptr);
        }
    });
    for (size_t i = 0; i < bitmaps.size(); ++i) {
        EXPECT_EQ(codes[i], QTX_OK) << i;
        EXPECT_EQ(out[i]->contents(), alone[i]) << i;
    }
}

// Blocks allocated on one thread and freed on another, and code addresses
// issued and released on many threads, while conversions run: every handle
// and address handed out once at a time, and the tables balanced afterwards.
TEST_F(BalanceTest, PlatformTablesAreSharedSafely) {
    constexpr int kPerThread = 200;
    std::vector<std::vector<uint16_t>> made(kThreads);
    std::atomic<int> badBlocks{0}, badAddresses{0};
    OnThreads(kThreads, [&](int t) {
        for (int k = 0; k < kPerThread; ++k) {
            const uint32_t size = 2 + static_cast<uint32_t>((t * kPerThread + k) % 700);
            const uint16_t block = QtxBlockAlloc(size);
            auto* p = static_cast<uint8_t*>(QtxBlockAddress(block));
            if (!block || !p || QtxBlockSize(block) != size) {
                ++badBlocks;
                continue;
            }
            p[0] = static_cast<uint8_t>(t);
            p[size - 1] = static_cast<uint8_t>(k);
            // The block is found by its first byte while others come and go.
            if (GlobalHandle(p) != block) ++badBlocks;
            made[t].push_back(block);
            const uint32_t address = QtxRegisterProgress(Record, &made[t]);
            if (!address) ++badAddresses;
            QtxUnregisterProgress(address);
        }
    });
    ASSERT_EQ(badBlocks.load(), 0);
    ASSERT_EQ(badAddresses.load(), 0);
    // Each thread frees (and checks) the blocks of the next one, and makes
    // and looks up short-lived blocks of its own in between.
    OnThreads(kThreads, [&](int t) {
        const int owner = (t + 1) % kThreads;
        for (size_t k = 0; k < made[owner].size(); ++k) {
            const uint16_t block = made[owner][k];
            const auto* p = static_cast<const uint8_t*>(QtxBlockAddress(block));
            const uint32_t size = QtxBlockSize(block);
            if (!p || p[0] != owner || p[size - 1] != static_cast<uint8_t>(k)) ++badBlocks;
            if (GlobalHandle(p) != block) ++badBlocks;
            QtxBlockFree(block);
            const uint16_t own = QtxBlockAlloc(64);
            if (!own || GlobalHandle(QtxBlockAddress(own)) != own) ++badBlocks;
            QtxBlockFree(own);
        }
    });
    EXPECT_EQ(badBlocks.load(), 0);
}

// The threads of the process now.
size_t ThreadsNow() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A progress function that notes the most threads the process had at any
// report, and runs `inside` at its first.
struct ThreadWatch {
    size_t most = 0;
    std::function<void()> inside;
};

int16_t WatchThreads(uint16_t, void* context) {
    auto* w = static_cast<ThreadWatch*>(context);
    w->most = std::max(w->most, ThreadsNow());
    if (w->inside) {
        auto inside = std::move(w->inside);
        w->inside = nullptr;
        inside();
    }
    return 0;
}

// A parameter block whose progress function is WatchThreads.
struct WatchedBlock {
    uint8_t bytes[QTX_HOST_BLOCK_SIZE] = {};
    uint32_t address;
    explicit WatchedBlock(ThreadWatch& watch) : address(QtxRegisterProgress(WatchThreads, &watch)) {
        PutLong(bytes + QTX_HOST_PROGRESS_CALLBACK, address);
        bytes[QTX_HOST_PROGRESS_END] = 100;
    }
    ~WatchedBlock() { QtxUnregisterProgress(address); }
};

// Each on the pipeline from its first pixel, where it may have threads:
// every image is large enough.
// A loaded machine must not make them give way to one thread before their
// first report.
constexpr qtx::lzw::PipelineSettings kNeverStarved{.starvationTest = false};

int16_t ExportInMemory(const std::vector<uint8_t>& bmp, ThreadWatch& watch) {
    WatchedBlock block(watch);
    MemoryDesignator in(bmp, true), out;
    return SaveGifOn(Threads::Pipeline, in.bytes, out.bytes, block.bytes, kNeverStarved);
}

int16_t ConvertWatched(const std::vector<uint8_t>& bmp, ThreadWatch& watch, Threads threads = Threads::Pipeline) {
    void* gif = nullptr;
    size_t length = 0;
    const int16_t code =
        ConvertMemoryOn(threads, bmp.data(), bmp.size(), &gif, &length, WatchThreads, &watch, kNeverStarved);
    QtxFreeMemory(gif);
    return code;
}

// The encoder's pipeline takes threads of its own, but only for a conversion
// alone in the process, in memory as from files: conversions side by side
// each keep to their caller's thread.
TEST_F(BalanceTest, OnlyAConversionAloneUsesMoreThreads) {
    const auto bmp = DistinctBitmaps(8, Reader::Legacy)[7];
    const size_t before = ThreadsNow();

    ThreadWatch alone, memory, beside, outer;
    ASSERT_EQ(ExportInMemory(bmp, alone), QTX_OK);
    EXPECT_GT(alone.most, before) << "an export alone uses the pipeline";
    // What the process has between conversions (a sanitizer starts a thread
    // of its own with the first threads made).
    const size_t settled = ThreadsNow();
    ASSERT_EQ(ConvertWatched(bmp, memory), QTX_OK);
    EXPECT_GT(memory.most, settled) << "QtxConvertMemory alone uses the pipeline";
    // An export, or a conversion in memory, started while a conversion (on
    // its caller's thread alone) is under way, here from its progress
    // function, stays on its thread.
    ThreadWatch besideInMemory, outerToo;
    outer.inside = [&] { EXPECT_EQ(ExportInMemory(bmp, beside), QTX_OK); };
    ASSERT_EQ(ConvertWatched(bmp, outer, Threads::One), QTX_OK);
    ASSERT_GT(beside.most, 0u);
    EXPECT_EQ(beside.most, settled) << "an export beside another conversion stays on its thread";
    outerToo.inside = [&] { EXPECT_EQ(ConvertWatched(bmp, besideInMemory), QTX_OK); };
    ASSERT_EQ(ConvertWatched(bmp, outerToo, Threads::One), QTX_OK);
    ASSERT_GT(besideInMemory.most, 0u);
    EXPECT_EQ(besideInMemory.most, settled) << "QtxConvertMemory beside another conversion stays on its thread";
}

} // namespace
