// Files, descriptors and pipes for one conversion (file_conversion.h). Free,
// within its contract (tests/filter/, tests/tool/, tests/hostile/).
#include "filter/file_conversion.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dib/header_bytes.h"
#include "dib/stream_extent.h"
#include "filter/filter.h"
#include "filter/memory_designator.h"
#include "platform/bytes.h"
#include "filter/output_file.h"
#include "qtxogif.h"
#include "stream/dos.h"

namespace qtx {

namespace {

constexpr uint32_t kFirstCapacity = 1u << 20;
constexpr uint32_t kMaxCapacity = 1u << 30; // the largest block the platform gives
constexpr auto kFileBytes = static_cast<uint32_t>(kFileHeaderBytes);
constexpr uint32_t kHeadBytes = static_cast<uint32_t>(kStreamHeadBytes);

// Reads exactly count bytes unless the end comes first; the bytes read, or
// -1 with errno set.
ssize_t ReadFully(int fd, uint8_t* to, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, to + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// How much to hold at first for a stream of unknown length: what the
// bitmap's file header says its file takes, when it says something a
// bitmap could be, else a start to grow from.
uint32_t FirstCapacity(const uint8_t* head, uint32_t got) {
    if (got < kFileBytes || head[0] != 'B' || head[1] != 'M') return kFirstCapacity;
    const uint32_t size = LoadU32(head + kFileSize);
    if (size < kFileBytes || size >= kMaxCapacity) return kFirstCapacity;
    return size + 1; // + 1: the end is seen without a regrowth
}

// Reads the descriptor into one block that the input stream then takes
// over, so the bytes are read once and held once. A stream of unknown length
// is read only as far as a bitmap can reach (dib/stream_extent.h): not past
// its first bytes when they are no bitmap's, and not past the end its
// headers declare. The block's size comes from the file's size or else the
// bitmap's own header; only an input longer than that grows it (by
// doubling). 0, or an errno value.
int ReadToEnd(int fd, MemoryDesignator& input) {
    uint8_t head[kHeadBytes];
    uint32_t capacity = kFirstCapacity;
    uint32_t headLength = 0;
    uint64_t extent = UINT64_MAX;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        const off_t rest = st.st_size - (at > 0 ? at : 0);
        if (rest > static_cast<off_t>(kMaxCapacity)) return EFBIG;
        if (rest >= 0) capacity = static_cast<uint32_t>(rest) + 1;
    } else {
        const ssize_t n = ReadFully(fd, head, kHeadBytes);
        if (n < 0) return errno;
        headLength = static_cast<uint32_t>(n);
        capacity = FirstCapacity(head, headLength);
        // Not a bitmap: its first bytes are enough for the reader to say so.
        extent = headLength < kHeadBytes ? headLength : BitmapStreamExtent(head, headLength);
        if (extent == 0) extent = headLength;
        if (extent < capacity) capacity = static_cast<uint32_t>(extent > headLength ? extent : headLength + 1);
        // A file size field smaller than the bytes already read must not
        // shrink the block below them.
        if (capacity <= headLength) capacity = headLength + 1;
    }
    OwnedBlock block;
    if (!block.Take(GHND, capacity)) return ENOMEM;
    std::memcpy(block.Get(), head, headLength);
    uint32_t length = headLength;
    for (bool atEnd = (headLength > 0 && headLength < kHeadBytes) || length >= extent; !atEnd;) {
        if (length == capacity) {
            if (capacity == kMaxCapacity) return EFBIG;
            uint32_t grown = capacity > kMaxCapacity / 2 ? kMaxCapacity : capacity * 2;
            if (extent < grown) grown = static_cast<uint32_t>(extent);
            // The bigger block is taken before the full one goes.
            OwnedBlock bigger;
            if (!bigger.Take(GHND, grown)) return ENOMEM;
            std::memcpy(bigger.Get(), block.Get(), length);
            block = std::move(bigger);
            capacity = grown;
        }
        uint32_t want = capacity - length;
        if (extent - length < want) want = static_cast<uint32_t>(extent - length);
        const ssize_t n = read(fd, block.Get() + length, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        length += static_cast<uint32_t>(n);
        // The rest of the stream, if any, is not the bitmap's: it stays unread.
        if (n == 0 || length >= extent) atEnd = true;
    }
    if (length > 0) input.hold(std::move(block), length);
    return 0;
}

// An input descriptor of a regular file is read where it lies, from its
// offset on, in the pages of a stream as a file named as the input is, so
// memory does not grow with its size. It goes through a duplicate: a handle
// stream takes no descriptor 0, and the caller's stays open. Afterwards the
// file is left at its end, as a reading to the end would leave it.
struct InPlaceInput {
    int handle = -1;
    int32_t base = 0;
    InPlaceInput() = default;
    ~InPlaceInput() {
        if (handle < 0) return;
        lseek(handle, 0, SEEK_END);
        close(handle);
    }
    InPlaceInput(const InPlaceInput&) = delete;
    InPlaceInput& operator=(const InPlaceInput&) = delete;
};

// Whether fd (described by st) is read in place; else it is read to its end
// into one block, as pipes, sockets and terminals are. An offset past the
// end, or inside a file longer than positions reach (the stream would miss
// bytes that one from the start reaches), keeps the block too.
bool TakeInPlace(int fd, const struct stat& st, InPlaceInput& in) {
    if (!S_ISREG(st.st_mode)) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return false;
#ifdef O_PATH
    if (flags & O_PATH) return false;
#endif
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at > st.st_size || at > INT32_MAX) return false;
    if (at > 0 && st.st_size > INT32_MAX) return false;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    if ((copy & kMemoryStreamHandle) || copy > INT16_MAX) {
        close(copy);
        return false;
    }
    in.handle = copy;
    in.base = static_cast<int32_t>(at);
    return true;
}

// The input behind a descriptor: in place when it allows that, else read to
// its end into memory. 0, or an errno value.
int TakeDescriptor(int fd, MemoryDesignator& memory, InPlaceInput& inPlace) {
    struct stat st;
    if (fstat(fd, &st) == 0 && TakeInPlace(fd, st, inPlace)) return 0;
    return ReadToEnd(fd, memory);
}

// A failure for want of memory says so (64), whichever step it stopped.
int16_t Fail(FileConversion& c, int16_t code, int error) {
    c.error = error;
    return error == ENOMEM ? int16_t{QTX_ERR_NO_MEMORY} : code;
}

int16_t SameFileRefused(FileConversion& c) {
    c.sameFile = true;
    return QTX_ERR_OUTPUT_OPEN;
}

int16_t Convert(FileConversion& c) {

    // The input first: its failure comes first.
    MemoryDesignator memory;
    InPlaceInput inPlace;
    const void* input = memory.bytes;
    struct stat inputStatus {};
    if (c.inputPath) {
        if (stat(c.inputPath, &inputStatus) != 0) return Fail(c, QTX_ERR_INPUT_OPEN, errno);
        if (S_ISDIR(inputStatus.st_mode)) return Fail(c, QTX_ERR_INPUT_OPEN, EISDIR);
        if (S_ISREG(inputStatus.st_mode)) {
            input = c.inputPath;
        } else {
            // An output that is this FIFO or pipe would get the GIF mixed
            // into the input, or wait for a reader that never comes: refused
            // before the input is opened (which waits for a writer).
            if (c.outputPath && NamesInput(c.outputPath, inputStatus)) return SameFileRefused(c);
            // Read once: a FIFO or a pipe has no second reading. A name of
            // one of the process's descriptors is read through it (a socket
            // cannot be opened by name).
            const int named = NamedDescriptor(c.inputPath);
            int fd = named;
            if (fd < 0) {
                do {
                    fd = open(c.inputPath, O_RDONLY | O_CLOEXEC);
                } while (fd < 0 && errno == EINTR);
            }
            if (fd < 0) return Fail(c, QTX_ERR_INPUT_OPEN, errno);
            const int e = TakeDescriptor(fd, memory, inPlace);
            if (fd != named) close(fd);
            if (e) return Fail(c, QTX_ERR_INPUT_OPEN, e);
        }
    } else {
        if (fstat(c.inputDescriptor, &inputStatus) != 0) return Fail(c, QTX_ERR_INPUT_OPEN, errno);
        if (!S_ISREG(inputStatus.st_mode) && c.outputPath && NamesInput(c.outputPath, inputStatus))
            return SameFileRefused(c);
        if (const int e = TakeDescriptor(c.inputDescriptor, memory, inPlace))
            return Fail(c, QTX_ERR_INPUT_OPEN, e);
    }

    OutputFile file;
    int16_t handle;
    bool direct;
    if (c.outputPath) {
        const int e = file.Open(c.outputPath, &inputStatus);
        if (e == kOutputIsInput) return SameFileRefused(c);
        if (e) return Fail(c, QTX_ERR_OUTPUT_OPEN, e);
        direct = file.Direct();
        handle = static_cast<int16_t>(file.Descriptor());
        if (file.Descriptor() > INT16_MAX) return Fail(c, QTX_ERR_OUTPUT_OPEN, EMFILE);
    } else {
        struct stat st;
        if (fstat(c.outputDescriptor, &st) != 0) return Fail(c, QTX_ERR_OUTPUT_OPEN, errno);
        if (SameObject(inputStatus, st)) return SameFileRefused(c);
        if (c.outputDescriptor > INT16_MAX) return Fail(c, QTX_ERR_OUTPUT_OPEN, EMFILE);
        direct = true;
        handle = static_cast<int16_t>(c.outputDescriptor);
    }

    Conversion conversion{};
    conversion.options = c.options;
    conversion.writeBehind = c.outputPath && file.Replaces();
    const int16_t code =
        inPlace.handle >= 0
            ? RunConversionBetweenHandles(conversion, static_cast<int16_t>(inPlace.handle), inPlace.base, handle,
                                          direct, BitmapReader::Full)
            : RunConversionToHandle(conversion, input, handle, direct, BitmapReader::Full);
    c.info = conversion.info;
    if (code != QTX_OK) {
        c.error = conversion.error;
        file.Abandon();
        return code;
    }
    if (c.outputPath) {
        if (const int e = file.Commit()) return Fail(c, QTX_ERR_OUTPUT_CLOSE, e);
    }
    return QTX_OK;
}

} // namespace

int16_t ConvertFiles(FileConversion& c) {
    c.error = 0;
    c.sameFile = false;
    try {
        return Convert(c);
    } catch (...) {
        // A name that could not be copied: everything taken so far was
        // released on the way out (the temporary file removed).
        return Fail(c, QTX_ERR_NO_MEMORY, ENOMEM);
    }
}

} // namespace qtx
