/*
 * Checks how reads and writes move bytes through a stream's pages: which range becomes dirty, how
 * length and position move, and how text mode translates line ends. The write tests inspect the
 * stream while it is open, then close it and compare what was stored. The pending line-feed flag
 * lives in the fixture's shared context, so tests that write text clear it first.
 */
#include <algorithm>
#include <cstring>

#include "stream_fixture.h"

namespace {

// The 70000-byte case fills two pages and leaves 4466 bytes, so a page holds 32767 bytes, not a
// power of two.
constexpr int32_t P = kStreamPageSize;

using Transfers = StreamTest;

TEST_F(Transfers, A70000ByteWriteGoesInThreePageSteps) {
    std::string path = Path("w.bin");
    Stream* s = StreamOpen(&streams, path.c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    auto bytes = Pattern(70000);
    uint32_t clock = streams.accessClock;
    EXPECT_EQ(StreamWriteBytes(s, bytes.data(), 70000), 70000);
    ASSERT_EQ(s->pageCount, 3);
    const int32_t starts[] = {0, P, 2 * P};
    const int32_t lengths[] = {P, P, 4466};
    for (int i = 0; i < 3; ++i) {
        // dirtyStart is an offset in the file, not in the page: page 1 starts at P.
        EXPECT_EQ(s->pages[i].dirtyStart, starts[i]) << i;
        EXPECT_EQ(s->pages[i].dirtyLength, lengths[i]) << i;
    }
    // Each record is stamped when it is created and again after its step.
    EXPECT_LT(s->pages[0].stamp, s->pages[1].stamp);
    EXPECT_LT(s->pages[1].stamp, s->pages[2].stamp);
    // Three records with two stamps each advance the clock by 6.
    EXPECT_EQ(streams.accessClock, clock + 6);
    EXPECT_EQ(s->length, 70000);
    EXPECT_EQ(s->position, 70000);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), bytes);
}

// Writes of the given spans to one clean page; the dirty range afterwards.
struct DirtyCase {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> writes; // (offset in page, count)
    int32_t start, length;
};

void PrintTo(const DirtyCase& c, std::ostream* os) { *os << c.name; }

class DirtyRange : public StreamTest, public ::testing::WithParamInterface<DirtyCase> {};

// Writes only into the middle page of a three-page file, so that offsets in the file and in the
// page differ.
TEST_P(DirtyRange, CoversEveryWriteAndTheGapsBetween) {
    std::string path = Path("d.bin");
    auto file = Pattern(3 * P);
    WriteFile(path, file);
    Stream* s = StreamOpen(&streams, path.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> junk(P, 0xA5);
    for (auto [at, count] : GetParam().writes) {
        ASSERT_EQ(StreamSeek(s, P + at, 0), 0);
        ASSERT_EQ(StreamWrite(junk.data(), 1, count, s), count);
        // The expected file takes the same writes and keeps its old bytes in the gaps, so the last
        // comparison fails if a gap inside the dirty range is stored with anything else.
        std::copy_n(junk.begin(), count, file.begin() + P + at);
    }
    EXPECT_EQ(s->pages[1].dirtyStart, P + GetParam().start);
    EXPECT_EQ(s->pages[1].dirtyLength, GetParam().length);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), file);
}

// Each range runs from the lowest start to the highest end: 10..30 and 25..45 give start 10 and
// length 35.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirtyRange,
    ::testing::Values(DirtyCase{"TwoWritesAscending", {{10, 5}, {100, 5}}, 10, 95},
                      DirtyCase{"TwoWritesDescending", {{100, 5}, {10, 5}}, 10, 95},
                      DirtyCase{"InsideTheRange", {{10, 100}, {50, 5}}, 10, 100},
                      DirtyCase{"Overlapping", {{10, 20}, {25, 20}}, 10, 35},
                      DirtyCase{"OneByteAtTheLastOffset", {{P - 1, 1}}, P - 1, 1},
                      DirtyCase{"FirstAndLastByte", {{P - 1, 1}, {0, 1}}, 0, P}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, AReadSpanningTheEndStopsThere) {
    std::string path = Path("r.bin");
    auto file = Pattern(40000);
    WriteFile(path, file);
    Stream* s = StreamOpen(&streams, path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamSeek(s, 30000, 0), 0);
    std::vector<uint8_t> buffer(20000);
    // Only 10000 bytes remain after 30000, and they straddle a page end: 2767 from page 0, 7233
    // from page 1.
    EXPECT_EQ(StreamReadBytes(s, buffer.data(), 20000), 10000);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10000, file.begin() + 30000));
    EXPECT_EQ(s->position, 40000);
    EXPECT_EQ(StreamReadBytes(s, buffer.data(), 20000), 0);
    EXPECT_EQ(s->length, 40000);
    EXPECT_EQ(StreamClose(s), 0);
}

TEST_F(Transfers, AWritePastTheEndLeavesAZeroGap) {
    std::string path = Path("g.bin");
    Stream* s = StreamOpen(&streams, path.c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamWrite("0123456789", 1, 10, s), 10);
    ASSERT_EQ(StreamSeek(s, 40000, 0), 0);
    // A seek past the end moves the position only; the length grows with the write, to 40000 + 5.
    EXPECT_EQ(s->length, 10);
    ASSERT_EQ(StreamWrite("abcde", 1, 5, s), 5);
    EXPECT_EQ(s->length, 40005);
    // Filled with 0xFF so that the gap's zeros must come from the stream.
    std::vector<uint8_t> back(40005, 0xFF);
    ASSERT_EQ(StreamSeek(s, 0, 0), 0);
    ASSERT_EQ(StreamRead(back.data(), 1, 40005, s), 40005);
    EXPECT_EQ(StreamClose(s), 0);
    std::vector<uint8_t> expected(40005, 0);
    std::memcpy(expected.data(), "0123456789", 10);
    std::memcpy(expected.data() + 40000, "abcde", 5);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(ReadFile(path), expected);
}

// A text-mode write over a file stream and over a memory stream: the bytes
// stored, the position moved and the count returned.
struct TextWriteCase {
    const char* name;
    std::string source;
    std::string stored;
};

void PrintTo(const TextWriteCase& c, std::ostream* os) { *os << c.name; }

class TextWrite : public StreamTest, public ::testing::WithParamInterface<std::tuple<TextWriteCase, bool>> {};

TEST_P(TextWrite, StoresEveryLineFeedAsCrLf) {
    const auto& [c, memory] = GetParam();
    uint8_t designator[kDesignatorSize] = {0, 'm'};
    std::string path = Path("t.txt");
    Stream* s = memory ? StreamOpen(&streams, designator, "wtm") : StreamOpen(&streams, path.c_str(), "wt+");
    ASSERT_NE(s, nullptr);
    streams.lfPending = 0;
    auto n = static_cast<int32_t>(c.source.size());
    // The count returned is in source bytes, while position and length count stored bytes: "A\nB"
    // returns 3 and moves the position to 4.
    EXPECT_EQ(StreamWrite(c.source.data(), 1, n, s), n);
    EXPECT_EQ(s->position, static_cast<int32_t>(c.stored.size()));
    EXPECT_EQ(s->length, static_cast<int32_t>(c.stored.size()));
    EXPECT_EQ(streams.lfPending, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->pages[0].data), c.stored.size()),
              c.stored);
    EXPECT_EQ(StreamClose(s), 0);
    if (memory) {
        // Closing the stream leaves the memory block to the caller. Its far pointer is copied out
        // of the designator with memcpy, which needs no alignment, and the block is freed to keep
        // TearDown's count level.
        uint32_t far;
        std::memcpy(&far, designator + kDesignatorData, 4);
        GlobalFree(FarSelector(far));
    } else {
        auto file = ReadFile(path);
        EXPECT_EQ(std::string(file.begin(), file.end()), c.stored);
    }
}

// Each source runs over a file and over memory, ten cases in all. A CR already in front of a line
// feed gets no special treatment, so "\r\n" is stored as "\r\r\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, TextWrite,
    ::testing::Combine(::testing::Values(TextWriteCase{"Middle", "A\nB", "A\r\nB"},
                                         TextWriteCase{"AtTheEnd", "AB\n", "AB\r\n"},
                                         TextWriteCase{"TwoLineFeeds", "\n\n", "\r\n\r\n"},
                                         TextWriteCase{"CrLfGetsAnotherCr", "\r\n", "\r\r\n"},
                                         TextWriteCase{"NoLineFeed", "plain", "plain"}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Memory" : "File");
    });

TEST_F(Transfers, ALineEndSplitAtAPageEndCarriesTheLineFeedOver) {
    std::string path = Path("split.txt");
    Stream* s = StreamOpen(&streams, path.c_str(), "w+t");
    ASSERT_NE(s, nullptr);
    std::string head(P - 1, 'x');
    streams.lfPending = 0;
    ASSERT_EQ(StreamWrite(head.data(), 1, P - 1, s), P - 1);
    // One byte of room left in page 0: the CR goes there, the LF opens page 1.
    EXPECT_EQ(StreamWrite("\nB", 1, 2, s), 2);
    EXPECT_EQ(s->position, P + 2);
    EXPECT_EQ(streams.lfPending, 0);
    EXPECT_EQ(s->pages[0].data[P - 1], '\r');
    EXPECT_EQ(s->pages[1].data[0], '\n');
    EXPECT_EQ(s->pages[1].data[1], 'B');
    EXPECT_EQ(s->pages[0].dirtyLength, P);
    EXPECT_EQ(s->pages[1].dirtyStart, P);
    EXPECT_EQ(s->pages[1].dirtyLength, 2);
    EXPECT_EQ(StreamClose(s), 0);
    auto file = ReadFile(path);
    EXPECT_EQ(std::string(file.begin(), file.end()), head + "\r\nB");
}

TEST_F(Transfers, ExpandLineFeedsHoldsAnLfThatFindsNoRoom) {
    uint8_t out[4] = {};
    streams.lfPending = 0;
    int32_t room = 1;
    // room goes in as the free output bytes and comes back as the source bytes taken. The CR fills
    // the one free byte, so nothing counts as taken and lfPending records that its LF is owed.
    ExpandLineFeeds(&streams, out, reinterpret_cast<const uint8_t*>("\nZ"), &room);
    EXPECT_EQ(room, 0); // the LF is not taken yet
    EXPECT_EQ(out[0], '\r');
    EXPECT_EQ(streams.lfPending, 1);
    room = 2;
    // The same source is passed again. The pending flag makes the call store only the LF, then Z,
    // so two source bytes are taken and no second CR appears.
    ExpandLineFeeds(&streams, out + 1, reinterpret_cast<const uint8_t*>("\nZ"), &room);
    EXPECT_EQ(room, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "\r\nZ");
    EXPECT_EQ(streams.lfPending, 0);
    EXPECT_EQ(CountLineFeeds(reinterpret_cast<const uint8_t*>("\na\n\r\n"), 5), 3);
    EXPECT_EQ(CountLineFeeds(reinterpret_cast<const uint8_t*>("\na\n\r\n"), 2), 1);
}

TEST_F(Transfers, ATextReadDropsEveryCarriageReturn) {
    std::string path = Path("in.txt");
    WriteFile(path, {'A', '\r', '\n', 'B', '\r', 'C'});
    Stream* s = StreamOpen(&streams, path.c_str(), "rt");
    ASSERT_NE(s, nullptr);
    char out[10] = {};
    // Six file bytes yield four: the lone CR before C is dropped as well as the one before the
    // line feed. The position still counts all six.
    EXPECT_EQ(StreamRead(out, 1, 10, s), 4);
    EXPECT_EQ(std::string(out, 4), "A\nBC");
    EXPECT_EQ(s->position, 6);
    EXPECT_EQ(StreamClose(s), 0);
}

TEST_F(Transfers, ATextReadAcrossPagesCountsPageBytesInThePosition) {
    std::string path = Path("long.txt");
    std::vector<uint8_t> file;
    std::string expected;
    // Three-byte lines reach 70002 bytes, or 46668 once the CRs are gone. With 32767-byte pages,
    // page 1 opens with a CR and page 2 with an LF, so line ends are split in both ways.
    for (int i = 0; file.size() < 70000; ++i) {
        for (uint8_t b : {uint8_t('a' + i % 26), uint8_t('\r'), uint8_t('\n')}) file.push_back(b);
        expected += static_cast<char>('a' + i % 26);
        expected += '\n';
    }
    WriteFile(path, file);
    Stream* s = StreamOpen(&streams, path.c_str(), "rt");
    ASSERT_NE(s, nullptr);
    std::string out(file.size(), '\0');
    int32_t got = StreamRead(out.data(), 1, static_cast<int32_t>(file.size()), s);
    EXPECT_EQ(got, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(s->position, static_cast<int32_t>(file.size()));
    EXPECT_EQ(StreamClose(s), 0);
}

} // namespace
