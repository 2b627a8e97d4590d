// Memory streams: all bytes in one global block, taken from the host's
// MemoryImageDesignator at open (or created by the first write) and handed
// back through it at close.
//
// Frozen: the growth rule, the blocks taken and the hand-over through the
// designator (tests/stream/memory_stream_test.cpp,
// tests/robustness/allocation_sweep_test.cpp). Streams over a caller's
// memory (SF_CALLER_MEMORY) are memory streams too, with a buffer of their
// own (buffer_stream.cpp), and go there first.
#include <cerrno>
#include <cstring>

#include "platform/bytes.h"
#include "stream/dos.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"

namespace qtx {

namespace {

// Capacities grow in whole steps of this many bytes, always to one less than
// a multiple of it, so a run of small writes replaces the block at most once
// per step.
constexpr int64_t kGrowthStep = 32768;
// Blocks below this size are moved with the small-block copy.
constexpr int32_t kSegmentBytes = 65536;
// No block above this is asked for ahead of need (the largest capacity the
// enhanced-mode budget allows).
constexpr int64_t kMaxRequest = 65535999;

// The designator is the host's byte record, read and written field by field
// as little-endian values.
uint8_t* Designator(const Stream* stream) { return static_cast<uint8_t*>(stream->designator); }
FarPtr DataField(const Stream* stream) { return LoadU32(Designator(stream) + kDesignatorData); }
void SetDataField(Stream* stream, FarPtr value) { StoreU32(Designator(stream) + kDesignatorData, value); }
bool DiscardFlag(const Stream* stream) {
    const uint8_t* d = Designator(stream);
    return (d[kDesignatorDiscard] | d[kDesignatorDiscard + 1]) != 0;
}

int32_t BlockSizeOf(const void* block) {
    uint32_t size = GlobalSize(GlobalHandle(block));
    return size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

bool ReachesBudget(const Stream* stream, int64_t size) {
    const int32_t memoryBudget = stream->context->memoryBudget;
    return memoryBudget != 0 && static_cast<uint64_t>(size) >= static_cast<uint32_t>(memoryBudget);
}

// The first write gets a block of the whole capacity.
bool CreateBlock(Stream* stream) {
    if (ReachesBudget(stream, static_cast<uint32_t>(stream->pageSize))) return false;
    uint8_t* block = AllocLockedBlock(GHND, static_cast<uint32_t>(stream->pageSize));
    if (!block) {
        DosNoteFailure(ENOMEM);
        return false;
    }
    stream->pages->data = block;
    stream->blockSize = BlockSizeOf(block);
    return true;
}

// The smallest size of the form k x 32,768 + 32,767 that is at least size.
int64_t RoundToStep(int64_t size) { return (size / kGrowthStep) * kGrowthStep + (kGrowthStep - 1); }

// Makes the block hold need bytes. On failure the stream keeps its block, its
// contents and its capacity.
bool MakeRoom(Stream* stream, int64_t need) {
    int32_t room = stream->pageSize < stream->blockSize ? stream->pageSize : stream->blockSize;
    if (need <= room) return true;
    int64_t newCapacity = RoundToStep(need);
    if (newCapacity < stream->pageSize) newCapacity = stream->pageSize;
    if (ReachesBudget(stream, newCapacity) || newCapacity > INT32_MAX) return false;
    if (newCapacity <= stream->blockSize) { // a block asked for ahead of need
        stream->pageSize = static_cast<int32_t>(newCapacity);
        return true;
    }
    // Growing by one step at a time would copy the whole image once per 32 KB
    // written; asking for at least twice the old block keeps a long run of
    // writes linear. The capacity still follows the step rule, and a block
    // of exactly that capacity is tried before the write fails.
    const int32_t memoryBudget = stream->context->memoryBudget;
    int64_t request = RoundToStep(2 * static_cast<int64_t>(stream->blockSize));
    if (memoryBudget != 0 && request >= memoryBudget) request = RoundToStep(memoryBudget) - kGrowthStep;
    if (request > kMaxRequest) request = kMaxRequest;
    uint8_t* grown = nullptr;
    if (request > newCapacity) grown = GrowMemoryBlock(stream->pages->data, static_cast<int32_t>(request));
    if (!grown) grown = GrowMemoryBlock(stream->pages->data, static_cast<int32_t>(newCapacity));
    if (!grown) {
        DosNoteFailure(ENOMEM);
        return false;
    }
    stream->pages->data = grown;
    stream->pageSize = static_cast<int32_t>(newCapacity);
    stream->blockSize = BlockSizeOf(grown);
    return true;
}

// How many bytes a text-mode write of these source bytes stores: every LF
// becomes CR LF, except a first LF whose CR an earlier write already stored.
int32_t ExpandedSize(const Stream* stream, const uint8_t* source, int32_t count, int32_t lineFeeds) {
    bool pendingFirst = stream->context->lfPending && source[0] == kLineFeed;
    return count + lineFeeds - (pendingFirst ? 1 : 0);
}

} // namespace

bool MemoryStreamOpen(Stream* stream, const void* designator, uint32_t flags) {
    const auto* d = static_cast<const uint8_t*>(designator);
    FarPtr data = LoadU32(d + kDesignatorData);
    auto size = static_cast<int32_t>(LoadU32(d + kDesignatorLength));
    if (size < 0) return false;
    uint8_t* block = nullptr;
    int32_t blockSize = 0;
    // The block is resized and released through the global memory services,
    // so it must be a live block named at its first byte, as large as the
    // size field says.
    if (data != 0) {
        if (FarOffset(data) != 0) return false;
        block = static_cast<uint8_t*>(FarToPointer(data));
        if (!block) return false;
        blockSize = BlockSizeOf(block);
        if (size > blockSize) return false;
    }
    auto* page = static_cast<StreamPage*>(HeapAllocZeroed(sizeof(StreamPage)));
    if (!page) {
        DosNoteFailure(ENOMEM);
        return false;
    }

    stream->designator = const_cast<void*>(designator);
    stream->handle = kMemoryStreamHandle;
    stream->pageSize = size > kStreamPageSize ? size : kStreamPageSize;
    stream->length = size;
    stream->flags = flags;
    stream->position = 0;
    stream->pages = page;
    if (block) {
        page->data = block;
        stream->pageCount = 1;
        stream->blockSize = blockSize;
        SetDataField(stream, 0); // the block is the stream's until close
    }
    page->stamp = stream->context->accessClock++;
    stream->textMode = (flags & SF_TEXT) ? 1 : 0;
    return true;
}

void MemoryStreamHandBack(Stream* stream) {
    if (stream->flags & SF_CALLER_MEMORY) return; // at release
    if (DataField(stream) != 0) return;
    uint8_t* d = Designator(stream);
    SetDataField(stream, stream->pages ? PointerToFar(stream->pages->data) : 0);
    StoreU32(d + kDesignatorLength, static_cast<uint32_t>(stream->length));
}

void MemoryStreamReleaseBlock(Stream* stream) {
    StreamClosePutWindow(stream);
    if (stream->flags & SF_CALLER_MEMORY) {
        BufferStreamRelease(stream);
        return;
    }
    StreamPage* page = stream->pages;
    if (!page || !page->data) return;
    FarPtr far = PointerToFar(page->data);
    if (stream->pageCount > 0 && DiscardFlag(stream)) {
        FreeLockedBlock(page->data);
        page->data = nullptr;
        if (DataField(stream) == far) SetDataField(stream, 0);
        return;
    }
    // A block the designator did not receive (its data field was changed
    // while the stream was open) would be lost to everyone: release it.
    if (DataField(stream) != far) FreeLockedBlock(page->data);
    page->data = nullptr;
}

int32_t StreamWriteMemory(Stream* stream, const void* buffer, int32_t count) {
    StreamClosePutWindow(stream);
    if (stream->flags & SF_CALLER_MEMORY) return BufferStreamWrite(stream, buffer, count);
    const auto* source = static_cast<const uint8_t*>(buffer);
    if (!stream->pages->data && !CreateBlock(stream)) return -1;
    int32_t lineFeeds = stream->textMode ? CountLineFeeds(source, count) : 0;
    int64_t need = static_cast<int64_t>(stream->position) + count + lineFeeds;
    if (!MakeRoom(stream, need)) return -1;

    uint8_t* at = stream->pages->data + stream->position;
    int32_t stored = count;
    if (stream->textMode) {
        stored = ExpandedSize(stream, source, count, lineFeeds);
        int32_t room = stored;
        ExpandLineFeeds(stream->context, at, source, &room);
    } else {
        HugeMemCopy(at, source, static_cast<uint32_t>(count));
    }
    stream->position += stored;
    if (stream->position > stream->length) stream->length = stream->position;
    return count;
}

int32_t StreamReadMemory(Stream* stream, void* buffer, int32_t count) {
    StreamClosePutWindow(stream);
    const uint8_t* block = stream->pages->data;
    if (!block) return 0;
    int32_t available = stream->length - stream->position;
    int32_t k = available < count ? available : count;
    if (k <= 0) return 0;
    const uint8_t* from = block + stream->position;
    if (!stream->textMode) {
        HugeMemCopy(buffer, from, static_cast<uint32_t>(k));
        stream->position += k;
        return k;
    }
    auto* to = static_cast<uint8_t*>(buffer);
    int32_t taken = 0;
    int32_t delivered = 0;
    while (delivered < count && taken < available) {
        uint8_t c = from[taken++];
        if (c != kCarriageReturn) to[delivered++] = c;
    }
    stream->position += taken;
    return delivered;
}

uint8_t* GrowMemoryBlock(uint8_t* block, int32_t newSize) {
    if (newSize <= 0) return nullptr;
    if (!block) return AllocLockedBlock(GMEM_ZEROINIT, static_cast<uint32_t>(newSize));
    BlockHandle handle = GlobalHandle(block);
    GlobalUnlock(handle);
    uint32_t oldSize = GlobalSize(handle);
    if (newSize < kSegmentBytes) {
        BlockHandle grown = CopyToNewBlock(handle, newSize, GMEM_ZEROINIT);
        if (!grown) {
            GlobalLock(handle); // still the stream's, and in use
            return nullptr;
        }
        return static_cast<uint8_t*>(GlobalLock(grown));
    }
    uint8_t* grown = AllocLockedBlock(GMEM_ZEROINIT, static_cast<uint32_t>(newSize));
    if (!grown) {
        GlobalLock(handle);
        return nullptr;
    }
    auto* old = static_cast<uint8_t*>(GlobalLock(handle));
    uint32_t keep = oldSize < static_cast<uint32_t>(newSize) ? oldSize : static_cast<uint32_t>(newSize);
    HugeMemCopy(grown, old, keep);
    GlobalUnlock(handle);
    GlobalFree(handle);
    return grown;
}

BlockHandle CopyToNewBlock(BlockHandle handle, int32_t newSize, uint16_t flags) {
    if (newSize <= 0) return 0;
    if (!handle) return GlobalAlloc(flags, static_cast<uint32_t>(newSize));
    uint32_t oldSize = GlobalSize(handle);
    BlockHandle copy = GlobalAlloc(flags, static_cast<uint32_t>(newSize));
    if (!copy) return 0;
    auto* to = static_cast<uint8_t*>(GlobalLock(copy));
    auto* from = static_cast<uint8_t*>(GlobalLock(handle));
    uint32_t keep = oldSize < static_cast<uint32_t>(newSize) ? oldSize : static_cast<uint32_t>(newSize);
    if (to && from) HugeMemCopy(to, from, keep);
    GlobalUnlock(handle);
    GlobalFree(handle);
    GlobalUnlock(copy);
    return copy;
}

} // namespace qtx
