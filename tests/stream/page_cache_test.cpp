#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "stream_fixture.h"

namespace {

constexpr int32_t P = kStreamPageSize;

class PageCache : public StreamTest {
protected:
    // A stream over a file of `size` pattern bytes.
    Stream* OpenFile(size_t size, const char* mode = "r+b") {
        path = Path("cache.bin");
        file = Pattern(size);
        WriteFile(path, file);
        return StreamOpen(&streams, path.c_str(), mode);
    }
    // Lets no further global block be had, while heap records still can.
    static void NoMoreBlocks() { PlatformFailAllocationsAbove(PlatformLiveBytes()); }
    static StreamPage* PageAt(Stream* s, int32_t position) {
        EXPECT_EQ(StreamSeek(s, position, 0), 0);
        return StreamGetPage(s);
    }
    std::string path;
    std::vector<uint8_t> file;
};

TEST_F(PageCache, APositionOnAPageBoundaryBelongsToTheNextPage) {
    Stream* s = OpenFile(70000, "rb");
    ASSERT_NE(s, nullptr);
    StreamPage* page = PageAt(s, P);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page - s->pages, 1);
    EXPECT_EQ(page->offset, P);
    EXPECT_EQ(page->data[0], file[P]);
    page = PageAt(s, P - 1);
    EXPECT_EQ(page - s->pages, 0);
    EXPECT_EQ(StreamClose(s), 0);
}

TEST_F(PageCache, AFirstAccessFarInCreatesEveryRecordButOneBlock) {
    Stream* s = StreamOpen(&streams, Path("new.bin").c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    size_t blocks = PlatformLiveBlocks();
    uint32_t clock = streams.accessClock;
    StreamPage* page = PageAt(s, 5 * P);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(s->pageCount, 6);
    EXPECT_EQ(page, &s->pages[5]);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s->pages[i].offset, i * P);
        EXPECT_EQ(s->pages[i].dirtyLength, 0);
        EXPECT_EQ(s->pages[i].stamp, clock + static_cast<uint32_t>(i));
        EXPECT_EQ(s->pages[i].data != nullptr, i == 5) << i;
    }
    EXPECT_EQ(PlatformLiveBlocks(), blocks + 1);
    // A page beyond the end gets memory but reads nothing: a clean close.
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(std::filesystem::file_size(Path("new.bin")), 0u);
}

TEST_F(PageCache, OnlyThePartInsideTheFileIsFilled) {
    Stream* s = OpenFile(40000, "rb");
    ASSERT_NE(s, nullptr);
    // The file grows behind the stream's back; the stream still knows 40,000.
    WriteFile(path, Pattern(3 * P, 9));
    auto grown = Pattern(3 * P, 9);
    StreamPage* last = PageAt(s, 40000);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(std::equal(last->data, last->data + 7233, grown.begin() + P));
    EXPECT_TRUE(std::all_of(last->data + 7233, last->data + P, [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(StreamSeek(s, 2 * P, 0), -1); // past the end of a read-only stream
    StreamPage* beyond = StreamGetPage(s);
    ASSERT_NE(beyond, nullptr);
    EXPECT_TRUE(std::all_of(beyond->data, beyond->data + P, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(StreamClose(s), 0);
}

TEST_F(PageCache, TheLeastRecentlyUsedPageGivesUpItsBlock) {
    Stream* s = OpenFile(5 * P);
    ASSERT_NE(s, nullptr);
    uint8_t byte;
    ASSERT_EQ(StreamRead(&byte, 1, 1, s), 1); // page 0, clean
    ASSERT_EQ(StreamSeek(s, P + 100, 0), 0);
    ASSERT_EQ(StreamWrite("DIRTY", 1, 5, s), 5); // page 1, dirty
    ASSERT_EQ(StreamSeek(s, 10, 0), 0);
    ASSERT_EQ(StreamRead(&byte, 1, 1, s), 1); // page 0 again: now the newer
    uint8_t* block1 = s->pages[1].data;

    NoMoreBlocks();
    StreamPage* page2 = PageAt(s, 2 * P);
    ASSERT_NE(page2, nullptr);
    EXPECT_EQ(s->pages[1].data, nullptr);
    EXPECT_EQ(page2->data, block1); // handed on, not released and requested again
    EXPECT_EQ(s->pages[1].dirtyLength, 0);
    EXPECT_TRUE(std::equal(page2->data, page2->data + P, file.begin() + 2 * P)); // refilled
    auto now = ReadFile(path);
    EXPECT_EQ(std::string(now.begin() + P + 100, now.begin() + P + 105), "DIRTY");

    // A clean victim is not written: a change made behind the stream's back stays.
    auto behind = ReadFile(path);
    behind[20] ^= 0xFF;
    WriteFile(path, behind);
    ASSERT_EQ(StreamSeek(s, 2 * P + 1, 0), 0);
    ASSERT_EQ(StreamRead(&byte, 1, 1, s), 1); // page 2 newest; page 0 is the oldest
    StreamPage* page3 = PageAt(s, 3 * P);
    ASSERT_NE(page3, nullptr);
    EXPECT_EQ(s->pages[0].data, nullptr);
    EXPECT_NE(s->pages[2].data, nullptr);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), behind);
}

TEST_F(PageCache, VictimTiesGoToTheLowerIndex) {
    Stream* s = StreamOpen(&streams, Path("t.bin").c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    ASSERT_NE(PageAt(s, 0), nullptr);
    ASSERT_NE(PageAt(s, P), nullptr);
    s->pages[0].stamp = s->pages[1].stamp = 7;
    EXPECT_EQ(StreamChooseVictim(s), &s->pages[0]);
    s->pages[1].stamp = 6;
    EXPECT_EQ(StreamChooseVictim(s), &s->pages[1]);
    EXPECT_EQ(StreamClose(s), 0);
}

TEST_F(PageCache, OnlyTheDirtyRangeIsWrittenBack) {
    Stream* s = OpenFile(2 * P);
    ASSERT_NE(s, nullptr);
    uint8_t byte;
    ASSERT_EQ(StreamRead(&byte, 1, 1, s), 1);
    auto behind = Pattern(2 * P, 42);
    WriteFile(path, behind);
    ASSERT_EQ(StreamSeek(s, 1000, 0), 0);
    ASSERT_EQ(StreamWrite("12345", 1, 5, s), 5);
    EXPECT_EQ(s->pages[0].dirtyStart, 1000);
    EXPECT_EQ(s->pages[0].dirtyLength, 5);
    EXPECT_EQ(StreamClose(s), 0);
    std::copy_n("12345", 5, behind.begin() + 1000);
    EXPECT_EQ(ReadFile(path), behind);
}

TEST_F(PageCache, AFailedVictimWriteBackDropsItsChangesAndGivesNoPage) {
    // A real file under a read-only descriptor: every write-back fails.
    path = Path("ro.bin");
    file = Pattern(3 * P);
    WriteFile(path, file);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    HandleStreamSpec spec{static_cast<int16_t>(fd), 0};
    Stream* s = StreamOpen(&streams, &spec, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamWrite("AA", 1, 2, s), 2);
    ASSERT_EQ(StreamSeek(s, P, 0), 0);
    ASSERT_EQ(StreamWrite("BB", 1, 2, s), 2);
    NoMoreBlocks();
    ASSERT_EQ(StreamSeek(s, 2 * P, 0), 0);
    EXPECT_EQ(StreamWrite("CC", 1, 2, s), 0);
    ASSERT_EQ(s->pageCount, 3);
    EXPECT_NE(s->pages[0].data, nullptr); // the victim keeps its block ...
    EXPECT_EQ(s->pages[0].dirtyLength, 0); // ... but its changes are gone
    EXPECT_EQ(s->pages[2].data, nullptr);
    EXPECT_EQ(s->pages[1].dirtyLength, 2);
    // Now clean, the same victim gives its block up at the next try.
    EXPECT_EQ(StreamWrite("CC", 1, 2, s), 2);
    EXPECT_EQ(s->pages[0].data, nullptr);
    EXPECT_EQ(StreamClose(s), -1); // page 1 cannot be written either
    EXPECT_EQ(ReadFile(path), file);
    close(fd);
}

TEST_F(PageCache, AStreamWhoseOnlyPageCannotGetMemoryGetsNone) {
    Stream* s = OpenFile(1000);
    ASSERT_NE(s, nullptr);
    NoMoreBlocks();
    EXPECT_EQ(StreamGetPage(s), nullptr);
    uint8_t buffer[10];
    EXPECT_EQ(StreamRead(buffer, 1, 10, s), 0);
    EXPECT_EQ(StreamWrite(buffer, 1, 10, s), 0);
    EXPECT_EQ(s->position, 0);
    EXPECT_EQ(s->pageCount, 1);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), file);
}

TEST_F(PageCache, APageSizeThatReachesTheBudgetIsNeverRequested) {
    Stream* s = OpenFile(3 * P);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamWrite("x", 1, 1, s), 1);
    streams.memoryBudget = P; // as if the mode gave no room for a page of its own
    uint64_t allocations = PlatformAllocationCount();
    StreamPage* page1 = PageAt(s, P);
    ASSERT_NE(page1, nullptr);
    EXPECT_EQ(PlatformAllocationCount(), allocations); // the array had room for the record
    EXPECT_EQ(s->pages[0].data, nullptr);
    EXPECT_EQ(StreamClose(s), 0);
    file[0] = 'x';
    EXPECT_EQ(ReadFile(path), file);
}

TEST_F(PageCache, PagesAlreadyHeldSurviveAFailedEnlargement) {
    Stream* s = StreamOpen(&streams, Path("e.bin").c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    auto bytes = Pattern(2 * P, 3);
    ASSERT_EQ(StreamWrite(bytes.data(), 1, 2 * P, s), 2 * P);
    PlatformFailNthAllocation(1);
    ASSERT_EQ(StreamSeek(s, 20 * P, 0), 0); // past the array's first 16 records
    EXPECT_EQ(StreamWrite("z", 1, 1, s), 0);
    EXPECT_EQ(s->pageCount, 2);
    // Still usable.
    ASSERT_EQ(StreamSeek(s, 7, 0), 0);
    ASSERT_EQ(StreamWrite("q", 1, 1, s), 1);
    bytes[7] = 'q';
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(Path("e.bin")), bytes);
}

// However long the stream, it holds at most the resident budget of blocks:
// writing it forwards and reading it back a row at a time from the end, as a
// conversion does, both stay within it and see every byte.
TEST_F(PageCache, ResidentBlocksStayWithinTheBudget) {
    constexpr int32_t kPages = 3 * kResidentPageBudget + 5;
    constexpr int32_t kRow = 4000;
    const size_t before = PlatformLiveBlocks();
    Stream* s = StreamOpen(&streams, Path("long.bin").c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    const auto bytes = Pattern(static_cast<size_t>(kPages) * P, 5);
    size_t most = 0;
    for (size_t at = 0; at < bytes.size(); ++at) {
        ASSERT_EQ(StreamWrite(&bytes[at], 1, 1, s), 1) << at;
        most = std::max(most, PlatformLiveBlocks() - before);
    }
    EXPECT_EQ(s->pageCount, kPages);
    std::vector<uint8_t> row(kRow);
    for (int64_t at = static_cast<int64_t>(bytes.size()) - kRow; at >= 0; at -= kRow) {
        ASSERT_EQ(StreamSeek(s, static_cast<int32_t>(at), 0), 0);
        ASSERT_EQ(StreamRead(row.data(), 1, kRow, s), kRow);
        ASSERT_TRUE(std::equal(row.begin(), row.end(), bytes.begin() + at)) << at;
        most = std::max(most, PlatformLiveBlocks() - before);
    }
    // One block more for the name copy.
    EXPECT_EQ(most, static_cast<size_t>(kResidentPageBudget) + 1);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_TRUE(ReadFile(Path("long.bin")) == bytes);
}

// The stream ends where positions end: the last byte lies just before
// INT32_MAX, in the last page record. The file is sparse.
TEST_F(PageCache, AStreamEndsAtThePositionLimit) {
    Stream* s = StreamOpen(&streams, Path("huge.bin").c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamSeek(s, INT32_MAX, 0), 0);
    EXPECT_EQ(StreamWrite("ab", 1, 2, s), 0);
    EXPECT_EQ(StreamWrite("a", 1, 1, s), 0);
    EXPECT_EQ(s->pageCount, 0);
    ASSERT_EQ(StreamSeek(s, INT32_MAX - 1, 0), 0);
    EXPECT_EQ(StreamWrite("ab", 1, 2, s), 1); // the last byte fits, the next does not
    EXPECT_EQ(StreamWrite("b", 1, 1, s), 0);
    EXPECT_EQ(s->pageCount, kMaxStreamPages);
    EXPECT_EQ(s->length, INT32_MAX);
    EXPECT_EQ(s->position, INT32_MAX);
    ASSERT_EQ(StreamSeek(s, INT32_MAX - 3, 0), 0);
    for (char c : {'x', 'y', 'z', 'w'}) EXPECT_EQ(StreamWrite(&c, 1, 1, s), c == 'w' ? 0 : 1); // one-byte path
    uint8_t byte = 0;
    EXPECT_EQ(StreamRead(&byte, 1, 1, s), 0);
    ASSERT_EQ(StreamSeek(s, -3, 2), 0);
    uint8_t back[4] = {};
    EXPECT_EQ(StreamRead(back, 1, 4, s), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), "xyz");
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(std::filesystem::file_size(Path("huge.bin")), static_cast<uintmax_t>(INT32_MAX));
    std::filesystem::remove(Path("huge.bin"));
}

TEST_F(PageCache, WriteBackOfACleanPageTouchesNothing) {
    Stream* s = OpenFile(100);
    ASSERT_NE(s, nullptr);
    StreamPage* page = StreamGetPage(s);
    ASSERT_NE(page, nullptr);
    int16_t handle = s->handle;
    s->handle = -1; // any file access would now fail
    EXPECT_EQ(StreamWriteBackPage(s, page), 0);
    page->dirtyStart = 0;
    page->dirtyLength = 3;
    EXPECT_EQ(StreamWriteBackPage(s, page), -1);
    EXPECT_EQ(page->dirtyLength, 0);
    s->handle = handle;
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), file);
}

} // namespace

namespace {

// A write-only stream that comes back to a page it gave up must still see the
// file's bytes there, or a write with a gap would put the other page's bytes
// over them.
class WriteOnlyRevisit : public PageCache, public ::testing::WithParamInterface<const char*> {};

TEST_P(WriteOnlyRevisit, KeepsTheBytesBetweenTwoWrites) {
    path = Path("wo.bin");
    WriteFile(path, Pattern(100)); // an existing file: opened, not created
    Stream* s = StreamOpen(&streams, path.c_str(), GetParam());
    ASSERT_NE(s, nullptr);
    PlatformFailAllocationsAbove(PlatformLiveBytes() + 2 * P);
    auto bytes = Pattern(3 * P, 11);
    ASSERT_EQ(StreamWrite(bytes.data(), 1, 3 * P, s), 3 * P);
    ASSERT_EQ(s->pages[0].data, nullptr); // page 0 gave its block to page 2
    ASSERT_EQ(StreamSeek(s, 10, 0), 0);
    ASSERT_EQ(StreamWrite("a", 1, 1, s), 1);
    ASSERT_EQ(StreamSeek(s, 100, 0), 0);
    ASSERT_EQ(StreamWrite("b", 1, 1, s), 1);
    bytes[10] = 'a';
    bytes[100] = 'b';
    EXPECT_EQ(StreamClose(s), 0);
    PlatformResetFaults();
    EXPECT_TRUE(ReadFile(path) == bytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteOnlyRevisit, ::testing::Values("wb", "w"),
                         [](const auto& info) { return "n" + std::to_string(info.index); });

} // namespace

namespace {

TEST_F(PageCache, ATakenBlockHoldsNoBytesOfItsLastPage) {
    Stream* s = OpenFile(40000);
    ASSERT_NE(s, nullptr);
    uint8_t byte;
    ASSERT_EQ(StreamRead(&byte, 1, 1, s), 1); // page 0 holds the file's first bytes
    NoMoreBlocks();
    // Page 1 takes page 0's block; past the end of the file two writes leave
    // a gap inside their dirty range.
    ASSERT_EQ(StreamSeek(s, 45000, 0), 0);
    ASSERT_EQ(StreamWrite("y", 1, 1, s), 1);
    ASSERT_EQ(StreamSeek(s, 50000, 0), 0);
    ASSERT_EQ(StreamWrite("z", 1, 1, s), 1);
    EXPECT_EQ(s->pages[0].data, nullptr);
    file.resize(50001, 0);
    file[45000] = 'y';
    file[50000] = 'z';
    std::vector<uint8_t> back(50001);
    ASSERT_EQ(StreamSeek(s, 0, 0), 0);
    ASSERT_EQ(StreamRead(back.data(), 1, 50001, s), 50001);
    EXPECT_TRUE(back == file);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_TRUE(ReadFile(path) == file);
}

} // namespace

namespace {

// A sequential stream over a pipe: each page reaches the pipe as soon as the
// next one is begun, one block at a time, long past the resident budget; a
// write behind what the pipe already has fails.
TEST_F(PageCache, ASequentialStreamPassesEachPageOnInOrder) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4 * P), 4 * P);
    constexpr int32_t kPages = 2 * kResidentPageBudget + 3;
    const auto bytes = Pattern(static_cast<size_t>(kPages) * P + 100, 7);
    std::vector<uint8_t> got;
    const size_t before = PlatformLiveBlocks();
    Stream* s = StreamOpenSequential(&streams, static_cast<int16_t>(fds[1]));
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> piece(P);
    for (size_t at = 0; at < bytes.size(); ++at) {
        ASSERT_EQ(StreamWrite(&bytes[at], 1, 1, s), 1) << at;
        EXPECT_LE(PlatformLiveBlocks() - before, 1u) << at;
        if (at % P == 0 && at > 0) { // the page before has just been passed on
            ASSERT_EQ(read(fds[0], piece.data(), P), P) << at;
            got.insert(got.end(), piece.begin(), piece.end());
        }
    }
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "the descriptor is the caller's";
    for (ssize_t n; got.size() < bytes.size() && (n = read(fds[0], piece.data(), P)) > 0;)
        got.insert(got.end(), piece.begin(), piece.begin() + n);
    EXPECT_TRUE(got == bytes);

    s = StreamOpenSequential(&streams, static_cast<int16_t>(fds[1]));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamWrite(bytes.data(), 1, P + 1, s), P + 1);
    ASSERT_EQ(StreamSeek(s, 10, 0), 0);
    ASSERT_EQ(StreamWrite(bytes.data(), 1, 1, s), 1);
    EXPECT_EQ(StreamClose(s), -1) << "the pipe already has that byte";
    close(fds[0]);
    close(fds[1]);
}

} // namespace
