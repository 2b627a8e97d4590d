// Faults inside a conversion: a host's progress function that throws, the
// C++ allocator failing at every one of its calls, the platform's blocks
// running out, and a process whose address space is too small for the
// encoder's threads or for the conversion itself. Whatever happens, no
// exception leaves the library, the result is 64 (or a cancel) with its
// reason, and nothing is left: no block, record, descriptor or temporary
// file.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

#include "balance_test.h"
#include "filter/file_conversion.h"
#include "filter/filter.h"
#include "host_helpers.h"
#include "hostile_support.h"

using namespace hostile;

// The process's C++ allocator, with a countdown: when armed, the n-th call
// from then on throws std::bad_alloc, on whichever thread makes it.
namespace {
std::atomic<long> newCountdown{0};
std::atomic<long> newFailures{0};
} // namespace

// Out of line, so that the compiler does not pair a call of one with the
// other's body (it takes malloc and free for a mismatch with new).
__attribute__((noinline)) void* operator new(size_t size) {
    if (newCountdown.load(std::memory_order_relaxed) > 0 && newCountdown.fetch_sub(1) == 1) {
        newFailures.fetch_add(1);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

struct Thrower {
    uint16_t at;    // the value from which the function throws
    int calls = 0;
};

int16_t ThrowAt(uint16_t value, void* context) {
    auto* t = static_cast<Thrower*>(context);
    ++t->calls;
    if (value >= t->at) throw std::runtime_error("host gives up");
    return 0;
}

struct ThrowCase {
    const char* name;
    uint16_t at;     // 1: the first report; 1000: the end's
    bool pipelined;
};

class ThrowingProgress : public BalanceTest, public ::testing::WithParamInterface<ThrowCase> {
protected:
    void SetUp() override {
        BalanceTest::SetUp();
        descriptors = OpenDescriptors();
    }
    void TearDown() override {
        EXPECT_EQ(OpenDescriptors(), descriptors);
        BalanceTest::TearDown();
    }
    static Threads threads() { return GetParam().pipelined ? Threads::Pipeline : Threads::One; }
    int descriptors = 0;
};

// The exception is caught where the function is called and counts as a
// cancel (-1): no output, an existing file unchanged, everything released;
// the encoder's threads, if any, are stopped, not left waiting.
TEST_P(ThrowingProgress, CancelsTheConvenienceCalls) {
    const ThrowCase& t = GetParam();
    const std::string dir = Folder(std::string("throw_") + t.name);
    const std::vector<uint8_t> bmp = Bitmap(400, 300, 8, 3);
    WriteFileBytes(dir + "/in.bmp", bmp);
    WriteFileBytes(dir + "/old.gif", {'o', 'l', 'd'});
    for (const char* out : {"/new.gif", "/old.gif"}) {
        Thrower thrower{t.at};
        EXPECT_EQ(ConvertFileOn(threads(), (dir + "/in.bmp").c_str(), (dir + out).c_str(), ThrowAt, &thrower), -1)
            << out;
        EXPECT_GT(thrower.calls, 0);
    }
    EXPECT_FALSE(std::ifstream(dir + "/new.gif").good());
    EXPECT_EQ(ReadFileBytes(dir + "/old.gif"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(Temporaries(dir).empty());

    Thrower thrower{t.at};
    void* gif = reinterpret_cast<void*>(1);
    size_t length = 1;
    EXPECT_EQ(ConvertMemoryOn(threads(), bmp.data(), bmp.size(), &gif, &length, ThrowAt, &thrower), -1);
    EXPECT_EQ(gif, nullptr);
    EXPECT_EQ(length, 0u);
}

// An export's host function, called through its code address, likewise.
TEST_P(ThrowingProgress, CancelsTheExports) {
    const ThrowCase& t = GetParam();
    const std::string dir = Folder(std::string("throw_legacy_") + t.name);
    WriteFileBytes(dir + "/in.bmp", Bitmap(400, 300, 8, 3));
    Thrower thrower{t.at};
    const uint32_t address = QtxRegisterProgress(ThrowAt, &thrower);
    ASSERT_NE(address, 0u);
    uint8_t block[QTX_HOST_BLOCK_SIZE] = {};
    for (int i = 0; i < 4; ++i) block[QTX_HOST_PROGRESS_CALLBACK + i] = static_cast<uint8_t>(address >> (8 * i));
    block[QTX_HOST_PROGRESS_END] = 1000 & 0xFF;
    block[QTX_HOST_PROGRESS_END + 1] = 1000 >> 8;
    EXPECT_EQ(SaveGifOn(threads(), (dir + "/in.bmp").c_str(), (dir + "/out.gif").c_str(), block), -1);
    EXPECT_GT(thrower.calls, 0);
    QtxUnregisterProgress(address);
    // The one record of the exports is usable again at once.
    EXPECT_EQ(QTXSAVEGIF((dir + "/in.bmp").c_str(), (dir + "/again.gif").c_str(), nullptr), QTX_OK);
}

INSTANTIATE_TEST_SUITE_P(Progress, ThrowingProgress,
                         ::testing::Values(ThrowCase{"FirstReport", 1, false}, ThrowCase{"MidWay", 500, false},
                                           ThrowCase{"EndReport", 1000, false},
                                           ThrowCase{"FirstReportPipelined", 1, true},
                                           ThrowCase{"MidWayPipelined", 500, true},
                                           ThrowCase{"EndReportPipelined", 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SweepCase {
    const char* name;
    bool pipelined;
    bool replaces;
};

class AllocatorSweep : public BalanceTest, public ::testing::WithParamInterface<SweepCase> {};

// Every call of the C++ allocator a conversion makes fails in turn: the
// result is 0 or 64 (ENOMEM), never an exception, and nothing is left.
TEST_P(AllocatorSweep, EveryFailedNewGives64AndLeavesNothing) {
    const SweepCase& t = GetParam();
    const std::string dir = Folder(std::string("new_") + t.name);
    const std::vector<uint8_t> bmp = Bitmap(600, 400, 8, 4);
    const std::vector<uint8_t> gif = ReferenceGif(bmp);
    const std::string in = dir + "/in.bmp", out = dir + "/out.gif";
    WriteFileBytes(in, bmp);
    const int descriptors = OpenDescriptors();
    long failedRuns = 0;
    for (long n = 1; n < 2000; ++n) {
        if (t.replaces) WriteFileBytes(out, {'o', 'l', 'd'});
        else unlink(out.c_str());
        qtx::FileConversion c;
        c.inputPath = in.c_str();
        c.outputPath = out.c_str();
        c.options = OptionsFor(t.pipelined ? Threads::Pipeline : Threads::One);
        const long before = newFailures.load();
        newCountdown = n;
        const int16_t code = qtx::ConvertFiles(c);
        newCountdown = 0;
        const bool failed = newFailures.load() != before;
        if (!failed) {
            EXPECT_EQ(code, QTX_OK);
            EXPECT_EQ(ReadFileBytes(out), gif);
            break;
        }
        ++failedRuns;
        if (code == QTX_OK) {
            EXPECT_EQ(ReadFileBytes(out), gif) << "new " << n;
        } else {
            EXPECT_EQ(code, QTX_ERR_NO_MEMORY) << "new " << n;
            EXPECT_EQ(c.error, ENOMEM) << "new " << n;
            if (t.replaces) {
                EXPECT_EQ(ReadFileBytes(out), (std::vector<uint8_t>{'o', 'l', 'd'})) << "new " << n;
            }
        }
        EXPECT_TRUE(Temporaries(dir).empty()) << "new " << n;
        EXPECT_EQ(OpenDescriptors(), descriptors) << "new " << n;
        ExpectBalanced("new " + std::to_string(n));
    }
    EXPECT_GT(failedRuns, 0);
}

INSTANTIATE_TEST_SUITE_P(New, AllocatorSweep,
                         ::testing::Values(SweepCase{"NewFile", false, false}, SweepCase{"Replace", false, true},
                                           SweepCase{"ReplacePipelined", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class BlockSweep : public BalanceTest, public ::testing::WithParamInterface<bool> {};

// On the modern path a block or record that cannot be had gives 64 with
// ENOMEM, wherever it is missing (a stream's page, its record, the row
// buffer), not 8, 10, 13 or 14 without a reason.
TEST_P(BlockSweep, EveryFailedAllocationGives64WithItsReason) {
    const bool toFile = GetParam();
    const std::string dir = Folder(toFile ? "blocks_file" : "blocks_memory");
    const std::vector<uint8_t> bmp = Bitmap(300, 250, 4, 6);
    WriteFileBytes(dir + "/in.bmp", bmp);
    int refusals = 0;
    for (uint64_t n = 1; n < 200; ++n) {
        QtxOptions o{};
        o.size = sizeof o;
        const uint64_t before = PlatformAllocationCount();
        PlatformFailNthAllocation(n);
        int16_t code;
        if (toFile) {
            code = QtxConvertFileEx((dir + "/in.bmp").c_str(), (dir + "/out.gif").c_str(), &o);
        } else {
            void* gif = nullptr;
            size_t length = 0;
            code = QtxConvertMemoryEx(bmp.data(), bmp.size(), &gif, &length, &o);
            QtxFreeMemory(gif);
        }
        PlatformFailNthAllocation(0);
        if (PlatformAllocationCount() - before < n) break; // the n-th was never asked for
        if (code == QTX_OK) continue;                       // taken from another page
        ++refusals;
        EXPECT_EQ(code, QTX_ERR_NO_MEMORY) << "allocation " << n;
        EXPECT_EQ(o.reason, ENOMEM) << "allocation " << n;
        ExpectBalanced("allocation " + std::to_string(n));
    }
    EXPECT_GT(refusals, 5);
    EXPECT_TRUE(Temporaries(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Modern, BlockSweep, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "File" : "Memory"); });

// The address space the process uses now, in bytes.
uint64_t AddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    return 0;
}

// Too little address space for the threads' stacks: the encoder runs on
// fewer threads (the caller's alone) and writes the same bytes.
TEST(ShortAddressSpace, ThreadsThatCannotStartMeanFewerThreads) {
    if (UnderSanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    const std::vector<uint8_t> bmp = Bitmap(700, 500, 8, 8);
    const std::vector<uint8_t> gif = ReferenceGif(bmp);
    const int code = InChild([&] {
        const uint64_t limit = AddressSpace() + (uint64_t{6} << 20);
        const rlimit r{limit, limit};
        if (setrlimit(RLIMIT_AS, &r) != 0) return 90;
        const std::string in = ScratchPath("short_in.bmp"), to = ScratchPath("short_out.gif");
        WriteFileBytes(in, bmp);
        // The file conversion alone; it may use the encoder's threads.
        const int16_t result = ConvertFileOn(Threads::Pipeline, in.c_str(), to.c_str(), nullptr, nullptr);
        if (result != QTX_OK) return result == QTX_ERR_NO_MEMORY ? 64 : 1;
        return ReadFileBytes(to) == gif ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

// A process whose address space is cut ever closer to what it uses: each
// conversion succeeds or gives 64; none ends the process, none leaves a
// temporary file.
TEST(ShortAddressSpace, ConversionsGive64AndLeaveNothing) {
    if (UnderSanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    const std::string dir = Folder("short");
    const std::vector<uint8_t> bmp = Bitmap(1200, 900, 8, 1);
    WriteFileBytes(dir + "/in.bmp", bmp);
    for (uint64_t headroom : {256u << 10, 1u << 20, 2u << 20, 4u << 20, 8u << 20, 16u << 20}) {
        const int code = InChild([&] {
            const uint64_t limit = AddressSpace() + headroom;
            const rlimit r{limit, limit};
            if (setrlimit(RLIMIT_AS, &r) != 0) return 90;
            const int16_t file = ConvertFileOn(Threads::Pipeline, (dir + "/in.bmp").c_str(), (dir + "/out.gif").c_str(),
                                               nullptr, nullptr);
            void* gif = nullptr;
            size_t length = 0;
            const int16_t memory =
                ConvertMemoryOn(Threads::Pipeline, bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr);
            QtxFreeMemory(gif);
            const auto fine = [](int16_t c) { return c == QTX_OK || c == QTX_ERR_NO_MEMORY; };
            return fine(file) && fine(memory) ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << "headroom " << headroom;
        EXPECT_TRUE(Temporaries(dir).empty()) << "headroom " << headroom;
    }
}

} // namespace
