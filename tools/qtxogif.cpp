// qtxogif: converts palettized Windows bitmaps to GIF87a from the shell.
//
// Each conversion goes through the library's file conversion, the one that
// QtxConvertFile uses: a GIF file appears only when its conversion succeeds
// (a temporary file beside the target, renamed into place), devices and pipes
// are written directly, and an output that is the input is refused. A batch
// runs on several threads; its messages and exit status are those of a
// sequential run.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "filter/file_conversion.h"
#include "filter/output_file.h"
#include "qtxogif.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignal = 128;
constexpr uint16_t kProgressEnd = 1000;

const char kUsage[] =
    "Usage: qtxogif [options] INPUT.bmp OUTPUT.gif\n"
    "       qtxogif [options] INPUT.bmp... DIR\n"
    "       qtxogif [options] -o DIR INPUT.bmp...\n"
    "       qtxogif [options] -b INPUT.bmp...\n"
    "\n"
    "Converts Windows bitmaps into GIF87a images: with a palette (1, 2, 4 or\n"
    "8 bits per pixel, plain or run-length encoded) or in true colour (16, 24\n"
    "or 32 bits per pixel). A true-colour image of at most --colors colours\n"
    "(256) keeps exactly its colours; one of more is reduced to that many and\n"
    "dithered unless --dither=none. An alpha channel is dropped (GIF87a has no\n"
    "transparency). INPUT '-' reads the bitmap from standard input, OUTPUT '-'\n"
    "writes the GIF to standard output.\n"
    "When the last operand is a folder (or ends in '/'), each INPUT is written\n"
    "into it as NAME.gif, as cp and mv copy into a folder.\n"
    "An output file is only created (or replaced) when its conversion\n"
    "succeeds; devices and pipes are written directly.\n"
    "\n"
    "Options:\n"
    "  -o, --output=PATH     with one INPUT, the output file, unless PATH is a\n"
    "                        folder or ends in '/'; otherwise each INPUT is\n"
    "                        written as PATH/NAME.gif\n"
    "      --output-dir=DIR  each INPUT is written as DIR/NAME.gif, even when\n"
    "                        there is one\n"
    "  -b, --beside          write each NAME.gif beside its NAME.bmp\n"
    "  -j, --jobs=N          use at most N threads (default: one per\n"
    "                        processor): a batch runs N conversions at once,\n"
    "                        -j 1 one file at a time on one thread\n"
    "      --colors=N        true colour: a palette of at most N colours, 2 to\n"
    "                        256 (default 256); fewer keep their own exactly\n"
    "      --dither[=fs|none]  how such an image is mapped to its palette:\n"
    "                        Floyd-Steinberg error diffusion (fs, the default,\n"
    "                        also --dither alone) or the nearest colour (none)\n"
    "      --max-pixels=N    a run-length encoded bitmap may declare at most N\n"
    "                        pixels more than its data can fill (default\n"
    "                        67108864, 8192 x 8192); 0: no limit\n"
    "  -v, --verbose         one line per converted file on standard error:\n"
    "                        what was read and what was written\n"
    "  -q, --quiet           no progress bar\n"
    "      --progress        show the progress bar even when standard error\n"
    "                        is not a terminal\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "  --                    end of options: later arguments are files even\n"
    "                        when they begin with '-'\n"
    "\n"
    "Short options may be bundled, as in -qo DIR, and take an attached\n"
    "argument, as in -oDIR; long options may be shortened while they stay\n"
    "unambiguous, as --out=DIR for --output=DIR.\n"
    "\n"
    "Examples:\n"
    "  qtxogif photo.bmp photo.gif\n"
    "  mkdir out && qtxogif -v scans/*.bmp out/\n"
    "  qtxogif -b scans/*.bmp\n"
    "  qtxogif --colors 64 --dither=none photo24.bmp small.gif\n"
    "  qtxogif - - < scan.bmp > scan.gif\n"
    "\n"
    "Exit status: 0 when every conversion succeeded, 1 when one failed (the\n"
    "others still run) or the output folder cannot be used, 2 for a usage\n"
    "error (nothing is converted), 128 + N when stopped by signal N (no\n"
    "temporary file is left).\n";

// --- names in messages ------------------------------------------------------

// Whether a shell takes the byte literally in a word; a few only away from
// the word's start, or in a longer word.
bool isPlainInName(const std::string& name, size_t i) {
    const auto ch = static_cast<unsigned char>(name[i]);
    if (std::isalnum(ch) || ch >= 0x80) return true;
    if (ch == '#' || ch == '~') return i > 0;
    if (ch == '{' || ch == '}') return name.size() > 1;
    return std::strchr("%+,-./:@_]", ch) != nullptr;
}

std::string controlEscape(unsigned char ch) {
    switch (ch) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", ch);
        return octal;
    }
    }
}

// A file name as coreutils shows it in a message (the shell-escape style of
// ls): as it is when a shell would take it literally, else quoted so that it
// can be pasted back into a shell and never splits the message's line: a
// control character becomes $'\n', say, as in 'a'$'\n''b'.
std::string shownName(const std::string& name) {
    bool plain = !name.empty(), control = false, apostrophe = false, special = false;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto ch = static_cast<unsigned char>(name[i]);
        plain = plain && isPlainInName(name, i);
        control = control || ch < 0x20 || ch == 0x7f;
        apostrophe = apostrophe || ch == '\'';
        special = special || std::strchr("\"$`\\!", ch);
    }
    if (plain) return name;
    if (apostrophe && !control && !special) return "\"" + name + "\"";
    enum { kNone, kQuoted, kEscaped } open = kNone;
    std::string shown = "'";
    open = kQuoted;
    for (const char c : name) {
        const auto ch = static_cast<unsigned char>(c);
        if (ch < 0x20 || ch == 0x7f) {
            if (open == kQuoted) shown += "'";
            if (open != kEscaped) shown += "$'";
            shown += controlEscape(ch);
            open = kEscaped;
            continue;
        }
        if (open == kEscaped) shown += "'";
        if (open != kQuoted) shown += "'";
        open = kQuoted;
        shown += ch == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    shown += "'";
    return shown;
}

struct Job {
    std::string input, output;
    std::string shownInput, shownOutput; // as messages show them
};

Job makeJob(const std::string& input, const std::string& output) {
    return {input, output, input == "-" ? "(standard input)" : shownName(input),
            output == "-" ? "(standard output)" : shownName(output)};
}

struct Options {
    std::string output;
    bool outputGiven = false;
    bool outputIsFolder = false; // named by --output-dir
    bool quiet = false;
    bool forceProgress = false;
    unsigned threads = 0; // 0: one per processor
    uint16_t colors = 256;
    bool dither = true;
    bool beside = false;  // -b: each GIF in its bitmap's folder
    bool verbose = false;
    uint64_t maxPixels = 0; // ConversionOptions::maxPixels: 0 the default
    std::vector<std::string> paths;
};

void usageError(const std::string& what) {
    std::fprintf(stderr, "qtxogif: %s\nTry 'qtxogif --help' for more information.\n", what.c_str());
}

bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns -1 to go on, or the exit status to stop with.
int parseArguments(int argc, char** argv, Options& o) {
    enum { kProgressOption = 256, kColorsOption, kDitherOption, kMaxPixelsOption };
    static const option kLong[] = {
        {"output", required_argument, nullptr, 'o'}, {"output-dir", required_argument, nullptr, 'o'},
        {"jobs", required_argument, nullptr, 'j'},   {"quiet", no_argument, nullptr, 'q'},
        {"progress", no_argument, nullptr, kProgressOption},
        {"colors", required_argument, nullptr, kColorsOption},
        {"dither", optional_argument, nullptr, kDitherOption},
        {"beside", no_argument, nullptr, 'b'},       {"verbose", no_argument, nullptr, 'v'},
        {"max-pixels", required_argument, nullptr, kMaxPixelsOption},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    constexpr int kOutputDirIndex = 1;
    opterr = 0;
    int longIndex = -1;
    for (int c; (c = getopt_long(argc, argv, ":o:j:qbvhV", kLong, &longIndex)) != -1; longIndex = -1) {
        switch (c) {
        case 'o':
            o.output = optarg;
            o.outputGiven = true;
            o.outputIsFolder = longIndex == kOutputDirIndex;
            break;
        case 'j': {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(optarg, &end, 10);
            if (errno || end == optarg || *end || n < 1 || n > 1024)
                return usageError(std::string("the number of jobs must be from 1 to 1024: ") + optarg), kExitUsage;
            o.threads = static_cast<unsigned>(n);
            break;
        }
        case 'q': o.quiet = true; break;
        case kProgressOption: o.forceProgress = true; break;
        case kColorsOption: {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(optarg, &end, 10);
            if (errno || end == optarg || *end || n < 2 || n > 256)
                return usageError(std::string("the number of colours must be from 2 to 256: ") + optarg), kExitUsage;
            o.colors = static_cast<uint16_t>(n);
            break;
        }
        case kDitherOption:
            if (!optarg || std::strcmp(optarg, "fs") == 0) o.dither = true;
            else if (std::strcmp(optarg, "none") == 0) o.dither = false;
            else return usageError(std::string("--dither takes fs or none: ") + optarg), kExitUsage;
            break;
        case 'b': o.beside = true; break;
        case 'v': o.verbose = true; break;
        case kMaxPixelsOption: {
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(optarg, &end, 10);
            if (errno || end == optarg || *end || !std::isdigit(static_cast<unsigned char>(*optarg)))
                return usageError(std::string("--max-pixels takes a number of pixels (0: no limit): ") + optarg),
                       kExitUsage;
            o.maxPixels = n == 0 ? qtx::kNoPixelLimit : n;
            break;
        }
        case 'h': std::fputs(kUsage, stdout); return kExitOk;
        case 'V': std::printf("qtxogif %s\n", QtxVersion()); return kExitOk;
        case ':': return usageError(std::string("option needs an argument: ") + argv[optind - 1]), kExitUsage;
        default:
            if (optopt) return usageError(std::string("unknown option: -") + static_cast<char>(optopt)), kExitUsage;
            return usageError(std::string("unknown or ambiguous option: ") + argv[optind - 1]), kExitUsage;
        }
    }
    for (int i = optind; i < argc; ++i) o.paths.emplace_back(argv[i]);
    if (o.outputGiven && o.output.empty()) return usageError("the output named by -o is empty"), kExitUsage;
    if (o.paths.empty()) return usageError("no input given"), kExitUsage;
    if (o.beside && o.outputGiven) return usageError("-b writes each GIF beside its bitmap; it takes no -o"), kExitUsage;
    if (!o.beside && !o.outputGiven && o.paths.size() == 1)
        return usageError("no output given for " + shownName(o.paths[0]) +
                          ": name a GIF or a folder after it, or use -b to write it beside the bitmap"),
               kExitUsage;
    return -1;
}

// The GIF's name for an input path: its last component without its
// extension, and .gif.
std::string gifName(const std::string& input) {
    const size_t slash = input.find_last_of('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name + ".gif";
}

// DIR/NAME.gif.
std::string batchOutput(const std::string& dir, const std::string& input) {
    return (dir.back() == '/' ? dir : dir + "/") + gifName(input);
}

// NAME.gif in the input's own folder.
std::string besideOutput(const std::string& input) {
    const size_t slash = input.find_last_of('/');
    return (slash == std::string::npos ? "" : input.substr(0, slash + 1)) + gifName(input);
}

// Where an output would write: the file it names when it exists (device
// and inode, through any links), else the path that a new file gets once
// dangling links are followed, in its folder's real path.
struct Destination {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    bool operator<(const Destination& o) const {
        if (exists != o.exists) return exists < o.exists;
        if (exists) return device != o.device ? device < o.device : inode < o.inode;
        return path < o.path;
    }
};

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Destination destinationOf(const std::string& output) {
    Destination d;
    struct stat st;
    if (stat(output.c_str(), &st) == 0) {
        d.exists = true;
        d.device = st.st_dev;
        d.inode = st.st_ino;
        return d;
    }
    std::string at = output;
    for (int hop = 0; hop < 40 && lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hop) {
        char link[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) break;
        link[n] = 0;
        at = link[0] == '/' ? std::string(link) : folderOf(at) + "/" + link;
    }
    const size_t slash = at.find_last_of('/');
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    char* real = realpath(folderOf(at).c_str(), nullptr);
    d.path = real ? std::string(real) + "/" + name : at;
    std::free(real);
    return d;
}

// Two inputs that would write one file, by name or through a link, and an
// output that is another input: each named, before anything is made (a
// batch on several threads would give either one's GIF, or read a half
// written input). True when there are any.
bool reportCollisions(const std::vector<Job>& jobs) {
    std::map<Destination, std::vector<size_t>> byDestination;
    for (size_t i = 0; i < jobs.size(); ++i) byDestination[destinationOf(jobs[i].output)].push_back(i);
    bool collides = false;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::vector<size_t>& same = byDestination[destinationOf(jobs[i].output)];
        if (same.size() < 2 || same[0] != i) continue;
        std::string names, outputs;
        bool oneName = true;
        for (size_t k = 0; k < same.size(); ++k) {
            const char* separator = k == 0 ? "" : k + 1 == same.size() ? " and " : ", ";
            names += separator + jobs[same[k]].shownInput;
            outputs += separator + jobs[same[k]].shownOutput;
            oneName = oneName && jobs[same[k]].output == jobs[i].output;
        }
        const std::string where = oneName ? jobs[i].shownOutput : "one file, as " + outputs;
        std::fprintf(stderr, "qtxogif: %s would %s be written to %s\n", names.c_str(),
                     same.size() == 2 ? "both" : "all", where.c_str());
        collides = true;
    }
    std::map<Destination, size_t> inputs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Destination d = destinationOf(jobs[i].input);
        if (d.exists) inputs.emplace(d, i);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const auto other = inputs.find(destinationOf(jobs[i].output));
        if (other == inputs.end() || other->second == i) continue;
        std::fprintf(stderr, "qtxogif: %s would be written to %s, the input %s\n", jobs[i].shownInput.c_str(),
                     jobs[i].shownOutput.c_str(), jobs[other->second].shownInput.c_str());
        collides = true;
    }
    return collides;
}

// Three or more operands whose last is not a folder: what to write instead,
// with the user's own operands while they are few.
int severalWithoutAFolder(const Options& o) {
    std::string operands;
    constexpr size_t kShownOperands = 6;
    for (size_t i = 0; i < o.paths.size() && i < kShownOperands; ++i) operands += " " + shownName(o.paths[i]);
    if (o.paths.size() > kShownOperands) operands = " FILE.bmp...";
    std::fprintf(stderr,
                 "qtxogif: %s is not a folder: with more than two operands the last names the folder to write to\n"
                 "qtxogif: to write each GIF beside its bitmap: qtxogif -b%s\n"
                 "qtxogif: to write them all into one folder:   qtxogif -o DIR%s\n"
                 "Try 'qtxogif --help' for more information.\n",
                 shownName(o.paths.back()).c_str(), operands.c_str(), operands.c_str());
    return kExitUsage;
}

// A folder that every GIF of the run goes to must be one the command can
// write in: said once, before anything is converted.
int checkOutputFolder(const std::string& dir) {
    struct stat st;
    int e = 0;
    if (stat(dir.c_str(), &st) != 0) e = errno;
    else if (!S_ISDIR(st.st_mode)) e = ENOTDIR;
    else if (access(dir.c_str(), W_OK | X_OK) != 0) e = errno;
    if (!e) return -1;
    char buffer[256];
    std::fprintf(stderr, "qtxogif: the output folder %s cannot be used: %s; nothing was converted\n",
                 shownName(dir).c_str(), strerror_r(e, buffer, sizeof buffer));
    return kExitFailed;
}

// Every input into `dir`, or an exit status.
int planFolder(const std::string& dir, const std::vector<std::string>& inputs, std::vector<Job>& jobs) {
    for (const std::string& input : inputs) {
        if (input == "-") return usageError("'-' cannot be written into a folder: it has no name"), kExitUsage;
        jobs.push_back(makeJob(input, batchOutput(dir, input)));
    }
    return checkOutputFolder(dir);
}

// Where each operand's GIF goes: the jobs, or an exit status. With -o or a
// last operand that is a folder (or ends in '/'), as cp and mv take theirs.
int planOutputs(const Options& o, std::vector<Job>& jobs) {
    if (o.beside) {
        for (const std::string& input : o.paths) {
            if (input == "-") return usageError("'-' cannot be used with -b: standard input has no folder"), kExitUsage;
            jobs.push_back(makeJob(input, besideOutput(input)));
        }
        return -1;
    }
    if (o.outputGiven) {
        const bool folder = o.outputIsFolder || o.output.back() == '/' || isFolder(o.output);
        if (!folder && o.paths.size() == 1) {
            jobs.push_back(makeJob(o.paths[0], o.output));
            return -1;
        }
        if (!folder) return usageError("with several inputs, -o must name a folder: " + o.output), kExitUsage;
        return planFolder(o.output, o.paths, jobs);
    }
    const std::string& last = o.paths.back();
    const bool folder = last.back() == '/' || isFolder(last);
    if (!folder && o.paths.size() == 2) {
        jobs.push_back(makeJob(o.paths[0], last));
        return -1;
    }
    if (!folder) return severalWithoutAFolder(o);
    return planFolder(last, std::vector<std::string>(o.paths.begin(), o.paths.end() - 1), jobs);
}

// The jobs, or an exit status for a usage error (or an output folder that
// cannot be used).
int planJobs(const Options& o, std::vector<Job>& jobs) {
    if (int status = planOutputs(o, jobs); status >= 0) return status;
    if (jobs.size() > 1 && reportCollisions(jobs)) {
        std::fputs("qtxogif: nothing was converted; give each input its own name or folder\n", stderr);
        return kExitUsage;
    }
    return -1;
}

bool isTerminalOutput(const std::string& output) {
    if (output == "-") return isatty(STDOUT_FILENO) != 0;
    struct stat st;
    if (stat(output.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const int fd = open(output.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false; // its failure is reported by the conversion
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

// --- progress bar ---------------------------------------------------------

int terminalColumns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) return n;
    }
    return 80;
}

// "LABEL [###   ]  42%" in at most `width` characters: the label shortened
// from its start when the bar would be shorter than ten, then left out, then
// the bar too; nothing at all in fewer than four.
std::string barLine(std::string label, unsigned total, int percent, int width) {
    constexpr int kFrame = 8; // " [" + "] " + " 42%"
    constexpr int kShortestBar = 10, kLongestBar = 30;
    constexpr int kPercent = 4;
    char number[16];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    if (width < kPercent) return "";
    if (width < kFrame) return number;
    const int spare = width - kFrame - static_cast<int>(label.size());
    int bar;
    if (spare >= kShortestBar) {
        bar = std::min(kLongestBar, spare);
    } else if (width - kFrame >= 4) { // "..." and one character of the label
        bar = std::max(1, std::min(kShortestBar, width - kFrame - 4));
        const auto keep = static_cast<size_t>(width - kFrame - bar - 3);
        if (label.size() > keep) label = "..." + label.substr(label.size() - keep);
    } else {
        label.clear();
        bar = std::min(kShortestBar, width - kFrame + 1);
    }
    const int filled = static_cast<int>(total * static_cast<unsigned>(bar) / kProgressEnd);
    return label + (label.empty() ? "[" : " [") + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(bar - filled), ' ') + "] " + number;
}

// One bar for the whole run: a single file's name, or for a batch the
// files done out of all, over every conversion's progress weighted by the
// size of its input. It is redrawn on one line, only when the shown
// percentage changes, and never reaches the terminal's last column (which
// would wrap).
class ProgressBar {
public:
    // `weights`: each job's share of the batch (its input's size).
    ProgressBar(bool enabled, const std::vector<Job>& jobs, const std::vector<uint64_t>& weights)
        : enabled_(enabled), permille_(jobs.size()), weights_(weights), single_(jobs.size() == 1) {
        for (uint64_t w : weights_) totalWeight_ += w;
        if (!enabled_) return;
        columns_ = terminalColumns();
        if (single_) label_ = jobs[0].shownInput;
    }

    bool enabled() const { return enabled_; }

    void report(size_t job, uint16_t value) {
        const unsigned v = value > kProgressEnd ? kProgressEnd : value;
        std::lock_guard<std::mutex> hold(lock_);
        set(job, v);
        draw();
    }

    // A batch counts a failed file as done too; a single file's bar ends
    // with its conversion's last report, or with its message.
    void finished(size_t job) {
        if (single_) return;
        std::lock_guard<std::mutex> hold(lock_);
        set(job, kProgressEnd);
        ++done_;
        draw();
    }

    // Ends the bar's line so that a message starts on a line of its own.
    void clearLine() {
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
        shown_ = -1;
    }

    std::mutex& lock() { return lock_; }

private:
    // The weighted sum is kept up to date, so a redraw costs the same for a
    // batch of any length.
    void set(size_t job, unsigned value) {
        weightedSum_ -= permille_[job] * weights_[job];
        permille_[job] = value;
        weightedSum_ += permille_[job] * weights_[job];
    }

    void draw() {
        if (!enabled_) return;
        const auto total = static_cast<unsigned>(weightedSum_ / totalWeight_);
        const bool complete = single_ ? total == kProgressEnd : done_ == permille_.size();
        const int percent = static_cast<int>(total / 10);
        if (percent == shown_ && !(complete && drawn_)) return;
        shown_ = percent;
        std::string label = single_ ? label_
                                    : std::to_string(done_) + "/" + std::to_string(permille_.size()) + " files";
        const std::string line = barLine(label, total, percent, columns_ - 1);
        if (!line.empty()) {
            std::fputs(("\r" + line).c_str(), stderr);
            drawn_ = true;
        }
        if (complete && drawn_) {
            std::fputc('\n', stderr);
            drawn_ = false;
        }
        std::fflush(stderr);
    }

    bool enabled_;
    std::vector<uint64_t> permille_;
    std::vector<uint64_t> weights_;
    uint64_t totalWeight_ = 0;
    uint64_t weightedSum_ = 0;
    bool single_;
    size_t done_ = 0;
    int columns_ = 80;
    int shown_ = -1;
    bool drawn_ = false;
    std::string label_;
    std::mutex lock_;
};

// --- signals ----------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP, unless the parent left them ignored (nohup,
// trap '' HUP, a script's background job: they stay ignored, as shells and
// coreutils leave them), are blocked in every thread and taken by one that
// waits for them. It removes the temporary files (holding the lock under
// which they are created and renamed, so none appears or is renamed after)
// and ends the process with 128 + the signal's number; a target that
// existed is untouched.
//
// A GIF that is complete is renamed into place while the signals are held:
// from the conversion's last progress report to the moment the command has
// recorded its success. A signal in that time is taken once it is over, so
// after 128 + N every output that exists is a complete GIF and no output is
// ever half replaced.
class SignalHold {
public:
    // Called by a conversion about to put its GIF in place. Once a signal
    // is being taken, it waits for the process to end.
    void enter() {
        std::unique_lock<std::mutex> hold(lock_);
        while (stopping_) ended_.wait(hold);
        ++holders_;
    }
    void leave() {
        std::lock_guard<std::mutex> hold(lock_);
        if (--holders_ == 0) ended_.notify_all();
    }
    // The signal thread's: no new hold begins, and those under way end.
    void stop() {
        std::unique_lock<std::mutex> hold(lock_);
        stopping_ = true;
        ended_.wait(hold, [this] { return holders_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable ended_;
    int holders_ = 0;
    bool stopping_ = false;
};

SignalHold signalHold;

// Ends the process at once, whatever the other threads hold: the system
// call itself, as a sanitizer's _exit would first flush standard error,
// which a thread blocked on a full pipe holds.
[[noreturn]] void endProcess(int status) {
    syscall(SYS_exit_group, status);
    _exit(status);
}

bool ignoredByTheParent(int signal) {
    struct sigaction now {};
    return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

sigset_t watchedSignals;

void* takeSignals(void*) {
    int signal = 0;
    while (sigwait(&watchedSignals, &signal) != 0) {
    }
    signalHold.stop();
    qtx::RemovePendingTemporaries();
    endProcess(kExitSignal + signal);
}

// Where no thread can be started to take them (memory is short), the
// signals stay blocked and the conversions take them at their progress
// reports: the one that finds a signal cancels itself (its temporary file
// goes with it), the others follow, and the run ends with 128 + N.
std::atomic<bool> pollingSignals{false};
std::atomic<int> takenSignal{0};

int takePendingSignal() {
    if (!pollingSignals.load()) return 0;
    if (const int s = takenSignal.load()) return s;
    const timespec now{0, 0};
    const int s = sigtimedwait(&watchedSignals, nullptr, &now);
    if (s > 0) takenSignal.store(s);
    return takenSignal.load();
}

void watchSignals() {
    // A reader that went away is a write error of that output, and a file
    // past `ulimit -f` one that fails with EFBIG, not the end of the batch.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigemptyset(&watchedSignals);
    bool any = false;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        if (ignoredByTheParent(s)) continue;
        sigaddset(&watchedSignals, s);
        any = true;
    }
    if (!any) return;
    pthread_sigmask(SIG_BLOCK, &watchedSignals, nullptr);
    // A small stack of its own: it only waits and removes files, and must
    // start where memory is short.
    pthread_attr_t small;
    pthread_attr_init(&small);
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    pthread_attr_setstacksize(&small, std::max<size_t>(least > 0 ? static_cast<size_t>(least) : 0, 64 * 1024));
    pthread_attr_setdetachstate(&small, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &small, takeSignals, nullptr) != 0) pollingSignals.store(true);
    pthread_attr_destroy(&small);
}

// A signal taken by a conversion: the run ends with it.
void endOnTakenSignal() {
    if (const int s = takePendingSignal()) {
        qtx::RemovePendingTemporaries();
        endProcess(kExitSignal + s);
    }
}

// --- progress ----------------------------------------------------------------

struct ProgressContext {
    ProgressBar* bar = nullptr; // null: no bar
    size_t job = 0;
    bool holdsSignals = false;  // renames into place: holds them at the end
    bool holding = false;
};

// Never throws into the conversion: a bar that cannot be drawn is skipped.
int16_t onProgress(uint16_t value, void* context) noexcept {
    auto* p = static_cast<ProgressContext*>(context);
    if (p->bar) {
        try {
            p->bar->report(p->job, value);
        } catch (...) {
        }
    }
    if (value >= kProgressEnd && p->holdsSignals && !p->holding) {
        signalHold.enter();
        p->holding = true;
    }
    // Cancelled with the signal's number; past the hold it waits for the
    // end of the conversion.
    if (!p->holding && takePendingSignal()) return static_cast<int16_t>(kExitSignal);
    return 0;
}

void releaseSignals(ProgressContext& p) {
    if (!p.holding) return;
    p.holding = false;
    signalHold.leave();
}

// --- messages --------------------------------------------------------------

std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer); // the GNU form: returns the text
}

const char* formatName(qtx::OtherFormat f) {
    switch (f) {
    case qtx::OtherFormat::Png: return "PNG";
    case qtx::OtherFormat::Jpeg: return "JPEG";
    case qtx::OtherFormat::Gif: return "GIF";
    case qtx::OtherFormat::Tiff: return "TIFF";
    case qtx::OtherFormat::Webp: return "WebP";
    case qtx::OtherFormat::None: break;
    }
    return "another kind of";
}

// The compression field's value by its name in the format.
std::string compressionName(uint64_t value) {
    static const char* const kNames[] = {"none", "RLE8", "RLE4", "bit fields", "JPEG", "PNG", "alpha bit fields"};
    if (value < sizeof kNames / sizeof kNames[0]) return std::to_string(value) + " (" + kNames[value] + ")";
    return std::to_string(value);
}

// What the reader said of a bitmap it refused, as the end of a sentence.
std::string refusalText(const qtx::ConversionInfo& info) {
    const std::string value = std::to_string(info.refusalValue);
    switch (info.refusal) {
    case qtx::Refusal::None: return "";
    case qtx::Refusal::Empty: return "it is empty";
    case qtx::Refusal::OtherFormat: return std::string("it is a ") + formatName(info.format) + " image, not a BMP";
    case qtx::Refusal::NotBitmap: return "it is not a BMP (it does not begin with \"BM\")";
    case qtx::Refusal::HeaderSize: return "its information header has a size of " + value + " bytes, which is not known";
    case qtx::Refusal::BitDepth:
        return "it has " + value + " bits per pixel (1, 2, 4, 8, 16, 24 and 32 are read)";
    case qtx::Refusal::Compression: return "its compression " + compressionName(info.refusalValue) + " is not read";
    case qtx::Refusal::RowTooWide: return "its rows of " + value + " pixels are too wide for the converter";
    case qtx::Refusal::TooManyPixels:
        return "it declares " + std::to_string(info.width) + "x" + std::to_string(info.height) +
               " pixels, far more than its compressed data can fill";
    }
    return "";
}

// The one place where a failure becomes its line:
//   qtxogif: INPUT: MESSAGE[: REASON] (code N)
// where REASON is the system's, names the output when the output failed,
// says that the output is the input, or tells why the bitmap was refused.
std::string failureLine(const Job& job, int16_t code, const qtx::FileConversion& c) {
    std::string reason;
    if (c.sameFile) {
        reason = job.shownOutput + ": same file as the input";
    } else if (c.error) {
        const bool ofOutput = code == QTX_ERR_OUTPUT_OPEN || code == QTX_ERR_OUTPUT_WRITE ||
                              code == QTX_ERR_OUTPUT_CLOSE;
        reason = (ofOutput ? job.shownOutput + ": " : "") + errorText(c.error);
    } else if (code == QTX_ERR_NO_MEMORY) {
        reason = errorText(ENOMEM);
    } else {
        reason = refusalText(c.info);
    }
    return "qtxogif: " + job.shownInput + ": " + QtxResultMessage(code) + (reason.empty() ? "" : ": " + reason) +
           " (code " + std::to_string(code) + ")\n";
}

// What to do about a failure, when there is something that works for the
// file in hand: printed once for the run, after its messages.
std::string hintFor(int16_t code, const qtx::ConversionInfo& info) {
    if (info.refusal == qtx::Refusal::TooManyPixels)
        return "qtxogif: to convert such a bitmap all the same, add --max-pixels 0 (no limit) or a larger limit\n";
    if (code != QTX_ERR_NO_PALETTE) return "";
    // 48 and 64 bits are read neither here nor by ImageMagick 6 or Pillow:
    // only the program that made the file can save it at a depth that
    // converts. Any other depth that gets 351 ImageMagick reduces.
    const uint16_t bits = info.bitsPerPixel;
    if (bits == 48 || bits == 64)
        return "qtxogif: bitmaps of " + std::to_string(bits) +
               " bits per pixel are not read; save the image at 24 or 32 bits per pixel (or with a "
               "palette) in the program that made it, and convert that\n";
    return "qtxogif: reduce it to at most 256 colours first, for example with ImageMagick: "
           "convert IN.bmp -alpha off -colors 256 BMP3:OUT.bmp\n";
}

// --- verbose ---------------------------------------------------------------

std::string headerName(uint32_t bytes) {
    switch (bytes) {
    case 12: return "OS/2 1.x header";
    case 40: return "info header";
    case 52: return "V2 header";
    case 56: return "V3 header";
    case 108: return "V4 header";
    case 124: return "V5 header";
    default: return "OS/2 2.x header";
    }
}

std::string byteCount(uint64_t bytes) {
    char text[32];
    if (bytes < 1000) std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1000 * 1000) std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// One line per converted file, as netpbm's and gifsicle's tools describe an
// image: what was read, and what was written.
//   photo.bmp: 4000x2650, 8 bits, V5 header, RLE8 -> photo.gif, 2.1 MB, 0.19 s
std::string verboseLine(const Job& job, const qtx::ConversionInfo& info, bool dither, double seconds) {
    std::string line = job.shownInput + ": " + std::to_string(info.width) + "x" + std::to_string(info.height) + ", " +
                       std::to_string(info.bitsPerPixel) + " bits, " + headerName(info.headerSize);
    if (info.compression == 1) line += ", RLE8";
    if (info.compression == 2) line += ", RLE4";
    if (info.compression == 3 || info.compression == 6) line += ", bit fields";
    if (info.topDown) line += ", top-down";
    const std::string colours = std::to_string(info.paletteSize) + (info.paletteSize == 1 ? " colour" : " colours");
    if (info.palette == qtx::PaletteKind::Exact) line += ", exact palette of " + colours;
    if (info.palette == qtx::PaletteKind::Quantised)
        line += ", quantised to " + colours + (dither ? ", dithered" : ", nearest colour");
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return line + " -> " + job.shownOutput + ", " + byteCount(info.gifLength) + ", " + time + "\n";
}

// --- the run -------------------------------------------------------------

// A finished job. A failure whose line could not be made (memory ran out)
// has an empty message and is printed from `code` and `error` alone.
struct Outcome {
    bool ok = false;
    int16_t code = QTX_OK;
    int error = 0;
    std::string message; // a failure's line, or a success's with -v
    std::string hint;
};

// The standard descriptors that were closed when the command started; they
// are open on /dev/null now, so that no file the command opens takes their
// place (standard error's messages would land in a GIF).
struct ClosedAtStart {
    bool input = false, output = false;
};

ClosedAtStart openClosedStandardDescriptors() {
    bool closed[3] = {};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        closed[fd] = true;
        // The lowest free descriptor: this one, as those below are open.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) _exit(kExitFailed); // nowhere to even say so
    }
    return {closed[0], closed[1]};
}

struct RunSettings {
    bool encodeOnOneThread = false;
    unsigned threadBudget = 0; // a batch's: the conversions' options.threadBudget
    uint16_t colors = 256;
    bool dither = true;
    uint64_t maxPixels = 0;
    bool verbose = false;
    ClosedAtStart closed;
};

Outcome convertOne(const Job& job, ProgressContext& progress, const RunSettings& s) {
    // '-' for a descriptor that was closed is what coreutils make of it.
    if ((job.input == "-" && s.closed.input) || (job.output == "-" && s.closed.output)) {
        qtx::FileConversion c;
        c.error = EBADF;
        const int16_t code = job.input == "-" && s.closed.input ? QTX_ERR_INPUT_OPEN : QTX_ERR_OUTPUT_OPEN;
        return {false, code, EBADF, failureLine(job, code, c), ""};
    }
    qtx::FileConversion c;
    c.options.encodeOnOneThread = s.encodeOnOneThread;
    c.options.threadBudget = s.threadBudget;
    c.options.colors = s.colors;
    c.options.dither = s.dither;
    if (job.input == "-") c.inputDescriptor = STDIN_FILENO;
    else c.inputPath = job.input.c_str();
    if (job.output == "-") c.outputDescriptor = STDOUT_FILENO;
    else c.outputPath = job.output.c_str();
    c.options.maxPixels = s.maxPixels;
    c.options.progress = onProgress;
    c.options.progressContext = &progress;
    const auto start = std::chrono::steady_clock::now();
    const int16_t code = qtx::ConvertFiles(c);
    if (code == QTX_OK) {
        if (!s.verbose) return {true, code, 0, "", ""};
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return {true, code, 0, verboseLine(job, c.info, s.dither, took.count()), ""};
    }
    return {false, code, c.error, failureLine(job, code, c), hintFor(code, c.info)};
}

// No exception leaves a conversion: one that runs out of memory fails with
// 64, and its temporary file is gone with the conversion's own records.
Outcome convertGuarded(const Job& job, ProgressContext& progress, const RunSettings& s) noexcept {
    int error = ENOMEM;
    try {
        return convertOne(job, progress, s);
    } catch (const std::system_error& e) {
        error = e.code().value() ? e.code().value() : ENOMEM;
    } catch (...) {
    }
    Outcome failed;
    failed.code = QTX_ERR_NO_MEMORY;
    failed.error = error;
    return failed;
}

// Prints an outcome's line; without allocating when it had none made.
void printFailure(const Job& job, const Outcome& outcome) {
    if (!outcome.message.empty()) {
        std::fputs(outcome.message.c_str(), stderr);
        return;
    }
    char buffer[256];
    const char* reason = strerror_r(outcome.error, buffer, sizeof buffer);
    std::fprintf(stderr, "qtxogif: %s: %s: %s (code %d)\n", job.shownInput.c_str(), QtxResultMessage(outcome.code),
                 reason, outcome.code);
}

// The threads the run may use: -j N, or one per online processor.
unsigned threadBudget(const Options& o) {
    if (o.threads) return o.threads;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// Each job's share of the batch: its input's size, or for an input whose
// size is not known (a FIFO) the mean of the others.
std::vector<uint64_t> inputWeights(const std::vector<Job>& jobs) {
    std::vector<uint64_t> weights(jobs.size(), 0);
    uint64_t known = 0, sum = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        struct stat st;
        if (stat(jobs[i].input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        weights[i] = static_cast<uint64_t>(st.st_size) + 1;
        sum += weights[i];
        ++known;
    }
    for (uint64_t& w : weights)
        if (w == 0) w = known ? sum / known : 1;
    return weights;
}

// The order in which the threads take the jobs: on one thread the input
// order; on several the largest inputs first, so that no long conversion is
// left to run alone at the end of the batch. Messages keep the input order
// whatever this is.
std::vector<size_t> workOrder(const std::vector<uint64_t>& weights, unsigned threads) {
    std::vector<size_t> order(weights.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (threads > 1)
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weights[a] > weights[b]; });
    return order;
}

// Whether the output is renamed into place: a regular file, or none yet.
bool renamedIntoPlace(const Job& job) {
    if (job.output == "-") return false;
    struct stat st;
    return stat(job.output.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

int run(const Options& o, const std::vector<Job>& jobs, RunSettings settings) {
    const std::vector<uint64_t> weights = inputWeights(jobs);
    ProgressBar bar(!o.quiet && (o.forceProgress || isatty(STDERR_FILENO)), jobs, weights);
    std::vector<ProgressContext> contexts(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        contexts[i] = {bar.enabled() ? &bar : nullptr, i, renamedIntoPlace(jobs[i]), false};
    std::vector<Outcome> outcomes(jobs.size());
    std::vector<char> finished(jobs.size(), 0);
    size_t nextToPrint = 0;
    bool allGood = true;
    std::atomic<size_t> nextJob{0};

    // Messages leave in input order: each finished job prints its own and
    // those of the finished jobs after it, up to the first still running.
    auto complete = [&](size_t i) {
        std::lock_guard<std::mutex> hold(bar.lock());
        finished[i] = 1;
        for (; nextToPrint < jobs.size() && finished[nextToPrint]; ++nextToPrint) {
            const Outcome& done = outcomes[nextToPrint];
            if (done.ok && done.message.empty()) continue;
            allGood = allGood && done.ok;
            bar.clearLine();
            printFailure(jobs[nextToPrint], done);
            std::fflush(stderr);
        }
    };
    // Conversions side by side, each encoding on its own thread; a large
    // image's encoder takes threads of its own while the budget has them
    // free, as at the end of a batch (never with -j 1, which is one thread
    // in all).
    const unsigned budget = threadBudget(o);
    const auto wanted = static_cast<unsigned>(std::min<size_t>(budget, jobs.size()));
    settings.encodeOnOneThread = budget == 1;
    settings.threadBudget = wanted > 1 ? budget : 0;
    const std::vector<size_t> order = workOrder(weights, wanted);
    auto work = [&]() noexcept {
        for (size_t k; !takePendingSignal() && (k = nextJob.fetch_add(1)) < jobs.size();) {
            const size_t i = order[k];
            outcomes[i] = convertGuarded(jobs[i], contexts[i], settings);
            releaseSignals(contexts[i]);
            if (takePendingSignal()) return; // the run ends with it
            try {
                if (bar.enabled()) bar.finished(i);
            } catch (...) { // a redraw that memory did not allow
            }
            complete(i);
        }
    };
    // A thread that cannot start (memory, or the process's limit) leaves
    // its share to the others.
    std::vector<std::thread> pool;
    try {
        pool.reserve(wanted);
        for (unsigned t = 1; t < wanted; ++t) pool.emplace_back(work);
    } catch (...) {
    }
    work();
    for (std::thread& t : pool) t.join();
    endOnTakenSignal();
    {
        std::lock_guard<std::mutex> hold(bar.lock());
        bar.clearLine();
    }
    // Each hint once, however many files it is for.
    std::vector<const std::string*> hints;
    for (const Outcome& done : outcomes) {
        if (done.hint.empty()) continue;
        if (std::none_of(hints.begin(), hints.end(), [&](const std::string* h) { return *h == done.hint; }))
            hints.push_back(&done.hint);
    }
    for (const std::string* hint : hints) std::fputs(hint->c_str(), stderr);
    return allGood ? kExitOk : kExitFailed;
}

int runCommand(int argc, char** argv, ClosedAtStart closed) {
    Options o;
    if (int status = parseArguments(argc, argv, o); status >= 0) return status;
    std::vector<Job> jobs;
    if (int status = planJobs(o, jobs); status >= 0) return status;
    for (const Job& job : jobs) {
        if (isTerminalOutput(job.output)) {
            std::fprintf(stderr, "qtxogif: refusing to write a GIF to a terminal; "
                                 "redirect standard output or name an output file\n");
            return kExitUsage;
        }
    }
    watchSignals();
    RunSettings settings;
    settings.colors = o.colors;
    settings.dither = o.dither;
    settings.maxPixels = o.maxPixels;
    settings.verbose = o.verbose;
    settings.closed = closed;
    return run(o, jobs, settings);
}

// Where even an exception cannot be made (the C++ runtime's reserve for
// them could not be had when the process started): the temporary files go
// and the command ends as after any failed allocation, never with abort().
[[noreturn]] void endWithoutMemory() {
    static const char kLine[] = "qtxogif: Not enough memory: Cannot allocate memory (code 64)\n";
    qtx::RemovePendingTemporaries();
    static_cast<void>(write(STDERR_FILENO, kLine, sizeof kLine - 1) > 0);
    endProcess(kExitFailed);
}

} // namespace

// No exception leaves the command: what memory lacks before or after the
// conversions (each of which fails on its own) ends it with its reason.
int main(int argc, char** argv) {
    std::set_terminate(endWithoutMemory);
    const ClosedAtStart closed = openClosedStandardDescriptors();
    int error = ENOMEM;
    try {
        return runCommand(argc, argv, closed);
    } catch (const std::system_error& e) {
        error = e.code().value() ? e.code().value() : ENOMEM;
    } catch (...) {
    }
    char buffer[256];
    std::fprintf(stderr, "qtxogif: %s\n", strerror_r(error, buffer, sizeof buffer));
    return kExitFailed;
}
