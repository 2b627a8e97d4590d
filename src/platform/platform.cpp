#include "platform/platform.h"

#include <cstdlib>
#include <mutex>

namespace qtx {

namespace {

// Selectors look like those of a local descriptor table: index << 3 with the
// table and privilege bits set. Index 0 is never used, so handle 0 means none;
// the last index is the code segment that host functions are issued in.
constexpr uint16_t kSelectorLowBits = 7;
constexpr uint16_t kMaxBlocks = 8190;
constexpr uint16_t kCodeSelector = (8191 << 3) | kSelectorLowBits; // 0xFFFF
constexpr uint16_t kCodeSlotBytes = 16;
constexpr uint16_t kMaxCodeSlots = 0xFFF0 / kCodeSlotBytes - 1;

// No request above this is tried; no caller has a use for more.
constexpr uint32_t kMaxBlockBytes = 0x40000000;

// The address index: open addressing with linear probing, at most half full.
constexpr uint32_t kAddressSlots = 16384;
static_assert(kAddressSlots >= 2 * kMaxBlocks && (kAddressSlots & (kAddressSlots - 1)) == 0);

struct BlockEntry {
    void* data = nullptr;
    uint32_t size = 0;
    uint16_t lockCount = 0;
};

struct CodeEntry {
    HostProgressFn fn = nullptr;
    void* context = nullptr;
};

struct AddressSlot {
    const void* address = nullptr;
    uint16_t index = 0;
};

// Every table has a fixed size and is zero at load, so that nothing here
// allocates (or throws) but the blocks and records themselves. One lock
// guards all of it: conversions on several threads share the block table, and
// a block allocated on one thread may be used and freed on another.
struct PlatformState {
    std::mutex lock;
    BlockEntry blocks[kMaxBlocks + 1];
    // Free indices, oldest first, so a freed selector is reused late: those
    // never used (freshIndex up to kMaxBlocks) come before the freed ones, in
    // the ring in the order they were freed.
    uint16_t freshIndex = 1;
    uint16_t freed[kMaxBlocks];
    uint16_t freedHead = 0;
    uint16_t freedCount = 0;
    AddressSlot addresses[kAddressSlots];
    CodeEntry code[kMaxCodeSlots];
    size_t liveBlocks = 0;
    size_t liveRecords = 0;
    uint64_t liveBytes = 0;
    uint64_t allocationCount = 0;
    uint64_t failAtAllocation = 0; // absolute allocation number to fail, 0 = none
    uint64_t byteLimit = 0;
    bool standardMode = false;
};

PlatformState& state() {
    static PlatformState s;
    return s;
}

using Guard = std::lock_guard<std::mutex>;

constexpr uint16_t selectorOf(uint16_t index) {
    return static_cast<uint16_t>((index << 3) | kSelectorLowBits);
}

uint32_t addressHome(const void* address) {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    return static_cast<uint32_t>((bits * 0x9E3779B97F4A7C15ull) >> 50) & (kAddressSlots - 1);
}

uint32_t addressSlotOf(const PlatformState& s, const void* address) {
    uint32_t at = addressHome(address);
    while (s.addresses[at].address && s.addresses[at].address != address) at = (at + 1) & (kAddressSlots - 1);
    return at;
}

void indexAddress(PlatformState& s, const void* address, uint16_t index) {
    s.addresses[addressSlotOf(s, address)] = AddressSlot{address, index};
}

// Removes an address and moves later entries of its probe run back, so that
// every lookup still finds its entry without tombstones.
void unindexAddress(PlatformState& s, const void* address) {
    uint32_t hole = addressSlotOf(s, address);
    if (!s.addresses[hole].address) return;
    s.addresses[hole] = AddressSlot{};
    for (uint32_t at = (hole + 1) & (kAddressSlots - 1); s.addresses[at].address;
         at = (at + 1) & (kAddressSlots - 1)) {
        const uint32_t home = addressHome(s.addresses[at].address);
        // The entry may fill the hole unless its home lies after the hole,
        // up to and including its own slot (cyclically).
        const bool homeInRange = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
        if (homeInRange) continue;
        s.addresses[hole] = s.addresses[at];
        s.addresses[at] = AddressSlot{};
        hole = at;
    }
}

// The table index a handle names, or 0 when it names no live block. The
// caller holds the lock.
uint16_t liveIndex(const PlatformState& s, BlockHandle handle) {
    if ((handle & kSelectorLowBits) != kSelectorLowBits) return 0;
    uint16_t index = handle >> 3;
    if (index == 0 || index > kMaxBlocks) return 0;
    return s.blocks[index].data ? index : 0;
}

// Counts every allocation and says whether the fault hooks fail this one. The
// caller holds the lock.
bool allocationRefused(PlatformState& s, uint64_t globalBytes) {
    ++s.allocationCount;
    if (s.failAtAllocation != 0 && s.allocationCount == s.failAtAllocation) return true;
    return s.byteLimit != 0 && s.liveBytes + globalBytes > s.byteLimit;
}

bool takeIndex(PlatformState& s, uint16_t* index) {
    if (s.freshIndex <= kMaxBlocks) {
        *index = s.freshIndex++;
        return true;
    }
    if (s.freedCount == 0) return false;
    *index = s.freed[s.freedHead];
    s.freedHead = static_cast<uint16_t>((s.freedHead + 1) % kMaxBlocks);
    --s.freedCount;
    return true;
}

void giveIndex(PlatformState& s, uint16_t index) {
    s.freed[(s.freedHead + s.freedCount) % kMaxBlocks] = index;
    ++s.freedCount;
}

} // namespace

BlockHandle GlobalAlloc(uint16_t /*flags*/, uint32_t size) {
    PlatformState& s = state();
    {
        Guard guard(s.lock);
        if (allocationRefused(s, size)) return 0;
        if (size == 0 || size > kMaxBlockBytes || (s.freshIndex > kMaxBlocks && s.freedCount == 0)) return 0;
    }
    // Zero-filled outside the lock: other threads need not wait for it.
    void* data = std::calloc(1, size);
    if (!data) return 0;
    uint16_t index = 0;
    {
        Guard guard(s.lock);
        if (takeIndex(s, &index)) {
            s.blocks[index] = BlockEntry{data, size, 0};
            indexAddress(s, data, index);
            ++s.liveBlocks;
            s.liveBytes += size;
            return selectorOf(index);
        }
    }
    std::free(data); // another thread took the last index meanwhile
    return 0;
}

void* GlobalLock(BlockHandle handle) {
    PlatformState& s = state();
    Guard guard(s.lock);
    uint16_t index = liveIndex(s, handle);
    if (!index) return nullptr;
    BlockEntry& e = s.blocks[index];
    ++e.lockCount;
    return e.data;
}

bool GlobalUnlock(BlockHandle handle) {
    PlatformState& s = state();
    Guard guard(s.lock);
    uint16_t index = liveIndex(s, handle);
    if (!index) return false;
    BlockEntry& e = s.blocks[index];
    if (e.lockCount) --e.lockCount;
    return true;
}

BlockHandle GlobalHandle(const void* firstByte) {
    if (!firstByte) return 0;
    PlatformState& s = state();
    Guard guard(s.lock);
    const AddressSlot& slot = s.addresses[addressSlotOf(s, firstByte)];
    return slot.address ? selectorOf(slot.index) : 0;
}

BlockHandle GlobalFree(BlockHandle handle) {
    PlatformState& s = state();
    void* data = nullptr;
    {
        Guard guard(s.lock);
        uint16_t index = liveIndex(s, handle);
        if (!index) return handle;
        BlockEntry& e = s.blocks[index];
        data = e.data;
        unindexAddress(s, data);
        s.liveBytes -= e.size;
        --s.liveBlocks;
        e = BlockEntry{};
        giveIndex(s, index);
    }
    std::free(data);
    return 0;
}

uint32_t GlobalSize(BlockHandle handle) {
    PlatformState& s = state();
    Guard guard(s.lock);
    uint16_t index = liveIndex(s, handle);
    return index ? s.blocks[index].size : 0;
}

uint32_t GetWinFlags() {
    PlatformState& s = state();
    Guard guard(s.lock);
    return s.standardMode ? (WF_PMODE | WF_CPU386 | WF_STANDARD) : (WF_PMODE | WF_CPU386 | WF_ENHANCED);
}

// The heap lives in the process's own allocator; there is nothing to prepare.
int16_t LocalInit(uint16_t /*segment*/, uint16_t /*start*/, uint16_t /*end*/) { return 1; }

// The data segment never moves here, so there is nothing to unlock.
int16_t UnlockSegment(uint16_t /*segment*/) { return 0; }

void* FarToPointer(FarPtr p) {
    PlatformState& s = state();
    Guard guard(s.lock);
    uint16_t index = liveIndex(s, FarSelector(p));
    if (!index) return nullptr;
    const BlockEntry& e = s.blocks[index];
    if (FarOffset(p) >= e.size) return nullptr;
    return static_cast<uint8_t*>(e.data) + FarOffset(p);
}

FarPtr PointerToFar(const void* firstByte) { return MakeFarPtr(GlobalHandle(firstByte), 0); }

void* HeapAllocZeroed(size_t size) {
    PlatformState& s = state();
    {
        Guard guard(s.lock);
        if (allocationRefused(s, 0)) return nullptr;
    }
    void* record = std::calloc(1, size ? size : 1);
    if (record) {
        Guard guard(s.lock);
        ++s.liveRecords;
    }
    return record;
}

void* HeapResize(void* record, size_t newSize) {
    if (!record) return HeapAllocZeroed(newSize);
    PlatformState& s = state();
    {
        Guard guard(s.lock);
        if (allocationRefused(s, 0)) return nullptr;
    }
    return std::realloc(record, newSize ? newSize : 1);
}

void HeapFree(void* record) {
    if (!record) return;
    std::free(record);
    PlatformState& s = state();
    Guard guard(s.lock);
    --s.liveRecords;
}

uint32_t IssueCodeAddress(HostProgressFn fn, void* context) {
    if (!fn) return 0;
    PlatformState& s = state();
    Guard guard(s.lock);
    for (uint16_t slot = 0; slot < kMaxCodeSlots; ++slot) {
        if (s.code[slot].fn) continue;
        s.code[slot] = CodeEntry{fn, context};
        return MakeFarPtr(kCodeSelector, static_cast<uint16_t>((slot + 1) * kCodeSlotBytes));
    }
    return 0;
}

namespace {
// The caller holds the lock.
CodeEntry* codeEntry(PlatformState& s, uint32_t address) {
    if (FarSelector(address) != kCodeSelector) return nullptr;
    uint16_t offset = FarOffset(address);
    if (offset == 0 || offset % kCodeSlotBytes != 0) return nullptr;
    uint16_t slot = offset / kCodeSlotBytes - 1;
    if (slot >= kMaxCodeSlots) return nullptr;
    CodeEntry& e = s.code[slot];
    return e.fn ? &e : nullptr;
}
} // namespace

void ReleaseCodeAddress(uint32_t address) {
    PlatformState& s = state();
    Guard guard(s.lock);
    if (CodeEntry* e = codeEntry(s, address)) *e = CodeEntry{};
}

bool IsCodeAddress(uint32_t address) {
    PlatformState& s = state();
    Guard guard(s.lock);
    return codeEntry(s, address) != nullptr;
}

// The host's function runs without the lock, so that it may call back into
// the library (allocate a block, register a function, start a conversion).
bool CallCodeAddress(uint32_t address, uint16_t value, int16_t* result) {
    PlatformState& s = state();
    CodeEntry entry;
    {
        Guard guard(s.lock);
        CodeEntry* e = codeEntry(s, address);
        if (!e) return false;
        entry = *e;
    }
    int16_t r = entry.fn(value, entry.context);
    if (result) *result = r;
    return true;
}

void PlatformFailNthAllocation(uint64_t n) {
    PlatformState& s = state();
    Guard guard(s.lock);
    s.failAtAllocation = n ? s.allocationCount + n : 0;
}

void PlatformFailAllocationsAbove(uint64_t bytes) {
    PlatformState& s = state();
    Guard guard(s.lock);
    s.byteLimit = bytes;
}

void PlatformSetStandardMode(bool standard) {
    PlatformState& s = state();
    Guard guard(s.lock);
    s.standardMode = standard;
}

void PlatformResetFaults() {
    PlatformState& s = state();
    Guard guard(s.lock);
    s.failAtAllocation = 0;
    s.byteLimit = 0;
    s.standardMode = false;
}

size_t PlatformLiveBlocks() {
    PlatformState& s = state();
    Guard guard(s.lock);
    return s.liveBlocks;
}

size_t PlatformLiveRecords() {
    PlatformState& s = state();
    Guard guard(s.lock);
    return s.liveRecords;
}

uint64_t PlatformLiveBytes() {
    PlatformState& s = state();
    Guard guard(s.lock);
    return s.liveBytes;
}

uint64_t PlatformAllocationCount() {
    PlatformState& s = state();
    Guard guard(s.lock);
    return s.allocationCount;
}

} // namespace qtx
