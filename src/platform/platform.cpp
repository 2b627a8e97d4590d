#include "platform/platform.h"

#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <vector>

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

struct BlockEntry {
    void* data = nullptr;
    uint32_t size = 0;
    uint16_t lockCount = 0;
};

struct CodeEntry {
    HostProgressFn fn = nullptr;
    void* context = nullptr;
};

struct PlatformState {
    std::vector<BlockEntry> blocks = std::vector<BlockEntry>(kMaxBlocks + 1);
    std::deque<uint16_t> freeIndices; // oldest first, so a freed selector is reused late
    std::unordered_map<const void*, uint16_t> indexOfAddress;
    std::vector<CodeEntry> code = std::vector<CodeEntry>(kMaxCodeSlots);
    size_t liveBlocks = 0;
    size_t liveRecords = 0;
    uint64_t liveBytes = 0;
    uint64_t allocationCount = 0;
    uint64_t failAtAllocation = 0; // absolute allocation number to fail, 0 = none
    uint64_t byteLimit = 0;
    bool standardMode = false;

    PlatformState() {
        for (uint16_t i = 1; i <= kMaxBlocks; ++i) freeIndices.push_back(i);
    }
};

PlatformState& state() {
    static PlatformState s;
    return s;
}

constexpr uint16_t selectorOf(uint16_t index) {
    return static_cast<uint16_t>((index << 3) | kSelectorLowBits);
}

// The table index a handle names, or 0 when it names no live block.
uint16_t liveIndex(BlockHandle handle) {
    if ((handle & kSelectorLowBits) != kSelectorLowBits) return 0;
    uint16_t index = handle >> 3;
    if (index == 0 || index > kMaxBlocks) return 0;
    return state().blocks[index].data ? index : 0;
}

// Counts every allocation and says whether the fault hooks fail this one.
bool allocationRefused(uint64_t globalBytes) {
    PlatformState& s = state();
    ++s.allocationCount;
    if (s.failAtAllocation != 0 && s.allocationCount == s.failAtAllocation) return true;
    return s.byteLimit != 0 && s.liveBytes + globalBytes > s.byteLimit;
}

} // namespace

BlockHandle GlobalAlloc(uint16_t /*flags*/, uint32_t size) {
    PlatformState& s = state();
    if (allocationRefused(size)) return 0;
    if (size == 0 || size > kMaxBlockBytes || s.freeIndices.empty()) return 0;
    void* data = std::calloc(1, size);
    if (!data) return 0;
    uint16_t index = s.freeIndices.front();
    s.freeIndices.pop_front();
    s.blocks[index] = BlockEntry{data, size, 0};
    s.indexOfAddress[data] = index;
    ++s.liveBlocks;
    s.liveBytes += size;
    return selectorOf(index);
}

void* GlobalLock(BlockHandle handle) {
    uint16_t index = liveIndex(handle);
    if (!index) return nullptr;
    BlockEntry& e = state().blocks[index];
    ++e.lockCount;
    return e.data;
}

bool GlobalUnlock(BlockHandle handle) {
    uint16_t index = liveIndex(handle);
    if (!index) return false;
    BlockEntry& e = state().blocks[index];
    if (e.lockCount) --e.lockCount;
    return true;
}

BlockHandle GlobalHandle(const void* firstByte) {
    if (!firstByte) return 0;
    auto& map = state().indexOfAddress;
    auto it = map.find(firstByte);
    return it == map.end() ? 0 : selectorOf(it->second);
}

BlockHandle GlobalFree(BlockHandle handle) {
    uint16_t index = liveIndex(handle);
    if (!index) return handle;
    PlatformState& s = state();
    BlockEntry& e = s.blocks[index];
    s.indexOfAddress.erase(e.data);
    std::free(e.data);
    s.liveBytes -= e.size;
    --s.liveBlocks;
    e = BlockEntry{};
    s.freeIndices.push_back(index);
    return 0;
}

uint32_t GlobalSize(BlockHandle handle) {
    uint16_t index = liveIndex(handle);
    return index ? state().blocks[index].size : 0;
}

uint32_t GetWinFlags() {
    return state().standardMode ? (WF_PMODE | WF_CPU386 | WF_STANDARD)
                                : (WF_PMODE | WF_CPU386 | WF_ENHANCED);
}

// The heap lives in the process's own allocator; there is nothing to prepare.
int16_t LocalInit(uint16_t /*segment*/, uint16_t /*start*/, uint16_t /*end*/) { return 1; }

// The data segment never moves here, so there is nothing to unlock.
int16_t UnlockSegment(uint16_t /*segment*/) { return 0; }

void* FarToPointer(FarPtr p) {
    uint16_t index = liveIndex(FarSelector(p));
    if (!index) return nullptr;
    const BlockEntry& e = state().blocks[index];
    if (FarOffset(p) >= e.size) return nullptr;
    return static_cast<uint8_t*>(e.data) + FarOffset(p);
}

FarPtr PointerToFar(const void* firstByte) { return MakeFarPtr(GlobalHandle(firstByte), 0); }

void* HeapAllocZeroed(size_t size) {
    if (allocationRefused(0)) return nullptr;
    void* record = std::calloc(1, size ? size : 1);
    if (record) ++state().liveRecords;
    return record;
}

void* HeapResize(void* record, size_t newSize) {
    if (!record) return HeapAllocZeroed(newSize);
    if (allocationRefused(0)) return nullptr;
    return std::realloc(record, newSize ? newSize : 1);
}

void HeapFree(void* record) {
    if (!record) return;
    std::free(record);
    --state().liveRecords;
}

uint32_t IssueCodeAddress(HostProgressFn fn, void* context) {
    if (!fn) return 0;
    auto& code = state().code;
    for (uint16_t slot = 0; slot < code.size(); ++slot) {
        if (code[slot].fn) continue;
        code[slot] = CodeEntry{fn, context};
        return MakeFarPtr(kCodeSelector, static_cast<uint16_t>((slot + 1) * kCodeSlotBytes));
    }
    return 0;
}

namespace {
CodeEntry* codeEntry(uint32_t address) {
    if (FarSelector(address) != kCodeSelector) return nullptr;
    uint16_t offset = FarOffset(address);
    if (offset == 0 || offset % kCodeSlotBytes != 0) return nullptr;
    uint16_t slot = offset / kCodeSlotBytes - 1;
    if (slot >= kMaxCodeSlots) return nullptr;
    CodeEntry& e = state().code[slot];
    return e.fn ? &e : nullptr;
}
} // namespace

void ReleaseCodeAddress(uint32_t address) {
    if (CodeEntry* e = codeEntry(address)) *e = CodeEntry{};
}

bool IsCodeAddress(uint32_t address) { return codeEntry(address) != nullptr; }

bool CallCodeAddress(uint32_t address, uint16_t value, int16_t* result) {
    CodeEntry* e = codeEntry(address);
    if (!e) return false;
    int16_t r = e->fn(value, e->context);
    if (result) *result = r;
    return true;
}

void PlatformFailNthAllocation(uint64_t n) {
    PlatformState& s = state();
    s.failAtAllocation = n ? s.allocationCount + n : 0;
}

void PlatformFailAllocationsAbove(uint64_t bytes) { state().byteLimit = bytes; }
void PlatformSetStandardMode(bool standard) { state().standardMode = standard; }

void PlatformResetFaults() {
    PlatformState& s = state();
    s.failAtAllocation = 0;
    s.byteLimit = 0;
    s.standardMode = false;
}

size_t PlatformLiveBlocks() { return state().liveBlocks; }
size_t PlatformLiveRecords() { return state().liveRecords; }
uint64_t PlatformLiveBytes() { return state().liveBytes; }
uint64_t PlatformAllocationCount() { return state().allocationCount; }

} // namespace qtx
