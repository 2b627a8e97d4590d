#include "bench_threads.h"

#include <benchmark/benchmark.h>

#include "bench_images.h"
#include "qtxogif.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// One set of distinct bitmaps, converted as one batch per iteration.
struct Batch {
    std::string name;
    std::vector<std::vector<uint8_t>> bmps;
    std::vector<std::vector<uint8_t>> gifs; // converted one at a time
    uint64_t pixels = 0;                    // in the whole batch
    std::map<int, double> mpixels;          // per thread count
    std::map<int, double> conversions;      // per second, per thread count
    std::map<int, double> cores;            // the process's CPU time over the wall time
    std::string problem;
};

std::vector<Batch> gBatches;

// A photograph-like field with grain, shifted and scaled per seed so that no
// two bitmaps are alike; every third 4-bit, every fifth 1-bit.
BenchImage DistinctImage(int width, int height, int seed) {
    BenchImage image;
    image.name = "distinct";
    image.width = width;
    image.height = height;
    image.bitCount = seed % 5 == 4 ? 1 : seed % 3 == 2 ? 4 : 8;
    const int colors = 1 << image.bitCount;
    for (int i = 0; i < colors; ++i) {
        const int v = i * 255 / (colors - 1);
        image.palette.push_back({static_cast<uint8_t>(v), static_cast<uint8_t>((v + seed * 17) & 0xFF),
                                 static_cast<uint8_t>(255 - v)});
    }
    image.pixels.resize(image.PixelCount());
    uint64_t random = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed + 1);
    const double fx = 0.004 + 0.0007 * (seed % 7), fy = 0.003 + 0.0005 * (seed % 11);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            random = random * 6364136223846793005ull + 1442695040888963407ull;
            const double field = 128 + 60 * std::sin(x * fx + seed) + 50 * std::sin(y * fy + 2 * seed) +
                                 20 * std::sin((x + y) * 0.002 * (1 + seed % 3));
            const double grain = static_cast<int>((random >> 33) % 7) - 3;
            const double v = (field + grain) * colors / 256.0;
            image.pixels[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, colors - 1));
        }
    }
    return image;
}

bool Convert(const std::vector<uint8_t>& bmp, std::vector<uint8_t>* out) {
    void* gif = nullptr;
    size_t length = 0;
    const bool ok = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr) == QTX_OK;
    if (ok && out) out->assign(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    return ok;
}

// The batch on `threads` threads, each taking the next bitmap not yet taken.
// With `check`, every GIF is compared with the one converted alone.
void ConvertBatch(Batch& b, int threads, bool check) {
    std::atomic<size_t> next{0};
    std::atomic<bool> differs{false};
    auto work = [&] {
        std::vector<uint8_t> gif;
        for (size_t i; (i = next.fetch_add(1)) < b.bmps.size();) {
            if (!Convert(b.bmps[i], check ? &gif : nullptr) || (check && gif != b.gifs[i])) differs = true;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (differs) b.problem = "a GIF made on " + std::to_string(threads) + " threads differs from the one made alone";
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_Threads(benchmark::State& state, Batch* b, int threads) {
    ConvertBatch(*b, threads, true); // once with the check, not timed
    const double cpuStart = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) ConvertBatch(*b, threads, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // On a machine busy with other work the threads get fewer cores than
    // they ask for; this says how many they had.
    b->cores[threads] = (ProcessCpuSeconds() - cpuStart) / seconds;
    state.counters["cores"] = b->cores[threads];
    const double batches = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b->pixels));
    state.counters["conversions/s"] = benchmark::Counter(batches * static_cast<double>(b->bmps.size()),
                                                         benchmark::Counter::kIsRate);
    b->mpixels[threads] = batches * static_cast<double>(b->pixels) / seconds / 1e6;
    b->conversions[threads] = batches * static_cast<double>(b->bmps.size()) / seconds;
}

std::vector<int> ThreadCounts() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int t : {1, 2, 4, 8}) {
        if (t <= cores) counts.push_back(t);
    }
    if (counts.back() != cores) counts.push_back(cores);
    return counts;
}

} // namespace

bool PrepareThreadBenchmarks() {
    // 32 bitmaps of 1024 x 1024 (large enough for the encoder's pipeline,
    // which QtxConvertMemory leaves out), 64 of 512 x 512 and 256 of
    // 128 x 64, the size of the BMP Suite's images, where what a conversion
    // costs besides its pixels (blocks, streams, tables) weighs most.
    struct Set {
        const char* name;
        int count, width, height;
    };
    for (const Set& set : {Set{"1024x1024", 32, 1024, 1024}, Set{"512x512", 64, 512, 512}, Set{"128x64", 256, 128, 64}}) {
        Batch b;
        b.name = set.name;
        for (int i = 0; i < set.count; ++i) {
            const BenchImage image = DistinctImage(set.width, set.height, i);
            b.bmps.push_back(MakeBmpFile(image));
            b.gifs.emplace_back();
            if (!Convert(b.bmps.back(), &b.gifs.back())) return false;
            b.pixels += image.PixelCount();
        }
        gBatches.push_back(std::move(b));
    }
    for (Batch& b : gBatches) {
        for (int threads : ThreadCounts()) {
            const std::string name = "threads/" + b.name + "/" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), BM_Threads, &b, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
    return true;
}

bool PrintThreadSummary() {
    bool clean = true;
    for (const Batch& b : gBatches) {
        if (b.mpixels.empty() && b.problem.empty()) continue; // filtered out
        std::printf("\nQtxConvertMemory on threads at once, %zu distinct bitmaps of %s\n", b.bmps.size(),
                    b.name.c_str());
        std::printf("%8s %10s %14s %9s %11s %11s\n", "threads", "Mpixel/s", "conversions/s", "speed-up",
                    "÷ threads", "cores used");
        const auto one = b.mpixels.find(1);
        for (const auto& [threads, rate] : b.mpixels) {
            const double speedup = one != b.mpixels.end() && one->second > 0 ? rate / one->second : 0;
            std::printf("%8d %10.1f %14.0f %8.2fx %11.2f %11.1f\n", threads, rate, b.conversions.at(threads),
                        speedup, speedup / threads, b.cores.at(threads));
        }
        if (!b.problem.empty()) {
            std::printf("MISMATCH: %s\n", b.problem.c_str());
            clean = false;
        }
    }
    return clean;
}
