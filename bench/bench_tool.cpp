// Helpers for bench/compare.sh and `make bench-instructions`:
//   qtxogif_benchtool images DIR      writes NAME.bmp for every benchmark image
//   qtxogif_benchtool large DIR NAME  writes DIR/NAME.bmp for one of the large
//                                     images (photo8_11000, photo4_15000,
//                                     noise8_11000)
//   qtxogif_benchtool count MODE NAME runs MODE once on image NAME, with the
//                                     instruction count (callgrind) on only
//                                     for that run; prints the pixel count
//                                     and the GIF's size. MODE: encoder,
//                                     encoder_ptr, stream_bytes, stream_256,
//                                     alt_table, memory, file (in the
//                                     current folder), giflib
//   qtxogif_benchtool dictionary NAME prints the best of 5 times (seconds)
//                                     of the dictionary alone over image
//                                     NAME's pixels, as the pipeline's
//                                     dictionary thread runs it: the serial
//                                     part, which no pipeline can beat
#include "alt_encoder.h"
#include "bench_encoder.h"
#include "bench_io.h"
#include "filter/api.h"
#include "filter/filter.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT // without valgrind's header the tool still runs
#endif

#include "qtxogif.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gif/lzw.h"

namespace {

int WriteImages(const std::string& dir) {
    for (const std::string& name : BenchImageNames()) {
        BenchImage image = MakeBenchImage(name);
        if (!BenchWriteFile(dir + "/" + name + ".bmp", MakeBmpFile(image))) {
            std::fprintf(stderr, "cannot write %s/%s.bmp\n", dir.c_str(), name.c_str());
            return 1;
        }
    }
    return 0;
}

int Count(const std::string& mode, const std::string& name) {
    // Instructions are counted on the thread that runs the conversion: the
    // encoder stays on it, whatever the image's size.
    qtx::ConversionOptions oneThread;
    oneThread.encodeOnOneThread = true;
    BenchImage image = MakeBenchImage(name);
    if (image.pixels.empty()) return 2;
    size_t bytes = 0;
    if (mode == "giflib") {
        CALLGRIND_TOGGLE_COLLECT;
        bytes = GiflibEncode(image, nullptr);
        CALLGRIND_TOGGLE_COLLECT;
    } else if (mode == "encoder") {
        CALLGRIND_TOGGLE_COLLECT;
        int16_t status = BenchEncodeCounting(image, &bytes);
        CALLGRIND_TOGGLE_COLLECT;
        if (status != 0) bytes = 0;
    } else if (mode == "encoder_ptr") {
        CALLGRIND_TOGGLE_COLLECT;
        int16_t status = BenchEncodeCountingPointers(image, &bytes);
        CALLGRIND_TOGGLE_COLLECT;
        if (status != 0) bytes = 0;
    } else if (mode == "stream_bytes" || mode == "stream_256") {
        std::string out = "qtxogif_count_" + std::to_string(getpid()) + ".gif";
        CALLGRIND_TOGGLE_COLLECT;
        int16_t status = BenchEncodeToStream(image, out, mode == "stream_256", &bytes);
        CALLGRIND_TOGGLE_COLLECT;
        std::remove(out.c_str());
        if (status != 0) bytes = 0;
    } else if (mode == "alt_table") {
        std::vector<uint8_t> out;
        out.reserve(image.PixelCount() * 2);
        CALLGRIND_TOGGLE_COLLECT;
        bytes = AltEncode(image, out);
        CALLGRIND_TOGGLE_COLLECT;
    } else if (mode == "memory") {
        std::vector<uint8_t> bmp = MakeBmpFile(image);
        void* gif = nullptr;
        CALLGRIND_TOGGLE_COLLECT;
        int16_t status = qtx::ConvertMemoryEx(bmp.data(), bmp.size(), &gif, &bytes, nullptr, oneThread);
        CALLGRIND_TOGGLE_COLLECT;
        QtxFreeMemory(gif);
        if (status != 0) bytes = 0;
    } else if (mode == "file") {
        std::string in = "qtxogif_count_" + std::to_string(getpid()) + ".bmp";
        std::string out = "qtxogif_count_" + std::to_string(getpid()) + ".gif";
        if (!BenchWriteFile(in, MakeBmpFile(image))) return 1;
        CALLGRIND_TOGGLE_COLLECT;
        int16_t status = qtx::ConvertFileEx(in.c_str(), out.c_str(), nullptr, oneThread);
        CALLGRIND_TOGGLE_COLLECT;
        std::vector<uint8_t> gif;
        if (status == 0 && BenchReadFile(out, gif)) bytes = gif.size();
        std::remove(in.c_str());
        std::remove(out.c_str());
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("%zu %zu\n", image.PixelCount(), bytes);
    return bytes ? 0 : 1;
}

// The dictionary thread's loop (lzw_pipeline.h): every new string added
// until the table is full, then a reset; the string held as the dictionary's
// key, runs of one pixel taken whole where the dictionary does; each new
// string's prefix stored as that thread stores it, in buffers that go round
// (32 of a cycle each); its strings counted so that nothing is left out.
template <class Dictionary>
double DictionarySeconds(const BenchImage& image, int m) {
    void* memory = std::calloc(1, Dictionary::kBytes);
    if (!memory) return 0;
    const unsigned clearCode = 1u << m;
    double best = 1e9;
    size_t strings = 0;
    const uint8_t* const pixels = image.pixels.data();
    const size_t count = image.pixels.size();
    constexpr size_t kPrefixes = 32 * 4096;
    std::vector<uint16_t> prefixes(kPrefixes);
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        Dictionary dictionary(memory);
        dictionary.Clear(clearCode);
        unsigned nextCode = clearCode + 2;
        unsigned prefix = pixels[0];
        uint64_t cycleStart = 0;
        strings = 0;
        size_t i = 1;
        auto scan = [&](auto usesLast) {
            constexpr bool kOn = decltype(usesLast)::value;
            unsigned key = Dictionary::KeyOf(prefix);
            for (; i < count; ++i) {
                const unsigned pixel = pixels[i];
                if (const unsigned found = qtx::lzw::FindKeyIn<kOn>(dictionary, key, pixel)) {
                    key = found;
                    continue;
                }
                if (i + 1 < count) dictionary.Prefetch(pixel, pixels[i + 1]);
                prefixes[strings % kPrefixes] = static_cast<uint16_t>(Dictionary::CodeOf(key));
                ++strings;
                if (nextCode > qtx::lzw::kMaxCode) {
                    dictionary.Clear(clearCode, qtx::lzw::LongStrings(i - cycleStart));
                    cycleStart = i;
                    nextCode = clearCode + 2;
                    prefix = pixel;
                    ++i;
                    return;
                }
                qtx::lzw::AddKeyIn<kOn>(dictionary, key, pixel, nextCode++);
                key = Dictionary::KeyOf(pixel);
                size_t run;
                if (qtx::lzw::TakeRun<kOn>(dictionary, pixels + i, pixels + count, pixel, &key, &run)) i += run - 1;
            }
            prefix = Dictionary::CodeOf(key);
        };
        while (i < count) {
            if (dictionary.UsesLast()) {
                scan(std::true_type{});
            } else {
                scan(std::false_type{});
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    std::free(memory);
    return strings ? best : 0;
}

int Dictionary(const std::string& name) {
    BenchImage image = MakeBenchImage(name);
    if (image.pixels.empty()) return 2;
    const int m = qtx::LzwMinimumCodeSize(static_cast<uint16_t>(image.bitCount));
    double seconds = 0;
    switch (m) {
    case 2: seconds = DictionarySeconds<qtx::lzw::DictionaryFor<2>::Type>(image, m); break;
    case 4: seconds = DictionarySeconds<qtx::lzw::DictionaryFor<4>::Type>(image, m); break;
    default: seconds = DictionarySeconds<qtx::lzw::DictionaryFor<8>::Type>(image, m); break;
    }
    std::printf("%.6f\n", seconds);
    return seconds > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "images" && argc == 3) return WriteImages(argv[2]);
    if (what == "count" && argc == 4) return Count(argv[2], argv[3]);
    if (what == "dictionary" && argc == 3) return Dictionary(argv[2]);
    if (what == "large" && argc == 4) {
        const std::string path = std::string(argv[2]) + "/" + argv[3] + ".bmp";
        if (WriteLargeBmpFile(path, argv[3])) return 0;
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    std::fprintf(stderr, "usage: %s images DIR | large DIR NAME | count MODE IMAGE | dictionary IMAGE\n", argv[0]);
    return 2;
}
