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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
constexpr unsigned kEncoderThreads = 3; // the library's encoder on a large image

const char kUsage[] =
    "Usage: qtxogif [options] INPUT.bmp OUTPUT.gif\n"
    "       qtxogif [options] INPUT.bmp -o OUTPUT.gif\n"
    "       qtxogif [options] -o DIR INPUT.bmp...\n"
    "\n"
    "Converts Windows bitmaps into GIF87a images: with a palette (1, 2, 4 or\n"
    "8 bits per pixel, plain or run-length encoded) or in true colour (16, 24\n"
    "or 32 bits per pixel). A true-colour image of at most 256 colours keeps\n"
    "exactly its colours; a larger one is reduced to --colors colours and\n"
    "dithered unless --dither=none. An alpha channel is dropped (GIF87a has no\n"
    "transparency). INPUT '-' reads the bitmap from standard input, OUTPUT '-'\n"
    "writes the GIF to standard output.\n"
    "An output file is only created (or replaced) when its conversion\n"
    "succeeds; devices and pipes are written directly.\n"
    "\n"
    "Options:\n"
    "  -o, --output=PATH     with one INPUT, the output file, unless PATH is a\n"
    "                        folder or ends in '/'; otherwise each INPUT is\n"
    "                        written as PATH/NAME.gif\n"
    "      --output-dir=DIR  each INPUT is written as DIR/NAME.gif, even when\n"
    "                        there is one\n"
    "  -j, --jobs=N          use at most N threads (default: one per\n"
    "                        processor): a batch runs N conversions at once,\n"
    "                        -j 1 one file at a time on one thread\n"
    "      --colors=N        true colour of more than 256 colours: a palette of\n"
    "                        N colours, 2 to 256 (default 256)\n"
    "      --dither[=fs|none]  how such an image is mapped to its palette:\n"
    "                        Floyd-Steinberg error diffusion (fs, the default,\n"
    "                        also --dither alone) or the nearest colour (none)\n"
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
    "Exit status: 0 when every conversion succeeded, 1 when one failed (the\n"
    "others still run), 2 for a usage error (nothing is converted), 128 + N\n"
    "when stopped by signal N (no temporary file is left).\n";

struct Job {
    std::string input, output;
};

struct Options {
    std::string output;
    bool outputGiven = false;
    bool outputIsFolder = false; // named by --output-dir
    bool quiet = false;
    bool forceProgress = false;
    unsigned threads = 0; // 0: one per processor
    uint16_t colors = 256;
    bool dither = true;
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
    enum { kProgressOption = 256, kColorsOption, kDitherOption };
    static const option kLong[] = {
        {"output", required_argument, nullptr, 'o'}, {"output-dir", required_argument, nullptr, 'o'},
        {"jobs", required_argument, nullptr, 'j'},   {"quiet", no_argument, nullptr, 'q'},
        {"progress", no_argument, nullptr, kProgressOption},
        {"colors", required_argument, nullptr, kColorsOption},
        {"dither", optional_argument, nullptr, kDitherOption},
        {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    constexpr int kOutputDirIndex = 1;
    opterr = 0;
    int longIndex = -1;
    for (int c; (c = getopt_long(argc, argv, ":o:j:qhV", kLong, &longIndex)) != -1; longIndex = -1) {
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
    if (o.outputGiven && o.paths.empty()) return usageError("no input given"), kExitUsage;
    if (!o.outputGiven && o.paths.size() != 2) return usageError("expected an INPUT and an OUTPUT"), kExitUsage;
    return -1;
}

// DIR/NAME.gif for an input path: its last component without its extension.
std::string batchOutput(const std::string& dir, const std::string& input) {
    const size_t slash = input.find_last_of('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return (dir.back() == '/' ? dir : dir + "/") + name + ".gif";
}

// The jobs, or an exit status for a usage error.
int planJobs(const Options& o, std::vector<Job>& jobs) {
    if (!o.outputGiven) {
        jobs.push_back({o.paths[0], o.paths[1]});
        return -1;
    }
    const bool folder = o.outputIsFolder || o.output.back() == '/' || isFolder(o.output);
    if (!folder && o.paths.size() == 1) {
        jobs.push_back({o.paths[0], o.output});
        return -1;
    }
    if (!folder) return usageError("with several inputs, -o must name a folder: " + o.output), kExitUsage;
    for (const std::string& input : o.paths) {
        if (input == "-") return usageError("'-' cannot be used with -o DIR"), kExitUsage;
        jobs.push_back({input, batchOutput(o.output, input)});
    }
    // Two inputs that would write one file: found before anything is made.
    std::map<std::string, std::vector<size_t>> byOutput;
    for (size_t i = 0; i < jobs.size(); ++i) byOutput[jobs[i].output].push_back(i);
    bool collides = false;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::vector<size_t>& same = byOutput[jobs[i].output];
        if (same.size() < 2 || same[0] != i) continue;
        std::string names;
        for (size_t k = 0; k < same.size(); ++k)
            names += (k == 0 ? "" : k + 1 == same.size() ? " and " : ", ") + jobs[same[k]].input;
        std::fprintf(stderr, "qtxogif: %s would %s be written to %s\n", names.c_str(),
                     same.size() == 2 ? "both" : "all", jobs[i].output.c_str());
        collides = true;
    }
    if (collides) {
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
        if (single_) label_ = jobs[0].input == "-" ? "(standard input)" : jobs[0].input;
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
        // "LABEL [###   ] 100%" in at most columns - 1 characters.
        constexpr int kTail = 7; // " [" + "] " + "100%" less the bar
        constexpr int kShortestBar = 10, kLongestBar = 30;
        const int room = columns_ - 1 - kTail - 1; // the space before " ["
        int bar = std::min(kLongestBar, room - static_cast<int>(label.size()));
        if (bar < kShortestBar) {
            bar = std::max(1, std::min(kShortestBar, room - 4));
            const int keep = std::max(0, room - bar - 3);
            if (static_cast<int>(label.size()) > keep)
                label = "..." + label.substr(label.size() - static_cast<size_t>(keep));
        }
        const int filled = static_cast<int>(total * static_cast<unsigned>(bar) / kProgressEnd);
        std::string line = "\r" + label + " [" + std::string(static_cast<size_t>(filled), '#') +
                           std::string(static_cast<size_t>(bar - filled), ' ') + "] ";
        char number[16];
        std::snprintf(number, sizeof number, "%3d%%", percent);
        line += number;
        std::fputs(line.c_str(), stderr);
        drawn_ = true;
        if (complete) {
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

struct ProgressContext {
    ProgressBar* bar;
    size_t job;
};

int16_t onProgress(uint16_t value, void* context) {
    auto* p = static_cast<ProgressContext*>(context);
    p->bar->report(p->job, value);
    return 0;
}

// --- messages --------------------------------------------------------------

std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer); // the GNU form: returns the text
}

// The one place where a failure becomes its line:
//   qtxogif: INPUT: MESSAGE[: REASON] (code N)
// where REASON is the system's, names the output when the output failed, or
// says that the output is the input.
std::string failureLine(const Job& job, int16_t code, const qtx::FileConversion& c) {
    const std::string input = job.input == "-" ? "(standard input)" : job.input;
    const std::string output = job.output == "-" ? "(standard output)" : job.output;
    std::string reason;
    if (c.sameFile) {
        reason = output + ": same file as the input";
    } else if (c.error) {
        const bool ofOutput = code == QTX_ERR_OUTPUT_OPEN || code == QTX_ERR_OUTPUT_WRITE ||
                              code == QTX_ERR_OUTPUT_CLOSE;
        reason = (ofOutput ? output + ": " : "") + errorText(c.error);
    }
    return "qtxogif: " + input + ": " + QtxResultMessage(code) + (reason.empty() ? "" : ": " + reason) +
           " (code " + std::to_string(code) + ")\n";
}

// --- signals ----------------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one
// that waits for them: it removes the temporary files (holding the lock under
// which they are created and renamed, so none appears or is renamed after)
// and ends the process with 128 + the signal's number. A target that existed
// is untouched.
void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader that went away is a write error of that output, not the end
    // of the batch.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        qtx::RemovePendingTemporaries();
        _exit(kExitSignal + signal);
    }).detach();
}

// --- the run -------------------------------------------------------------

struct Outcome {
    bool ok = false;
    std::string message;
};

Outcome convertOne(const Job& job, const Options& o, ProgressContext* progress, bool encodeOnOneThread) {
    qtx::FileConversion c;
    c.options.encodeOnOneThread = encodeOnOneThread;
    c.options.colors = o.colors;
    c.options.dither = o.dither;
    if (job.input == "-") c.inputDescriptor = STDIN_FILENO;
    else c.inputPath = job.input.c_str();
    if (job.output == "-") c.outputDescriptor = STDOUT_FILENO;
    else c.outputPath = job.output.c_str();
    if (progress) {
        c.progress = onProgress;
        c.progressContext = progress;
    }
    const int16_t code = qtx::ConvertFiles(c);
    if (code == QTX_OK) return {true, ""};
    std::string message = failureLine(job, code, c);
    // 48 and 64 bits are read neither here nor by ImageMagick 6 or Pillow:
    // only the program that made the file can save it at a depth that
    // converts. Any other depth that gets 351 ImageMagick reduces.
    if (code == QTX_ERR_NO_PALETTE) {
        const uint16_t bits = c.info.bitsPerPixel;
        if (bits == 48 || bits == 64)
            message += "qtxogif: bitmaps of " + std::to_string(bits) +
                       " bits per pixel are not read; save the image at 24 or 32 bits per pixel (or with a "
                       "palette) in the program that made it, and convert that\n";
        else
            message += "qtxogif: reduce it to at most 256 colours first, for example with ImageMagick: "
                       "convert IN.bmp -alpha off -colors 256 BMP3:OUT.bmp\n";
    }
    return {false, message};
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

int run(const Options& o, const std::vector<Job>& jobs) {
    const std::vector<uint64_t> weights = inputWeights(jobs);
    ProgressBar bar(!o.quiet && (o.forceProgress || isatty(STDERR_FILENO)), jobs, weights);
    std::vector<ProgressContext> contexts(jobs.size());
    std::vector<Outcome> outcomes(jobs.size());
    std::vector<char> finished(jobs.size(), 0);
    size_t nextToPrint = 0;
    bool allGood = true;
    std::atomic<size_t> nextJob{0};

    // Messages leave in input order: each finished job prints its own and
    // those of the finished jobs after it, up to the first still running.
    auto complete = [&](size_t i, Outcome outcome) {
        std::lock_guard<std::mutex> hold(bar.lock());
        outcomes[i] = std::move(outcome);
        finished[i] = 1;
        for (; nextToPrint < jobs.size() && finished[nextToPrint]; ++nextToPrint) {
            const Outcome& done = outcomes[nextToPrint];
            if (done.ok) continue;
            allGood = false;
            bar.clearLine();
            std::fputs(done.message.c_str(), stderr);
            std::fflush(stderr);
        }
    };
    // Conversions side by side, each encoding on its own thread; a large
    // image's encoder takes three threads of its own only when the budget
    // has them to spare (never with -j 1, which is one thread in all).
    const unsigned budget = threadBudget(o);
    const auto threads = static_cast<unsigned>(std::min<size_t>(budget, jobs.size()));
    const bool encodeOnOneThread = threads * kEncoderThreads > budget;
    const std::vector<size_t> order = workOrder(weights, threads);
    auto work = [&] {
        for (size_t k; (k = nextJob.fetch_add(1)) < jobs.size();) {
            const size_t i = order[k];
            contexts[i] = {&bar, i};
            Outcome outcome = convertOne(jobs[i], o, bar.enabled() ? &contexts[i] : nullptr, encodeOnOneThread);
            if (bar.enabled()) bar.finished(i);
            complete(i, std::move(outcome));
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    {
        std::lock_guard<std::mutex> hold(bar.lock());
        bar.clearLine();
    }
    return allGood ? kExitOk : kExitFailed;
}

} // namespace

int main(int argc, char** argv) {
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
    return run(o, jobs);
}
