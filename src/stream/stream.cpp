// Stream records, mode strings, open and close.
//
// Frozen: the mode strings' meaning and the blocks an open takes
// (tests/stream/mode_test.cpp, open_close_test.cpp,
// tests/robustness/allocation_sweep_test.cpp).
#include "stream/stream.h"

#include <cerrno>
#include <cstring>

#include "stream/dos.h"
#include "stream/stream_internal.h"

namespace qtx {

namespace {

// The two budgets follow the memory the Windows mode can give one block.
constexpr int32_t kEnhancedModeBudget = 65536000;
constexpr int32_t kStandardModeBudget = 1024000;
constexpr size_t kMaxModeLength = 4;
constexpr uint32_t kHandleStreamFlags = SF_READWRITE | SF_BORROWED;

bool Contains(const char* text, char c) { return std::strchr(text, c) != nullptr; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Stream* NoMemory() {
    DosNoteFailure(ENOMEM);
    return nullptr;
}

Stream* Refuse(Stream* stream) {
    HeapFree(stream);
    return nullptr;
}

// The name copy lives in a block of its own for as long as the stream.
char* CopyName(const char* name) {
    size_t size = std::strlen(name) + 1;
    if (size > UINT32_MAX) return nullptr;
    auto* copy = reinterpret_cast<char*>(AllocLockedBlock(GHND, static_cast<uint32_t>(size)));
    if (copy) std::memcpy(copy, name, size);
    return copy;
}

// A page that gave its block away is filled from the file again when it is
// used next; on a write-only handle that fill fails, and a later write with a
// gap would put another page's leftover bytes over the file's own. So a
// write-only stream reads through its handle where the file allows it; the
// mode still refuses element reads.
int16_t OpenForCache(const char* name, uint8_t access, bool truncate) {
    constexpr uint8_t kAccessBits = 3;
    constexpr uint8_t kWriteOnly = 1;
    constexpr uint8_t kReadWrite = 2;
    if ((access & kAccessBits) == kWriteOnly) {
        int16_t handle = DosOpen(name, static_cast<uint8_t>((access & ~kAccessBits) | kReadWrite), truncate);
        if (handle >= 0) return handle;
    }
    return DosOpen(name, access, truncate);
}

// Opens (or creates) the named file; false when neither works.
bool OpenFileStream(Stream* stream, const char* name, uint32_t flags) {
    char* copy = CopyName(name);
    if (!copy) {
        DosNoteFailure(ENOMEM);
        return false;
    }
    stream->designator = copy;
    stream->textMode = (flags & SF_TEXT) ? 1 : 0;
    // 'w' modes start from an empty file, so no bytes of an older, longer
    // file survive past what is written.
    int16_t handle = OpenForCache(copy, static_cast<uint8_t>(flags & 0xFF), (flags & SF_TRUNCATE) != 0);
    if (handle < 0 && (flags & SF_CREATE)) handle = DosCreate(copy, 0);
    if (handle < 0) {
        FreeLockedBlock(copy);
        stream->designator = nullptr;
        return false;
    }
    stream->handle = handle;
    return true;
}

bool OpenHandleStream(Stream* stream, const void* name) {
    HandleStreamSpec spec;
    std::memcpy(&spec, name, sizeof spec);
    if (spec.handle <= 0 || (spec.handle & kMemoryStreamHandle) || spec.baseOffset < 0) return false;
    stream->handle = spec.handle;
    stream->baseOffset = spec.baseOffset;
    return true;
}

void CloseFile(Stream* stream) {
    DosClose(stream->handle);
    FreeLockedBlock(stream->designator);
    stream->designator = nullptr;
}

// The paged part of an open, once the handle is had: the length, the start
// position and an empty page cache. A refused stream is released (with its
// handle, unless that is the caller's).
Stream* StartPaged(Stream* stream, uint32_t flags) {
    // Without a length the page cache cannot work (an unseekable descriptor):
    // refuse the stream rather than guess. A file longer than positions
    // reach, which can be positioned all the same, is read as its first
    // INT32_MAX bytes: what lies inside them converts, and a reader that
    // needs bytes past them learns so from its own headers.
    int32_t length = DosSeek(stream->handle, 0, 2);
    const bool readOnly = (flags & (SF_WRITE | SF_READWRITE)) == 0;
    if (length < 0 && readOnly && DosSeek(stream->handle, 0, 0) == 0) length = INT32_MAX;
    if (length < 0) {
        if (!(flags & SF_BORROWED)) CloseFile(stream);
        return Refuse(stream);
    }
    stream->length = length;
    stream->position = stream->baseOffset;
    DosSeek(stream->handle, stream->baseOffset, 0);
    stream->pages = nullptr;
    stream->pageCount = 0;
    stream->pageCapacity = 0;
    stream->residentCount = 0;
    stream->pageSize = kStreamPageSize;
    stream->flags = flags;
    return stream;
}

} // namespace

int32_t ParseStreamMode(const char* mode) {
    if (!mode) return -1;
    size_t length = strnlen(mode, kMaxModeLength + 1);
    if (length == 0 || length > kMaxModeLength) return -1;
    // Made before the case folding, so a string of capitals alone is refused.
    if (std::strpbrk(mode, "awrtbm+") == nullptr) return -1;
    char lower[kMaxModeLength + 1] = {};
    for (size_t i = 0; i < length; ++i) lower[i] = AsciiLower(mode[i]);

    bool plus = Contains(lower, '+');
    uint32_t flags;
    switch (lower[0]) {
    case 'a': flags = SF_APPEND | SF_CREATE | (plus ? SF_READWRITE : SF_WRITE); break;
    case 'r': flags = plus ? SF_READWRITE : 0; break;
    case 'w': flags = SF_CREATE | SF_TRUNCATE | (plus ? SF_READWRITE : SF_WRITE); break;
    default: return -1;
    }
    flags |= Contains(lower, 't') ? SF_TEXT : SF_BINARY;
    if (Contains(lower, 'm')) flags |= SF_MEMORY;
    return static_cast<int32_t>(flags);
}

Stream* StreamOpen(StreamContext* context, const void* name, const char* mode) {
    if (!context) return nullptr;
    context->memoryBudget = (GetWinFlags() & WF_ENHANCED) ? kEnhancedModeBudget : kStandardModeBudget;
    if (!name) return nullptr;
    uint32_t flags = 0;
    if (mode) {
        int32_t parsed = ParseStreamMode(mode);
        if (parsed == -1) return nullptr;
        flags = static_cast<uint32_t>(parsed);
    }
    auto* stream = static_cast<Stream*>(HeapAllocZeroed(sizeof(Stream)));
    if (!stream) return NoMemory();
    stream->context = context;

    if (flags & SF_MEMORY) {
        if (!MemoryStreamOpen(stream, name, flags)) return Refuse(stream);
        return stream;
    }
    if (!mode) {
        if (!OpenHandleStream(stream, name)) return Refuse(stream);
        flags = kHandleStreamFlags;
    } else if (!OpenFileStream(stream, static_cast<const char*>(name), flags)) {
        return Refuse(stream);
    }
    return StartPaged(stream, flags);
}

Stream* StreamOpenHandleForReading(StreamContext* context, int16_t handle, int32_t baseOffset) {
    if (!context) return nullptr;
    context->memoryBudget = (GetWinFlags() & WF_ENHANCED) ? kEnhancedModeBudget : kStandardModeBudget;
    auto* stream = static_cast<Stream*>(HeapAllocZeroed(sizeof(Stream)));
    if (!stream) return NoMemory();
    stream->context = context;
    const HandleStreamSpec spec{handle, baseOffset};
    if (!OpenHandleStream(stream, &spec)) return Refuse(stream);
    return StartPaged(stream, SF_BORROWED | SF_BINARY);
}


Stream* StreamOpenSequential(StreamContext* context, int16_t handle) {
    if (!context) return nullptr;
    context->memoryBudget = (GetWinFlags() & WF_ENHANCED) ? kEnhancedModeBudget : kStandardModeBudget;
    if (handle <= 0 || (handle & kMemoryStreamHandle)) return nullptr;
    auto* stream = static_cast<Stream*>(HeapAllocZeroed(sizeof(Stream)));
    if (!stream) return NoMemory();
    stream->context = context;
    stream->handle = handle;
    stream->pageSize = kStreamPageSize;
    stream->flags = SF_WRITE | SF_BORROWED | SF_SEQUENTIAL | SF_BINARY;
    return stream;
}

int16_t StreamReleasePages(Stream* stream) {
    StreamClosePutWindow(stream);
    bool failed = false;
    if (stream->handle & kMemoryStreamHandle) {
        MemoryStreamReleaseBlock(stream);
    } else {
        for (int32_t i = 0; i < stream->pageCount; ++i) {
            StreamPage* page = &stream->pages[i];
            if (!page->data) continue;
            if (!failed && StreamWriteBackPage(stream, page) == -1) failed = true;
            FreeLockedBlock(page->data);
            page->data = nullptr;
        }
    }
    HeapFree(stream->pages);
    stream->pages = nullptr;
    stream->pageCount = 0;
    stream->pageCapacity = 0;
    stream->residentCount = 0;
    stream->lastPage = 0;
    return failed ? -1 : 0;
}

int16_t StreamClose(Stream* stream, int* error) {
    if (!stream) return -1;
    bool memory = (stream->handle & kMemoryStreamHandle) != 0;
    if (memory) MemoryStreamHandBack(stream);
    int16_t result = StreamReleasePages(stream);
    if (error) *error = stream->error;
    if (!memory && !(stream->flags & SF_BORROWED)) CloseFile(stream);
    HeapFree(stream);
    return result;
}

} // namespace qtx
