// Streams over a caller's memory (stream.h, StreamOpenBytes and
// StreamOpenBuffer): memory streams whose one page record names the caller's
// bytes, or a buffer from CallerMemoryAlloc, in place of a global block.
// Reads, positions and the one-byte write window are the memory streams'
// own; writes and the release come here.
//
// Free (tests/stream/buffer_stream_test.cpp, tests/filter/api_test.cpp,
// tests/robustness/allocation_sweep_test.cpp).
#include <cerrno>
#include <cstring>

#include "stream/dos.h"
#include "stream/stream.h"

namespace qtx {

namespace {

// A buffer that must grow at least doubles, so that a long run of writes
// copies (or remaps) it a few times, not once per write.
constexpr int64_t kFirstBuffer = 65536;

Stream* OpenCallerMemory(StreamContext* context, uint32_t flags) {
    if (!context) return nullptr;
    auto* stream = static_cast<Stream*>(HeapAllocZeroed(sizeof(Stream)));
    auto* page = static_cast<StreamPage*>(stream ? HeapAllocZeroed(sizeof(StreamPage)) : nullptr);
    if (!page) {
        HeapFree(stream);
        DosNoteFailure(ENOMEM);
        return nullptr;
    }
    stream->context = context;
    stream->handle = kMemoryStreamHandle;
    stream->flags = flags | SF_CALLER_MEMORY | SF_BINARY;
    stream->pages = page;
    stream->pageCount = 1;
    return stream;
}

bool IsBuffer(const Stream* stream) {
    return (stream->flags & SF_CALLER_MEMORY) && (stream->flags & SF_WRITE);
}

// The buffer at `capacity` bytes (more than it holds); false, with the
// buffer as it was, when the memory cannot be had.
bool Resize(Stream* stream, int64_t capacity) {
    const auto* out = static_cast<const StreamBuffer*>(stream->designator);
    uint8_t* old = stream->pages->data;
    const auto size = static_cast<size_t>(capacity);
    auto* grown = static_cast<uint8_t*>(out->grow ? out->grow(out->growContext, old, static_cast<size_t>(stream->length), size)
                                                  : CallerMemoryGrow(old, size));
    if (!grown) return false;
    stream->pages->data = grown;
    stream->pageSize = static_cast<int32_t>(capacity);
    stream->blockSize = static_cast<int32_t>(capacity);
    return true;
}

// Room for `need` bytes (at most INT32_MAX): twice the buffer; else, near
// the memory there is, an eighth more, then what `need` takes in whole
// steps of 64 KB. (Growing by just enough would copy the buffer once per
// write near the end of memory: every byte, once the window is closed.)
bool MakeRoom(Stream* stream, int64_t need) {
    const int64_t capacity = stream->blockSize;
    if (need <= capacity) return true;
    const int64_t steps[] = {capacity * 2 > kFirstBuffer ? capacity * 2 : kFirstBuffer, capacity + capacity / 8,
                             (need + kFirstBuffer - 1) / kFirstBuffer * kFirstBuffer};
    int64_t tried = INT64_MAX;
    for (int64_t size : steps) {
        if (size > INT32_MAX) size = INT32_MAX;
        if (size < need || size >= tried) continue;
        if (Resize(stream, size)) return true;
        tried = size;
    }
    if (!stream->error) stream->error = ENOMEM;
    DosNoteFailure(ENOMEM);
    return false;
}

} // namespace

Stream* StreamOpenBytes(StreamContext* context, const void* bytes, int32_t length) {
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    Stream* stream = OpenCallerMemory(context, 0);
    if (!stream) return nullptr;
    // Read only: no write reaches them (the mode refuses it, and the write
    // window opens on writable streams alone).
    stream->pages->data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    stream->length = length;
    stream->pageSize = length;
    stream->blockSize = length;
    return stream;
}

Stream* StreamOpenBuffer(StreamContext* context, StreamBuffer* out) {
    if (!out) return nullptr;
    out->data = nullptr;
    out->length = 0;
    Stream* stream = OpenCallerMemory(context, SF_WRITE);
    if (stream) stream->designator = out;
    return stream;
}

bool StreamReserve(Stream* stream, int64_t bytes) {
    if (!stream || !IsBuffer(stream)) return true;
    if (bytes > INT32_MAX) bytes = INT32_MAX;
    if (bytes <= stream->blockSize) return true;
    StreamClosePutWindow(stream);
    return Resize(stream, bytes);
}

int32_t BufferStreamWrite(Stream* stream, const void* buffer, int32_t count) {
    // No byte is stored at INT32_MAX: what does not fit below it is not
    // written, and the stream stands at the limit.
    const int32_t at = stream->position;
    const int32_t take = count < INT32_MAX - at ? count : INT32_MAX - at;
    if (take <= 0) return 0;
    if (!MakeRoom(stream, int64_t{at} + take)) return -1;
    uint8_t* data = stream->pages->data;
    if (at > stream->length) std::memset(data + stream->length, 0, static_cast<size_t>(at - stream->length));
    std::memcpy(data + at, buffer, static_cast<size_t>(take));
    stream->position = at + take;
    if (stream->position > stream->length) stream->length = stream->position;
    return take;
}

void BufferStreamRelease(Stream* stream) {
    StreamPage* page = stream->pages;
    if (!page || !page->data) return;
    if (IsBuffer(stream)) {
        auto* out = static_cast<StreamBuffer*>(stream->designator);
        out->data = page->data;
        out->length = stream->length;
    }
    page->data = nullptr; // the caller's
}

} // namespace qtx
