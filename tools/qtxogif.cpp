// qtxogif: converts palettized Windows bitmaps to GIF87a from the shell.
//
// It is a host of the filter like any other, with the full bitmap reader of
// the modern entries: each conversion is one call with a parameter block
// whose progress function draws a bar on standard error. A GIF file appears only when its conversion succeeds: it is
// written to a temporary file beside the target and renamed into place.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter/save_gif.h"
#include "qtxogif.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr uint16_t kProgressEnd = 1000;
constexpr int kBarWidth = 30;

const char kUsage[] =
    "Usage: qtxogif [options] INPUT.bmp OUTPUT.gif\n"
    "       qtxogif [options] -o DIR INPUT.bmp...\n"
    "\n"
    "Converts Windows bitmaps with a palette (1, 4 or 8 bits per pixel) into\n"
    "GIF87a images. INPUT '-' reads the bitmap from standard input, OUTPUT '-'\n"
    "writes the GIF to standard output. An output file is only created when\n"
    "its conversion succeeds.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  write each INPUT as DIR/NAME.gif\n"
    "      --output-dir=DIR  the same\n"
    "  -q, --quiet           no progress bar\n"
    "      --progress        show the progress bar even when standard error\n"
    "                        is not a terminal\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "  --                    end of options: later arguments are files even\n"
    "                        when they begin with '-'\n"
    "\n"
    "Exit status: 0 when every conversion succeeded, 1 when one failed (the\n"
    "others still run), 2 for a usage error.\n";

struct Options {
    std::string outputDir;
    bool batch = false;
    bool quiet = false;
    bool forceProgress = false;
    std::vector<std::string> paths;
};

void usageError(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "qtxogif: %s%s\nTry 'qtxogif --help' for more information.\n", what, detail.c_str());
}

// Returns -1 to go on, or the exit status to stop with.
int parseArguments(int argc, char** argv, Options& o) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
            o.paths.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (a == "-V" || a == "--version") {
            std::printf("qtxogif %s\n", QtxVersion());
            return kExitOk;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--progress") {
            o.forceProgress = true;
        } else if (a == "-o" || a == "--output-dir") {
            if (i + 1 >= argc) return usageError("option needs a folder: ", a), kExitUsage;
            o.outputDir = argv[++i];
            o.batch = true;
        } else if (a.rfind("--output-dir=", 0) == 0) {
            o.outputDir = a.substr(13);
            o.batch = true;
        } else {
            return usageError("unknown option: ", a), kExitUsage;
        }
    }
    if (o.batch && o.outputDir.empty()) return usageError("the output folder is empty"), kExitUsage;
    if (o.batch && o.paths.empty()) return usageError("no input given"), kExitUsage;
    if (!o.batch && o.paths.size() != 2) return usageError("expected an INPUT and an OUTPUT"), kExitUsage;
    return -1;
}

// --- progress bar ---------------------------------------------------------

struct Progress {
    bool enabled = false;
    bool drawn = false; // a bar is on the current line of stderr
    int shownPercent = -1;
    std::string label;
};

// Redrawn only when the percentage changes: at most 101 times.
int16_t drawProgress(uint16_t value, void* context) {
    auto* p = static_cast<Progress*>(context);
    const unsigned permille = value > kProgressEnd ? kProgressEnd : value;
    if (static_cast<int>(permille / 10) == p->shownPercent) return 0;
    p->shownPercent = static_cast<int>(permille / 10);
    const int filled = static_cast<int>(permille * kBarWidth / kProgressEnd);
    std::fprintf(stderr, "\r%s [%.*s%*s] %3u%%", p->label.c_str(), filled, "##############################",
                 kBarWidth - filled, "", permille / 10);
    if (permille == kProgressEnd) std::fputc('\n', stderr);
    p->drawn = permille != kProgressEnd;
    std::fflush(stderr);
    return 0;
}

void endProgressLine(Progress& p) {
    if (p.drawn) std::fputc('\n', stderr);
    p.drawn = false;
}

// --- one conversion -------------------------------------------------------

void putLong(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLong(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A memory image designator that releases the block it holds when it goes.
struct Designator {
    uint8_t bytes[QTX_DESIGNATOR_SIZE] = {0, 'm'};
    uint16_t block() const { return QtxBlockFromFarPointer(getLong(bytes + QTX_DESIGNATOR_DATA)); }
    uint32_t length() const { return getLong(bytes + QTX_DESIGNATOR_LENGTH); }
    ~Designator() {
        if (uint16_t b = block()) QtxBlockFree(b);
    }
};

struct Failure {
    int16_t code = QTX_OK;
    std::string reason; // the system's, when known
};

bool readAll(int fd, std::vector<uint8_t>& bytes) {
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Standard input becomes a memory image: the whole bitmap in one block.
Failure loadStandardInput(Designator& input) {
    std::vector<uint8_t> bytes;
    if (!readAll(STDIN_FILENO, bytes)) return {QTX_ERR_INPUT_OPEN, std::strerror(errno)};
    if (bytes.size() > 0x7FFFFFFF) return {QTX_ERR_INPUT_OPEN, "the bitmap is too large"};
    putLong(input.bytes + QTX_DESIGNATOR_LENGTH, static_cast<uint32_t>(bytes.size()));
    if (bytes.empty()) return {};
    const uint16_t block = QtxBlockAlloc(static_cast<uint32_t>(bytes.size()));
    if (!block) return {QTX_ERR_NO_MEMORY, ""};
    std::memcpy(QtxBlockAddress(block), bytes.data(), bytes.size());
    putLong(input.bytes + QTX_DESIGNATOR_DATA, QtxBlockFarPointer(block));
    return {};
}

struct HostBlock {
    uint8_t bytes[QTX_HOST_BLOCK_SIZE] = {};
    uint32_t codeAddress = 0;
    explicit HostBlock(Progress* progress) {
        if (progress->enabled) codeAddress = QtxRegisterProgress(drawProgress, progress);
        putLong(bytes + QTX_HOST_PROGRESS_CALLBACK, codeAddress);
        bytes[QTX_HOST_PROGRESS_END] = kProgressEnd & 0xFF;
        bytes[QTX_HOST_PROGRESS_END + 1] = kProgressEnd >> 8;
    }
    ~HostBlock() {
        if (codeAddress) QtxUnregisterProgress(codeAddress);
    }
};

// QTXSAVEGIF's conversion with the reader that reads every palettized layout.
int16_t convertBitmap(const void* input, const void* output, const void* hostBlock) {
    return qtx::SaveGif(input, output, hostBlock, qtx::BitmapReader::Full);
}

// Why an input file could not be opened, asked of the system.
std::string inputReason(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    return "";
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A regular file (or a new one) is written through a temporary file and a
// rename; a device or a pipe named as output is written directly.
bool writesInPlace(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

Failure convertToFile(const void* input, const std::string& output, HostBlock& host) {
    if (writesInPlace(output)) return {convertBitmap(input, output.c_str(), host.bytes), ""};
    std::string temp = folderOf(output) + "/.qtxogif-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return {QTX_ERR_OUTPUT_OPEN, std::string(std::strerror(errno)) + ": " + folderOf(output)};
    close(fd);
    const int16_t code = convertBitmap(input, temp.c_str(), host.bytes);
    if (code != QTX_OK) {
        unlink(temp.c_str());
        return {code, ""};
    }
    // mkstemp makes the file private; give it the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    if (rename(temp.c_str(), output.c_str()) != 0) {
        Failure f{QTX_ERR_OUTPUT_OPEN, std::strerror(errno)};
        unlink(temp.c_str());
        return f;
    }
    return {};
}

Failure convertToStandardOutput(const void* input, HostBlock& host) {
    Designator output;
    const int16_t code = convertBitmap(input, output.bytes, host.bytes);
    if (code != QTX_OK) return {code, ""};
    const uint16_t block = output.block();
    if (!block || output.length() > QtxBlockSize(block)) return {QTX_ERR_OUTPUT_WRITE, ""};
    if (!writeAll(STDOUT_FILENO, static_cast<const uint8_t*>(QtxBlockAddress(block)), output.length()))
        return {QTX_ERR_OUTPUT_WRITE, std::strerror(errno)};
    return {};
}

Failure convert(const std::string& input, const std::string& output, Progress& progress) {
    Designator memoryInput;
    const void* inputDesignator = input.c_str();
    if (input == "-") {
        if (Failure f = loadStandardInput(memoryInput); f.code) return f;
        inputDesignator = memoryInput.bytes;
    }
    HostBlock host(&progress);
    Failure f = output == "-" ? convertToStandardOutput(inputDesignator, host)
                              : convertToFile(inputDesignator, output, host);
    if (f.code == QTX_ERR_INPUT_OPEN && f.reason.empty() && input != "-") f.reason = inputReason(input);
    return f;
}

std::string displayName(const std::string& input) { return input == "-" ? "(standard input)" : input; }

// DIR/NAME.gif for an input path: its last component without its extension.
std::string batchOutput(const std::string& dir, const std::string& input) {
    const size_t slash = input.find_last_of('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return (dir.back() == '/' ? dir : dir + "/") + name + ".gif";
}

bool runOne(const std::string& input, const std::string& output, const Options& o) {
    Progress progress;
    progress.enabled = !o.quiet && (o.forceProgress || isatty(STDERR_FILENO));
    progress.label = displayName(input);
    const Failure f = convert(input, output, progress);
    endProgressLine(progress);
    if (f.code == QTX_OK) return true;
    std::fprintf(stderr, "qtxogif: %s: %s%s%s (code %d)\n", displayName(input).c_str(),
                 QtxResultMessage(f.code), f.reason.empty() ? "" : ": ", f.reason.c_str(), f.code);
    if (f.code == QTX_ERR_NO_PALETTE)
        std::fprintf(stderr, "qtxogif: reduce it to at most 256 colours first, for example with ImageMagick: "
                             "convert IN.bmp -colors 256 BMP3:OUT.bmp\n");
    return false;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (int status = parseArguments(argc, argv, o); status >= 0) return status;
    std::vector<std::pair<std::string, std::string>> jobs;
    if (o.batch) {
        for (const std::string& input : o.paths) {
            if (input == "-") return usageError("'-' cannot be used with -o"), kExitUsage;
            jobs.emplace_back(input, batchOutput(o.outputDir, input));
        }
    } else {
        jobs.emplace_back(o.paths[0], o.paths[1]);
    }
    if (!o.batch && o.paths[1] == "-" && isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "qtxogif: refusing to write a GIF to a terminal; "
                             "redirect standard output or name an output file\n");
        return kExitUsage;
    }
    bool allGood = true;
    for (const auto& [input, output] : jobs) allGood = runOne(input, output, o) && allGood;
    return allGood ? kExitOk : kExitFailed;
}
