// Kernel services for the filter on a flat-memory platform.
//
// The filter was written for a segmented machine: memory comes in global
// blocks named by 16-bit selectors, pointers that cross the host boundary are
// 32-bit selector:offset values, and the host's progress function is a 32-bit
// code address. This layer keeps those terms so that everything above it can
// speak them, and maps them onto real addresses here and nowhere else.
//
// Safe from any thread: allocations and releases of blocks and code
// addresses take one lock, the lookups of a live block and the heap records
// none (the counts and hooks are atomics), and a block allocated on one
// thread may be used and freed on another. The tables have fixed sizes, so
// nothing here throws.
//
// Frozen for byte-exactness: what a host sees of blocks, far pointers and
// code addresses, and the counting of every allocation, in which the
// library's allocation order is observed (tests/platform/platform_test.cpp,
// tests/robustness/allocation_sweep_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include <pthread.h>

namespace qtx {

// A 16-bit block handle. Blocks never move, so the handle doubles as the
// block's selector; 0 is never a valid handle.
using BlockHandle = uint16_t;

// selector (high 16 bits) : offset (low 16 bits)
using FarPtr = uint32_t;

// GlobalAlloc flags. Every block is zero-filled whatever the flags say, since
// every caller relies on it; the flags are kept so that callers read as they
// were written.
inline constexpr uint16_t GMEM_FIXED = 0x0000;
inline constexpr uint16_t GMEM_MOVEABLE = 0x0002;
inline constexpr uint16_t GMEM_ZEROINIT = 0x0040;
inline constexpr uint16_t GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// GetWinFlags bits.
inline constexpr uint32_t WF_PMODE = 0x0001;
inline constexpr uint32_t WF_CPU386 = 0x0004;
inline constexpr uint32_t WF_STANDARD = 0x0010;
inline constexpr uint32_t WF_ENHANCED = 0x0020;

// Global memory.
BlockHandle GlobalAlloc(uint16_t flags, uint32_t size);
void* GlobalLock(BlockHandle handle);           // null for an unknown handle
bool GlobalUnlock(BlockHandle handle);          // false for an unknown handle
BlockHandle GlobalHandle(const void* firstByte); // 0 unless it is a block's first byte
BlockHandle GlobalFree(BlockHandle handle);     // 0 when freed, the handle when unknown
uint32_t GlobalSize(BlockHandle handle);        // 0 for an unknown handle

// Mode flags and library start-up/exit.
uint32_t GetWinFlags();
int16_t LocalInit(uint16_t segment, uint16_t start, uint16_t end); // nonzero on success
int16_t UnlockSegment(uint16_t segment);

// Far pointers. FarToPointer refuses (null) a selector that names no live
// block and an offset at or beyond the block's size.
constexpr FarPtr MakeFarPtr(uint16_t selector, uint16_t offset) {
    return (static_cast<uint32_t>(selector) << 16) | offset;
}
constexpr uint16_t FarSelector(FarPtr p) { return static_cast<uint16_t>(p >> 16); }
constexpr uint16_t FarOffset(FarPtr p) { return static_cast<uint16_t>(p & 0xFFFF); }
void* FarToPointer(FarPtr p);
FarPtr PointerToFar(const void* firstByte); // 0 unless it is a block's first byte

// The standard heap, for small records (stream records, page arrays). It goes
// through here so that the fault hooks and the live counts cover it too.
void* HeapAllocZeroed(size_t size);               // null on failure
void* HeapResize(void* record, size_t newSize);   // null on failure, old record kept
void HeapFree(void* record);

// Memory whose owner becomes a caller, who releases it with free() (a GIF
// returned in memory): from malloc, not zero-filled, reached by the fault
// hooks (the byte limit as for a block of the size asked) and counted as an
// allocation, but not a live record or block. Shrinking is
// no allocation and never fails (the memory is kept as it is when realloc
// cannot shrink it).
void* CallerMemoryAlloc(size_t size);                // null on failure
void* CallerMemoryGrow(void* memory, size_t newSize); // null on failure, old memory kept
void* CallerMemoryShrink(void* memory, size_t newSize);

// Host code addresses: a host function and its context, named by a 32-bit
// selector:offset value that the platform issued. An address that was not
// issued (or was released) is never called.
using HostProgressFn = int16_t (*)(uint16_t value, void* context);
uint32_t IssueCodeAddress(HostProgressFn fn, void* context); // 0 when none is left
void ReleaseCodeAddress(uint32_t address);
bool IsCodeAddress(uint32_t address);
// A host function that throws (a C++ host) is stopped there: *threw (when
// given) is set and *result gets -1, so the exception never passes through
// the conversion that called it.
bool CallCodeAddress(uint32_t address, uint16_t value, int16_t* result, bool* threw = nullptr);

// The library's own threads start here, so that the fault hooks reach them:
// false when the thread could not be started.
bool PlatformStartThread(pthread_t* thread, void* (*run)(void*), void* argument);

// Fault injection and accounting, for tests.
void PlatformFailNthAllocation(uint64_t n);        // 1 fails the next allocation; 0 turns off
void PlatformFailNthThreadStart(uint64_t n);       // 1 fails the next thread start; 0 turns off
void PlatformFailAllocationsAbove(uint64_t bytes); // live global bytes above this fail; 0 off
void PlatformSetStandardMode(bool standard);       // GetWinFlags then reports standard mode
void PlatformResetFaults();                        // every hook off
size_t PlatformLiveBlocks();                       // global blocks allocated and not freed
size_t PlatformLiveRecords();                      // heap records allocated and not freed
uint64_t PlatformLiveBytes();                      // bytes in live global blocks
uint64_t PlatformAllocationCount();                // allocations asked for (global and heap)

} // namespace qtx
