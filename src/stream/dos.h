// File primitives over POSIX descriptors, and the block transfers and copy
// that the stream library uses for every move of bytes.
//
// Handles are 16-bit and never have the memory-stream bit (4096) set: a
// descriptor that would not fit that rule is closed and reported as a failure.
//
// Free: the primitives' implementation over POSIX
// (tests/stream/dos_test.cpp, disk_test.cpp).
#pragma once

#include <cstdint>

namespace qtx {

// The handle bit that marks a memory stream; no file handle carries it.
inline constexpr int16_t kMemoryStreamHandle = 4096;

// The lowest descriptor the library takes for itself: 0 to 2 are standard
// input, output and error, which a process may have closed, and a file the
// library opens must not take their place (nor write into what a later
// open of one of them expects).
inline constexpr int kFirstOwnDescriptor = 3;

// A descriptor the library opened, moved (if need be) to a number a handle
// may have: from kFirstOwnDescriptor on, up to INT16_MAX, without the
// memory-stream bit. The original is closed. The descriptor, or -1 with
// errno set (and nothing left open) when no such number is free. Callers'
// descriptors are never moved: they are taken or refused as they are.
int DosMoveDescriptor(int fd);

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
// Starts the write-back to disk of count bytes at offset of the file, and
// returns without waiting for it. Only a hint: nothing is reported, and the
// thread's last error stays as it was.
void DosStartWriteBack(int16_t handle, int32_t offset, uint32_t count);
void* HugeMemCopy(void* destination, const void* source, uint32_t count); // destination + count

// The system's reason (an errno value) for the last open, seek, read or write
// of this thread that failed; 0 after DosClearLastError or when none failed.
// A write that makes no progress counts as EIO. Streams keep the reason of
// their own transfers (StreamLastError), which any thread can read.
int DosLastError();
void DosClearLastError();
// Notes a failure that is not a system call's: ENOMEM where an operation of
// the streams fails for want of a block or a record.
void DosNoteFailure(int error);

} // namespace qtx
