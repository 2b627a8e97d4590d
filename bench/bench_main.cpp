// Side-by-side throughput of the conversion, our encoder alone, giflib's
// encoder and the floor (reading the bitmap and touching every pixel), on
// the same generated images in one run. Ends with a summary table: Mpixel/s
// per image, the ratio to giflib, and the GIF sizes.
#include "alt_encoder.h"
#include "bench_encoder.h"
#include "filter/api.h"
#include "filter/filter.h"
#include "bench_io.h"
#include "bench_threads.h"

#include <benchmark/benchmark.h>

#include "qtxogif.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Case {
    BenchImage image;
    std::vector<uint8_t> bmp;
    std::string bmpPath;
    std::string gifPath;
    size_t giflibBytes = 0;
    std::string problem; // non-empty when a correctness check failed
    bool encoderOnly = false;
};

std::vector<std::unique_ptr<Case>> gCases;
std::string gTempDir;

void SetPixels(benchmark::State& state, const Case& c) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.image.PixelCount()));
}

// The floor: read the bitmap file and unpack every pixel in GIF order.
void BM_Floor(benchmark::State& state, Case* c) {
    std::vector<uint8_t> file(c->bmp.size());
    std::vector<uint8_t> row(c->image.width);
    BmpView view;
    uint64_t sum = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(c->bmpPath.c_str(), "rb");
        size_t got = f ? std::fread(file.data(), 1, file.size(), f) : 0;
        if (f) std::fclose(f);
        if (got != file.size() || !ParseBmp(file.data(), file.size(), file.size(), view)) {
            state.SkipWithError("cannot read the bitmap");
            return;
        }
        for (int r = view.height - 1; r >= 0; --r) {
            UnpackBmpRow(view, file.data() + view.pixelOffset + view.stride * r, row.data());
            for (uint8_t p : row) sum += p;
        }
        benchmark::DoNotOptimize(sum);
    }
    SetPixels(state, *c);
}

void BM_Giflib(benchmark::State& state, Case* c) {
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = GiflibEncode(c->image, nullptr);
        if (bytes == 0) {
            state.SkipWithError("giflib failed");
            return;
        }
    }
    SetPixels(state, *c);
    state.counters["gif_bytes"] = static_cast<double>(bytes);
}

// The whole conversion, BMP file to GIF file, as a host calls it
// (QtxConvertFile is this over the default options).
void ConvertFilesWith(benchmark::State& state, Case* c, const qtx::ConversionOptions& options) {
    for (auto _ : state) {
        if (int16_t status = qtx::ConvertFileEx(c->bmpPath.c_str(), c->gifPath.c_str(), nullptr, options)) {
            state.SkipWithError(QtxResultMessage(status));
            return;
        }
    }
    SetPixels(state, *c);
    std::vector<uint8_t> gif;
    BenchReadFile(c->gifPath, gif);
    state.counters["gif_bytes"] = static_cast<double>(gif.size());
}

void BM_File(benchmark::State& state, Case* c) { ConvertFilesWith(state, c, qtx::ConversionOptions{}); }

// The same on the caller's thread alone, as an image below a million pixels
// is converted.
void BM_FileOneThread(benchmark::State& state, Case* c) {
    qtx::ConversionOptions oneThread;
    oneThread.encodeOnOneThread = true;
    ConvertFilesWith(state, c, oneThread);
}

// The whole conversion, bitmap in memory to GIF in memory.
void BM_Memory(benchmark::State& state, Case* c) {
    size_t bytes = 0;
    for (auto _ : state) {
        void* gif = nullptr;
        if (int16_t status = QtxConvertMemory(c->bmp.data(), c->bmp.size(), &gif, &bytes, nullptr, nullptr)) {
            state.SkipWithError(QtxResultMessage(status));
            return;
        }
        QtxFreeMemory(gif);
    }
    SetPixels(state, *c);
    state.counters["gif_bytes"] = static_cast<double>(bytes);
}

// Our encoder alone, on the indices in memory, into a byte counter: with the
// callbacks known at compile time (as the conversion calls it) and through
// run-time pointers.
void BM_Encoder(benchmark::State& state, Case* c) {
    size_t bytes = 0;
    for (auto _ : state) {
        int16_t status = BenchEncodeCounting(c->image, &bytes);
        if (status != 0) {
            state.SkipWithError("GifEncodeImageThrough failed");
            return;
        }
    }
    SetPixels(state, *c);
    state.counters["gif_bytes"] = static_cast<double>(bytes);
}

void BM_EncoderPointers(benchmark::State& state, Case* c) {
    size_t bytes = 0;
    for (auto _ : state) {
        int16_t status = BenchEncodeCountingPointers(c->image, &bytes);
        if (status != 0) {
            state.SkipWithError("the encoder failed");
            return;
        }
    }
    SetPixels(state, *c);
    state.counters["gif_bytes"] = static_cast<double>(bytes);
}

// The code stream alone with either dictionary (see BenchEncodeDictionary).
void Dictionary(benchmark::State& state, Case* c, bool direct) {
    size_t bytes = 0;
    for (auto _ : state) {
        if (BenchEncodeDictionary(c->image, direct, &bytes) != 0) {
            state.SkipWithError("the encoder failed");
            return;
        }
    }
    SetPixels(state, *c);
    state.counters["gif_bytes"] = static_cast<double>(bytes);
}
void BM_DirectDictionary(benchmark::State& state, Case* c) { Dictionary(state, c, true); }
void BM_HashDictionary(benchmark::State& state, Case* c) { Dictionary(state, c, false); }

// Benchmark only: the same bytes from a string table of our own choosing (a
// multiplicative hash over 8192 words, linear probing), pixels read straight
// from the array and bytes gathered in memory: what the filter's fixed table,
// hash and probing cost.
void BM_AltTable(benchmark::State& state, Case* c) {
    std::vector<uint8_t> out;
    size_t bytes = 0;
    for (auto _ : state) bytes = AltEncode(c->image, out);
    SetPixels(state, *c);
    state.counters["gif_bytes"] = static_cast<double>(bytes);
}

// Our encoder into our file stream: one byte per sink call (as the
// conversion does), and, benchmark only, 256 bytes per StreamWrite.
void EncodeToStream(benchmark::State& state, Case* c, bool gathered) {
    size_t bytes = 0;
    std::string path = c->gifPath + (gathered ? ".gathered" : ".bytes");
    for (auto _ : state) {
        if (BenchEncodeToStream(c->image, path, gathered, &bytes) != 0) {
            state.SkipWithError("writing the stream failed");
            return;
        }
    }
    std::remove(path.c_str());
    SetPixels(state, *c);
    state.counters["gif_bytes"] = static_cast<double>(bytes);
}
void BM_StreamBytes(benchmark::State& state, Case* c) { EncodeToStream(state, c, false); }
void BM_StreamGathered(benchmark::State& state, Case* c) { EncodeToStream(state, c, true); }

// Collects the runs for the closing table while the console shows them.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string kind = name.substr(0, slash);
            std::string image = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) rates_[image][kind] = rate->second.value / 1e6;
            auto bytes = run.counters.find("gif_bytes");
            if (bytes != run.counters.end()) sizes_[image][kind] = bytes->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        static const char* kKinds[] = {"floor",       "giflib",       "encoder_ptr",
                                       "encoder",     "stream_bytes", "stream_256",
                                       "memory",      "file",         "alt_table"};
        std::printf("\nMpixel/s (higher is better); xG = ratio to giflib's encoder\n");
        std::printf("%-11s %8s %8s %8s %8s %8s %8s %8s %8s %8s | %6s %6s %6s | %10s %10s\n",
                    "image", "floor", "giflib", "enc(ptr)", "encoder", "enc+strm", "enc+s256",
                    "memory", "file", "alt tab", "enc xG", "mem xG", "file xG", "ours bytes",
                    "giflib");
        for (const auto& c : gCases) {
            const std::string& image = c->image.name;
            if (!rates_.count(image) && c->problem.empty()) continue; // filtered out
            auto& r = rates_[image];
            std::printf("%-11s", image.c_str());
            for (const char* kind : kKinds) {
                if (r.count(kind)) std::printf(" %8.1f", r[kind]);
                else std::printf(" %8s", "-");
            }
            std::printf(" |");
            for (const char* kind : {"encoder", "memory", "file"}) {
                if (r.count(kind) && r.count("giflib") && r["giflib"] > 0)
                    std::printf(" %5.2fx", r[kind] / r["giflib"]);
                else std::printf(" %6s", "-");
            }
            auto& s = sizes_[image];
            double ours = s.count("file") ? s["file"] : s.count("encoder") ? s["encoder"] : 0;
            std::printf(" | %10.0f %10.0f", ours, s.count("giflib") ? s["giflib"] : 0.0);
            if (!c->problem.empty()) std::printf("  MISMATCH: %s", c->problem.c_str());
            std::printf("\n");
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> rates_;
    std::map<std::string, std::map<std::string, double>> sizes_;
};

// Our output must be the same bytes whichever way it is made, and decode to
// the image.
void CheckOurs(Case& c) {
    std::vector<uint8_t> encoded, pointers;
    if (BenchEncodeCapture(c.image, encoded) != 0) {
        c.problem = "the encoder failed";
        return;
    }
    if (BenchEncodeCapturePointers(c.image, pointers) != 0 || pointers != encoded) {
        c.problem = "the encoder through pointers and through function objects differ";
        return;
    }
    if (!GiflibDecodesTo(encoded, c.image)) {
        c.problem = "our GIF does not decode to the image";
        return;
    }
    for (bool gathered : {false, true}) {
        std::vector<uint8_t> written;
        size_t bytes = 0;
        std::string path = c.gifPath + ".check";
        if (BenchEncodeToStream(c.image, path, gathered, &bytes) != 0 || !BenchReadFile(path, written) ||
            written != encoded) {
            c.problem = "the encoder's bytes through our file stream differ";
        }
        std::remove(path.c_str());
        if (!c.problem.empty()) return;
    }
    std::vector<uint8_t> alt;
    AltEncode(c.image, alt);
    if (alt != encoded) {
        c.problem = "the benchmark's own table gives other bytes";
        return;
    }
    std::vector<uint8_t> file;
    if (QtxConvertFile(c.bmpPath.c_str(), c.gifPath.c_str(), nullptr, nullptr) != 0 ||
        !BenchReadFile(c.gifPath, file) || file != encoded) {
        c.problem = "the file conversion differs from the encoder's bytes";
        return;
    }
    void* gif = nullptr;
    size_t length = 0;
    if (QtxConvertMemory(c.bmp.data(), c.bmp.size(), &gif, &length, nullptr, nullptr) != 0 ||
        length != encoded.size() || std::memcmp(gif, encoded.data(), length) != 0)
        c.problem = "the memory conversion differs from the encoder's bytes";
    QtxFreeMemory(gif);
}

bool Prepare() {
    char dir[] = "/tmp/qtxogif_bench.XXXXXX";
    if (!mkdtemp(dir)) return false;
    gTempDir = dir;
    std::vector<std::string> names = BenchImageNames();
    names.push_back("noise8_4096");
    for (const std::string& name : names) {
        auto c = std::make_unique<Case>();
        c->image = MakeBenchImage(name);
        c->encoderOnly = name == "noise8_4096";
        c->bmp = MakeBmpFile(c->image);
        c->bmpPath = gTempDir + "/" + name + ".bmp";
        c->gifPath = gTempDir + "/" + name + ".gif";
        if (!BenchWriteFile(c->bmpPath, c->bmp)) return false;
        std::vector<uint8_t> gif;
        c->giflibBytes = GiflibEncode(c->image, &gif);
        if (!GiflibDecodesTo(gif, c->image)) c->problem = "giflib's GIF does not decode to the image";
        CheckOurs(*c);
        gCases.push_back(std::move(c));
    }
    return true;
}

void CleanUp() {
    for (const auto& c : gCases) {
        std::remove(c->bmpPath.c_str());
        std::remove(c->gifPath.c_str());
    }
    if (!gTempDir.empty()) rmdir(gTempDir.c_str());
}

using BenchFn = void (*)(benchmark::State&, Case*);

// Grouped by kind, so that the console's columns change only between groups.
void Register() {
    const std::pair<const char*, BenchFn> kinds[] = {
        {"floor", BM_Floor},
        {"giflib", BM_Giflib},
        {"encoder", BM_Encoder},
        {"encoder_ptr", BM_EncoderPointers},
        {"memory", BM_Memory},
        {"file", BM_File},
        {"file_1thread", BM_FileOneThread},
        {"lzw_direct", BM_DirectDictionary},
        {"lzw_hash", BM_HashDictionary},
        {"stream_bytes", BM_StreamBytes},
        {"stream_256", BM_StreamGathered},
        {"alt_table", BM_AltTable},
    };
    for (const auto& [kind, fn] : kinds) {
        for (const auto& c : gCases) {
            // The large noise image is for the encoder baseline only.
            if (c->encoderOnly && std::string(kind) != "giflib" && std::string(kind) != "encoder" &&
                std::string(kind) != "encoder_ptr")
                continue;
            std::string name = std::string(kind) + "/" + c->image.name;
            // Half a second of runs each keeps the whole run at about a minute.
            benchmark::RegisterBenchmark(name.c_str(), fn, c.get())
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!Prepare()) {
        std::fprintf(stderr, "qtxogif_bench: cannot write the test images under /tmp\n");
        CleanUp();
        return 1;
    }
    Register();
    if (!PrepareThreadBenchmarks()) {
        std::fprintf(stderr, "qtxogif_bench: a bitmap for the thread benchmarks did not convert\n");
        CleanUp();
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    CleanUp();
    bool clean = PrintThreadSummary();
    for (const auto& c : gCases) clean = clean && c->problem.empty();
    return clean ? 0 : 1;
}
