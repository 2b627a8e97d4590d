// Which conversions encode on the pipeline's threads, and the lease of
// those threads: the process-wide counts of conversions under way and of
// pipeline threads in use, the machine's processors and load. Apart from the
// driver, so that the conversions it runs set up their encoder without
// calling back into it.
//
// Free: the choice never changes a byte, code or progress call, only the
// threads they are made with (tests/threads/pipeline_test.cpp,
// threads_test.cpp, tests/gif/lzw_differential_test.cpp on both encoders).
#include <atomic>
#include <cstdio>
#include <fcntl.h>

#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "filter/filter.h"

namespace qtx {

namespace {

constexpr uint64_t kDefaultPipelinePixels = uint64_t{1} << 20;

// Conversions under way in the process, on every path, and the threads their
// pipelines run besides. Next to other conversions (a host's threads) a
// pipeline would take cores from them, so a conversion gets one only when it
// is alone, or, in a batch that names its budget of threads (the command's
// -j), when the budget has them free: the batch's last large images then
// take the threads that the rest of the batch no longer uses.
std::atomic<int> conversionsUnderWay{0};
std::atomic<int> pipelineThreadsInUse{0};

// The encoder's pipeline runs on four threads, the caller's among them (a
// fifth, a third shadow thread, joins only when two fall behind). With
// fewer processors than that its stages take turns on the same cores, and
// the conversion would give way to one thread soon after it starts.
constexpr int kPipelineThreads = 4;

int usableProcessors() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Whether the image may be encoded with the pipeline at all; the threads are
// asked for when it starts (takePipelineThreads).
bool mayUsePipeline(const Conversion& c, uint64_t pixels) {
    if (c.options.encodeOnOneThread) return false;
    // A threshold a test has set applies whatever the processors, so that the
    // pipeline is tested on small machines too.
    if (const uint64_t from = c.options.pipelineFromPixels) return pixels >= from;
    return pixels >= kDefaultPipelinePixels && usableProcessors() >= kPipelineThreads;
}

// Whether the machine has `count` more cores free beside the threads of the
// process's conversions, by its load average (the runnable threads of the
// last minute): a pipeline started on a busy machine would soon give way to
// one thread again, having cost more than it saved. A threshold a test has
// set leaves the machine's load out, as it leaves out the processors.
// (Read at most every 50 ms: a batch's conversions ask at every row.)
std::atomic<int64_t> loadReadAt{-1000}; // ms; long before any conversion
std::atomic<int> loadTimes100{0};

// The threads runnable at this moment (the fourth field of /proc/loadavg),
// which sees work that has just begun, where the one-minute average takes
// a minute to; 0 where it cannot be read.
int runnableNow() {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    double average[3];
    int running = 0;
    if (std::sscanf(text, "%lf %lf %lf %d/", &average[0], &average[1], &average[2], &running) != 4) return 0;
    return running;
}

bool coresFree(const Conversion& c, int count) {
    if (c.options.pipelineFromPixels) return true;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t now = int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
    if (now - loadReadAt.load() >= 50) {
        double read = 0;
        const int average = getloadavg(&read, 1) == 1 ? static_cast<int>(read * 100) : 0;
        const int running = runnableNow() * 100;
        loadTimes100.store(average > running ? average : running);
        loadReadAt.store(now);
    }
    const double load = loadTimes100.load() / 100.0;
    const int ours = conversionsUnderWay.load() + pipelineThreadsInUse.load();
    const double others = load > ours ? load - ours : 0;
    return others + ours + count <= usableProcessors() + 0.5;
}

// The encoder's lease of `count` threads besides the conversion's own.
bool takePipelineThreads(void* context, int count) {
    const Conversion& c = *static_cast<const Conversion*>(context);
    if (!coresFree(c, count)) return false;
    if (c.options.threadBudget == 0) {
        if (conversionsUnderWay.load() != 1) return false;
        pipelineThreadsInUse.fetch_add(count);
        return true;
    }
    const int budget = static_cast<int>(c.options.threadBudget);
    int inUse = pipelineThreadsInUse.load();
    do {
        if (conversionsUnderWay.load() + inUse + count > budget) return false;
    } while (!pipelineThreadsInUse.compare_exchange_weak(inUse, inUse + count));
    return true;
}

void givePipelineThreads(void* /*context*/, int count) { pipelineThreadsInUse.fetch_sub(count); }

} // namespace

ConversionUnderWay::ConversionUnderWay() { conversionsUnderWay.fetch_add(1); }
ConversionUnderWay::~ConversionUnderWay() { conversionsUnderWay.fetch_sub(1); }

void SetUpEncoderThreads(Conversion& c, uint64_t pixels) {
    c.encoder.pipelined = mayUsePipeline(c, pixels);
    c.encoder.takeThreads = takePipelineThreads;
    c.encoder.giveThreads = givePipelineThreads;
    c.encoder.threadsContext = &c;
    c.encoder.joinLater = c.options.threadBudget > 0;
    c.encoder.pipeline = c.options.pipeline;
}

} // namespace qtx
