// Running the built qtxogif command from the tool tests.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bmp_builder.h"
#include "gif_decode.h"
#include "scratch_dir.h"

inline const std::string kCli = QTX_BINARY_DIR "/bin/qtxogif";

struct Outcome {
    int status = -1;
    std::string out, err;
};

inline std::string Slurp(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return {b.begin(), b.end()};
}

// Runs a shell command line with stdout and stderr captured.
inline Outcome Shell(const std::string& line) {
    const std::string out = ScratchPath("stdout"), err = ScratchPath("stderr");
    const std::string full = "(" + line + ") >" + out + " 2>" + err;
    const int raw = std::system(full.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

inline std::string WriteBmp(const std::string& name, int32_t width = 40, int32_t height = 30, uint16_t bits = 8) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.bitCount = bits;
    s.pixels = PatternPixels(width, height, bits, 11);
    const std::string path = ScratchPath(name);
    WriteFileBytes(path, BuildBmp(s));
    return path;
}

inline std::string WriteJunk(const std::string& name) {
    const std::string path = ScratchPath(name);
    WriteFileBytes(path, {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p', '!', 0, 0, 0, 0, 0, 0});
    return path;
}

// A pipe whose buffer is already full: a child's standard error on it
// blocks at its first write until the test drains it. False when it cannot
// be made.
inline bool MakeFullPipe(int fds[2]) {
    if (pipe(fds) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return false;
    const std::vector<char> filler(4096, 'x');
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    return fcntl(fds[1], F_SETFL, 0) == 0;
}

// Starts the command in `dir` with `args`, its standard error on a full
// pipe (it blocks at its first write there); *held gets the pipe's read
// end, for the test to drain or close. The child's pid, or -1.
inline pid_t StartHeldAtStandardError(const std::string& dir, const std::vector<const char*>& args, int* held) {
    int err[2];
    if (!MakeFullPipe(err)) return -1;
    std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0 || dup2(err[1], STDERR_FILENO) < 0) _exit(126);
        close(err[0]);
        close(err[1]);
        execv(kCli.c_str(), argv.data());
        _exit(127);
    }
    close(err[1]);
    *held = err[0];
    return child;
}
