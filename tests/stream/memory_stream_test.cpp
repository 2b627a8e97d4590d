/*
 * Checks streams that live in one growing global memory block instead of a file. A test fills a
 * designator with a far pointer, a length and a discard flag, opens a stream on it with an 'm'
 * mode, then looks at the stream's fields, its block and what the close writes back. The block is
 * the stream's from open to close; afterwards it is the host's again, unless the close released
 * it, so the fixture frees whatever the designator still names. Platform counters and injected
 * faults show leaks and failed growth.
 */
#include <algorithm>
#include <cstring>

#include "param_names.h"
#include "stream_fixture.h"

namespace {

constexpr int32_t P = kStreamPageSize;

// A host's designator and the blocks it hands over or gets back.
class MemoryStream : public StreamTest {
protected:
    void TearDown() override {
        // A block handed back by a close belongs to the test, so it is released here and single
        // tests need not do it. The designator must hold either 0 or a live block at this point.
        FreeHeld();
        StreamTest::TearDown();
    }
    // A zero-filled host block of `size` bytes holding `bytes` at its start.
    FarPtr HostBlock(uint32_t size, const std::vector<uint8_t>& bytes = {}) {
        // GHND asks for a movable, zeroed block, so bytes past the copied ones read as 0. Nothing
        // checks that `bytes` fits into `size`; the caller has to see to that.
        BlockHandle h = GlobalAlloc(GHND, size);
        EXPECT_NE(h, 0);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        std::copy(bytes.begin(), bytes.end(), p);
        return PointerToFar(p);
    }
    // Rebuilds the whole designator, so the discard flag falls back to 0 unless given. An old data
    // pointer is overwritten without being freed: release its block first or keep its handle
    // elsewhere. The fields are copied with memcpy because they sit at byte offsets in a plain
    // byte array.
    void SetDesignator(FarPtr data, int32_t size, int16_t discard = 0) {
        std::memset(designator, 0, sizeof designator);
        designator[1] = 'm';
        std::memcpy(designator + kDesignatorData, &data, 4);
        std::memcpy(designator + kDesignatorLength, &size, 4);
        std::memcpy(designator + kDesignatorDiscard, &discard, 2);
    }
    FarPtr Data() const {
        FarPtr far;
        std::memcpy(&far, designator + kDesignatorData, 4);
        return far;
    }
    int32_t Size() const {
        int32_t size;
        std::memcpy(&size, designator + kDesignatorLength, 4);
        return size;
    }
    uint8_t* Bytes() const { return static_cast<uint8_t*>(FarToPointer(Data())); }
    // Releases the block the designator holds, as the host would.
    void FreeHeld() {
        // The selector half of the far pointer serves as the block handle. Clearing the designator
        // afterwards makes a second call harmless, which matters because TearDown calls this too.
        if (Data()) GlobalFree(FarSelector(Data()));
        SetDesignator(0, 0);
    }
    Stream* Open(const char* mode) { return StreamOpen(&streams, designator, mode); }

    // Starts with a null data pointer and length 0, so a test may open it without calling
    // SetDesignator and gets a stream that has no block yet.
    uint8_t designator[kDesignatorSize] = {0, 'm'};
};

TEST_F(MemoryStream, TheFirstWriteCreatesAWholePage) {
    Stream* s = Open("wbm");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->handle, kMemoryStreamHandle);
    EXPECT_EQ(s->pageSize, P);
    EXPECT_EQ(s->pageCount, 0);
    EXPECT_EQ(s->pages[0].data, nullptr);
    // Counted after the open, so the difference below comes from the write alone.
    size_t blocks = PlatformLiveBlocks();
    EXPECT_EQ(StreamWrite("0123456789", 1, 10, s), 10);
    EXPECT_EQ(PlatformLiveBlocks(), blocks + 1);
    EXPECT_EQ(GlobalSize(GlobalHandle(s->pages[0].data)), static_cast<uint32_t>(P));
    EXPECT_EQ(s->length, 10);
    // The count stays 0 for a block the stream made itself, whereas a block handed over at open
    // gives 1. It therefore cannot be used to tell whether pages[0] has data.
    EXPECT_EQ(s->pageCount, 0);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Size(), 10);
    ASSERT_NE(Bytes(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes()), 10), "0123456789");
}

// Writes that reach a given end: the capacity afterwards.
struct GrowthCase {
    const char* name;
    int32_t at, count;
    int32_t capacity;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class MemoryGrowth : public MemoryStream, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(MemoryGrowth, GrowsToOneLessThanAMultipleOf32768) {
    const GrowthCase& c = GetParam();
    Stream* s = Open("w+bm");
    ASSERT_NE(s, nullptr);
    // These 100 bytes create the first block with capacity P, so a later write that needs more has
    // to move existing data and not just allocate.
    auto head = Pattern(100, 4);
    ASSERT_EQ(StreamWrite(head.data(), 1, 100, s), 100);
    auto bytes = Pattern(static_cast<size_t>(c.count), 8);
    ASSERT_EQ(StreamSeek(s, c.at, 0), 0);
    EXPECT_EQ(StreamWrite(bytes.data(), 1, c.count, s), c.count);
    EXPECT_EQ(s->pageSize, c.capacity);
    uint8_t* block = s->pages[0].data;
    // Only a lower bound, because the block may be larger than the capacity the stream reports:
    // growth tries a doubled block first.
    EXPECT_GE(GlobalSize(GlobalHandle(block)), static_cast<uint32_t>(c.capacity));
    EXPECT_TRUE(std::equal(head.begin(), head.end(), block)); // old bytes kept
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block + c.at));
    // The gap between the head and the write must read as zeros. With `at` 32000 that is bytes 100
    // to 31999; with `at` 100 the range is empty.
    EXPECT_TRUE(std::all_of(block + 100, block + std::max(100, c.at), [](uint8_t b) { return b == 0; }));
    // The rest of the capacity must be zero as well, since a later seek and write could turn it
    // into a gap. For a write that ends exactly at the capacity the range is empty.
    EXPECT_TRUE(std::all_of(block + c.at + c.count, block + c.capacity, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(s->length, std::max(100, c.at + c.count));
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Size(), std::max(100, c.at + c.count));
}

// The cases sit on both sides of a step. 100 + 98203 = 98303 still fits the capacity that ends
// there, while one byte more makes the end 98304 = 3 * 32768 and moves the capacity to 131,071.
INSTANTIATE_TEST_SUITE_P(Cases, MemoryGrowth,
                         ::testing::Values(GrowthCase{"ExactlyTheFirstCapacity", 32000, P - 32000, P},
                                           GrowthCase{"OneByteMore", 32000, P - 32000 + 1, 65535},
                                           GrowthCase{"OneByteAt32767", P, 1, 65535},
                                           GrowthCase{"LargeWriteFarIn", 40000, 100000, 163839},
                                           GrowthCase{"ToAStepEnd", 100, 98203, 98303},
                                           GrowthCase{"PastAStepEnd", 100, 98204, 131071}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryStream, ALongRunOfSmallWritesReplacesTheBlockRarely) {
    Stream* s = Open("wbm");
    ASSERT_NE(s, nullptr);
    // Enough bytes for about 122 capacity steps. Blocks that double from 32,767 pass 4,000,000 at
    // the eighth, 4,194,303, so the limit of 10 allocations below leaves little slack, while one
    // block per step would break it at once.
    constexpr int32_t kBytes = 4 * 1000 * 1000;
    uint64_t allocations = PlatformAllocationCount();
    for (int32_t i = 0; i < kBytes; ++i) {
        ASSERT_EQ(StreamPutByte(s, static_cast<uint8_t>(i * 13)), 1);
        // The capacity still moves in steps of 32,768 ...
        if (i % 32768 == 0) {
            // The byte just stored has index i, so the end is i + 1. At i = 32768 that is 32769 /
            // 32768 = 1, which gives 65,535; at i = 0 the result is the first capacity.
            ASSERT_EQ(s->pageSize, std::max(P, (i + 1) / 32768 * 32768 + 32767)) << i;
        }
    }
    // ... but the block doubles, so it is not copied once per step.
    EXPECT_LE(PlatformAllocationCount() - allocations, 10u);
    EXPECT_EQ(StreamClose(s), 0);
    ASSERT_EQ(Size(), kBytes);
    for (int32_t i = 0; i < kBytes; ++i) ASSERT_EQ(Bytes()[i], static_cast<uint8_t>(i * 13)) << i;
}

TEST_F(MemoryStream, WhenADoubledBlockCannotBeHadTheExactCapacityIsTried) {
    Stream* s = Open("w+bm");
    ASSERT_NE(s, nullptr);
    auto bytes = Pattern(200000, 3);
    ASSERT_EQ(StreamWrite(bytes.data(), 1, 100000, s), 100000); // capacity and block 131,071
    // Room beside the old block for the 163,839 the rule asks, not for 262,143.
    PlatformFailAllocationsAbove(PlatformLiveBytes() + 200000);
    // The end is now 140,000. The old block stays live until its bytes are copied, so both blocks
    // count against the limit at the same time.
    ASSERT_EQ(StreamWrite(bytes.data() + 100000, 1, 40000, s), 40000);
    EXPECT_EQ(s->pageSize, 163839);
    // An exact comparison, unlike the lower bound in the growth cases: it proves that the smaller
    // request was the one that succeeded.
    EXPECT_EQ(GlobalSize(GlobalHandle(s->pages[0].data)), 163839u);
    // Lifted before the close, so that the limit cannot influence how the block is handed back.
    PlatformResetFaults();
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 140000, Bytes()));
}

TEST_F(MemoryStream, TheStandardModeBudgetStopsGrowthWithNothingChanged) {
    // Has to come before the open, because the open is what sets the budget in `streams`.
    PlatformSetStandardMode(true);
    Stream* s = Open("w+bm");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(streams.memoryBudget, 1024000);
    // One byte written here ends at 1,015,807 = 30 * 32768 + 32767, the last capacity that fits
    // into 1,024,000. The next step would exceed the budget although the single byte asked for
    // would not.
    ASSERT_EQ(StreamSeek(s, 1015806, 0), 0);
    ASSERT_EQ(StreamWrite("y", 1, 1, s), 1); // needs 1,015,807
    EXPECT_EQ(s->pageSize, 1015807);
    uint8_t* block = s->pages[0].data;
    EXPECT_EQ(StreamWrite("z", 1, 1, s), -1); // needs 1,015,808: the capacity would be 1,048,575
    // The one-byte call has to refuse growth just as the general write does, and neither may move
    // the position or the length.
    EXPECT_EQ(StreamPutByte(s, 'z'), -1);
    EXPECT_EQ(s->position, 1015807);
    EXPECT_EQ(s->length, 1015807);
    EXPECT_EQ(s->pageSize, 1015807);
    EXPECT_EQ(s->pages[0].data, block);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Size(), 1015807);
    EXPECT_EQ(Bytes()[1015806], 'y');
}

TEST_F(MemoryStream, AFailedGrowthKeepsTheOldBlockUsable) {
    Stream* s = Open("w+bm");
    ASSERT_NE(s, nullptr);
    auto bytes = Pattern(P, 2);
    // Fills the first capacity to its last byte, so that any further write has to grow the block.
    ASSERT_EQ(StreamWrite(bytes.data(), 1, P, s), P);
    uint8_t* block = s->pages[0].data;
    size_t blocks = PlatformLiveBlocks();
    // The second round shows that a failed growth leaves no state behind that would change the
    // next attempt.
    for (int i = 0; i < 2; ++i) {
        PlatformFailNthAllocation(1);
        EXPECT_EQ(StreamWrite("more", 1, 4, s), -1);
        PlatformResetFaults();
        EXPECT_EQ(s->pages[0].data, block);
        EXPECT_EQ(s->pageSize, P);
        EXPECT_EQ(s->position, P);
        EXPECT_EQ(s->length, P);
        EXPECT_EQ(PlatformLiveBlocks(), blocks);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block));
        // A first block that cannot be had is the same: -1, nothing stored.
        SetDesignator(0, 0);
        Stream* other = Open("wbm");
        ASSERT_NE(other, nullptr);
        PlatformFailNthAllocation(1);
        EXPECT_EQ(StreamWrite("x", 1, 1, other), -1);
        PlatformResetFaults();
        EXPECT_EQ(other->length, 0);
        EXPECT_EQ(StreamClose(other), 0);
        EXPECT_EQ(Data(), 0u);
    }
    // Still usable, and the block still reaches the designator.
    ASSERT_EQ(StreamSeek(s, 0, 0), 0);
    ASSERT_EQ(StreamWrite("head", 1, 4, s), 4);
    EXPECT_EQ(StreamClose(s), 0);
    // The length is still P because the four bytes overwrite old ones. The 0 that closing `other`
    // left in the length field has been replaced.
    EXPECT_EQ(Size(), P);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes()), 4), "head");
}

TEST_F(MemoryStream, ReadsDeliverWhatLiesBeforeTheLength) {
    auto image = Pattern(70000, 6);
    SetDesignator(HostBlock(70000, image), 70000);
    Stream* s = Open("rbm");
    ASSERT_NE(s, nullptr);
    // A handed-over block larger than P sets the capacity to its own length, without rounding up
    // to a step; a smaller one gets P.
    EXPECT_EQ(s->pageSize, 70000);
    std::vector<uint8_t> back(70000);
    EXPECT_EQ(StreamRead(back.data(), 1, 70000, s), 70000);
    EXPECT_EQ(back, image);
    ASSERT_EQ(StreamSeek(s, 69990, 0), 0);
    // Only 10 of the 100 bytes lie before the length, so the count is short. At the end, and
    // beyond it, a read gives 0 and not -1.
    EXPECT_EQ(StreamRead(back.data(), 1, 100, s), 10);
    EXPECT_EQ(StreamRead(back.data(), 1, 100, s), 0);
    EXPECT_EQ(StreamSeek(s, 500000, 0), 0); // even read-only memory streams go anywhere
    EXPECT_EQ(StreamRead(back.data(), 1, 100, s), 0);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Size(), 70000);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Bytes()));
}

TEST_F(MemoryStream, ADesignatorWithoutDataReadsNothing) {
    Stream* s = Open("rbm");
    ASSERT_NE(s, nullptr);
    uint8_t buffer[10];
    EXPECT_EQ(StreamRead(buffer, 1, 10, s), 0);
    EXPECT_EQ(StreamClose(s), 0);
    // Reading must not create a block, so there is nothing to hand back.
    EXPECT_EQ(Data(), 0u);
}

TEST_F(MemoryStream, ASeekPastTheEndThenAWriteLeavesAZeroGap) {
    Stream* s = Open("w+bm");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamWrite("abc", 1, 3, s), 3);
    // The gap runs past the first capacity: growing from P to 65,535 happens in the write at
    // 50000. Its zeros therefore come partly from the old block and partly from the new one.
    ASSERT_EQ(StreamSeek(s, 50000, 0), 0);
    ASSERT_EQ(StreamWrite("xyz", 1, 3, s), 3);
    EXPECT_EQ(s->length, 50003);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Size(), 50003);
    EXPECT_TRUE(std::all_of(Bytes() + 3, Bytes() + 50000, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes()) + 50000, 3), "xyz");
}

TEST_F(MemoryStream, TheHandedOverBlockComesBackAtClose) {
    auto image = Pattern(100, 1);
    FarPtr far = HostBlock(100, image);
    SetDesignator(far, 100);
    Stream* s = Open("r+bm");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pageSize, P);
    EXPECT_EQ(s->length, 100);
    EXPECT_EQ(s->pageCount, 1);
    EXPECT_EQ(Data(), 0u); // the stream's while it is open
    // Origin 2 counts from the length, so the position is 100 and not the end of the capacity.
    ASSERT_EQ(StreamSeek(s, 0, 2), 0);
    ASSERT_EQ(StreamWrite("!!", 1, 2, s), 2);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Size(), 102);
    // Checked against 0 and not against `far`: 102 bytes do not fit into the 100-byte block, so a
    // different block may come back.
    ASSERT_NE(Data(), 0u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Bytes()));
    EXPECT_EQ(Bytes()[100], '!');
}

TEST_F(MemoryStream, TheDiscardFlagReleasesAHandedOverBlock) {
    // Taken before the host block exists, so the final comparison fails if either the handed-over
    // block or its replacement survives the close.
    size_t blocks = PlatformLiveBlocks();
    SetDesignator(HostBlock(5000, Pattern(5000)), 5000, 1);
    Stream* s = Open("w+bm");
    ASSERT_NE(s, nullptr);
    auto more = Pattern(60000, 3);
    ASSERT_EQ(StreamWrite(more.data(), 1, 60000, s), 60000); // grown: the new block is released
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Data(), 0u);
    // The length is reported even though no data is handed back, so a length above 0 does not
    // prove that there is a block.
    EXPECT_EQ(Size(), 60000);
    EXPECT_EQ(PlatformLiveBlocks(), blocks);
}

class WriteOnlyWithoutData : public MemoryStream, public ::testing::WithParamInterface<int16_t> {};

// The discard flag applies to a block the host supplied. With a null data pointer the block comes
// from the stream's own writes and is handed back whatever the flag says, be it 0, 1 or negative.
TEST_P(WriteOnlyWithoutData, HandsBackTheBlockItsWritesCreated) {
    SetDesignator(0, 0, GetParam());
    Stream* s = Open("wbm");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamWrite("GIF87a", 1, 6, s), 6);
    EXPECT_EQ(StreamClose(s), 0);
    ASSERT_NE(Bytes(), nullptr);
    EXPECT_EQ(Size(), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes()), 6), "GIF87a");
}

INSTANTIATE_TEST_SUITE_P(DiscardFlag, WriteOnlyWithoutData, ::testing::Values(int16_t{0}, int16_t{1}, int16_t{-1}),
                         NamedByValue("discard"));

TEST_F(MemoryStream, AStreamThatWroteNothingHandsBackNoBlock) {
    SetDesignator(0, 0);
    Stream* s = Open("wbm");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Data(), 0u);
    EXPECT_EQ(Size(), 0);
}

// Designators the open must refuse, leaving the host's block as it was.
struct BadDesignatorCase {
    const char* name;
    // Each kind breaks one rule: the selector must name a live block, the offset must be 0, and
    // the length must lie between 0 and the size of the block.
    enum { kUnknownSelector, kFreedBlock, kNotAtTheStart, kSizeAboveTheBlock, kNegativeSize } kind;
};

void PrintTo(const BadDesignatorCase& c, std::ostream* os) { *os << c.name; }

class BadDesignator : public MemoryStream, public ::testing::WithParamInterface<BadDesignatorCase> {};

TEST_P(BadDesignator, IsRefusedAtOpen) {
    FarPtr far = HostBlock(100, Pattern(100));
    // Kept apart from the designator, which in some cases names another block or none, so the
    // intact block can still be checked and freed.
    BlockHandle kept = FarSelector(far);
    switch (GetParam().kind) {
    case BadDesignatorCase::kUnknownSelector: SetDesignator(MakeFarPtr(0x1237, 0), 10); break;
    case BadDesignatorCase::kFreedBlock: {
        FarPtr freed = HostBlock(100);
        GlobalFree(FarSelector(freed));
        SetDesignator(freed, 10);
        break;
    }
    // The selector still names a live block; only the offset is wrong. The open must look at both
    // halves of the pointer.
    case BadDesignatorCase::kNotAtTheStart: SetDesignator(far + 4, 10); break;
    // 101 is the smallest length that exceeds the 100-byte block, so this pins the exact limit.
    case BadDesignatorCase::kSizeAboveTheBlock: SetDesignator(far, 101); break;
    case BadDesignatorCase::kNegativeSize: SetDesignator(far, -1); break;
    }
    // A successful open clears the data field. Comparing every byte shows that a refusal happens
    // before the stream takes anything over.
    uint8_t before[kDesignatorSize];
    std::memcpy(before, designator, sizeof before);
    size_t records = PlatformLiveRecords();
    for (const char* mode : {"rbm", "wbm", "r+bm"}) {
        EXPECT_EQ(Open(mode), nullptr) << mode;
        EXPECT_EQ(std::memcmp(before, designator, sizeof before), 0) << mode;
        EXPECT_EQ(PlatformLiveRecords(), records);
    }
    EXPECT_EQ(GlobalSize(kept), 100u);
    GlobalFree(kept);
    // The block was just freed and the designator may still name it or a dead one. Without this,
    // TearDown would pass that pointer to GlobalFree.
    SetDesignator(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadDesignator,
                         ::testing::Values(BadDesignatorCase{"UnknownSelector", BadDesignatorCase::kUnknownSelector},
                                           BadDesignatorCase{"FreedBlock", BadDesignatorCase::kFreedBlock},
                                           BadDesignatorCase{"NotAtTheStart", BadDesignatorCase::kNotAtTheStart},
                                           BadDesignatorCase{"SizeAboveTheBlock", BadDesignatorCase::kSizeAboveTheBlock},
                                           BadDesignatorCase{"NegativeSize", BadDesignatorCase::kNegativeSize}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryStream, ASmallHandedOverBlockIsGrownBeforeAWritePassesIt) {
    auto image = Pattern(100, 5);
    SetDesignator(HostBlock(100, image), 100);
    Stream* s = Open("r+bm");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->pageSize, P); // the capacity says more than the block holds
    ASSERT_EQ(StreamSeek(s, 0, 2), 0);
    // The first of these bytes already lies at offset 100, just past the block, although the
    // capacity is P. Comparing the position with pageSize alone would write outside the block, so
    // its real size has to count.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(StreamPutByte(s, static_cast<uint8_t>(i)), 1);
    EXPECT_GE(GlobalSize(GlobalHandle(s->pages[0].data)), static_cast<uint32_t>(P));
    EXPECT_EQ(s->pageSize, P);
    auto big = Pattern(5000, 2);
    ASSERT_EQ(StreamWrite(big.data(), 1, 5000, s), 5000);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Size(), 6100);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Bytes()));
    // 999 does not fit into a byte: 999 - 3 * 256 = 231 is stored and expected. The 5,000 bytes
    // follow at 100 + 1000 = 1100.
    EXPECT_EQ(Bytes()[100 + 999], static_cast<uint8_t>(999));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), Bytes() + 1100));
}

TEST_F(MemoryStream, ADataFieldChangedWhileOpenKeepsTheHostsValue) {
    SetDesignator(0, 0);
    Stream* s = Open("wbm");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(StreamWrite("abc", 1, 3, s), 3);
    FarPtr hosts = HostBlock(10);
    // Changes the data field alone. A value other than 0 at close means the host has put its own
    // block there, and the stream must free its block rather than overwrite that pointer.
    std::memcpy(designator + kDesignatorData, &hosts, 4);
    size_t blocks = PlatformLiveBlocks();
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(Data(), hosts);
    EXPECT_EQ(PlatformLiveBlocks(), blocks - 1); // the stream's block is not left behind
}

TEST_F(MemoryStream, TextModeDropsCarriageReturnsOnRead) {
    std::vector<uint8_t> image = {'A', '\r', '\n', 'B', '\r', 'C'};
    SetDesignator(HostBlock(6, image), 6);
    Stream* s = Open("rtm");
    ASSERT_NE(s, nullptr);
    char out[10] = {};
    // Every CR is dropped, even the one before 'C' that has no LF after it. The result counts the
    // 4 delivered bytes, while the position moves over all 6 stored ones.
    EXPECT_EQ(StreamRead(out, 1, 10, s), 4);
    EXPECT_EQ(std::string(out, 4), "A\nBC");
    EXPECT_EQ(s->position, 6);
    ASSERT_EQ(StreamSeek(s, 0, 0), 0);
    EXPECT_EQ(StreamRead(out, 1, 2, s), 2); // stops once two bytes are delivered
    // 'A', the skipped CR and the LF make three stored bytes for two delivered.
    EXPECT_EQ(s->position, 3);
    EXPECT_EQ(StreamClose(s), 0);
}

TEST_F(MemoryStream, TextModeWritesGrowForTheAddedCarriageReturns) {
    Stream* s = Open("w+tm");
    ASSERT_NE(s, nullptr);
    // P + 1 characters are passed in but P + 3 are stored, since each LF gets a CR in front. The
    // first CR takes the last byte of a P-sized block and its LF the first one beyond. The return
    // value counts the caller's characters, not the stored bytes.
    std::string lines(P - 1, 'x');
    lines += "\n\n";
    streams.lfPending = 0;
    ASSERT_EQ(StreamWrite(lines.data(), 1, static_cast<int32_t>(lines.size()), s),
              static_cast<int32_t>(lines.size()));
    EXPECT_EQ(s->length, P + 3);
    EXPECT_EQ(s->pageSize, 65535);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->pages[0].data) + P - 1, 4), "\r\n\r\n");
    // A CR stored by an earlier write whose LF found no room: the LF comes alone.
    streams.lfPending = 1;
    ASSERT_EQ(StreamWrite("\nq", 1, 2, s), 2);
    // Only two bytes are added: the pending flag suppresses the CR for the leading LF and is
    // cleared once used.
    EXPECT_EQ(s->length, P + 5);
    EXPECT_EQ(streams.lfPending, 0);
    EXPECT_EQ(StreamClose(s), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Bytes()) + P + 3, 2), "\nq");
}

TEST_F(MemoryStream, GrowMemoryBlockAndCopyToNewBlockKeepTheOldBytes) {
    auto bytes = Pattern(1000, 9);
    // One size below 65,536 and one above it, so that both small and large targets are covered.
    for (int32_t newSize : {5000, 70000}) {
        uint8_t* block = static_cast<uint8_t*>(FarToPointer(HostBlock(1000, bytes)));
        uint8_t* grown = GrowMemoryBlock(block, newSize);
        ASSERT_NE(grown, nullptr);
        // The old pointer is only looked up here, never read: after a successful growth the caller
        // has to use the returned one.
        EXPECT_EQ(GlobalHandle(block), 0); // released
        EXPECT_GE(GlobalSize(GlobalHandle(grown)), static_cast<uint32_t>(newSize));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), grown));
        EXPECT_TRUE(std::all_of(grown + 1000, grown + newSize, [](uint8_t b) { return b == 0; }));
        GlobalFree(GlobalHandle(grown));
    }
    // With no old block there is nothing to copy, and the call simply allocates.
    uint8_t* fresh = GrowMemoryBlock(nullptr, 100);
    ASSERT_NE(fresh, nullptr);
    GlobalFree(GlobalHandle(fresh));
    // A failure leaves the old block alone.
    uint8_t* block = static_cast<uint8_t*>(FarToPointer(HostBlock(1000, bytes)));
    for (int32_t newSize : {5000, 70000}) {
        PlatformFailNthAllocation(1);
        EXPECT_EQ(GrowMemoryBlock(block, newSize), nullptr);
        EXPECT_EQ(GlobalSize(GlobalHandle(block)), 1000u);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block));
    }
    PlatformResetFaults();
    // The new block is smaller than the source, so the copy has to stop at 10 bytes. A source
    // handle of 0 further down yields a block with nothing copied into it.
    BlockHandle copy = CopyToNewBlock(GlobalHandle(block), 10, GMEM_ZEROINIT);
    ASSERT_NE(copy, 0);
    auto* small = static_cast<uint8_t*>(GlobalLock(copy));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 10, small));
    GlobalFree(copy);
    BlockHandle none = CopyToNewBlock(0, 10, GHND);
    EXPECT_EQ(GlobalSize(none), 10u);
    GlobalFree(none);
}

} // namespace
