/*
 * Exercises the handle-level calls on real files, a pipe and /dev/full, and the memory copy on
 * plain vectors. Open, create and seek answer -1 when they fail, while reads and writes answer
 * with a count, so a failed transfer shows only as a smaller count or 0. The descriptor tests rely
 * on the system giving out the lowest free number: a filler occupies those below the one under
 * test, so the next open receives exactly that one.
 */
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_fixture.h"

namespace {

using DosPrimitives = StreamTest;

TEST_F(DosPrimitives, OpenFailsForAMissingFileAndCreateMakesItEmpty) {
    std::string path = Path("new.bin");
    EXPECT_EQ(DosOpen(path.c_str(), 0), -1);
    EXPECT_FALSE(std::filesystem::exists(path));
    int16_t h = DosCreate(path.c_str(), 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(DosSeek(h, 0, 2), 0);
    DosClose(h);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask can only be read by setting it, so it is set to 0 and put straight back; it belongs
    // to the whole process.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022, for example, the file gets 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(DosPrimitives, CreateCutsAnExistingFileAndOpenCanToo) {
    std::string path = Path("old.bin");
    WriteFile(path, Pattern(500));
    int16_t h = DosCreate(path.c_str(), 0);
    ASSERT_GT(h, 0);
    DosClose(h);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    WriteFile(path, Pattern(500));
    h = DosOpen(path.c_str(), 2);
    ASSERT_GT(h, 0);
    EXPECT_EQ(DosSeek(h, 0, 2), 500);
    DosClose(h);
    // The third argument cuts the file to nothing on open, where the plain open above kept its 500
    // bytes.
    h = DosOpen(path.c_str(), 1, true);
    ASSERT_GT(h, 0);
    EXPECT_EQ(DosSeek(h, 0, 2), 0);
    DosClose(h);
}

// When `opens` is false the other two flags are not looked at.
struct AccessCase {
    uint8_t access;
    bool opens, reads, writes;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << "access " << int(c.access); }

class DosAccess : public StreamTest, public ::testing::WithParamInterface<AccessCase> {};

// 0x09 is 1001 in binary: its low two bits give 1, write only. 0x0A gives 2, both ways, and 3 is
// refused at open.
TEST_P(DosAccess, LowTwoBitsChooseTheAccess) {
    std::string path = Path("f.bin");
    WriteFile(path, Pattern(16));
    int16_t h = DosOpen(path.c_str(), GetParam().access);
    if (!GetParam().opens) {
        EXPECT_EQ(h, -1);
        return;
    }
    ASSERT_GT(h, 0);
    uint8_t buffer[8] = {};
    // A transfer the access does not allow returns 0 rather than -1. The file holds 16 bytes, so a
    // permitted read is never short.
    EXPECT_EQ(DosReadHuge(h, buffer, 8), GetParam().reads ? 8 : 0);
    EXPECT_EQ(DosWriteHuge(h, buffer, 8), GetParam().writes ? 8 : 0);
    DosClose(h);
}

INSTANTIATE_TEST_SUITE_P(Modes, DosAccess,
                         ::testing::Values(AccessCase{0, true, true, false}, AccessCase{1, true, false, true},
                                           AccessCase{2, true, true, true}, AccessCase{3, false, false, false},
                                           // Bits above the access field (the append bit) change nothing.
                                           AccessCase{0x09, true, false, true}, AccessCase{0x0A, true, true, true}),
                         [](const auto& info) { return "access" + std::to_string(info.param.access); });

TEST_F(DosPrimitives, SeekReportsPositionsAndRefusesWhatItCannot) {
    std::string path = Path("s.bin");
    WriteFile(path, Pattern(1000));
    int16_t h = DosOpen(path.c_str(), 0);
    ASSERT_GT(h, 0);
    EXPECT_EQ(DosSeek(h, 0, 2), 1000);
    EXPECT_EQ(DosSeek(h, -10, 2), 990);
    // Relative to the 990 the seek before it left: 990 - 200 = 790.
    EXPECT_EQ(DosSeek(h, -200, 1), 790);
    EXPECT_EQ(DosSeek(h, 5, 0), 5);
    EXPECT_EQ(DosSeek(h, -1, 0), -1);
    // Linux's own lseek takes 3 as SEEK_DATA and would find data at 0, so the -1 shows that the
    // origin is checked rather than passed on.
    EXPECT_EQ(DosSeek(h, 0, 3), -1);
    // A position past the end is allowed, here far beyond the file's 1000 bytes.
    EXPECT_EQ(DosSeek(h, INT32_MAX, 0), INT32_MAX);
    EXPECT_EQ(DosSeek(h, 1, 1), -1); // past 2 GB: no 32-bit position to report
    DosClose(h);
    EXPECT_EQ(DosSeek(h, 0, 0), -1);
    EXPECT_EQ(DosSeek(-1, 0, 0), -1);
}

TEST_F(DosPrimitives, HugeTransfersReturnSixteenBitTotals) {
    std::string path = Path("h.bin");
    auto bytes = Pattern(70000);
    int16_t h = DosCreate(path.c_str(), 0);
    ASSERT_GT(h, 0);
    // The total wraps at 65536, so 70000 bytes are reported as 4464. The number alone cannot prove
    // a large transfer complete, which is why the bytes are compared as well.
    EXPECT_EQ(DosWriteHuge(h, bytes.data(), 70000), 70000 - 65536);
    EXPECT_EQ(DosSeek(h, 0, 0), 0);
    std::vector<uint8_t> back(70000);
    EXPECT_EQ(DosReadHuge(h, back.data(), 70000), 70000 - 65536);
    EXPECT_EQ(back, bytes);
    // A read that meets the end returns what there was.
    EXPECT_EQ(DosSeek(h, 69990, 0), 69990);
    EXPECT_EQ(DosReadHuge(h, back.data(), 100), 10);
    EXPECT_EQ(DosReadHuge(h, back.data(), 100), 0);
    // A count of 0 moves nothing.
    EXPECT_EQ(DosWriteHuge(h, bytes.data(), 0), 0);
    EXPECT_EQ(DosReadHuge(h, back.data(), 0), 0);
    DosClose(h);
    EXPECT_EQ(ReadFile(path), bytes);
    // A closed handle moves nothing.
    EXPECT_EQ(DosReadHuge(h, back.data(), 100), 0);
    EXPECT_EQ(DosWriteHuge(h, bytes.data(), 100), 0);
}

TEST_F(DosPrimitives, TransfersLoopOverPartialPipeReads) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto bytes = Pattern(3000);
    // Two writes arrive as two partial reads; the read waits for both.
    ASSERT_EQ(write(fds[1], bytes.data(), 1000), 1000);
    ASSERT_EQ(write(fds[1], bytes.data() + 1000, 2000), 2000);
    // With the write end closed, a read that asked for more than the 3000 bytes would meet the end
    // of the pipe instead of waiting forever.
    close(fds[1]);
    std::vector<uint8_t> back(3000);
    EXPECT_EQ(DosReadHuge(static_cast<int16_t>(fds[0]), back.data(), 3000), 3000);
    EXPECT_EQ(back, bytes);
    close(fds[0]);
}

TEST_F(DosPrimitives, WritesToAFullDiskCountWhatWasWritten) {
    int16_t h = DosOpen("/dev/full", 1);
    ASSERT_GT(h, 0);
    auto bytes = Pattern(100);
    // The device refuses the first byte, so the count is 0, not -1.
    EXPECT_EQ(DosWriteHuge(h, bytes.data(), 100), 0);
    DosClose(h);
}

// The write-back hint never counts as a failure: a conversion whose output
// cannot take it (a pipe, a device, a descriptor gone) must not end with its
// reason in place of the real one.
TEST_F(DosPrimitives, StartingTheWriteBackIsOnlyAHint) {
    const std::string path = Path("written.bin");
    const int16_t file = DosCreate(path.c_str(), 0);
    ASSERT_GT(file, 0);
    auto bytes = Pattern(3 << 20);
    // 3 MB is 48 times 65536, so the expected total is 0, the same as for a write that moved
    // nothing; the comparison at the end of the test is what proves the bytes arrived.
    ASSERT_EQ(DosWriteHuge(file, bytes.data(), static_cast<uint32_t>(bytes.size())), (3u << 20) % 65536);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int16_t device = DosOpen("/dev/full", 1);
    ASSERT_GT(device, 0);
    // Opened after the pipe and the device, and closed with no open following, so its number still
    // belongs to nothing when the hint is tried on it.
    const int16_t closed = DosCreateAnonymous();
    ASSERT_GT(closed, 0);
    DosClose(closed);
    for (const int16_t handle : {file, static_cast<int16_t>(fds[1]), device, closed}) {
        // Both error values are cleared before each call, so one handle's failure cannot be taken
        // for the next one's.
        DosClearLastError();
        errno = 0;
        DosStartWriteBack(handle, 1 << 20, 1 << 20);
        EXPECT_EQ(DosLastError(), 0) << handle;
        EXPECT_EQ(errno, 0) << handle;
    }
    DosClose(file);
    DosClose(device);
    close(fds[0]);
    close(fds[1]);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, bytes);
}

TEST(HugeMemCopy, CopiesAndReturnsThePointerPastTheEnd) {
    auto source = Pattern(70000, 3);
    // The copy leaves 5 bytes of 0xEE on either side; the nearest ones, at 4 and 70005, show that
    // it stayed within its range. Its 70000 bytes also cross a 64 KB boundary.
    std::vector<uint8_t> destination(70010, 0xEE);
    EXPECT_EQ(HugeMemCopy(destination.data() + 5, source.data(), 70000), destination.data() + 70005);
    EXPECT_TRUE(std::equal(source.begin(), source.end(), destination.begin() + 5));
    EXPECT_EQ(destination[4], 0xEE);
    EXPECT_EQ(destination[70005], 0xEE);
    // A count of 0 accepts a null source and returns the destination unmoved.
    EXPECT_EQ(HugeMemCopy(destination.data(), nullptr, 0), destination.data());
    // Overlapping ranges copy as if through a temporary.
    std::vector<uint8_t> overlap = Pattern(100);
    auto expected = overlap;
    std::copy(expected.begin(), expected.begin() + 90, expected.begin() + 10);
    HugeMemCopy(overlap.data() + 10, overlap.data(), 90);
    EXPECT_EQ(overlap, expected);
}

} // namespace

namespace {

// Occupies every free descriptor below `below`, so that the next open gets
// `below` itself; released on destruction.
class DescriptorFiller {
public:
    // Raises the soft limit to 16 above `below`, leaving room for `below` itself and a few more.
    // If the hard limit is too low it returns with `ready` false and nothing taken. The old limit
    // is saved before any return, because the destructor puts it back in each case.
    explicit DescriptorFiller(int below) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        saved = limit;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(below) + 16) return;
        limit.rlim_cur = static_cast<rlim_t>(below) + 16;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        int source = open("/dev/null", O_RDONLY);
        for (int fd = 0; fd < below; ++fd) {
            // A number already in use is left alone, since dup2 would close whatever it refers to.
            // This also passes over `source`, which is added to the list after the loop.
            if (fcntl(fd, F_GETFD) != -1) continue;
            if (dup2(source, fd) == fd) taken.push_back(fd);
        }
        taken.push_back(source);
        ready = true;
    }
    // Closes only what the filler opened itself, then restores the limit.
    ~DescriptorFiller() {
        for (int fd : taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool ready = false;

private:
    std::vector<int> taken;
    rlimit saved{};
};

struct DescriptorCase {
    int descriptor;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << "descriptor " << c.descriptor; }

class UnusableDescriptor : public StreamTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(UnusableDescriptor, IsClosedAndRefused) {
    std::string path = Path("d.bin");
    WriteFile(path, Pattern(10));
    DescriptorFiller filler(GetParam().descriptor);
    // A filler that is not ready has occupied nothing, so the open would get some low, usable
    // number and the test would prove nothing.
    if (!filler.ready) GTEST_SKIP() << "cannot raise the descriptor limit that far";
    EXPECT_EQ(DosOpen(path.c_str(), 0), -1);
    // Closing the refused descriptor also matters to the next lines: it frees the number, so the
    // create and the stream open meet the same one.
    EXPECT_EQ(fcntl(GetParam().descriptor, F_GETFD), -1) << "the refused descriptor was left open";
    EXPECT_EQ(DosCreate(Path("e.bin").c_str(), 0), -1);
    EXPECT_EQ(StreamOpen(&streams, path.c_str(), "rb"), nullptr);
    EXPECT_EQ(fcntl(GetParam().descriptor, F_GETFD), -1);
}

// 4096 and 4097 carry the memory-stream bit; 32768 does not fit in 16 bits.
INSTANTIATE_TEST_SUITE_P(Descriptors, UnusableDescriptor,
                         ::testing::Values(DescriptorCase{4096}, DescriptorCase{4097}, DescriptorCase{32768}),
                         [](const auto& info) { return "descriptor" + std::to_string(info.param.descriptor); });

// 4096 to 8191 all carry the bit of 4096; 8192 is the first number above them without it, and it
// fits in 16 bits.
TEST_F(DosPrimitives, DescriptorsBetweenTheMarkedRangesAreUsed) {
    std::string path = Path("ok.bin");
    WriteFile(path, Pattern(10));
    DescriptorFiller filler(8192); // 8192 has no bit of 4096 set
    if (!filler.ready) GTEST_SKIP() << "cannot raise the descriptor limit that far";
    int16_t h = DosOpen(path.c_str(), 0);
    // The exact number shows that the filler left no lower one free, which the refusal tests
    // depend on as well.
    EXPECT_EQ(h, 8192);
    DosClose(h);
}

} // namespace
