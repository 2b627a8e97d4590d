// Streams over files, caller-held file handles and memory images.
//
// Every byte the filter reads or writes passes through here. File and handle
// streams are cached in pages of 32,767 bytes; a memory stream keeps its bytes
// in one growable global block that it takes from, and hands back through, a
// MemoryImageDesignator. Operations report failure as -1, a short count or a
// null stream; the stream keeps the system's reason for its first failure
// (StreamLastError).
//
// Frozen for byte-exactness: the page size and kResidentPageBudget, the
// memory stream's growth rule, the designator layout and hand-over, and the
// blocks each of them takes and when (tests/stream/page_cache_test.cpp,
// memory_stream_test.cpp, tests/robustness/allocation_sweep_test.cpp). Free:
// how bytes move (put_byte_test.cpp holds the window to the general path).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "qtxogif.h"
#include "stream/dos.h"

namespace qtx {

#if defined(__GNUC__)
#define STREAM_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define STREAM_ALWAYS_INLINE inline
#endif

// Flag word bits, from the mode string.
inline constexpr uint32_t SF_WRITE = 0x0001;     // write only
inline constexpr uint32_t SF_READWRITE = 0x0002; // '+'
inline constexpr uint32_t SF_APPEND = 0x0008;    // 'a'
inline constexpr uint32_t SF_CREATE = 0x0100;    // 'w', 'a'
inline constexpr uint32_t SF_TRUNCATE = 0x0200;  // 'w'
inline constexpr uint32_t SF_SEQUENTIAL = 0x0400; // handle streams written in order, never positioned
inline constexpr uint32_t SF_KEEP_UNWRITTEN = 0x0800; // file streams: see StreamKeepUnwrittenPages
inline constexpr uint32_t SF_MEMORY = 0x1000;    // 'm'
inline constexpr uint32_t SF_BORROWED = 0x2000;  // handle streams: the handle is the caller's
inline constexpr uint32_t SF_TEXT = 0x4000;      // 't'
inline constexpr uint32_t SF_BINARY = 0x8000;    // no 't'
inline constexpr uint32_t SF_CALLER_MEMORY = 0x10000; // memory streams over a caller's memory (StreamOpenBytes, StreamOpenBuffer)
inline constexpr uint32_t SF_WRITE_BEHIND = 0x20000;  // handle streams: see StreamWriteBehind

inline constexpr int32_t kStreamPageSize = 32767;
// Positions are signed 32-bit, so a stream ends at INT32_MAX: its last page
// record holds that position.
inline constexpr int32_t kMaxStreamPages = INT32_MAX / kStreamPageSize + 1;
// File and handle streams hold at most this many page blocks at once; past
// it the least recently used page gives its block to the next one, as when
// memory runs short. Reading rows backwards and writing forwards each need
// no more than a few pages, so peak memory does not grow with the image.
// Chosen by measurement (docs/STREAMS.md): from 2 to 64 pages the time did
// not change, and 8 keeps a row of 64 KB and a seek back in hand.
inline constexpr int16_t kResidentPageBudget = 8;

// The values that the streams of one owner share: the clock that stamps page
// use, the memory budget that StreamOpen sets from the Windows mode, and the
// text-mode line end held over from one write to the next. A conversion owns
// one for its two streams, so conversions on other threads never touch it;
// it is zero when its owner starts. Every stream keeps a pointer to the
// context it was opened with, which must outlive the stream.
struct StreamContext {
    uint32_t accessClock;
    int32_t memoryBudget;
    int16_t lfPending;
};

struct StreamPage {
    int32_t offset;      // stream offset of the page's first byte
    int32_t dirtyStart;  // first changed byte, while dirtyLength is not 0
    int32_t dirtyLength; // 0: clean
    uint32_t stamp;      // the context's accessClock at creation or last transfer
    uint8_t* data;       // pageSize bytes in a locked global block, or null
};

struct Stream {
    StreamContext* context;
    int16_t handle;     // file handle; kMemoryStreamHandle for a memory stream
    uint32_t flags;
    int16_t textMode;
    int32_t pageSize;   // memory streams: the block's capacity
    int32_t length;
    void* designator;   // file: the name copy; memory: the caller's designator
    StreamPage* pages;
    int32_t pageCount;
    int32_t pageCapacity; // records allocated in pages, pageCount of them in use
    int32_t position;   // absolute, includes baseOffset
    int32_t baseOffset;
    // File and handle streams: index of the page the last transfer went
    // through, where a one-byte write looks first (it is checked again there).
    int32_t lastPage;
    // Memory streams: the actual size of the held block, which a write never
    // passes even when the capacity says more (0 while there is no block).
    int32_t blockSize;
    // Sequential streams: the bytes handed to the descriptor so far, which is
    // where its next write lands.
    int32_t sequentialAt;
    // The one-byte write window. While the stream stands at its end, binary
    // and writable, with the bytes before it in hand (a file page whose dirty
    // range ends there, or a memory stream's block), a one-byte write below
    // the window's end has every effect of the general path at once: the byte
    // stored at putBase + position, position and length one further and, for
    // a file page (putPage, below putPageEnd), the dirty range one longer and
    // the page stamped; a memory stream's window ends at putBlockEnd. Both
    // ends are 0 when there is no window. Every operation of the general path
    // closes the window on entry; a one-byte write that took the general path
    // opens it again where it applies.
    int32_t putPageEnd;
    int32_t putBlockEnd;
    uintptr_t putBase; // address of the block byte that would hold position 0
    StreamPage* putPage;
    // File and handle streams: the indices of the pages that hold a block,
    // residentCount of them, in no particular order.
    int16_t residentCount;
    int32_t resident[kResidentPageBudget];
    int error; // see StreamLastError
};

// What the name argument points to when StreamOpen gets no mode string.
#pragma pack(push, 1)
struct HandleStreamSpec {
    int16_t handle;
    int32_t baseOffset;
};
#pragma pack(pop)

// MemoryImageDesignator byte layout: the record is the host's, and its
// layout is the public header's; these are its names inside the library.
inline constexpr int kDesignatorTag = QTX_DESIGNATOR_TAG;         // 'm'
inline constexpr int kDesignatorData = QTX_DESIGNATOR_DATA;       // FarPtr to the start of a block, or 0
inline constexpr int kDesignatorLength = QTX_DESIGNATOR_LENGTH;   // int32
inline constexpr int kDesignatorDiscard = QTX_DESIGNATOR_DISCARD; // int16
inline constexpr int kDesignatorSize = QTX_DESIGNATOR_SIZE;
// What the memory stream reads and writes there fits the layout: a tag
// byte after the leading 0, a FarPtr, a 32-bit length and a 16-bit flag,
// in that order, none overlapping, all inside the record.
static_assert(kDesignatorTag == 1 && kDesignatorTag < kDesignatorData);
static_assert(kDesignatorData + static_cast<int>(sizeof(FarPtr)) <= kDesignatorLength);
static_assert(kDesignatorLength + static_cast<int>(sizeof(int32_t)) <= kDesignatorDiscard);
static_assert(kDesignatorDiscard + static_cast<int>(sizeof(int16_t)) <= kDesignatorSize);

// Records, modes, open and close.
int32_t ParseStreamMode(const char* mode); // -1 when refused
// A null context is refused like a null name.
Stream* StreamOpen(StreamContext* context, const void* name, const char* mode);
// A write-only stream over a caller's descriptor that may not be seekable (a
// pipe, a terminal, a device): its pages go to the descriptor in order, each
// once the next one is begun, and nothing is ever read back or positioned.
// A write back behind what the descriptor already has fails. The descriptor
// stays open at close. Null when the record cannot be had or the handle is
// unusable.
Stream* StreamOpenSequential(StreamContext* context, int16_t handle);
// A read-only stream over a caller's descriptor of a regular file, whose
// position 0 is baseOffset in the file: read in pages like a file opened
// "rb", with the same length rule. The descriptor stays open at close. Null
// when the record cannot be had or the handle is unusable.
Stream* StreamOpenHandleForReading(StreamContext* context, int16_t handle, int32_t baseOffset);
// error, when not null, gets StreamLastError as the close leaves it.
int16_t StreamClose(Stream* stream, int* error = nullptr);
int16_t StreamReleasePages(Stream* stream);
// From now on a page whose write-back fails keeps its block and its changes,
// outside the resident budget, and is written again at close; the stream
// runs on, and the failure shows as a failed close, as it did when every
// page stayed in memory. Memory grows only on that failing path. Without
// it, the page that needed the block fails at once.
inline void StreamKeepUnwrittenPages(Stream* stream) { stream->flags |= SF_KEEP_UNWRITTEN; }
// For a positioned handle stream over a new file that is renamed over an
// existing one once complete: from now on each megabyte written is handed
// to the disk as it is passed (DosStartWriteBack). Otherwise the file
// system writes the whole file back inside that rename, and the caller
// waits for it at the end.
inline void StreamWriteBehind(Stream* stream) { stream->flags |= SF_WRITE_BEHIND; }
// The system's reason (an errno value) for the stream's first failed open,
// seek, read or write, 0 when none failed; kept with the stream, so any
// thread reads what the thread that did the transfer was told.
inline int StreamLastError(const Stream* stream) { return stream->error; }

// Positioning and element transfers.
int16_t StreamSeek(Stream* stream, int32_t offset, int16_t origin);
int32_t StreamTell(const Stream* stream);
// A negative count, a byte count (size x count) above INT32_MAX and a null
// buffer or stream are refused with -1.
int32_t StreamRead(void* buffer, uint16_t size, int32_t count, Stream* stream);
STREAM_ALWAYS_INLINE int32_t StreamWrite(const void* buffer, uint16_t size, int32_t count, Stream* stream);
// StreamWrite without the one-byte shortcut.
int32_t StreamWriteElements(const void* buffer, uint16_t size, int32_t count, Stream* stream);
// StreamWrite of one element of one byte: 1, 0 when no page can be had, -1
// when the mode forbids writing or a memory block cannot be had or grown.
STREAM_ALWAYS_INLINE int32_t StreamPutByte(Stream* stream, uint8_t byte);
// StreamPutByte outside its window: the general path, then the window opened
// again where it applies.
[[gnu::noinline]] int32_t StreamPutByteSlow(Stream* stream, uint8_t byte);

// count bytes, each written as StreamPutByte would write it, the run inside
// the one-byte write window copied at once. Stops at the first byte that
// does not go through; returns how many did.
int32_t StreamPutBytes(Stream* stream, const uint8_t* bytes, int32_t count);

// Closes the one-byte write window (see Stream::putPageEnd).
inline void StreamClosePutWindow(Stream* stream) {
    stream->putPageEnd = 0;
    stream->putBlockEnd = 0;
}
// Opens it where the stream's state allows, else leaves it closed.
void StreamOpenPutWindow(Stream* stream);

// Whether the stream stands at the last position, where no byte is stored:
// a write that stopped there stopped because the stream is full, not for
// want of disk or memory.
inline bool StreamAtPositionLimit(const Stream* stream) { return stream->position == INT32_MAX; }

// Byte transfers; a count of 0 or less moves nothing and returns 0.
int32_t StreamReadBytes(Stream* stream, void* buffer, int32_t count);
int32_t StreamWriteBytes(Stream* stream, const void* buffer, int32_t count);

// Page cache (file and handle streams).
StreamPage* StreamGetPage(Stream* stream);
StreamPage* StreamChooseVictim(Stream* stream);
int16_t StreamWriteBackPage(Stream* stream, StreamPage* page);
void StreamFillPage(Stream* stream, StreamPage* page, int32_t count);

// Text mode. ExpandLineFeeds keeps an LF that found no room in the context's
// lfPending.
void ExpandLineFeeds(StreamContext* context, uint8_t* destination, const uint8_t* source, int32_t* room);
int32_t CountLineFeeds(const uint8_t* source, int32_t count);
void DropCarriageReturns(uint8_t* destination, const uint8_t* source, int32_t* count);

// Streams over a caller's memory, for conversions in memory: no global
// block, no designator, no memory budget, and no copy of what the caller
// holds. StreamOpenBytes reads `length` bytes where they lie (read-only;
// they must stay as they are while the stream is open). StreamOpenBuffer
// writes into one buffer that grows as the bytes come, or is sized ahead
// (StreamReserve): from CallerMemoryGrow, or from out->grow when given; at
// close, whatever the outcome, the buffer and the bytes written go to *out,
// whose owner frees the buffer.
// Bytes a write skips past the end (after a seek) are zero. Positions end
// at INT32_MAX, as on every stream. Null when the records cannot be had.
struct StreamBuffer {
    uint8_t* data;  // the buffer, or null
    int32_t length; // bytes written
    // Where the buffer comes from (null: CallerMemoryGrow): memory of `size`
    // bytes that holds the first `keep` bytes of `old` (null at first), or
    // null, with `old` kept as it is, when none can be had.
    void* (*grow)(void* context, void* old, size_t keep, size_t size);
    void* growContext;
};
Stream* StreamOpenBytes(StreamContext* context, const void* bytes, int32_t length);
Stream* StreamOpenBuffer(StreamContext* context, StreamBuffer* out);
// A buffer stream takes room for `bytes` in all at once (up to INT32_MAX),
// so that a writer that knows how much it may write grows it once; false,
// with nothing changed, when that cannot be had. Other streams: true.
bool StreamReserve(Stream* stream, int64_t bytes);
int32_t BufferStreamWrite(Stream* stream, const void* buffer, int32_t count);
void BufferStreamRelease(Stream* stream);

// Memory streams.
uint8_t* GrowMemoryBlock(uint8_t* block, int32_t newSize);
BlockHandle CopyToNewBlock(BlockHandle handle, int32_t newSize, uint16_t flags);
int32_t StreamReadMemory(Stream* stream, void* buffer, int32_t count);
int32_t StreamWriteMemory(Stream* stream, const void* buffer, int32_t count);

// Grows a page's dirty range to cover [at, at + count), the gap between the
// old range and the new bytes included.
inline void StreamWidenDirty(StreamPage* page, int32_t at, int32_t count) {
    if (page->dirtyLength == 0) {
        page->dirtyStart = at;
        page->dirtyLength = count;
        return;
    }
    int32_t first = page->dirtyStart < at ? page->dirtyStart : at;
    int32_t oldEnd = page->dirtyStart + page->dirtyLength;
    int32_t newEnd = at + count;
    page->dirtyStart = first;
    page->dirtyLength = (oldEnd > newEnd ? oldEnd : newEnd) - first;
}

// The one-byte write. The GIF writer hands its head and each data sub-block
// over in one StreamPutBytes, which copies the run inside the window at once
// and passes the bytes outside it through here; lone bytes (the minimum code
// size, the trailer) come here directly. Inside the window a write is a
// handful of instructions inline in the caller; everything else goes to the
// general path.
STREAM_ALWAYS_INLINE int32_t StreamPutByte(Stream* stream, uint8_t byte) {
    if (stream) [[likely]] {
        const int32_t at = stream->position;
        // The byte is stored last: a byte store may alias any field (with
        // link-time optimisation every one-byte type does, char8_t too).
        auto* const to = reinterpret_cast<uint8_t*>(stream->putBase + static_cast<uint32_t>(at));
        if (at < stream->putPageEnd) [[likely]] {
            StreamPage* page = stream->putPage;
            stream->position = at + 1;
            stream->length = at + 1;
            ++page->dirtyLength;
            page->stamp = stream->context->accessClock++;
            *to = byte;
            return 1;
        }
        if (at < stream->putBlockEnd) [[likely]] {
            stream->position = at + 1;
            stream->length = at + 1;
            *to = byte;
            return 1;
        }
    }
    return StreamPutByteSlow(stream, byte);
}

STREAM_ALWAYS_INLINE int32_t StreamWrite(const void* buffer, uint16_t size, int32_t count, Stream* stream) {
    if (size == 1 && count == 1 && buffer)
        return StreamPutByte(stream, *static_cast<const uint8_t*>(buffer));
    return StreamWriteElements(buffer, size, count, stream);
}

} // namespace qtx
