// Streams over files, caller-held file handles and memory images.
//
// Every byte the filter reads or writes passes through here. File and handle
// streams are cached in pages of 32,767 bytes; a memory stream keeps its bytes
// in one growable global block that it takes from, and hands back through, a
// MemoryImageDesignator. Operations report failure as -1, a short count or a
// null stream, without a reason.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Flag word bits, from the mode string.
inline constexpr uint32_t SF_WRITE = 0x0001;     // write only
inline constexpr uint32_t SF_READWRITE = 0x0002; // '+'
inline constexpr uint32_t SF_APPEND = 0x0008;    // 'a'
inline constexpr uint32_t SF_CREATE = 0x0100;    // 'w', 'a'
inline constexpr uint32_t SF_TRUNCATE = 0x0200;  // 'w'
inline constexpr uint32_t SF_MEMORY = 0x1000;    // 'm'
inline constexpr uint32_t SF_BORROWED = 0x2000;  // handle streams: the handle is the caller's
inline constexpr uint32_t SF_TEXT = 0x4000;      // 't'
inline constexpr uint32_t SF_BINARY = 0x8000;    // no 't'

inline constexpr int32_t kStreamPageSize = 32767;
inline constexpr int16_t kMemoryStreamHandle = 4096; // marks a memory stream
inline constexpr int32_t kMaxStreamPages = 3276;     // the page array stays below 64 KB

struct StreamPage {
    int32_t offset;      // stream offset of the page's first byte
    int32_t dirtyStart;  // first changed byte, while dirtyLength is not 0
    int32_t dirtyLength; // 0: clean
    uint32_t stamp;      // accessClock at creation or last transfer
    uint8_t* data;       // pageSize bytes in a locked global block, or null
};

struct Stream {
    int16_t handle;     // file handle; kMemoryStreamHandle for a memory stream
    uint32_t flags;
    int16_t textMode;
    int32_t pageSize;   // memory streams: the block's capacity
    int32_t length;
    void* designator;   // file: the name copy; memory: the caller's designator
    StreamPage* pages;
    int16_t pageCount;
    int32_t position;   // absolute, includes baseOffset
    int32_t baseOffset;
    // File and handle streams: index of the page the last transfer went
    // through, where a one-byte write looks first (it is checked again there).
    int16_t lastPage;
    // Memory streams: the actual size of the held block, which a write never
    // passes even when the capacity says more (0 while there is no block).
    int32_t blockSize;
};

// What the name argument points to when StreamOpen gets no mode string.
#pragma pack(push, 1)
struct HandleStreamSpec {
    int16_t handle;
    int32_t baseOffset;
};
#pragma pack(pop)

// MemoryImageDesignator byte layout (the record is the host's).
inline constexpr int kDesignatorTag = 1;      // 'm'
inline constexpr int kDesignatorData = 4;     // FarPtr to the start of a block, or 0
inline constexpr int kDesignatorLength = 8;   // int32
inline constexpr int kDesignatorDiscard = 12; // int16
inline constexpr int kDesignatorSize = 14;

// Module-wide values shared by every stream.
extern uint32_t accessClock;
extern int32_t memoryBudget;
extern int16_t lfPending;

// Records, modes, open and close.
int32_t ParseStreamMode(const char* mode); // -1 when refused
Stream* StreamOpen(const void* name, const char* mode);
int16_t StreamClose(Stream* stream);
int16_t StreamReleasePages(Stream* stream);

// Positioning and element transfers.
int16_t StreamSeek(Stream* stream, int32_t offset, int16_t origin);
int32_t StreamTell(const Stream* stream);
// A negative count, a byte count (size x count) above INT32_MAX and a null
// buffer or stream are refused with -1.
int32_t StreamRead(void* buffer, uint16_t size, int32_t count, Stream* stream);
inline int32_t StreamWrite(const void* buffer, uint16_t size, int32_t count, Stream* stream);
// StreamWrite without the one-byte shortcut.
int32_t StreamWriteElements(const void* buffer, uint16_t size, int32_t count, Stream* stream);
// StreamWrite of one element of one byte: 1, 0 when no page can be had, -1
// when the mode forbids writing or a memory block cannot be had or grown.
inline int32_t StreamPutByte(Stream* stream, uint8_t byte);
int32_t StreamPutByteSlow(Stream* stream, uint8_t byte);

// Byte transfers; a count of 0 or less moves nothing and returns 0.
int32_t StreamReadBytes(Stream* stream, void* buffer, int32_t count);
int32_t StreamWriteBytes(Stream* stream, const void* buffer, int32_t count);

// Page cache (file and handle streams).
StreamPage* StreamGetPage(Stream* stream);
StreamPage* StreamChooseVictim(Stream* stream);
int16_t StreamWriteBackPage(Stream* stream, StreamPage* page);
void StreamFillPage(Stream* stream, StreamPage* page, int32_t count);

// Text mode.
void ExpandLineFeeds(uint8_t* destination, const uint8_t* source, int32_t* room);
int32_t CountLineFeeds(const uint8_t* source, int32_t count);
void DropCarriageReturns(uint8_t* destination, const uint8_t* source, int32_t* count);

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

// The GIF writer hands every byte to the output stream one at a time, so the
// common case (a binary write into the page or block already in hand) is
// done here, inline in the caller, with every effect of the general path.
inline int32_t StreamPutByte(Stream* stream, uint8_t byte) {
    if (stream && stream->textMode == 0 && (stream->flags & (SF_WRITE | SF_READWRITE)) &&
        !(stream->flags & SF_APPEND)) {
        // The byte is stored last: a byte store may alias any field, and
        // storing it first would make the compiler load them all again.
        const int32_t at = stream->position;
        // The position may be INT32_MAX, so the sum is taken unsigned; it is
        // used only below the room or the page's end, where it fits.
        const auto next = static_cast<int32_t>(static_cast<uint32_t>(at) + 1);
        if (stream->handle & kMemoryStreamHandle) {
            uint8_t* data = stream->pages->data;
            int32_t room = stream->pageSize < stream->blockSize ? stream->pageSize : stream->blockSize;
            if (data && static_cast<uint32_t>(at) < static_cast<uint32_t>(room)) {
                stream->position = next;
                if (next > stream->length) stream->length = next;
                data[at] = byte;
                return 1;
            }
        } else if (stream->lastPage < stream->pageCount) {
            StreamPage* page = &stream->pages[stream->lastPage];
            uint8_t* data = page->data;
            uint32_t inPage = static_cast<uint32_t>(at - page->offset);
            if (data && inPage < static_cast<uint32_t>(stream->pageSize)) {
                if (page->dirtyLength != 0 && at == page->dirtyStart + page->dirtyLength) {
                    ++page->dirtyLength; // the usual case: right after the last byte
                } else {
                    StreamWidenDirty(page, at, 1);
                }
                page->stamp = accessClock++;
                stream->position = next;
                if (next > stream->length) stream->length = next;
                data[inPage] = byte;
                return 1;
            }
        }
    }
    return StreamPutByteSlow(stream, byte);
}

inline int32_t StreamWrite(const void* buffer, uint16_t size, int32_t count, Stream* stream) {
    if (size == 1 && count == 1 && buffer)
        return StreamPutByte(stream, *static_cast<const uint8_t*>(buffer));
    return StreamWriteElements(buffer, size, count, stream);
}
