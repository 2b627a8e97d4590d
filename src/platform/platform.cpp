// The platform's tables, locks and fault hooks (platform.h). Frozen with it:
// what a host sees and the counting of allocations
// (tests/platform/platform_test.cpp,
// tests/robustness/allocation_sweep_test.cpp); free: the tables'
// implementation and locking.
#include "platform/platform.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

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

// A block's entry. The table index a handle names is read without the lock
// (GlobalLock, GlobalSize, FarToPointer and GlobalUnlock, the calls made most
// often), so the fields are atomics: the allocation stores the size and then
// publishes the data pointer, the release clears the pointer first. A live
// block is used by one owner at a time; a handle used while another thread
// frees it gets an answer about one of the two states, never a torn one.
// (Blocks never move and nothing here reads a lock count, so none is kept.)
struct BlockEntry {
    std::atomic<void*> data{nullptr};
    std::atomic<uint32_t> size{0};
};

struct CodeEntry {
    HostProgressFn fn = nullptr;
    void* context = nullptr;
};

// A slot of the address index. Changed only under the lock, but read without
// it on GlobalHandle's fast path, hence atomics.
struct AddressSlot {
    std::atomic<const void*> address{nullptr};
    std::atomic<uint16_t> index{0};
};

// The one lock, a plain pthread mutex (it cannot throw); on glibc one that
// spins a little before it sleeps, since it is held for a few dozen
// instructions at a time.
class TableLock {
public:
    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// Every table has a fixed size and is zero at load, so that nothing here
// allocates (or throws) but the blocks and records themselves. The lock
// guards what allocations and releases change (the free indices, the address
// index, the code addresses); the counts and the fault hooks are atomics, so
// that the heap records and the lookups of a live block take no lock.
struct PlatformState {
    TableLock lock;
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
    // Apart from the lock and from each other: every allocation on every
    // thread touches them.
    alignas(64) std::atomic<uint64_t> allocationCount{0};
    alignas(64) std::atomic<size_t> liveRecords{0};
    alignas(64) std::atomic<size_t> liveBlocks{0};
    std::atomic<uint64_t> liveBytes{0};
    std::atomic<uint64_t> failAtAllocation{0}; // absolute allocation number to fail, 0 = none
    std::atomic<uint64_t> byteLimit{0};
    std::atomic<bool> standardMode{false};
};

PlatformState& state() {
    static PlatformState s;
    return s;
}

class Guard {
public:
    explicit Guard(TableLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    TableLock& lock_;
};

constexpr auto kRelaxed = std::memory_order_relaxed;

constexpr uint16_t selectorOf(uint16_t index) {
    return static_cast<uint16_t>((index << 3) | kSelectorLowBits);
}

uint32_t addressHome(const void* address) {
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
    return static_cast<uint32_t>((bits * 0x9E3779B97F4A7C15ull) >> 50) & (kAddressSlots - 1);
}

// The slot that holds the address, or the empty slot where its probe run
// ends. The caller holds the lock.
uint32_t addressSlotOf(const PlatformState& s, const void* address) {
    uint32_t at = addressHome(address);
    for (const void* there; (there = s.addresses[at].address.load(kRelaxed)) && there != address;) {
        at = (at + 1) & (kAddressSlots - 1);
    }
    return at;
}

void setSlot(AddressSlot& slot, const void* address, uint16_t index) {
    slot.index.store(index, kRelaxed);
    slot.address.store(address, kRelaxed);
}

void indexAddress(PlatformState& s, const void* address, uint16_t index) {
    setSlot(s.addresses[addressSlotOf(s, address)], address, index);
}

// Removes an address and moves later entries of its probe run back, so that
// every lookup still finds its entry without tombstones. The caller holds the
// lock.
void unindexAddress(PlatformState& s, const void* address) {
    uint32_t hole = addressSlotOf(s, address);
    if (!s.addresses[hole].address.load(kRelaxed)) return;
    setSlot(s.addresses[hole], nullptr, 0);
    for (uint32_t at = (hole + 1) & (kAddressSlots - 1); const void* there = s.addresses[at].address.load(kRelaxed);
         at = (at + 1) & (kAddressSlots - 1)) {
        const uint32_t home = addressHome(there);
        // The entry may fill the hole unless its home lies after the hole,
        // up to and including its own slot (cyclically).
        const bool homeInRange = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
        if (homeInRange) continue;
        setSlot(s.addresses[hole], there, s.addresses[at].index.load(kRelaxed));
        setSlot(s.addresses[at], nullptr, 0);
        hole = at;
    }
}

// The table index a handle names, or 0 when it names no live block. Needs
// no lock.
uint16_t liveIndex(const PlatformState& s, BlockHandle handle) {
    if ((handle & kSelectorLowBits) != kSelectorLowBits) return 0;
    uint16_t index = handle >> 3;
    if (index == 0 || index > kMaxBlocks) return 0;
    return s.blocks[index].data.load(std::memory_order_acquire) ? index : 0;
}

// Counts every allocation and says whether the fault hooks fail this one.
bool allocationRefused(PlatformState& s, uint64_t globalBytes) {
    const uint64_t number = s.allocationCount.fetch_add(1, kRelaxed) + 1;
    const uint64_t failAt = s.failAtAllocation.load(kRelaxed);
    if (failAt != 0 && number == failAt) return true;
    const uint64_t limit = s.byteLimit.load(kRelaxed);
    return limit != 0 && s.liveBytes.load(kRelaxed) + globalBytes > limit;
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
    if (allocationRefused(s, size)) return 0;
    if (size == 0 || size > kMaxBlockBytes) return 0;
    // Zero-filled outside the lock: other threads need not wait for it.
    void* data = std::calloc(1, size);
    if (!data) return 0;
    uint16_t index = 0;
    {
        Guard guard(s.lock);
        if (takeIndex(s, &index)) {
            BlockEntry& e = s.blocks[index];
            e.size.store(size, kRelaxed);
            e.data.store(data, std::memory_order_release);
            indexAddress(s, data, index);
            s.liveBlocks.fetch_add(1, kRelaxed);
            s.liveBytes.fetch_add(size, kRelaxed);
            return selectorOf(index);
        }
    }
    std::free(data); // every index is taken
    return 0;
}

void* GlobalLock(BlockHandle handle) {
    PlatformState& s = state();
    uint16_t index = liveIndex(s, handle);
    return index ? s.blocks[index].data.load(std::memory_order_acquire) : nullptr;
}

bool GlobalUnlock(BlockHandle handle) { return liveIndex(state(), handle) != 0; }

// Every release of a block asks for its handle, so the lookup first goes
// without the lock: a probe of the index that, when it finds the address,
// checks the entry it names. An entry moved by a release on another thread
// meanwhile can make that probe miss or disagree; then, and for an address
// that names no block, the lookup is made again under the lock.
BlockHandle GlobalHandle(const void* firstByte) {
    if (!firstByte) return 0;
    PlatformState& s = state();
    uint32_t at = addressHome(firstByte);
    for (uint32_t probes = 0; probes < kAddressSlots; ++probes, at = (at + 1) & (kAddressSlots - 1)) {
        const void* there = s.addresses[at].address.load(kRelaxed);
        if (!there) break;
        if (there != firstByte) continue;
        const uint16_t index = s.addresses[at].index.load(kRelaxed);
        if (index != 0 && index <= kMaxBlocks && s.blocks[index].data.load(std::memory_order_acquire) == firstByte) {
            return selectorOf(index);
        }
        break;
    }
    Guard guard(s.lock);
    const AddressSlot& slot = s.addresses[addressSlotOf(s, firstByte)];
    return slot.address.load(kRelaxed) ? selectorOf(slot.index.load(kRelaxed)) : 0;
}

BlockHandle GlobalFree(BlockHandle handle) {
    PlatformState& s = state();
    void* data = nullptr;
    {
        Guard guard(s.lock);
        uint16_t index = liveIndex(s, handle);
        if (!index) return handle;
        BlockEntry& e = s.blocks[index];
        data = e.data.exchange(nullptr, std::memory_order_acq_rel);
        unindexAddress(s, data);
        s.liveBytes.fetch_sub(e.size.load(kRelaxed), kRelaxed);
        s.liveBlocks.fetch_sub(1, kRelaxed);
        e.size.store(0, kRelaxed);
        giveIndex(s, index);
    }
    std::free(data);
    return 0;
}

uint32_t GlobalSize(BlockHandle handle) {
    PlatformState& s = state();
    uint16_t index = liveIndex(s, handle);
    return index ? s.blocks[index].size.load(kRelaxed) : 0;
}

uint32_t GetWinFlags() {
    return state().standardMode.load(kRelaxed) ? (WF_PMODE | WF_CPU386 | WF_STANDARD)
                                                : (WF_PMODE | WF_CPU386 | WF_ENHANCED);
}

// The heap lives in the process's own allocator; there is nothing to prepare.
int16_t LocalInit(uint16_t /*segment*/, uint16_t /*start*/, uint16_t /*end*/) { return 1; }

// The data segment never moves here, so there is nothing to unlock.
int16_t UnlockSegment(uint16_t /*segment*/) { return 0; }

void* FarToPointer(FarPtr p) {
    PlatformState& s = state();
    uint16_t index = liveIndex(s, FarSelector(p));
    if (!index) return nullptr;
    const BlockEntry& e = s.blocks[index];
    auto* data = static_cast<uint8_t*>(e.data.load(std::memory_order_acquire));
    if (!data || FarOffset(p) >= e.size.load(kRelaxed)) return nullptr;
    return data + FarOffset(p);
}

FarPtr PointerToFar(const void* firstByte) { return MakeFarPtr(GlobalHandle(firstByte), 0); }

// Heap records are not in any table: only the counts and the hooks apply.
void* HeapAllocZeroed(size_t size) {
    PlatformState& s = state();
    if (allocationRefused(s, 0)) return nullptr;
    void* record = std::calloc(1, size ? size : 1);
    if (record) s.liveRecords.fetch_add(1, kRelaxed);
    return record;
}

void* HeapResize(void* record, size_t newSize) {
    if (!record) return HeapAllocZeroed(newSize);
    if (allocationRefused(state(), 0)) return nullptr;
    return std::realloc(record, newSize ? newSize : 1);
}

void HeapFree(void* record) {
    if (!record) return;
    std::free(record);
    state().liveRecords.fetch_sub(1, kRelaxed);
}

// The byte limit refuses memory for a caller that would take the live
// blocks' bytes past it, as it would a block of that size.
void* CallerMemoryAlloc(size_t size) {
    if (allocationRefused(state(), size)) return nullptr;
    return std::malloc(size ? size : 1);
}

void* CallerMemoryGrow(void* memory, size_t newSize) {
    if (!memory) return CallerMemoryAlloc(newSize);
    if (allocationRefused(state(), newSize)) return nullptr;
    return std::realloc(memory, newSize ? newSize : 1);
}

void* CallerMemoryShrink(void* memory, size_t newSize) {
    if (!memory) return nullptr;
    void* smaller = std::realloc(memory, newSize ? newSize : 1);
    return smaller ? smaller : memory;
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
bool CallCodeAddress(uint32_t address, uint16_t value, int16_t* result, bool* threw) {
    PlatformState& s = state();
    CodeEntry entry;
    {
        Guard guard(s.lock);
        CodeEntry* e = codeEntry(s, address);
        if (!e) return false;
        entry = *e;
    }
    int16_t r;
    try {
        r = entry.fn(value, entry.context);
    } catch (...) {
        r = -1;
        if (threw) *threw = true;
    }
    if (result) *result = r;
    return true;
}

void PlatformFailNthAllocation(uint64_t n) {
    PlatformState& s = state();
    s.failAtAllocation.store(n ? s.allocationCount.load(kRelaxed) + n : 0, kRelaxed);
}

namespace {
std::atomic<uint64_t> threadStarts{0};
std::atomic<uint64_t> failAtThreadStart{0};
} // namespace

bool PlatformStartThread(pthread_t* thread, void* (*run)(void*), void* argument) {
    const uint64_t n = threadStarts.fetch_add(1, kRelaxed) + 1;
    if (n == failAtThreadStart.load(kRelaxed)) return false;
    return pthread_create(thread, nullptr, run, argument) == 0;
}

void PlatformFailNthThreadStart(uint64_t n) {
    failAtThreadStart.store(n ? threadStarts.load(kRelaxed) + n : 0, kRelaxed);
}

void PlatformFailAllocationsAbove(uint64_t bytes) { state().byteLimit.store(bytes, kRelaxed); }

void PlatformSetStandardMode(bool standard) { state().standardMode.store(standard, kRelaxed); }

void PlatformResetFaults() {
    PlatformState& s = state();
    s.failAtAllocation.store(0, kRelaxed);
    s.byteLimit.store(0, kRelaxed);
    s.standardMode.store(false, kRelaxed);
    failAtThreadStart.store(0, kRelaxed);
}

size_t PlatformLiveBlocks() { return state().liveBlocks.load(kRelaxed); }

size_t PlatformLiveRecords() { return state().liveRecords.load(kRelaxed); }

uint64_t PlatformLiveBytes() { return state().liveBytes.load(kRelaxed); }

uint64_t PlatformAllocationCount() { return state().allocationCount.load(kRelaxed); }

} // namespace qtx
