// The output file (output_file.h). Free, within its contract
// (tests/tool/filesystem_test.cpp, tests/hostile/files_test.cpp).
#include "filter/output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "stream/dos.h"

namespace qtx {

namespace {

constexpr int kMaxLinkHops = 40; // as the kernel's own limit
constexpr mode_t kPermissionBits = 07777;
constexpr int kTemporaryNameTries = 100;
constexpr char kAccessAcl[] = "system.posix_acl_access";

// Guards the list of temporary files that are not yet renamed or removed,
// and every creation, rename and removal of one.
std::mutex pendingLock;
OutputFile* pendingHead = nullptr;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links, by name, to the last one's target: the file to
// replace, or the name a new file must be created under so that `path`
// names it (a dangling link promises it). Relative names stay relative, so
// no name grows with the working directory's depth.
int FollowLinks(const std::string& path, std::string* target) {
    std::string at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            *target = at;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            *target = at;
            return 0;
        }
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
        if (access >= 0 && (access & O_ACCMODE) != O_RDONLY) return fcntl(fd, F_DUPFD_CLOEXEC, kFirstOwnDescriptor);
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

// Six characters for a temporary name, from the system's random source or,
// where it gives none, from the clock and a count.
void RandomSuffix(char* out) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> count{0};
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
               (static_cast<uint64_t>(getpid()) << 40) ^ (uint64_t{count.fetch_add(1)} * 0x9E3779B97F4A7C15ull);
    }
    for (int i = 0; i < 6; ++i) {
        out[i] = kLetters[bits % (sizeof kLetters - 1)];
        bits /= sizeof kLetters - 1;
    }
}

// The extended attributes of the file `name` in `folder` (the path `path`
// when it cannot be opened for reading), as a list of names, or an empty
// list. ENOTSUP (no attributes on that file system) is no failure.
struct Attributes {
    int fd = -1;
    std::string path;
    std::string names;

    ssize_t List(char* into, size_t size) const {
        return fd >= 0 ? flistxattr(fd, into, size) : llistxattr(path.c_str(), into, size);
    }
    ssize_t Get(const char* name, void* into, size_t size) const {
        return fd >= 0 ? fgetxattr(fd, name, into, size) : lgetxattr(path.c_str(), name, into, size);
    }
    ~Attributes() {
        if (fd >= 0) close(fd);
    }
};

// 0, or the errno value when the names cannot be listed for a reason other
// than the file system having none.
int ListAttributes(Attributes& a) {
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t size = a.List(nullptr, 0);
        // No attributes on that file system, or the file went away.
        if (size < 0) return errno == ENOTSUP || errno == ENOENT ? 0 : errno;
        if (size == 0) return 0;
        a.names.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = a.List(a.names.data(), a.names.size());
        if (got >= 0) {
            a.names.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return errno; // else it grew meanwhile
    }
    return ERANGE;
}

// Copies one attribute to the descriptor; 0 or the errno value.
int CopyAttribute(const Attributes& from, const char* name, int to) {
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t size = from.Get(name, nullptr, 0);
        if (size < 0) return errno == ENODATA ? 0 : errno; // removed meanwhile
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t got = from.Get(name, value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return errno == ENODATA ? 0 : errno;
        return fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) == 0 ? 0 : errno;
    }
    return ERANGE;
}

// Gives the temporary file `to` the extended attributes of the file it
// replaces, as `cp -p` and editors that save by rename do: the ACL above
// all, since the group bits of a file with an ACL are its mask, and without
// the ACL they would be the whole group's. Others (user.*, security.*,
// trusted.*) are copied where the process may set them. An ACL the new
// file inherited from the folder's default, which the old file did not
// have, is removed. 0, or the errno value when the ACL cannot be copied.
int CopyAttributes(int folder, const std::string& name, const std::string& path, int to) {
    Attributes from;
    from.path = path;
    from.fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (const int e = ListAttributes(from)) return e;
    bool hasAcl = false;
    for (size_t at = 0; at < from.names.size(); at += std::strlen(from.names.c_str() + at) + 1) {
        const char* attribute = from.names.c_str() + at;
        const bool acl = std::strcmp(attribute, kAccessAcl) == 0;
        hasAcl = hasAcl || acl;
        const int e = CopyAttribute(from, attribute, to);
        if (e && acl) return e;
    }
    if (!hasAcl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
    return 0;
}

// A socket carries a stream each way (inetd and socat hand a service one
// socket as its input and its output); every other kind of file is one.
bool SameKind(mode_t mode) { return !S_ISSOCK(mode); }

} // namespace

bool SameObject(const struct stat& input, const struct stat& output) {
    return SameKind(input.st_mode) && (input.st_mode & S_IFMT) == (output.st_mode & S_IFMT) &&
           input.st_dev == output.st_dev && input.st_ino == output.st_ino;
}

bool NamesInput(const char* path, const struct stat& input) {
    struct stat st;
    if (const int named = NamedDescriptor(path); named >= 0 && fstat(named, &st) == 0 && SameObject(input, st))
        return true;
    return stat(path, &st) == 0 && SameObject(input, st);
}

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
        if (input && SameObject(*input, st)) return kOutputIsInput;
        const int access = fcntl(named, F_GETFL);
        if (access >= 0 && (access & O_ACCMODE) != O_RDONLY) {
            fd_ = fcntl(named, F_DUPFD_CLOEXEC, kFirstOwnDescriptor);
            if (fd_ < 0) return errno;
            direct_ = true;
            return 0;
        }
    }
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (input && SameObject(*input, st)) return kOutputIsInput;
        if (!S_ISREG(st.st_mode)) {
            // Opened by its own name: a device, a FIFO, or a pipe named by a
            // descriptor link that this process holds only for reading.
            int fd = OpenRetrying(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && errno == ENXIO && S_ISSOCK(st.st_mode)) fd = DuplicateHeldSocket(st);
            if (fd < 0) return errno;
            fd_ = DosMoveDescriptor(fd);
            if (fd_ < 0) return errno;
            direct_ = true;
            return 0;
        }
        // A file the process could not write is not replaced behind its
        // back, though the folder would allow the rename.
        if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return errno;
        if (const int e = FollowLinks(path, &path_)) return e;
        replaces_ = true;
        mode_ = st.st_mode & kPermissionBits;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else {
        if (errno != ENOENT) return errno;
        if (const int e = FollowLinks(path, &path_)) return e;
    }
    name_ = NameOf(path_);
    if (name_.empty()) return EISDIR;
    int folder = OpenRetrying(FolderOf(path_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return errno;
    folder = DosMoveDescriptor(folder);
    if (folder < 0) return errno;
    // A new file is created as any program creates one, 0666 less the umask
    // in force now (or as the folder's default ACL says); a replacement is
    // kept private until it has the old file's owner, ACL and mode.
    const mode_t createMode = replaces_ ? 0600 : 0666;
    std::string temp = ".qtxogif-XXXXXX";
    std::lock_guard<std::mutex> hold(pendingLock);
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < kTemporaryNameTries; ++tries) {
        RandomSuffix(temp.data() + temp.size() - 6);
        do {
            fd = openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) fd = DosMoveDescriptor(fd);
    if (fd < 0) {
        const int e = errno;
        // A name was made and the descriptor could not be moved: remove it.
        if (e != EEXIST) unlinkat(folder, temp.c_str(), 0);
        close(folder);
        return e;
    }
    fd_ = fd;
    folder_ = folder;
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
    if (folder_ >= 0) close(folder_);
    folder_ = -1;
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
        // The owner first, since a change of owner clears the set-id bits
        // and file capabilities; then the attributes, the mode last. Only a
        // privileged process may give a file away, but a member of the
        // file's group may give it that group.
        mode_t mode = mode_;
        if (fchown(fd_, uid_, gid_) != 0) {
            mode &= ~static_cast<mode_t>(S_ISUID);
            if (fchown(fd_, static_cast<uid_t>(-1), gid_) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
        }
        int e = CopyAttributes(folder_, name_, path_, fd_);
        if (!e && fchmod(fd_, mode) != 0) e = errno;
        if (e) {
            Abandon();
            return e;
        }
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
    if (renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) {
        result = errno;
        unlinkat(folder_, temp_.c_str(), 0);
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
    unlinkat(folder_, temp_.c_str(), 0);
    Unlist();
}

void RemovePendingTemporaries() {
    pendingLock.lock(); // never released: the process ends next
    for (OutputFile* f = pendingHead; f; f = f->next_) unlinkat(f->folder_, f->temp_.c_str(), 0);
}

} // namespace qtx
