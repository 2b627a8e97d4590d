// The C API for modern hosts and the host services, used as a host uses them.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "balance_test.h"
#include "filter/api.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

extern "C" int QtxHeaderCheckFromC(void);

using qtx::ConversionOptions;
using qtx::ConvertMemoryInto;
using qtx::GifMemory;

namespace {

std::vector<uint8_t> SampleBitmap(int32_t width = 50, int32_t height = 40) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.pixels = PatternPixels(width, height, 8, 21);
    return BuildBmp(s);
}

struct Recorder {
    std::vector<uint16_t> values;
    int16_t answer = 0;
};

int16_t Record(uint16_t value, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->values.push_back(value);
    return r->answer;
}

TEST(CApi, HeaderWorksFromC) { EXPECT_EQ(QtxHeaderCheckFromC(), 1); }

TEST_F(BalanceTest, ConvertFileReportsFrom0To1000) {
    const std::string in = ScratchPath("api.bmp"), out = ScratchPath("api.gif"), ref = ScratchPath("api-ref.gif");
    WriteFileBytes(in, SampleBitmap(30, 4));
    Recorder r;
    ASSERT_EQ(QtxConvertFile(in.c_str(), out.c_str(), Record, &r), QTX_OK);
    // Row ends at 0 (not reported when the last report was 0), 250, 500, 750.
    ASSERT_FALSE(r.values.empty());
    EXPECT_EQ(r.values.back(), 1000);
    EXPECT_EQ(std::set<uint16_t>(r.values.begin(), r.values.end()).count(750), 1u);
    ASSERT_EQ(QTXSAVEGIF(in.c_str(), ref.c_str(), nullptr), QTX_OK);
    EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(ref));
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), nullptr, nullptr), QTX_OK);
}

TEST_F(BalanceTest, ConvertFileRefusesMissingNames) {
    const std::string in = ScratchPath("names.bmp");
    WriteFileBytes(in, SampleBitmap());
    EXPECT_EQ(QtxConvertFile(nullptr, "x.gif", nullptr, nullptr), QTX_ERR_INPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile("", "x.gif", nullptr, nullptr), QTX_ERR_INPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile(in.c_str(), nullptr, nullptr, nullptr), QTX_ERR_OUTPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile(in.c_str(), "", nullptr, nullptr), QTX_ERR_OUTPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile("/nonexistent.bmp", "", nullptr, nullptr), QTX_ERR_INPUT_OPEN) << "input first";
}

TEST_F(BalanceTest, ConvertFileCancelReturnsTheAnswer) {
    const std::string in = ScratchPath("cancel.bmp"), out = ScratchPath("cancel.gif");
    WriteFileBytes(in, SampleBitmap(10, 100));
    Recorder r;
    r.answer = 99;
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), Record, &r), 99);
    EXPECT_EQ(r.values.size(), 1u);
}

namespace fs = std::filesystem;

// A fresh folder of the scratch area, with in.bmp in it.
std::string FolderWithInput(const std::string& name, const std::vector<uint8_t>& bmp) {
    const std::string dir = ScratchPath(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFileBytes(dir + "/in.bmp", bmp);
    return dir;
}

std::set<std::string> NamesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::vector<uint8_t> ReferenceGif(const std::vector<uint8_t>& bmp) {
    void* gif = nullptr;
    size_t length = 0;
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_OK);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    return bytes;
}

// Every entry that takes file names refuses an output that is the input
// itself, by any path, with 14 and before the output is opened: the input
// stays whole (the exports used to cut it to nothing).
TEST_F(BalanceTest, AnOutputThatIsTheInputIsRefusedByEveryEntry) {
    const std::vector<uint8_t> bmp = SampleBitmap();
    const std::string dir = FolderWithInput("same", bmp), in = dir + "/in.bmp";
    fs::create_directory(dir + "/sub");
    fs::create_hard_link(in, dir + "/hard.bmp");
    fs::create_symlink("in.bmp", dir + "/soft.bmp");
    using Entry = int16_t (*)(const char*, const char*);
    const std::pair<const char*, Entry> entries[] = {
        {"QtxConvertFile", [](const char* i, const char* o) { return QtxConvertFile(i, o, nullptr, nullptr); }},
        {"QTXSAVEGIF", [](const char* i, const char* o) { return QTXSAVEGIF(i, o, nullptr); }},
        {"QTXEXPORTFILTER", [](const char* i, const char* o) { return QTXEXPORTFILTER(i, o, nullptr); }},
    };
    for (const auto& [name, entry] : entries) {
        for (const std::string& out : {in, dir + "/sub/../in.bmp", dir + "/hard.bmp", dir + "/soft.bmp"}) {
            EXPECT_EQ(entry(in.c_str(), out.c_str()), QTX_ERR_OUTPUT_OPEN) << name << " " << out;
            EXPECT_EQ(ReadFileBytes(in), bmp) << name << " " << out;
        }
    }
    EXPECT_EQ(NamesIn(dir), (std::set<std::string>{"in.bmp", "hard.bmp", "soft.bmp", "sub"}));
}

// After a cancel, a broken input or any allocation that fails, nothing new
// is left and an existing output is as it was; a success replaces it and
// keeps its mode.
TEST_F(BalanceTest, ConvertFileLeavesNoPartialOutput) {
    const std::vector<uint8_t> bmp = SampleBitmap(200, 300);
    const std::string dir = FolderWithInput("partial", bmp), in = dir + "/in.bmp";
    const std::string fresh = dir + "/new.gif", old = dir + "/old.gif";
    const std::vector<uint8_t> oldBytes = {1, 2, 3};
    WriteFileBytes(old, oldBytes);
    ASSERT_EQ(chmod(old.c_str(), 0640), 0);
    const std::set<std::string> before = NamesIn(dir);

    Recorder cancel;
    cancel.answer = 99;
    for (const std::string& out : {fresh, old}) EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), Record, &cancel), 99);
    const std::string junk = dir + "/junk.bmp";
    WriteFileBytes(junk, {'B', 'M', 0, 0});
    for (const std::string& out : {fresh, old}) EXPECT_NE(QtxConvertFile(junk.c_str(), out.c_str(), nullptr, nullptr), QTX_OK);
    fs::remove(junk);
    uint64_t n = 1;
    for (int16_t r = -1; r != QTX_OK; ++n) {
        for (const std::string& out : {fresh, old}) {
            PlatformFailNthAllocation(n);
            r = QtxConvertFile(in.c_str(), out.c_str(), nullptr, nullptr);
            PlatformResetFaults();
            if (r == QTX_OK) break;
            EXPECT_EQ(NamesIn(dir), before) << "allocation " << n;
            EXPECT_EQ(ReadFileBytes(old), oldBytes) << "allocation " << n;
        }
    }
    EXPECT_GT(n, 3u);
    fs::remove(fresh);
    ASSERT_EQ(QtxConvertFile(in.c_str(), old.c_str(), nullptr, nullptr), QTX_OK);
    EXPECT_EQ(ReadFileBytes(old), ReferenceGif(bmp));
    EXPECT_EQ(fs::status(old).permissions(), fs::perms(0640));
    EXPECT_EQ(NamesIn(dir), before);
}

struct PipeWatch {
    int readEnd;
    bool sawBytesEarly = false;
};

// Called at each row end: by nine tenths of the rows, the pipe must hold
// what the earlier pages made.
int16_t WatchPipe(uint16_t value, void* context) {
    auto* w = static_cast<PipeWatch*>(context);
    int waiting = 0;
    if (value >= 900 && value < 1000 && ioctl(w->readEnd, FIONREAD, &waiting) == 0 && waiting > 0)
        w->sawBytesEarly = true;
    return 0;
}

// A FIFO input is read once (its writer gives it once); a pipe output named
// by /proc/self/fd/N gets the GIF as it is made, not at the end.
TEST_F(BalanceTest, ConvertFileReadsAFifoAndWritesAPipeInOrder) {
    BmpSpec spec;
    spec.width = 640;
    spec.height = 480;
    spec.pixels = PatternPixels(640, 480, 8, 5);
    const std::vector<uint8_t> bmp = BuildBmp(spec), reference = ReferenceGif(bmp);
    ASSERT_GT(reference.size(), 4u * 32767) << "several pages of output";
    const std::string dir = FolderWithInput("pipes", bmp), fifo = dir + "/in.fifo", out = dir + "/out.gif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { WriteFileBytes(fifo, bmp); });
    EXPECT_EQ(QtxConvertFile(fifo.c_str(), out.c_str(), nullptr, nullptr), QTX_OK);
    writer.join();
    EXPECT_EQ(ReadFileBytes(out), reference);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(reference.size()));
    PipeWatch watch{fds[0]};
    const std::string name = "/proc/self/fd/" + std::to_string(fds[1]);
    EXPECT_EQ(QtxConvertFile((dir + "/in.bmp").c_str(), name.c_str(), WatchPipe, &watch), QTX_OK);
    close(fds[1]);
    EXPECT_TRUE(watch.sawBytesEarly);
    std::vector<uint8_t> got(reference.size() + 1);
    size_t length = 0;
    for (ssize_t r; (r = read(fds[0], got.data() + length, got.size() - length)) > 0;) length += static_cast<size_t>(r);
    close(fds[0]);
    got.resize(length);
    EXPECT_EQ(got, reference);
}

TEST_F(BalanceTest, ConvertMemoryGivesTheFileBytes) {
    const std::vector<uint8_t> bmp = SampleBitmap(321, 123);
    const std::string in = ScratchPath("mem.bmp"), out = ScratchPath("mem.gif");
    WriteFileBytes(in, bmp);
    ASSERT_EQ(QTXSAVEGIF(in.c_str(), out.c_str(), nullptr), QTX_OK);
    void* gif = nullptr;
    size_t length = 0;
    Recorder r;
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, Record, &r), QTX_OK);
    ASSERT_NE(gif, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(gif);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), ReadFileBytes(out));
    EXPECT_EQ(r.values.back(), 1000);
    QtxFreeMemory(gif);
    QtxFreeMemory(nullptr);
}

TEST_F(BalanceTest, ConvertMemoryFailures) {
    const std::vector<uint8_t> bmp = SampleBitmap();
    void* gif = reinterpret_cast<void*>(1);
    size_t length = 7;
    EXPECT_EQ(QtxConvertMemory(bmp.data(), 10, &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_READ);
    EXPECT_EQ(gif, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), 0, &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_READ);
    EXPECT_EQ(QtxConvertMemory(nullptr, 5, &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), nullptr, &length, nullptr, nullptr),
              QTX_ERR_OUTPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, nullptr, nullptr, nullptr), QTX_ERR_OUTPUT_DESIGNATOR);
    std::vector<uint8_t> cut = bmp;
    cut.resize(1078 + 50); // pixel data cut short
    EXPECT_EQ(QtxConvertMemory(cut.data(), cut.size(), &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_SEEK);
    // No memory for the input stream's record.
    PlatformFailNthAllocation(1);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_ERR_NO_MEMORY);
    PlatformResetFaults();
    Recorder r;
    r.answer = -1;
    BmpSpec tall;
    tall.width = 3;
    tall.height = 30;
    const std::vector<uint8_t> t = BuildBmp(tall);
    EXPECT_EQ(QtxConvertMemory(t.data(), t.size(), &gif, &length, Record, &r), -1);
    EXPECT_EQ(gif, nullptr);
}

// A host's own memory for the GIF (the Python package's bytes objects),
// asked for on the converting thread: once, for the room the image may
// need, where a GIF of the very bytes of QtxConvertMemory is written. When
// the host has none, 64 with ENOMEM, and what it gave stays its own.
struct HostMemory {
    std::vector<void*> given;
    size_t asked = 0;
    bool refuse = false;
    bool otherThread = false;
    std::thread::id caller = std::this_thread::get_id();
    static void* Grow(void* context, void* old, size_t keep, size_t size) {
        auto& host = *static_cast<HostMemory*>(context);
        host.otherThread |= std::this_thread::get_id() != host.caller;
        host.asked = size;
        if (host.refuse) return nullptr;
        void* memory = std::malloc(size);
        if (old) std::memcpy(memory, old, keep);
        host.given.push_back(memory);
        return memory;
    }
    ~HostMemory() {
        for (void* memory : given) std::free(memory);
    }
};

TEST_F(BalanceTest, ConvertMemoryIntoTheHostsMemory) {
    const std::vector<uint8_t> bmp = PatternBitmap(700, 400, 8);
    void* expected = nullptr;
    size_t expectedLength = 0;
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &expected, &expectedLength, nullptr, nullptr), QTX_OK);
    const std::vector<uint8_t> want(static_cast<uint8_t*>(expected), static_cast<uint8_t*>(expected) + expectedLength);
    QtxFreeMemory(expected);
    for (Threads threads : {Threads::One, Threads::Pipeline}) {
        SCOPED_TRACE(ThreadsName(threads));
        HostMemory host;
        void* gif = nullptr;
        size_t length = 0;
        QtxOptions o{};
        o.size = sizeof o;
        ASSERT_EQ(ConvertMemoryInto(bmp.data(), bmp.size(), GifMemory{HostMemory::Grow, &host}, &gif, &length, &o,
                                    OptionsFor(threads)),
                  QTX_OK);
        ASSERT_EQ(host.given.size(), 1u);
        EXPECT_EQ(gif, host.given[0]);
        EXPECT_GE(host.asked, length);
        EXPECT_FALSE(host.otherThread);
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length), want);
        EXPECT_EQ(o.gifLength, length);
    }
    HostMemory none;
    none.refuse = true;
    void* gif = reinterpret_cast<void*>(1);
    size_t length = 7;
    QtxOptions o{};
    o.size = sizeof o;
    EXPECT_EQ(ConvertMemoryInto(bmp.data(), bmp.size(), GifMemory{HostMemory::Grow, &none}, &gif, &length, &o,
                                ConversionOptions{}),
              QTX_ERR_NO_MEMORY);
    EXPECT_EQ(o.reason, ENOMEM);
    EXPECT_EQ(gif, nullptr);
    EXPECT_EQ(length, 0u);
}

// Standard mode allows memory blocks below 1,024,000 bytes. That is the
// budget of the exports' memory images, which stop there; QtxConvertMemory
// does not write its GIF into such a block, and returns it whole.
TEST_F(BalanceTest, ConvertMemoryIsNotHeldToTheMemoryImageBudget) {
    BmpSpec s;
    s.width = 1500;
    s.height = 1200;
    s.pixels = PatternPixels(1500, 1200, 8, 8);
    for (uint8_t& p : s.pixels) p = static_cast<uint8_t>(p * 97 + (&p - s.pixels.data()) * 13); // incompressible
    const std::vector<uint8_t> bmp = BuildBmp(s);
    void* gif = nullptr;
    size_t length = 0;
    PlatformSetStandardMode(true);
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_OK);
    ASSERT_GT(length, 1024000u);
    const std::vector<uint8_t> got(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    EXPECT_EQ(DecodeGif(got).pixels, s.pixels);
    const ConversionResult legacy = ConvertBytes(bmp, Medium::Memory, Medium::Memory);
    EXPECT_EQ(legacy.code, QTX_ERR_OUTPUT_WRITE);
    PlatformSetStandardMode(false);
    EXPECT_EQ(ConvertBytes(bmp, Medium::Memory, Medium::Memory).gif, got);
}

// A conversion in memory opens no file: with no descriptor left to the
// process it converts all the same.
TEST_F(BalanceTest, ConvertMemoryNeedsNoDescriptor) {
    BmpSpec s;
    s.width = 9;
    s.height = 5;
    s.pixels = PatternPixels(9, 5, 8);
    const std::vector<uint8_t> bmp = BuildBmp(s);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    void* gif = nullptr;
    size_t length = 0;
    const int16_t code = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(code, QTX_OK);
    const std::vector<uint8_t> got(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    EXPECT_EQ(DecodeGif(got).pixels, s.pixels);
}

TEST(CApi, EveryCodeHasItsOwnMessage) {
    std::set<std::string> seen;
    for (int16_t code : {0, 3, 4, 7, 8, 10, 13, 14, 21, 64, 300, 350, 351}) {
        const std::string m = QtxResultMessage(code);
        EXPECT_FALSE(m.empty()) << code;
        EXPECT_NE(m.back(), '.') << code;
        EXPECT_TRUE(seen.insert(m).second) << code << ": " << m;
    }
    EXPECT_EQ(seen.count(QtxResultMessage(1234)), 0u) << "a cancel is told apart";
    EXPECT_STREQ(QtxResultMessage(1234), QtxResultMessage(-7));
}

TEST_F(BalanceTest, HostBlocks) {
    const uint16_t block = QtxBlockAlloc(1000);
    ASSERT_NE(block, 0);
    auto* p = static_cast<uint8_t*>(QtxBlockAddress(block));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_GE(QtxBlockSize(block), 1000u);
    const uint32_t far = QtxBlockFarPointer(block);
    EXPECT_EQ(far, static_cast<uint32_t>(block) << 16);
    EXPECT_EQ(QtxBlockFromFarPointer(far), block);
    EXPECT_EQ(QtxBlockFromFarPointer(far + 1), 0) << "only the start of a block";
    QtxBlockFree(block);
    EXPECT_EQ(QtxBlockAddress(block), nullptr);
    EXPECT_EQ(QtxBlockSize(block), 0u);
    EXPECT_EQ(QtxBlockFarPointer(block), 0u);
    EXPECT_EQ(QtxBlockFromFarPointer(far), 0);
    QtxBlockFree(block); // a second free is harmless
    EXPECT_EQ(QtxBlockAlloc(0), 0);
    PlatformFailNthAllocation(1);
    EXPECT_EQ(QtxBlockAlloc(10), 0);
}

TEST(CApi, ProgressRegistration) {
    Recorder r;
    const uint32_t address = QtxRegisterProgress(Record, &r);
    EXPECT_NE(address, 0u);
    const uint32_t second = QtxRegisterProgress(Record, &r);
    EXPECT_NE(second, address) << "each registration has its own address";
    QtxUnregisterProgress(second);
    EXPECT_EQ(QtxRegisterProgress(nullptr, &r), 0u);
    QtxUnregisterProgress(address);
    QtxUnregisterProgress(address);
    QtxUnregisterProgress(0);
}

} // namespace
