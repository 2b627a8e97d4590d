// File primitives over POSIX descriptors, and the block transfers and copy
// that the stream library uses for every move of bytes.
//
// Handles are 16-bit and never have the memory-stream bit (4096) set: a
// descriptor that would not fit that rule is closed and reported as a failure.
#pragma once

#include <cstdint>

namespace qtx {

// The handle bit that marks a memory stream; no file handle carries it.
inline constexpr int16_t kMemoryStreamHandle = 4096;

// access: low two bits 0 read, 1 write, 2 read and write (3 is refused); the
// other bits are ignored. truncate cuts an existing file to zero length.
int16_t DosOpen(const char* name, uint8_t access, bool truncate = false); // -1 on failure
// Creates a normal file (or cuts an existing one to zero length), opened for
// reading and writing. The attribute word is kept for callers; only 0 is used.
int16_t DosCreate(const char* name, uint16_t attribute);
// origin 0 start, 1 current position, 2 end; the new position, or -1 (also for
// a position that does not fit in 31 bits).
int32_t DosSeek(int16_t handle, int32_t offset, int16_t origin);
void DosClose(int16_t handle);
// An anonymous file, opened for reading and writing, that goes away with its
// last descriptor: in memory where the system offers that (memfd), else in
// the temporary folder. -1 when none can be had.
int16_t DosCreateAnonymous();
// Bytes moved, modulo 65536; a count of 0 makes no call and returns 0.
uint16_t DosReadHuge(int16_t handle, void* buffer, uint32_t count);
uint16_t DosWriteHuge(int16_t handle, const void* buffer, uint32_t count);
void* HugeMemCopy(void* destination, const void* source, uint32_t count); // destination + count

// The system's reason (an errno value) for the last open, seek, read or write
// of this thread that failed; 0 after DosClearLastError or when none failed.
// A write that makes no progress counts as EIO. Streams keep the reason of
// their own transfers (StreamLastError), which any thread can read.
int DosLastError();
void DosClearLastError();

} // namespace qtx
