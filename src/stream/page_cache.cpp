// The page cache of file and handle streams: pages of pageSize bytes, each in
// a block of its own until the resident budget is reached or no more memory
// can be had, then the least recently used page of the same stream gives up
// its block.
//
// Frozen for byte-exactness: the page budget, the eviction order and the
// blocks taken for pages (tests/stream/page_cache_test.cpp,
// tests/robustness/allocation_sweep_test.cpp, disk_full_test.cpp).
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "stream/dos.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"

namespace qtx {

namespace {

// The array's first allocation; it then doubles, so a stream written from
// start to end copies its records a few times rather than once per page.
constexpr int32_t kFirstPageRecords = 16;

// Keeps the reason the system gave this thread for the transfer that just
// failed with the stream, unless it has an earlier one.
void NoteFailure(Stream* stream) {
    const int error = DosLastError();
    if (!stream->error) stream->error = error ? error : EIO;
}

// Appends records up to and including index; false when the array cannot be
// enlarged, in which case the records already there are untouched.
bool AddPageRecords(Stream* stream, int32_t index) {
    const int32_t newCount = index + 1;
    if (newCount > stream->pageCapacity) {
        int64_t capacity = stream->pageCapacity < kFirstPageRecords ? kFirstPageRecords
                                                                   : 2 * int64_t{stream->pageCapacity};
        if (capacity < newCount) capacity = newCount;
        if (capacity > kMaxStreamPages) capacity = kMaxStreamPages;
        auto* pages = static_cast<StreamPage*>(
            HeapResize(stream->pages, static_cast<size_t>(capacity) * sizeof(StreamPage)));
        if (!pages) {
            DosNoteFailure(ENOMEM);
            NoteFailure(stream);
            return false;
        }
        stream->pages = pages;
        stream->pageCapacity = static_cast<int32_t>(capacity);
    }
    for (int32_t i = stream->pageCount; i <= index; ++i) {
        stream->pages[i] = StreamPage{i * stream->pageSize, 0, 0, stream->context->accessClock++, nullptr};
    }
    stream->pageCount = newCount;
    return true;
}

bool KeepsUnwritten(const Stream* stream) { return (stream->flags & SF_KEEP_UNWRITTEN) != 0; }

// The victim whose write-back failed leaves the resident set with its block
// and its changes (StreamReleasePages writes it again at close), and page
// gets a new block in its place; false when none can be had.
bool HoldUnwritten(Stream* stream, StreamPage* victim, StreamPage* page) {
    const auto victimIndex = static_cast<int32_t>(victim - stream->pages);
    for (int16_t i = 0; i < stream->residentCount; ++i) {
        if (stream->resident[i] != victimIndex) continue;
        stream->resident[i] = stream->resident[--stream->residentCount];
        break;
    }
    page->data = AllocLockedBlock(GHND, static_cast<uint32_t>(stream->pageSize));
    if (!page->data) return false;
    stream->resident[stream->residentCount++] = static_cast<int32_t>(page - stream->pages);
    return true;
}


// Takes the block of the least recently used page that has one, after writing
// back its changes; false when there is none or the write-back failed. The
// block is handed on, not released and requested again.
bool TakeVictimBlock(Stream* stream, StreamPage* page) {
    if (stream->pageCount <= 1) return false;
    StreamPage* victim = StreamChooseVictim(stream);
    if (!victim) return false;
    if (StreamWriteBackPage(stream, victim) == -1) return KeepsUnwritten(stream) && HoldUnwritten(stream, victim, page);
    page->data = victim->data;
    victim->data = nullptr;
    const auto victimIndex = static_cast<int32_t>(victim - stream->pages);
    for (int16_t i = 0; i < stream->residentCount; ++i) {
        if (stream->resident[i] == victimIndex) stream->resident[i] = static_cast<int32_t>(page - stream->pages);
    }
    // Cleared like a new block, so that what the fill does not cover (the
    // part past the end of the file, a gap a later write leaves) reads and
    // is written back as zeros, never as the victim's bytes.
    std::memset(page->data, 0, static_cast<size_t>(stream->pageSize));
    return true;
}

// A new block is asked for only below the resident budget, and only when the
// mode's budget leaves room for a page.
bool MayAskForBlock(const Stream* stream) {
    if (stream->residentCount >= kResidentPageBudget) return false;
    const int32_t memoryBudget = stream->context->memoryBudget;
    return memoryBudget == 0 ||
           static_cast<uint32_t>(stream->pageSize) < static_cast<uint32_t>(memoryBudget);
}

bool IsSequential(const Stream* stream) { return (stream->flags & SF_SEQUENTIAL) != 0; }

// A sequential stream hands every resident page before the one it begins to
// its descriptor, lowest first, and releases its block, so a pipe gets the
// bytes as they come and the stream holds one page. False when a write back
// fails.
bool PassEarlierPages(Stream* stream, int32_t index) {
    bool passed = true;
    for (;;) {
        int16_t lowest = -1;
        for (int16_t i = 0; i < stream->residentCount; ++i) {
            if (stream->resident[i] < index && (lowest < 0 || stream->resident[i] < stream->resident[lowest]))
                lowest = i;
        }
        if (lowest < 0) return passed;
        StreamPage* page = &stream->pages[stream->resident[lowest]];
        if (passed && StreamWriteBackPage(stream, page) == -1) passed = false;
        FreeLockedBlock(page->data);
        page->data = nullptr;
        stream->resident[lowest] = stream->resident[--stream->residentCount];
    }
}

// The megabyte that a write of bytes [start, start + length) completed, if
// it completed one, goes to the disk (StreamWriteBehind). Pages are written
// in order, each well under a megabyte.
constexpr int32_t kWriteBehindBytes = 1 << 20;
void WriteBehind(const Stream* stream, int32_t start, int32_t length) {
    const int32_t end = start + length;
    if (end / kWriteBehindBytes == start / kWriteBehindBytes) return;
    const int32_t boundary = end / kWriteBehindBytes * kWriteBehindBytes;
    DosStartWriteBack(stream->handle, boundary - kWriteBehindBytes, kWriteBehindBytes);
}

} // namespace

StreamPage* StreamGetPage(Stream* stream) {
    StreamClosePutWindow(stream);
    if (stream->position < 0 || stream->pageSize <= 0) return nullptr;
    int32_t index = stream->position / stream->pageSize;
    if (index >= kMaxStreamPages) return nullptr;
    if (IsSequential(stream) && !PassEarlierPages(stream, index)) return nullptr;
    if (index >= stream->pageCount && !AddPageRecords(stream, index)) return nullptr;

    StreamPage* page = &stream->pages[index];
    if (page->data) return page;
    bool refused = false;
    if (MayAskForBlock(stream)) {
        page->data = AllocLockedBlock(GHND, static_cast<uint32_t>(stream->pageSize));
        if (page->data) stream->resident[stream->residentCount++] = index;
        refused = !page->data;
    }
    if (!page->data && !TakeVictimBlock(stream, page)) {
        if (refused) {
            DosNoteFailure(ENOMEM);
            NoteFailure(stream);
        }
        return nullptr;
    }

    if (page->offset < stream->length) {
        int32_t rest = stream->length - page->offset;
        StreamFillPage(stream, page, rest < stream->pageSize ? rest : stream->pageSize);
    }
    return page;
}

// Only pages with a block are candidates, and those are the resident ones:
// the scan does not grow with the stream.
StreamPage* StreamChooseVictim(Stream* stream) {
    StreamPage* kept = nullptr;
    for (int16_t i = 0; i < stream->residentCount; ++i) {
        StreamPage* page = &stream->pages[stream->resident[i]];
        if (!page->data) continue;
        // Ties stay with the lower index.
        if (!kept || page->stamp < kept->stamp || (page->stamp == kept->stamp && page < kept)) kept = page;
    }
    return kept;
}

int16_t StreamWriteBackPage(Stream* stream, StreamPage* page) {
    StreamClosePutWindow(stream);
    if (page->dirtyLength == 0) return 0;
    int16_t result = 0;
    DosClearLastError();
    if (IsSequential(stream)) {
        // Only the next bytes of the descriptor can be written.
        if (page->dirtyStart != stream->sequentialAt) {
            result = -1;
        } else {
            uint16_t written = DosWriteHuge(stream->handle, page->data + (page->dirtyStart - page->offset),
                                            static_cast<uint32_t>(page->dirtyLength));
            if (written < page->dirtyLength) result = -1;
            else stream->sequentialAt += page->dirtyLength;
        }
    } else if (DosSeek(stream->handle, page->dirtyStart, 0) == -1) {
        result = -1;
    } else {
        uint16_t written = DosWriteHuge(stream->handle, page->data + (page->dirtyStart - page->offset),
                                        static_cast<uint32_t>(page->dirtyLength));
        if (written < page->dirtyLength) result = -1;
        else if (stream->flags & SF_WRITE_BEHIND) WriteBehind(stream, page->dirtyStart, page->dirtyLength);
    }
    if (result == -1) NoteFailure(stream);
    // A page held by StreamKeepUnwrittenPages is tried again at close; on
    // other streams a failed write-back loses the page's changes.
    if (result == 0 || !KeepsUnwritten(stream) || IsSequential(stream)) page->dirtyLength = 0;
    return result;
}

void StreamFillPage(Stream* stream, StreamPage* page, int32_t count) {
    StreamClosePutWindow(stream);
    if (count <= 0 || count > stream->pageSize) return;
    // A sequential stream's descriptor may be write-only, and what it got is
    // gone.
    if (IsSequential(stream)) return;
    DosClearLastError();
    if (DosSeek(stream->handle, page->offset, 0) == -1 ||
        DosReadHuge(stream->handle, page->data, static_cast<uint32_t>(count)) != static_cast<uint16_t>(count)) {
        // A read that ends early at the end of the file is no failure.
        if (DosLastError()) NoteFailure(stream);
    }
}

} // namespace qtx
