// The run-length decoder on its own, over memory: what each code does to
// the rows, and that nothing is written past a row however the codes run
// past it or the bitmap. Each row is decoded into a heap buffer of exactly
// its size, so that the sanitizers see any stray write, and the rows are
// decoded last row first, as a bottom-up bitmap is delivered.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "dib/rle.h"

using namespace qtx;

namespace {

struct Memory {
    std::vector<uint8_t> bytes;
    uint32_t failAt = 0xFFFFFFFF; // reads that reach this offset fail
};

int32_t readMemory(void* context, uint32_t offset, uint8_t* into, int32_t count) {
    const auto* m = static_cast<const Memory*>(context);
    const auto n = static_cast<uint32_t>(count);
    if (offset > m->bytes.size() || n > m->bytes.size() - offset) return -1;
    if (offset + n > m->failAt) return -1;
    std::memcpy(into, m->bytes.data() + offset, n);
    return count;
}

struct RleCase {
    const char* name;
    RleFormat format;
    uint16_t width, rows;
    std::vector<uint8_t> data;
    // One hex digit per pixel (RLE8 cases use indices below 16), stored
    // rows in their stored order.
    std::vector<std::string> stored;
};

void PrintTo(const RleCase& c, std::ostream* os) { *os << c.name; }

constexpr RleFormat k8 = RleFormat::Rle8;
constexpr RleFormat k4 = RleFormat::Rle4;

const RleCase kCases[] = {
    {"Rle8RunsAndEndOfLine", k8, 5, 2, {3, 1, 2, 2, 0, 0, 5, 9, 0, 1}, {"11122", "99999"}},
    {"Rle8AbsoluteRunsArePaddedToEvenBytes", k8, 6, 2, {0, 3, 4, 5, 6, 0, 2, 7, 0, 0, 0, 4, 1, 2, 3, 4, 0, 1},
     {"456770", "123400"}},
    {"Rle4RunsAlternateTheTwoNibbles", k4, 7, 1, {5, 0x12, 2, 0x33, 0, 1}, {"1212133"}},
    {"Rle4AbsoluteRunOfOddLength", k4, 6, 2, {0, 3, 0x45, 0x60, 2, 0x77, 0, 0, 0, 5, 0x12, 0x34, 0x50, 0, 0, 1},
     {"456770", "123450"}},
    {"DeltaWithinTheRow", k8, 8, 1, {2, 3, 0, 2, 3, 0, 2, 4, 0, 1}, {"33000440"}},
    {"DeltaToALaterRowKeepsTheColumn", k8, 5, 4, {2, 1, 0, 2, 1, 2, 2, 6, 0, 1}, {"11000", "00000", "00066", "00000"}},
    {"DeltaFromTheLastColumnOfARow", k8, 3, 2, {3, 1, 0, 2, 0, 1, 1, 2, 0, 1}, {"111", "000"}},
    {"EndOfBitmapLeavesTheRestZero", k4, 4, 3, {4, 0xAB, 0, 1, 4, 0xCD}, {"ABAB", "0000", "0000"}},
    {"DataThatEndInTheLastRowLeaveItsRestZero", k8, 4, 3, {4, 7, 0, 0, 1, 1, 0, 0, 2, 8}, {"7777", "1000", "8800"}},
    {"NoEndOfLineBetweenRows", k8, 3, 2, {3, 1, 3, 2, 0, 0, 3, 3}, {"111", "333"}},
    // Codes that pass the row or the bitmap are cut at its edge.
    {"RunPastTheRowIsCut", k8, 4, 2, {255, 5, 0, 0, 2, 6, 0, 1}, {"5555", "6600"}},
    {"Rle4RunPastTheRowIsCut", k4, 3, 1, {200, 0x9E, 0, 1}, {"9E9"}},
    {"AbsoluteRunPastTheRowIsCut", k8, 3, 2, {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 1, 9}, {"123", "900"}},
    {"Rle4AbsoluteRunPastTheRowIsCut", k4, 3, 1, {0, 7, 0x12, 0x34, 0x56, 0x70, 0, 1}, {"123"}},
    {"AbsoluteRunCutByTheEndOfTheData", k8, 5, 1, {0, 6, 1, 2, 3}, {"12300"}},
    {"DeltaPastTheRowStopsAtItsEnd", k8, 4, 2, {1, 1, 0, 2, 250, 0, 2, 2, 0, 0, 1, 3}, {"1000", "3000"}},
    {"DeltaPastTheLastRowEndsTheBitmap", k8, 3, 2, {1, 4, 0, 2, 0, 9, 3, 5}, {"400", "000"}},
    {"DeltaOfBothFarLimits", k8, 2, 2, {0, 2, 255, 255, 2, 1}, {"00", "00"}},
    {"DeltaCutByTheEndOfTheData", k8, 3, 1, {1, 2, 0, 2, 1}, {"200"}},
    {"RowsAfterEndOfLineOnTheLastRow", k8, 2, 1, {2, 3, 0, 0, 2, 4, 0, 0, 2, 5}, {"33"}},
    {"NoDataForOneRow", k4, 3, 1, {}, {"000"}},
};

// Data that end before the last stored row without an end of bitmap were
// cut: the indexing says so rather than make the missing rows 0.
const RleCase kCutShort[] = {
    {"DataThatEndEarly", k8, 4, 3, {4, 7, 0, 0, 2, 8}, {}},
    {"NoData", k4, 3, 2, {}, {}},
    {"CutInsideADelta", k8, 3, 3, {1, 2, 0, 2, 1}, {}},
    {"CutInsideAnAbsoluteRun", k8, 5, 2, {0, 6, 1, 2, 3}, {}},
};

std::vector<std::string> DecodeAll(const RleCase& c, Memory& memory, int& failed) {
    const RleImage image{c.format, c.width, c.rows};
    const RleInput input{readMemory, &memory, static_cast<uint32_t>(memory.bytes.size())};
    std::vector<RleRowStart> index(c.rows);
    failed = RleIndexRows(image, input, index.data());
    if (failed) return {};
    std::vector<std::string> rows(c.rows);
    const uint32_t bytes = RleRowBytes(image);
    for (int r = c.rows - 1; r >= 0; --r) {
        std::unique_ptr<uint8_t[]> row(new uint8_t[bytes]);
        std::memset(row.get(), 0xFF, bytes); // cleared by the decoder
        if ((failed = RleDecodeRow(image, input, index[r], row.get()))) return {};
        for (uint32_t x = 0; x < c.width; ++x) {
            const unsigned v = c.format == k8 ? row[x] : x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
            rows[r] += "0123456789ABCDEF"[v & 15];
        }
    }
    return rows;
}

class RleTest : public ::testing::TestWithParam<RleCase> {};

TEST_P(RleTest, DecodesEachStoredRowOnItsOwn) {
    const RleCase& c = GetParam();
    Memory memory{c.data};
    int failed = 0;
    EXPECT_EQ(DecodeAll(c, memory, failed), c.stored);
    EXPECT_EQ(failed, 0);
}

// An input that fails part way is reported, at indexing or at the row whose
// codes it cuts, never read as the end of the data.
TEST_P(RleTest, AFailingInputIsReported) {
    const RleCase& c = GetParam();
    if (c.data.size() < 2) return;
    Memory memory{c.data, static_cast<uint32_t>(c.data.size() / 2)};
    int failed = 0;
    DecodeAll(c, memory, failed);
    EXPECT_EQ(failed, -1);
}

INSTANTIATE_TEST_SUITE_P(All, RleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class RleCutShortTest : public ::testing::TestWithParam<RleCase> {};

TEST_P(RleCutShortTest, IsReportedAtIndexing) {
    const RleCase& c = GetParam();
    Memory memory{c.data};
    int failed = 0;
    DecodeAll(c, memory, failed);
    EXPECT_EQ(failed, kRleDataEndsEarly);
}

INSTANTIATE_TEST_SUITE_P(All, RleCutShortTest, ::testing::ValuesIn(kCutShort),
                         [](const auto& info) { return std::string(info.param.name); });

// A row the data never reach, or only reach part way through a delta, is
// indexed as such: later rows do not depend on decoding earlier ones.
TEST(RleIndex, RowsPassedByADeltaHaveNoData) {
    const std::vector<uint8_t> data = {1, 1, 0, 2, 2, 3, 1, 2, 0, 1};
    Memory memory{data};
    const RleImage image{k8, 4, 5};
    std::vector<RleRowStart> index(5);
    ASSERT_EQ(RleIndexRows(image, RleInput{readMemory, &memory, static_cast<uint32_t>(data.size())}, index.data()), 0);
    EXPECT_EQ(index[0].offset, 0u);
    EXPECT_EQ(index[1].offset, kRleNoData);
    EXPECT_EQ(index[2].offset, kRleNoData);
    EXPECT_EQ(index[3].offset, 6u);
    EXPECT_EQ(index[3].column, 3);
    EXPECT_EQ(index[4].offset, kRleNoData);
}

} // namespace
