// Writing a GIF to a named output without ever leaving half of one behind.
//
// A regular file, new or existing, is written as a temporary file in the
// folder of the final target (symbolic links are followed to it; a dangling
// link creates its target) and renamed over the target only once the GIF is
// complete, so a failed or cancelled conversion leaves an existing file as
// it was and no new file at all. The folder is held open and every name in
// it is used relative to it (openat, renameat), so a working directory of
// any depth works. Anything that is not a regular file (a
// device, a FIFO, a pipe, a socket or a terminal) cannot be replaced and is
// written directly, in order. So is a name of one of the process's own
// descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N), whatever it is open
// on: it is written through that descriptor, as "> file" or ">> file" in a
// shell expects.
//
// Free, within its contract (tests/tool/filesystem_test.cpp,
// tests/hostile/files_test.cpp).
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace qtx {

// Open's result when the target is the input file itself.
inline constexpr int kOutputIsInput = -1;

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Abandon(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Gets a descriptor for the GIF that `path` names. `input`, when not
    // null, is the input's status: a target that is that same file, pipe or
    // FIFO (SameObject) is refused with kOutputIsInput before anything is
    // opened for writing. An existing file
    // that the process may not write is refused (EACCES), as an open for
    // writing would be. Otherwise 0 or the errno value of what failed.
    int Open(const char* path, const struct stat* input);

    int Descriptor() const { return fd_; }
    // Written in place (not a regular file): in order, never positioned.
    bool Direct() const { return direct_; }
    // The GIF goes to a temporary file that Commit renames over an existing one.
    bool Replaces() const { return replaces_; }

    // Puts the complete GIF in place: a replaced file keeps its permission
    // bits, its ACL and its other extended attributes, its owner where the
    // process may set it and its group where the process may set that; a
    // new one was created 0666 less the umask in force (or as the folder's
    // default ACL says). 0, or the errno value of what failed (the close, the
    // copy of the ACL, the rename), in which case nothing new is left.
    int Commit();
    // Removes the temporary file; a direct output is only closed.
    void Abandon();

private:
    friend void RemovePendingTemporaries();
    void Unlist();
    int fd_ = -1;
    bool direct_ = false;
    bool replaces_ = false;
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int folder_ = -1;   // the target's folder, while a temporary file is in it
    std::string path_;  // the target as followed to its last link, for messages and attributes
    std::string name_;  // the target's name in its folder
    std::string temp_;  // the temporary file's name in the folder; empty once renamed or removed
    OutputFile* previous_ = nullptr;
    OutputFile* next_ = nullptr;
};

// Whether an output with status `output` is the input with status `input`:
// the same device and inode, for every kind of file but a socket, which
// carries a stream each way and so may be both.
bool SameObject(const struct stat& input, const struct stat& output);

// Whether `path` names the input (status `input`), by a name of one of the
// process's descriptors or by its own name; looked at without opening it.
bool NamesInput(const char* path, const struct stat& input);

// The descriptor of this process that `path` names through the system's
// descriptor links (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to
// one of them), or -1 when it names none.
int NamedDescriptor(const char* path);

// For a process about to end on a signal (from a thread that waits for it,
// not from a signal handler): removes every temporary file not yet renamed
// and keeps the lock it takes, so that no output is created or renamed after
// it. The process must end right after.
void RemovePendingTemporaries();

} // namespace qtx
