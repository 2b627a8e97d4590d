#include "filter/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace qtx {

namespace {

constexpr int kMaxLinkHops = 40; // as the kernel's own limit
constexpr mode_t kPermissionBits = 07777;

// Guards the list of temporary files that are not yet renamed or removed,
// and every creation, rename and removal of one.
std::mutex pendingLock;
OutputFile* pendingHead = nullptr;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The process's umask, read once: umask() itself can only be read by
// setting it, which would race with files other threads create.
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        if (FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status))
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(status);
            if (found) return static_cast<mode_t>(value);
        }
        const mode_t old = umask(022);
        umask(old);
        return old;
    }();
    return mask;
}

// The name a new file must be created under so that `path` names it: a
// dangling symbolic link is followed, by name, to the file it promises.
int FollowToNewName(const std::string& path, std::string* target) {
    std::string at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            *target = at;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) return ENOENT; // it went away between the two looks
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = readlink(at.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) >= link.size()) return ENAMETOOLONG;
        link.resize(static_cast<size_t>(n));
        at = link[0] == '/' ? link : FolderOf(at) + "/" + link;
    }
    return ELOOP;
}

// A socket cannot be opened by a name, not even its /proc/self/fd one; one
// that this process holds open for writing (standard output, say) is written
// through a duplicate of that descriptor. -1 with ENXIO when none is held.
int DuplicateHeldSocket(const struct stat& target) {
    constexpr int kDescriptorsLooked = 1024;
    for (int fd = 0; fd < kDescriptorsLooked; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
        const int access = fcntl(fd, F_GETFL);
        if (access >= 0 && (access & O_ACCMODE) != O_RDONLY) return fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    errno = ENXIO;
    return -1;
}

int OpenRetrying(const char* path, int flags) {
    int fd;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int NamedDescriptor(const char* path) {
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    const char* const folders[] = {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/", own.c_str()};
    std::string at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        for (const char* folder : folders) {
            const size_t n = std::strlen(folder);
            if (at.compare(0, n, folder) != 0 || at.size() == n || at.size() > n + 9) continue;
            if (at.find_first_not_of("0123456789", n) != std::string::npos) continue;
            return std::atoi(at.c_str() + n);
        }
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
        char link[PATH_MAX];
        const ssize_t got = readlink(at.c_str(), link, sizeof link - 1);
        if (got <= 0) return -1;
        link[got] = 0;
        at = link[0] == '/' ? std::string(link) : FolderOf(at) + "/" + link;
    }
    return -1;
}

int OutputFile::Open(const char* path, const struct stat* input) {
    Abandon();
    if (!path || !*path) return ENOENT;
    struct stat st;
    // A name of one of the process's own descriptors means that descriptor,
    // whatever it is open on (as for "> file" or ">> file" in a shell): it
    // is written through a duplicate, at its offset, never renamed over.
    if (const int named = NamedDescriptor(path); named >= 0) {
        if (fstat(named, &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        const int access = fcntl(named, F_GETFL);
        if (access >= 0 && (access & O_ACCMODE) != O_RDONLY) {
            if (input && S_ISREG(input->st_mode) && input->st_dev == st.st_dev && input->st_ino == st.st_ino)
                return kOutputIsInput;
            fd_ = fcntl(named, F_DUPFD_CLOEXEC, 0);
            if (fd_ < 0) return errno;
            direct_ = true;
            return 0;
        }
    }
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) {
            // Opened by its own name: a device, a FIFO, or a pipe named by a
            // descriptor link that this process holds only for reading.
            fd_ = OpenRetrying(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0 && errno == ENXIO && S_ISSOCK(st.st_mode)) fd_ = DuplicateHeldSocket(st);
            if (fd_ < 0) return errno;
            direct_ = true;
            return 0;
        }
        if (input && S_ISREG(input->st_mode) && input->st_dev == st.st_dev && input->st_ino == st.st_ino)
            return kOutputIsInput;
        // A file the process could not write is not replaced behind its
        // back, though the folder would allow the rename.
        if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return errno;
        char* real = realpath(path, nullptr);
        if (!real) return errno;
        target_ = real;
        std::free(real);
        replaces_ = true;
        mode_ = st.st_mode & kPermissionBits;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else {
        if (errno != ENOENT) return errno;
        if (int e = FollowToNewName(path, &target_)) return e;
    }
    std::string temp = FolderOf(target_) + "/.qtxogif-XXXXXX";
    std::lock_guard<std::mutex> hold(pendingLock);
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    fd_ = fd;
    temp_ = std::move(temp);
    next_ = pendingHead;
    if (pendingHead) pendingHead->previous_ = this;
    pendingHead = this;
    return 0;
}

// Under pendingLock: the temporary file is gone (renamed or removed), so a
// signal no longer has it to remove.
void OutputFile::Unlist() {
    if (previous_) previous_->next_ = next_;
    else pendingHead = next_;
    if (next_) next_->previous_ = previous_;
    previous_ = next_ = nullptr;
    temp_.clear();
}

int OutputFile::Commit() {
    if (fd_ < 0) return EBADF;
    if (direct_) {
        const int result = close(fd_) == 0 || errno == EINTR ? 0 : errno;
        fd_ = -1;
        direct_ = false;
        return result;
    }
    if (replaces_) {
        // Best effort: only a privileged process may give a file away. The
        // owner first, since a change of owner clears the set-id bits.
        static_cast<void>(fchown(fd_, uid_, gid_) == 0);
        static_cast<void>(fchmod(fd_, mode_) == 0);
    } else if (fchmod(fd_, 0666 & ~ProcessUmask()) != 0) {
        const int e = errno;
        Abandon();
        return e;
    }
    const int closed = close(fd_);
    const int closeError = errno;
    fd_ = -1;
    if (closed != 0 && closeError != EINTR) {
        Abandon();
        return closeError;
    }
    std::lock_guard<std::mutex> hold(pendingLock);
    int result = 0;
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        result = errno;
        unlink(temp_.c_str());
    }
    Unlist();
    return result;
}

void OutputFile::Abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    direct_ = false;
    replaces_ = false;
    if (temp_.empty()) return;
    std::lock_guard<std::mutex> hold(pendingLock);
    unlink(temp_.c_str());
    Unlist();
}

void RemovePendingTemporaries() {
    pendingLock.lock(); // never released: the process ends next
    for (OutputFile* f = pendingHead; f; f = f->next_) unlink(f->temp_.c_str());
}

} // namespace qtx
