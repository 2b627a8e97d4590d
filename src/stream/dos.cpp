// The file primitives (dos.h). Free: their implementation over POSIX
// (tests/stream/dos_test.cpp, disk_test.cpp).
#include "stream/dos.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>


namespace qtx {

namespace {

thread_local int lastError = 0;

void NoteFailure(int error) { lastError = error ? error : EIO; }

// Linux moves at most about 2 GB per call; a flat buffer is still cut into
// pieces so that a short piece (end of file, full disk) does not stop the
// later ones, as the callers expect.
constexpr uint32_t kPieceBytes = 0x40000000;

bool FitsHandle(int fd) { return fd >= kFirstOwnDescriptor && fd <= INT16_MAX && (fd & kMemoryStreamHandle) == 0; }

// A descriptor the library opened becomes a handle once it is moved where
// handles may be (DosMoveDescriptor).
int16_t HandleFromDescriptor(int fd) {
    if (fd < 0) return -1; // the open noted why
    fd = DosMoveDescriptor(fd);
    if (fd < 0) {
        NoteFailure(errno);
        return -1;
    }
    return static_cast<int16_t>(fd);
}

int OpenRetrying(const char* name, int oflags, mode_t mode) {
    int fd;
    do {
        fd = open(name, oflags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) NoteFailure(errno);
    return fd;
}

// Moves one piece, looping over partial transfers; stops at the end of the
// file, a failure or a write that makes no progress.
uint32_t ReadPiece(int fd, uint8_t* buffer, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) NoteFailure(errno);
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

uint32_t WritePiece(int fd, const uint8_t* buffer, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            NoteFailure(n < 0 ? errno : EIO);
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

} // namespace

int DosMoveDescriptor(int fd) {
    if (fd < 0 || FitsHandle(fd)) return fd;
    int from = kFirstOwnDescriptor;
    while (from <= INT16_MAX) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, from);
        if (copy < 0 || FitsHandle(copy)) {
            const int e = errno;
            close(fd);
            errno = e;
            return copy;
        }
        close(copy);
        if (copy > INT16_MAX) break;
        // Past the run of numbers that carry the memory-stream bit.
        from = (copy | (2 * kMemoryStreamHandle - 1)) + 1;
    }
    close(fd);
    errno = EMFILE;
    return -1;
}

int16_t DosOpen(const char* name, uint8_t access, bool truncate) {
    if (!name) return -1;
    int oflags;
    switch (access & 3) {
    case 0: oflags = O_RDONLY; break;
    case 1: oflags = O_WRONLY; break;
    case 2: oflags = O_RDWR; break;
    default: return -1;
    }
    if (truncate && oflags != O_RDONLY) oflags |= O_TRUNC;
    return HandleFromDescriptor(OpenRetrying(name, oflags, 0));
}

int16_t DosCreate(const char* name, uint16_t /*attribute*/) {
    if (!name) return -1;
    return HandleFromDescriptor(OpenRetrying(name, O_RDWR | O_CREAT | O_TRUNC, 0666));
}

int32_t DosSeek(int16_t handle, int32_t offset, int16_t origin) {
    int whence;
    switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return -1;
    }
    if (handle < 0) return -1;
    off_t at = lseek(handle, offset, whence);
    if (at < 0) NoteFailure(errno);
    if (at < 0 || at > INT32_MAX) return -1;
    return static_cast<int32_t>(at);
}

int16_t DosCreateAnonymous() {
    int fd = memfd_create("qtxogif", MFD_CLOEXEC);
    if (fd < 0) {
        const char* folder = std::getenv("TMPDIR");
        fd = OpenRetrying(folder && *folder ? folder : "/tmp", O_RDWR | O_TMPFILE, 0600);
    }
    return HandleFromDescriptor(fd);
}

void DosClose(int16_t handle) {
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried.
    if (handle >= 0) close(handle);
}

namespace {

// A huge transfer in pieces of kPieceBytes, each moved whole by `move`;
// the count is told modulo 65,536, as the 16-bit call tells it.
template <class Byte, class Move>
uint16_t MoveHuge(int16_t handle, Byte* at, uint32_t count, Move move) {
    if (handle < 0 || !at) return 0;
    uint32_t total = 0;
    while (count > 0) {
        const uint32_t piece = count < kPieceBytes ? count : kPieceBytes;
        total += move(handle, at, piece);
        at += piece;
        count -= piece;
    }
    return static_cast<uint16_t>(total);
}

} // namespace

uint16_t DosReadHuge(int16_t handle, void* buffer, uint32_t count) {
    return MoveHuge(handle, static_cast<uint8_t*>(buffer), count, ReadPiece);
}

uint16_t DosWriteHuge(int16_t handle, const void* buffer, uint32_t count) {
    return MoveHuge(handle, static_cast<const uint8_t*>(buffer), count, WritePiece);
}

void DosStartWriteBack(int16_t handle, int32_t offset, uint32_t count) {
    if (handle < 0 || offset < 0) return;
    const int saved = errno;
    sync_file_range(handle, offset, count, SYNC_FILE_RANGE_WRITE);
    errno = saved;
}

int DosLastError() { return lastError; }

void DosNoteFailure(int error) { NoteFailure(error); }

void DosClearLastError() { lastError = 0; }

void* HugeMemCopy(void* destination, const void* source, uint32_t count) {
    if (count == 0) return destination;
    std::memmove(destination, source, count);
    return static_cast<uint8_t*>(destination) + count;
}

} // namespace qtx
