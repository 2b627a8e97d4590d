// Byte transfers through the page cache, text-mode line ends, positioning and
// element transfers.
//
// Free: how bytes move, as long as positions, bytes and failures stay
// (tests/stream/transfer_test.cpp, position_test.cpp; fuzz/fuzz_stream.cpp
// against its model).
#include <cstring>

#include "stream/dos.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"

namespace qtx {

namespace {

bool IsMemoryStream(const Stream* stream) { return (stream->handle & kMemoryStreamHandle) != 0; }
bool IsWritable(const Stream* stream) { return (stream->flags & (SF_WRITE | SF_READWRITE)) != 0; }

int32_t PageIndex(const Stream* stream, const StreamPage* page) {
    return static_cast<int32_t>(page - stream->pages);
}

int32_t WritePages(Stream* stream, const uint8_t* source, int32_t count) {
    int32_t taken = 0;
    while (taken < count) {
        // Positions are signed 32-bit: no byte is stored at INT32_MAX, so a
        // stream holds at most INT32_MAX bytes and its length stays a position.
        if (stream->position == INT32_MAX) break;
        StreamPage* page = StreamGetPage(stream);
        if (!page) break;
        int32_t inPage = stream->position - page->offset;
        int32_t step = stream->pageSize - inPage;
        if (step > count - taken) step = count - taken;
        if (step > INT32_MAX - stream->position) step = INT32_MAX - stream->position;
        int32_t used = step;
        if (stream->textMode) {
            ExpandLineFeeds(stream->context, page->data + inPage, source + taken, &used);
        } else {
            HugeMemCopy(page->data + inPage, source + taken, static_cast<uint32_t>(step));
        }
        StreamWidenDirty(page, stream->position, step);
        stream->position += step;
        taken += used;
        page->stamp = stream->context->accessClock++;
        stream->lastPage = PageIndex(stream, page);
    }
    if (stream->position > stream->length) stream->length = stream->position;
    return taken;
}

int32_t ReadPages(Stream* stream, uint8_t* buffer, int32_t count) {
    int32_t delivered = 0;
    bool atEnd = false;
    while (delivered < count && !atEnd) {
        // Obtained before the end test, so a read at the end still gives the
        // page memory, as a write there would.
        StreamPage* page = StreamGetPage(stream);
        if (!page) break;
        int32_t inPage = stream->position - page->offset;
        if (stream->position >= stream->length) break;
        int32_t step = stream->pageSize - inPage;
        if (step > count - delivered) step = count - delivered;
        if (step > stream->length - stream->position) {
            step = stream->length - stream->position;
            atEnd = true;
        }
        int32_t got = step;
        if (stream->textMode) {
            DropCarriageReturns(buffer + delivered, page->data + inPage, &got);
        } else {
            HugeMemCopy(buffer + delivered, page->data + inPage, static_cast<uint32_t>(step));
        }
        delivered += got;
        stream->position += step;
        page->stamp = stream->context->accessClock++;
        stream->lastPage = PageIndex(stream, page);
    }
    return delivered;
}

// Element size x count as a byte count; false for a count or product that
// no buffer can hold.
bool ByteCount(uint16_t size, int32_t count, int32_t* bytes) {
    if (count < 0) return false;
    int64_t product = static_cast<int64_t>(size) * count;
    if (product > INT32_MAX) return false;
    *bytes = static_cast<int32_t>(product);
    return true;
}

} // namespace

int32_t StreamWriteBytes(Stream* stream, const void* buffer, int32_t count) {
    if (!stream) return 0;
    StreamClosePutWindow(stream);
    if (!buffer || count <= 0) return 0;
    if (IsMemoryStream(stream)) return StreamWriteMemory(stream, buffer, count);
    return WritePages(stream, static_cast<const uint8_t*>(buffer), count);
}

int32_t StreamReadBytes(Stream* stream, void* buffer, int32_t count) {
    if (!stream) return 0;
    StreamClosePutWindow(stream);
    if (!buffer || count <= 0) return 0;
    if (IsMemoryStream(stream)) return StreamReadMemory(stream, buffer, count);
    return ReadPages(stream, static_cast<uint8_t*>(buffer), count);
}

int16_t StreamSeek(Stream* stream, int32_t offset, int16_t origin) {
    if (!stream) return -1;
    StreamClosePutWindow(stream);
    int64_t base;
    switch (origin) {
    case 2: base = stream->length; break;
    case 1: base = stream->position; break;
    default: base = stream->baseOffset; break;
    }
    int64_t target = base + offset;
    // A position must stay a signed 32-bit value, so a sum that leaves that
    // range is refused like a negative one.
    if (target < 0 || target > INT32_MAX) return -1;
    stream->position = static_cast<int32_t>(target);
    if (!IsMemoryStream(stream) && !IsWritable(stream) && target > stream->length) return -1;
    return 0;
}

int32_t StreamTell(const Stream* stream) {
    if (!stream) return -1;
    if (stream->flags & SF_BORROWED) return stream->position - stream->baseOffset;
    return stream->position;
}

int32_t StreamRead(void* buffer, uint16_t size, int32_t count, Stream* stream) {
    if (!stream) return -1;
    if (size == 0) return 0;
    if (stream->flags & SF_WRITE) return -1;
    int32_t bytes;
    if (!ByteCount(size, count, &bytes) || (bytes > 0 && !buffer)) return -1;
    int32_t got = StreamReadBytes(stream, buffer, bytes);
    return static_cast<int32_t>(static_cast<uint32_t>(got) / size);
}

int32_t StreamWriteElements(const void* buffer, uint16_t size, int32_t count, Stream* stream) {
    if (!stream) return -1;
    StreamClosePutWindow(stream);
    if (size == 0) return 0;
    if (!IsWritable(stream)) return -1;
    int32_t bytes;
    if (!ByteCount(size, count, &bytes) || (bytes > 0 && !buffer)) return -1;
    if (stream->flags & SF_APPEND) stream->position = stream->length;
    int32_t put = StreamWriteBytes(stream, buffer, bytes);
    if (put == -1) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(put) / size);
}

int32_t StreamPutByteSlow(Stream* stream, uint8_t byte) {
    const int32_t result = StreamWriteElements(&byte, 1, 1, stream);
    if (result == 1) StreamOpenPutWindow(stream);
    return result;
}

int32_t StreamPutBytes(Stream* stream, const uint8_t* bytes, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        if (stream) {
            // The run of bytes below the window's end has the effects of that
            // many one-byte writes: position, length, dirty range, stamps.
            const int32_t at = stream->position;
            const int32_t end = at < stream->putPageEnd ? stream->putPageEnd : stream->putBlockEnd;
            if (at < end) {
                const int32_t run = end - at < count - done ? end - at : count - done;
                std::memcpy(reinterpret_cast<uint8_t*>(stream->putBase + static_cast<uint32_t>(at)),
                            bytes + done, static_cast<size_t>(run));
                if (at < stream->putPageEnd) {
                    stream->putPage->dirtyLength += run;
                    uint32_t& clock = stream->context->accessClock;
                    clock += static_cast<uint32_t>(run);
                    stream->putPage->stamp = clock - 1;
                }
                stream->position = at + run;
                stream->length = at + run;
                done += run;
                continue;
            }
        }
        if (StreamPutByte(stream, bytes[done]) < 1) break;
        ++done;
    }
    return done;
}

// The window needs a binary, writable stream standing at its end (so that the
// append rule moves nothing and the length follows the position), and, for a
// file or handle stream, the page the last transfer went through with its
// dirty range ending at the position; it closes at the end of that page or
// of the memory block.
void StreamOpenPutWindow(Stream* stream) {
    StreamClosePutWindow(stream);
    if (stream->textMode != 0 || !IsWritable(stream)) return;
    const int32_t at = stream->position;
    if (at != stream->length) return;
    if (IsMemoryStream(stream)) {
        const StreamPage* block = stream->pages;
        if (!block || !block->data) return;
        const int32_t room = stream->pageSize < stream->blockSize ? stream->pageSize : stream->blockSize;
        if (at >= room) return;
        stream->putBase = reinterpret_cast<uintptr_t>(block->data);
        stream->putBlockEnd = room;
        return;
    }
    if (stream->lastPage < 0 || stream->lastPage >= stream->pageCount) return;
    StreamPage* page = &stream->pages[stream->lastPage];
    if (!page->data || page->dirtyLength == 0 || page->dirtyStart + page->dirtyLength != at) return;
    // The last page reaches past INT32_MAX, where the stream ends.
    int64_t end = static_cast<int64_t>(page->offset) + stream->pageSize;
    if (end > INT32_MAX) end = INT32_MAX;
    if (at < page->offset || at >= end) return;
    stream->putBase = reinterpret_cast<uintptr_t>(page->data) - static_cast<uint32_t>(page->offset);
    stream->putPage = page;
    stream->putPageEnd = static_cast<int32_t>(end);
}

} // namespace qtx
