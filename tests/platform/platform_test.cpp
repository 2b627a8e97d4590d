/*
 * Exercises the platform layer's memory blocks, heap records, far pointers, mode flags, fault
 * hooks and issued code addresses. A block goes by a handle, which is locked to get a pointer, and
 * a far pointer joins that handle with an offset into the block. A failed lookup answers 0 or
 * null, but GlobalFree works the other way round: it returns 0 on success and the handle itself on
 * refusal. The hook that fails the n-th allocation is armed just before the calls it should hit,
 * and counts blocks and records together.
 */
#include "platform/platform.h"

#include <cstring>
#include <gtest/gtest.h>

#include "balance_test.h"

using namespace qtx;

namespace {

// Every test leaves the live blocks and records where it found them.
using PlatformTest = BalanceTest;

TEST_F(PlatformTest, BlocksAreZeroFilledStableAndFoundByTheirFirstByte) {
    // 70,000 bytes is more than a 16-bit offset can count, so the block is read back over its
    // whole length.
    BlockHandle h = GlobalAlloc(GHND, 70000);
    ASSERT_NE(h, 0);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < 70000; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(GlobalLock(h), p); // never moves
    EXPECT_EQ(GlobalHandle(p), h);
    EXPECT_EQ(GlobalHandle(p + 1), 0); // only the first byte names the block
    EXPECT_GE(GlobalSize(h), 70000u);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_EQ(GlobalFree(h), 0);
}

TEST_F(PlatformTest, UnknownHandlesAndPointersAreRefused) {
    int local = 0;
    for (BlockHandle bad : {BlockHandle{0}, BlockHandle{8}, BlockHandle{0x1237}, BlockHandle{0xFFFF}}) {
        EXPECT_EQ(GlobalLock(bad), nullptr) << bad;
        EXPECT_FALSE(GlobalUnlock(bad)) << bad;
        EXPECT_EQ(GlobalSize(bad), 0u) << bad;
        // For handle 0 a refusal and a success look the same here, as both return 0.
        EXPECT_EQ(GlobalFree(bad), bad) << bad;
    }
    EXPECT_EQ(GlobalHandle(&local), 0);
    EXPECT_EQ(GlobalHandle(nullptr), 0);
    BlockHandle h = GlobalAlloc(GHND, 16);
    ASSERT_EQ(GlobalFree(h), 0);
    EXPECT_EQ(GlobalLock(h), nullptr); // freed: refused like any unknown handle
    EXPECT_EQ(GlobalFree(h), h);
}

TEST_F(PlatformTest, FarPointersNameBlockBytes) {
    BlockHandle h = GlobalAlloc(GHND, 100);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    FarPtr far = PointerToFar(p);
    EXPECT_EQ(FarSelector(far), h);
    EXPECT_EQ(FarOffset(far), 0);
    EXPECT_EQ(FarToPointer(far), p);
    // Offset 99 is the last of the 100 bytes asked for and 100 is already refused.
    EXPECT_EQ(FarToPointer(MakeFarPtr(h, 99)), p + 99);
    EXPECT_EQ(FarToPointer(MakeFarPtr(h, 100)), nullptr); // past the block
    EXPECT_EQ(FarToPointer(MakeFarPtr(0x4567, 0)), nullptr);
    EXPECT_EQ(PointerToFar(p + 1), 0u);
    GlobalFree(h);
    EXPECT_EQ(FarToPointer(far), nullptr);
}

TEST_F(PlatformTest, NthAllocationFailsOnce) {
    PlatformFailNthAllocation(2);
    BlockHandle a = GlobalAlloc(GHND, 10);
    void* record = HeapAllocZeroed(10); // the second allocation, of either kind
    BlockHandle c = GlobalAlloc(GHND, 10);
    EXPECT_NE(a, 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_NE(c, 0);
    GlobalFree(a);
    GlobalFree(c);
}

TEST_F(PlatformTest, ByteLimitRefusesWhatWouldGoAboveIt) {
    PlatformFailAllocationsAbove(PlatformLiveBytes() + 1000);
    BlockHandle a = GlobalAlloc(GHND, 600);
    EXPECT_NE(a, 0);
    EXPECT_EQ(GlobalAlloc(GHND, 600), 0);
    // 600 + 600 would pass the 1,000 bytes of headroom, while 600 + 400 lands on it exactly and is
    // granted. The limit is therefore inclusive, and the refused request must not have been
    // counted.
    BlockHandle b = GlobalAlloc(GHND, 400);
    EXPECT_NE(b, 0);
    GlobalFree(a);
    GlobalFree(b);
}

TEST_F(PlatformTest, ModeFlagsFollowTheHook) {
    EXPECT_TRUE(GetWinFlags() & WF_ENHANCED);
    PlatformSetStandardMode(true);
    EXPECT_FALSE(GetWinFlags() & WF_ENHANCED);
    EXPECT_TRUE(GetWinFlags() & WF_STANDARD);
}

TEST_F(PlatformTest, LiveCountsFollowAllocationsAndReleases) {
    BlockHandle h = GlobalAlloc(GHND, 32);
    void* r = HeapAllocZeroed(24);
    EXPECT_EQ(PlatformLiveBlocks(), startBlocks + 1);
    EXPECT_EQ(PlatformLiveRecords(), startRecords + 1);
    r = HeapResize(r, 4096);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PlatformLiveRecords(), startRecords + 1);
    PlatformFailNthAllocation(1);
    // A resize counts as an allocation for the hook. Its result is not stored in r, which still
    // owns the old record and is freed below.
    EXPECT_EQ(HeapResize(r, 8192), nullptr); // the old record stays
    HeapFree(r);
    GlobalFree(h);
}

int16_t recordValue(uint16_t value, void* context) {
    *static_cast<uint16_t*>(context) = value;
    return 7;
}

TEST_F(PlatformTest, OnlyIssuedCodeAddressesAreCalled) {
    uint16_t seen = 0;
    uint32_t address = IssueCodeAddress(recordValue, &seen);
    ASSERT_NE(address, 0u);
    int16_t result = 0;
    EXPECT_TRUE(CallCodeAddress(address, 42, &result));
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(result, 7);
    // The refused calls pass 1 where the good one passed 42, so the last check on seen shows that
    // none of them reached the function.
    EXPECT_FALSE(CallCodeAddress(address + 1, 1, &result));
    EXPECT_FALSE(CallCodeAddress(0x12345678, 1, &result));
    ReleaseCodeAddress(address);
    EXPECT_FALSE(IsCodeAddress(address));
    EXPECT_FALSE(CallCodeAddress(address, 1, &result));
    EXPECT_EQ(seen, 42);
}

} // namespace
