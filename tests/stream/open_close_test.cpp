/*
 * Checks how streams on files and on borrowed descriptors begin and end: which opens are refused,
 * what a mode does to an existing file, and what reaches the disk at close. Named files go through
 * StreamOpen with a mode string. Descriptors go through a spec with a null mode or through the
 * read-only call, and count positions from a base offset. Contents are compared after the close,
 * when written pages have reached the file. All streams of a test share one `streams` object,
 * which carries the budget and the page clock.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "param_names.h"
#include "stream_fixture.h"

namespace {

using StreamOpenClose = StreamTest;

TEST_F(StreamOpenClose, MissingFileWithReadModeFailsAndCreatesNothing) {
    std::string path = Path("missing.bin");
    // "r+b" belongs here too: it allows writing but still needs an existing file.
    for (const char* mode : {"rb", "r+b", "r", "rt"}) {
        EXPECT_EQ(StreamOpen(&streams, path.c_str(), mode), nullptr) << mode;
        EXPECT_FALSE(std::filesystem::exists(path)) << mode;
    }
}

TEST_F(StreamOpenClose, CreatingModesMakeAnEmptyFile) {
    for (const char* mode : {"wb+", "wb", "ab", "a+t"}) {
        std::string path = Path(std::string("new-") + (mode[0] == 'w' ? "w" : "a") + std::to_string(mode[1]));
        Stream* s = StreamOpen(&streams, path.c_str(), mode);
        ASSERT_NE(s, nullptr) << mode;
        EXPECT_EQ(s->length, 0);
        EXPECT_EQ(s->position, 0);
        EXPECT_EQ(s->pageSize, kStreamPageSize);
        // No page table exists until the first access. A memory stream differs: its pages[0] can
        // be examined right after the open.
        EXPECT_EQ(s->pages, nullptr);
        EXPECT_EQ(s->flags, static_cast<uint32_t>(ParseStreamMode(mode)));
        EXPECT_STREQ(static_cast<const char*>(s->designator), path.c_str()); // its own copy
        // The casts make this a comparison of addresses, so it shows a separate copy where the
        // line above compares the text.
        EXPECT_NE(s->designator, static_cast<const void*>(path.c_str()));
        EXPECT_EQ(StreamClose(s), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 0u) << mode;
    }
}

TEST_F(StreamOpenClose, RefusedModeAndNullNameGiveNoStream) {
    std::string path = Path("x.bin");
    // The mode has to be judged before the file is touched, because a creating open would leave an
    // empty file behind.
    EXPECT_EQ(StreamOpen(&streams, path.c_str(), "x"), nullptr);
    EXPECT_EQ(StreamOpen(&streams, path.c_str(), ""), nullptr);
    EXPECT_EQ(StreamOpen(&streams, nullptr, "wb+"), nullptr);
    // A null mode normally means that the second argument is a handle spec; a null pointer there
    // must be refused before it is read.
    EXPECT_EQ(StreamOpen(&streams, nullptr, nullptr), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(StreamClose(nullptr), -1);
}

// An existing 1,000-byte file, opened in each mode and given 10 bytes at
// position 0: what the file holds afterwards.
struct ExistingFileCase {
    const char* mode;
    int32_t lengthAtOpen;
    // kCut leaves just the 10 new bytes, kOverwritten replaces the first 10 of 1,000, and
    // kAppended gives 1,010.
    enum { kCut, kOverwritten, kAppended } outcome;
};

void PrintTo(const ExistingFileCase& c, std::ostream* os) { *os << c.mode; }

class ExistingFile : public StreamTest, public ::testing::WithParamInterface<ExistingFileCase> {};

TEST_P(ExistingFile, KeepsOrCutsItsContents) {
    std::string path = Path("old.bin");
    auto old = Pattern(1000, 1);
    auto fresh = Pattern(10, 99);
    WriteFile(path, old);
    Stream* s = StreamOpen(&streams, path.c_str(), GetParam().mode);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, GetParam().lengthAtOpen);
    // No seek comes first, so the append modes must find the end of the file by themselves.
    ASSERT_EQ(StreamWrite(fresh.data(), 1, 10, s), 10);
    EXPECT_EQ(StreamClose(s), 0);

    std::vector<uint8_t> expected;
    switch (GetParam().outcome) {
    case ExistingFileCase::kCut: expected = fresh; break;
    case ExistingFileCase::kOverwritten:
        expected = old;
        std::copy(fresh.begin(), fresh.end(), expected.begin());
        break;
    case ExistingFileCase::kAppended:
        expected = old;
        expected.insert(expected.end(), fresh.begin(), fresh.end());
        break;
    }
    EXPECT_EQ(ReadFile(path), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExistingFile,
                         ::testing::Values(ExistingFileCase{"wb+", 0, ExistingFileCase::kCut},
                                           ExistingFileCase{"wb", 0, ExistingFileCase::kCut},
                                           ExistingFileCase{"w+t", 0, ExistingFileCase::kCut},
                                           ExistingFileCase{"r+b", 1000, ExistingFileCase::kOverwritten},
                                           ExistingFileCase{"ab", 1000, ExistingFileCase::kAppended},
                                           ExistingFileCase{"a+b", 1000, ExistingFileCase::kAppended}),
                         [](const auto& info) { return ModeName(info.param.mode); });

TEST_F(StreamOpenClose, LongerFileRewrittenWithWbPlusEndsAtTheWrittenLength) {
    std::string path = Path("gif.gif");
    WriteFile(path, Pattern(200000));
    auto bytes = Pattern(70000, 5);
    Stream* s = StreamOpen(&streams, path.c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    // Single-byte writes cross two page borders on the way to 70,000 bytes. The old file was
    // longer, so without a cut 130,000 stale bytes would follow.
    for (uint8_t b : bytes) ASSERT_EQ(StreamWrite(&b, 1, 1, s), 1);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), bytes);
}

TEST_F(StreamOpenClose, CleanCloseWritesNothing) {
    std::string path = Path("clean.bin");
    WriteFile(path, Pattern(100000));
    Stream* s = StreamOpen(&streams, path.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buffer(100000);
    ASSERT_EQ(StreamRead(buffer.data(), 1, 100000, s), 100000);
    // Three pages of 32,767 bytes cover 98,301, and the last 1,699 bytes need a fourth. All of
    // them are in memory now, so each could be written back by mistake.
    ASSERT_EQ(s->pageCount, 4);
    // Changed behind the stream's back: a write-back of any page would undo it.
    auto changed = Pattern(100000, 77);
    WriteFile(path, changed);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), changed);
}

TEST_F(StreamOpenClose, VeryLongNamesAreCopiedWhole) {
    std::filesystem::path deep = dir;
    // Six directory names of 120 characters plus separators already make 726, long enough to
    // expose a fixed-size name buffer.
    for (int i = 0; i < 6; ++i) deep /= std::string(120, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    std::string path = (deep / "file.bin").string();
    ASSERT_GT(path.size(), 700u);
    Stream* s = StreamOpen(&streams, path.c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    // The exact size shows that the copy has room for the terminating NUL and no more.
    EXPECT_EQ(GlobalSize(GlobalHandle(s->designator)), path.size() + 1);
    EXPECT_STREQ(static_cast<const char*>(s->designator), path.c_str());
    EXPECT_EQ(StreamClose(s), 0);
}

TEST_F(StreamOpenClose, EveryOpenSetsTheBudgetAndTheClockKeepsCounting) {
    std::string path = Path("b.bin");
    PlatformSetStandardMode(true);
    Stream* a = StreamOpen(&streams, path.c_str(), "wb+");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(streams.memoryBudget, 1024000);
    uint8_t byte = 1;
    ASSERT_EQ(StreamWrite(&byte, 1, 1, a), 1);
    uint32_t stampA = a->pages[0].stamp;
    // Switching the mode alone does not alter the budget; the next open does, and it does so for
    // every stream that shares `streams`, including `a`.
    PlatformSetStandardMode(false);
    Stream* b = StreamOpen(&streams, Path("c.bin").c_str(), "wb+");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(streams.memoryBudget, 65536000);
    ASSERT_EQ(StreamWrite(&byte, 1, 1, b), 1);
    // The clock must not restart at an open. Pages of different streams are stamped from it, and
    // their ages could not be compared otherwise.
    EXPECT_GT(b->pages[0].stamp, stampA);
    EXPECT_EQ(StreamClose(a), 0);
    EXPECT_EQ(StreamClose(b), 0);
}

TEST_F(StreamOpenClose, FailedAllocationsAtOpenLeaveNothingBehind) {
    std::string path = Path("f.bin");
    WriteFile(path, Pattern(10));
    // The record, then the name copy.
    for (uint64_t n = 1; n <= 2; ++n) {
        PlatformFailNthAllocation(n);
        EXPECT_EQ(StreamOpen(&streams, path.c_str(), "rb"), nullptr) << n;
        PlatformResetFaults();
    }
    // Succeeds because the open makes only two allocations; a third one added there would fail
    // this test.
    PlatformFailNthAllocation(3);
    Stream* s = StreamOpen(&streams, path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StreamClose(s), 0);
}

class HandleStream : public StreamTest {
protected:
    void SetUp() override {
        StreamTest::SetUp();
        path = Path("h.bin");
        WriteFile(path, Pattern(5000));
        // Comes after the base SetUp and after the file is written, because the path and the file
        // have to exist first. The descriptor belongs to the fixture, and every stream here merely
        // borrows it.
        fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // Still -1 when SetUp stopped before the open, so nothing is closed then.
        if (fd >= 0) close(fd);
        StreamTest::TearDown();
    }
    Stream* OpenAt(int32_t baseOffset) {
        // The spec lives only for this call, so the stream must take the descriptor and base from
        // it during the open. The descriptor has to fit into 16 bits.
        HandleStreamSpec spec{static_cast<int16_t>(fd), baseOffset};
        return StreamOpen(&streams, &spec, nullptr);
    }
    std::string path;
    int fd = -1;
};

TEST_F(HandleStream, CountsFromItsBaseAndLeavesTheHandleOpen) {
    Stream* s = OpenAt(1000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, SF_READWRITE | SF_BORROWED);
    EXPECT_EQ(s->textMode, 0);
    EXPECT_EQ(s->designator, nullptr);
    EXPECT_EQ(s->length, 5000); // the whole file, not counted from the base
    // The position field is absolute in the file, while StreamTell subtracts the base: 1000 - 1000
    // = 0.
    EXPECT_EQ(s->position, 1000);
    EXPECT_EQ(StreamTell(s), 0);

    auto file = Pattern(5000);
    uint8_t four[4];
    ASSERT_EQ(StreamRead(four, 1, 4, s), 4);
    EXPECT_TRUE(std::equal(four, four + 4, file.begin() + 1000));
    EXPECT_EQ(StreamTell(s), 4);
    ASSERT_EQ(StreamSeek(s, 10, 0), 0); // origin 0 is the base
    EXPECT_EQ(s->position, 1010);
    ASSERT_EQ(StreamWrite("XY", 1, 2, s), 2);
    ASSERT_EQ(StreamSeek(s, -1, 2), 0); // origin 2 is the end of the file
    // One byte before the end is 4999 in the file, and 4999 - 1000 = 3999 from the base.
    EXPECT_EQ(StreamTell(s), 3999);
    EXPECT_EQ(StreamClose(s), 0);

    file[1010] = 'X';
    file[1011] = 'Y';
    EXPECT_EQ(ReadFile(path), file);
    // F_GETFD fails with -1 on a closed descriptor, which makes it a test for being open that
    // changes nothing.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's handle was closed";
}

// For reading in place: read like a file opened "rb", from the base on.
TEST_F(HandleStream, ForReadingIsReadOnlyAndCountsFromItsBase) {
    Stream* s = StreamOpenHandleForReading(&streams, static_cast<int16_t>(fd), 1000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, SF_BORROWED | SF_BINARY);
    const auto file = Pattern(5000);
    uint8_t four[4];
    ASSERT_EQ(StreamRead(four, 1, 4, s), 4);
    EXPECT_TRUE(std::equal(four, four + 4, file.begin() + 1000));
    EXPECT_EQ(StreamWrite("XY", 1, 2, s), -1);
    ASSERT_EQ(StreamSeek(s, 0, 2), 0);
    EXPECT_EQ(StreamTell(s), 4000);
    // 1000 + 4001 = 5001 lies one past the 5,000-byte file. Memory streams accept such a seek even
    // when read-only; this stream does not.
    EXPECT_EQ(StreamSeek(s, 4001, 0), -1) << "no position past the end";
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), file);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's handle was closed";
    EXPECT_EQ(StreamOpenHandleForReading(&streams, 0, 0), nullptr);
    EXPECT_EQ(StreamOpenHandleForReading(&streams, static_cast<int16_t>(fd), -1), nullptr);
}

TEST_F(HandleStream, RefusesHandlesItCannotUse) {
    // Descriptor 0 and negative values count as no handle, and kMemoryStreamHandle is taken as the
    // mark of a memory stream.
    for (int16_t bad : {int16_t{0}, int16_t{-1}, int16_t{-300}, kMemoryStreamHandle}) {
        HandleStreamSpec spec{bad, 0};
        EXPECT_EQ(StreamOpen(&streams, &spec, nullptr), nullptr) << bad;
    }
    EXPECT_EQ(OpenAt(-1), nullptr);
    // A descriptor that is not open has no length.
    HandleStreamSpec closed{static_cast<int16_t>(fd + 100), 0};
    EXPECT_EQ(StreamOpen(&streams, &closed, nullptr), nullptr);
    // A refusal must leave the borrowed descriptor open, just as a close does.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
}

TEST_F(HandleStream, AnUnseekableDescriptorIsRefused) {
    int fds[2];
    // A pipe cannot be seeked, so no length can be found for it, although its write end is a valid
    // open descriptor.
    ASSERT_EQ(pipe(fds), 0);
    HandleStreamSpec spec{static_cast<int16_t>(fds[1]), 0};
    EXPECT_EQ(StreamOpen(&streams, &spec, nullptr), nullptr);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
