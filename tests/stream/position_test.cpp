/*
 * Checks where seeks put a stream's position and what element and byte transfers do from there.
 * One table seeks over a 1,000-byte stream and compares result, position, length and file size;
 * another tries a write and a read under several modes, on files and memory streams. A seek only
 * sets the position; the next transfer starts there and moves it on, except that append writes go
 * to the end first. Written bytes may still sit in pages, so a stream is closed before its file is
 * examined.
 */
#include <cstring>

#include "param_names.h"
#include "stream_fixture.h"

namespace {

// A stream over a 1,000-byte file, positioned at `start`, then one seek.
struct SeekCase {
    const char* name;
    const char* mode;
    int32_t start;
    // 0 counts from the start, 1 from the current position, 2 from the end; another value such as
    // 7 acts like 0, so offset 20 from position 300 gives 20.
    int16_t origin;
    int32_t offset;
    // A refused seek can still move: a read-only stream sent to 1001 returns -1 yet stands at
    // 1001, while a negative or overflowing target leaves the position alone.
    int16_t result;
    int32_t tell; // position afterwards
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class SeekTable : public StreamTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTable, MovesOrRefuses) {
    const SeekCase& c = GetParam();
    std::string path = Path("s.bin");
    WriteFile(path, Pattern(1000));
    Stream* s = StreamOpen(&streams, path.c_str(), c.mode);
    ASSERT_NE(s, nullptr);
    // Opening with wb+ empties the file, so the 1,000 bytes are written again to give all cases
    // the same length.
    if (s->length == 0) {
        ASSERT_EQ(StreamWrite(Pattern(1000).data(), 1, 1000, s), 1000);
    }
    ASSERT_EQ(StreamSeek(s, c.start, 0), 0);
    EXPECT_EQ(StreamSeek(s, c.offset, c.origin), c.result);
    EXPECT_EQ(StreamTell(s), c.tell);
    EXPECT_EQ(s->length, 1000); // seeking never changes the length
    uint8_t byte;
    if (c.tell >= 1000) {
        // At or past the end a read gives 0, or -1 where SF_WRITE is set.
        EXPECT_EQ(StreamRead(&byte, 1, 1, s), s->flags & SF_WRITE ? -1 : 0);
    }
    EXPECT_EQ(StreamClose(s), 0);
    // Seeking to 5000 without writing there must not lengthen the file.
    EXPECT_EQ(std::filesystem::file_size(path), 1000u);
}

// The targets 500 - 501 and 1000 - 1001 are both -1 and refused; 1000 - 10 gives 990. 10 +
// INT32_MAX lies past the largest position and must be refused, not wrapped to a negative one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekTable,
    ::testing::Values(SeekCase{"NegativeTargetKeepsThePosition", "rb", 500, 0, -1, -1, 500},
                      SeekCase{"NegativeFromCurrent", "r+b", 500, 1, -501, -1, 500},
                      SeekCase{"NegativeFromEnd", "wb+", 500, 2, -1001, -1, 500},
                      SeekCase{"ReadOnlyEndItselfIsValid", "rb", 0, 0, 1000, 0, 1000},
                      SeekCase{"ReadOnlyPastEndRefusedButMoved", "rb", 0, 0, 1001, -1, 1001},
                      SeekCase{"ReadOnlyPastEndFromEnd", "rb", 0, 2, 1, -1, 1001},
                      SeekCase{"WritablePastEnd", "wb+", 0, 0, 5000, 0, 5000},
                      SeekCase{"UpdatePastEnd", "r+b", 0, 0, 5000, 0, 5000},
                      SeekCase{"FromEnd", "rb", 0, 2, -10, 0, 990},
                      SeekCase{"FromCurrent", "rb", 990, 1, -200, 0, 790},
                      SeekCase{"UnknownOriginCountsFromTheStart", "rb", 300, 7, 20, 0, 20},
                      SeekCase{"WrapPastInt32MaxRefused", "wb+", 10, 1, INT32_MAX, -1, 10},
                      SeekCase{"Int32MaxItselfIsAPosition", "wb+", 0, 0, INT32_MAX, 0, INT32_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamTell, NullStreamIsMinusOne) { EXPECT_EQ(StreamTell(nullptr), -1); }

using ElementTransfers = StreamTest;

TEST_F(ElementTransfers, PartialElementIsReadButNotCounted) {
    std::string path = Path("e.bin");
    auto file = Pattern(100);
    WriteFile(path, file);
    Stream* s = StreamOpen(&streams, path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamSeek(s, 90, 0), 0);
    uint8_t buffer[12] = {};
    // Only 10 of the 12 bytes asked for are left. All 10 are copied and the position reaches 100,
    // but 10 / 4 counts two complete elements.
    EXPECT_EQ(StreamRead(buffer, 4, 3, s), 2);
    EXPECT_EQ(StreamTell(s), 100);
    EXPECT_TRUE(std::equal(buffer, buffer + 10, file.begin() + 90));
    EXPECT_EQ(buffer[10], 0);
    EXPECT_EQ(StreamRead(buffer, 4, 3, s), 0);
    EXPECT_EQ(StreamClose(s), 0);
}

// Which element operations a mode allows: -1 refused, otherwise the count.
struct AccessCase {
    const char* mode;
    bool memory;
    int32_t read, write;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.mode; }

class ElementAccess : public StreamTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(ElementAccess, ModeDecidesWhatIsRefused) {
    const AccessCase& c = GetParam();
    std::string path = Path("a.bin");
    WriteFile(path, Pattern(100));
    uint8_t designator[kDesignatorSize] = {0, 'm'};
    Stream* s = StreamOpen(&streams, c.memory ? static_cast<const void*>(designator) : path.c_str(), c.mode);
    ASSERT_NE(s, nullptr);
    uint8_t buffer[4] = {1, 2, 3, 4};
    uint32_t before = s->position;
    EXPECT_EQ(StreamWrite(buffer, 2, 2, s), c.write);
    EXPECT_EQ(StreamSeek(s, 0, 0), 0);
    EXPECT_EQ(StreamRead(buffer, 2, 2, s), c.read);
    if (c.read == -1 && c.write == -1) {
        EXPECT_EQ(s->position, before);
    }
    // An element size of 0 moves nothing, whatever the mode.
    EXPECT_EQ(StreamRead(buffer, 0, 5, s), 0);
    EXPECT_EQ(StreamWrite(buffer, 0, 5, s), 0);
    // The read began at 0, so two elements of 2 bytes end at 4; a refused or empty read stays at
    // 0.
    EXPECT_EQ(StreamTell(s), c.read == -1 ? 0 : c.read * 2);
    EXPECT_EQ(StreamClose(s), 0);
    // The block of a memory stream outlives the close, and the caller frees it through the far
    // pointer kept in the designator. memcpy fetches that pointer because a byte array need not be
    // aligned for it.
    if (c.memory && c.write > 0) {
        uint32_t far;
        std::memcpy(&far, designator + kDesignatorData, 4);
        GlobalFree(FarSelector(far));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ElementAccess,
                         ::testing::Values(AccessCase{"rb", false, 2, -1}, AccessCase{"rbm", true, 0, -1},
                                           AccessCase{"wb", false, -1, 2}, AccessCase{"wbm", true, -1, 2},
                                           AccessCase{"ab", false, -1, 2}, AccessCase{"wb+", false, 2, 2},
                                           AccessCase{"r+b", false, 2, 2}, AccessCase{"r+bm", true, 2, 2}),
                         [](const auto& info) { return ModeName(info.param.mode); });

TEST_F(ElementTransfers, AppendWritesLandAtTheEndWhateverTheSeek) {
    std::string path = Path("log.txt");
    WriteFile(path, {'a', 'b', 'c'});
    Stream* s = StreamOpen(&streams, path.c_str(), "a+b");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamSeek(s, 0, 0), 0);
    EXPECT_EQ(StreamWrite("d", 1, 1, s), 1);
    ASSERT_EQ(StreamSeek(s, 1, 0), 0);
    EXPECT_EQ(StreamWrite("ef", 2, 1, s), 1);
    // Reads do obey the seek, so this one starts at 'a' and returns all six bytes.
    ASSERT_EQ(StreamSeek(s, 0, 0), 0);
    char back[6] = {};
    EXPECT_EQ(StreamRead(back, 1, 6, s), 6);
    EXPECT_EQ(std::string(back, 6), "abcdef");
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST_F(ElementTransfers, CountsNoBufferCouldHoldAreRefused) {
    std::string path = Path("big.bin");
    WriteFile(path, Pattern(100));
    Stream* s = StreamOpen(&streams, path.c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    // Must hold the whole file: the last read asks for 2,147,483,644 bytes, which is within 31
    // bits, and gets 100, or 25 elements.
    uint8_t buffer[100] = {};
    EXPECT_EQ(StreamRead(buffer, 1, -1, s), -1);
    EXPECT_EQ(StreamWrite(buffer, 1, -5, s), -1);
    // 32,767 x 65,539 does not fit in 31 bits: as a 32-bit count it would be negative.
    EXPECT_EQ(StreamRead(buffer, 32767, 65539, s), -1);
    EXPECT_EQ(StreamWrite(buffer, 65535, INT32_MAX, s), -1);
    EXPECT_EQ(StreamRead(nullptr, 1, 1, s), -1);
    EXPECT_EQ(StreamWrite(nullptr, 1, 1, s), -1);
    EXPECT_EQ(StreamRead(buffer, 1, 1, nullptr), -1);
    EXPECT_EQ(StreamWrite(buffer, 1, 1, nullptr), -1);
    EXPECT_EQ(StreamPutByte(nullptr, 1), -1);
    // Refusals come before a page record is made or the position moves.
    EXPECT_EQ(s->position, 0);
    EXPECT_EQ(s->pageCount, 0);
    // A large count on a short file reads what there is.
    EXPECT_EQ(StreamRead(buffer, 4, INT32_MAX / 4, s), 25);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(ReadFile(path), Pattern(100));
}

// The byte calls return 0 for a negative count, where the element calls return -1.
TEST_F(ElementTransfers, ByteTransfersOfZeroOrLessTouchNothing) {
    Stream* s = StreamOpen(&streams, Path("z.bin").c_str(), "wb+");
    ASSERT_NE(s, nullptr);
    uint8_t buffer[4] = {};
    EXPECT_EQ(StreamWriteBytes(s, buffer, 0), 0);
    EXPECT_EQ(StreamReadBytes(s, buffer, 0), 0);
    EXPECT_EQ(StreamWriteBytes(s, buffer, -3), 0);
    EXPECT_EQ(StreamReadBytes(s, buffer, -3), 0);
    EXPECT_EQ(s->pageCount, 0);
    EXPECT_EQ(s->position, 0);
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(StreamClose(s), 0);
}

} // namespace
