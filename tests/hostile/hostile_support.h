// What the tests of conversions in a hostile environment share: bitmaps,
// a child process to change what a process may do (its descriptors, ids,
// limits, working directory) without touching the test's own, and looks at
// what a conversion leaves behind (temporary files, descriptors).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bmp_builder.h"
#include "gif_decode.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace hostile {

inline std::vector<uint8_t> Bitmap(int32_t width = 40, int32_t height = 30, uint16_t bits = 8, uint32_t seed = 5) {
    return PatternBitmap(width, height, bits, seed);
}

// A bitmap of run-length encoded data as given (compression 1 for RLE8,
// 2 for RLE4).
inline std::vector<uint8_t> RleBitmap(int32_t width, int32_t height, uint16_t bits, std::vector<uint8_t> data) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.bitCount = bits;
    s.compression = bits == 8 ? 1 : 2;
    s.pixelData = std::move(data);
    return BuildBmp(s);
}

// RLE8 rows that each hold `value` across the width in runs, ended by end
// of line; the last one by end of bitmap instead when `endOfBitmap`.
inline std::vector<uint8_t> Rle8Rows(int32_t width, int32_t rows, uint8_t value, bool endOfBitmap = true) {
    std::vector<uint8_t> data;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t left = width; left > 0; left -= 255) {
            data.push_back(static_cast<uint8_t>(left > 255 ? 255 : left));
            data.push_back(value);
        }
        data.push_back(0);
        data.push_back(r + 1 == rows && endOfBitmap ? 1 : 0);
    }
    return data;
}

// The GIF the exports write for `bmp`, through memory.
inline std::vector<uint8_t> ReferenceGif(const std::vector<uint8_t>& bmp) {
    void* gif = nullptr;
    size_t length = 0;
    if (QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr) != QTX_OK) return {};
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    return bytes;
}

// Runs `body` in a child process and returns its exit status, or 128 + the
// signal that ended it; a child that takes longer than `seconds` is ended
// with SIGALRM (a hang). The child ends with _exit, so nothing of the test
// process (its scratch folder) is cleaned up twice.
inline int InChild(const std::function<int()>& body, unsigned seconds = 30) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(seconds);
        int code = 125;
        try {
            code = body();
        } catch (...) {
            code = 126;
        }
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Names in `folder` that begin with the temporary files' prefix.
inline std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(".qtxogif-", 0) == 0) found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// The process's open descriptors.
inline int OpenDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
        --count; // the one opendir holds
    }
    return count;
}

// What a shell command writes to its standard output and error.
inline std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(("{ " + command + "; } 2>&1").c_str(), "r")) {
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// A fresh folder of its own in the scratch folder.
inline std::string Folder(const std::string& name) {
    const std::string path = ScratchPath(name);
    std::string command = "rm -rf '" + path + "' && mkdir -p '" + path + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot make " << path;
    return path;
}

// Whether the build runs under a sanitizer, which reserves address space
// and intercepts allocation: limits of a process's memory do not apply.
inline bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace hostile
