// The encoder against the compressor as first written (lzw_oracle.h): the
// same bytes and the same result on every input, through the span path that
// conversions use and through the one-pixel PixelSource path, for whole
// conversions of real and generated bitmaps, failing sinks, cancels, and
// inputs built to make the filter's table give up.
#include "gif_test_support.h"
#include "lzw_oracle.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <map>
#include <set>

#include "bench_images.h"
#include "filter/filter.h"
#include "gif/lzw_dictionary.h"
#include "bmp_builder.h"
#include "host_helpers.h"

namespace giftest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Outcome {
    int code = 0;
    Bytes bytes;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& r) {
    return os << "code " << r.code << ", " << r.bytes.size() << " bytes";
}

// The oracle with a sink failing at call `failAt` (0: never) with `failCode`,
// and a source returning `stopValue` in place of pixel `stopAt` (npos: never).
Outcome OracleRun(int m, const Bytes& pixels, long failAt = 0, int failCode = 13,
              size_t stopAt = SIZE_MAX, int stopValue = -2, lzworacle::Counters* counters = nullptr) {
    Outcome r;
    size_t next = 0;
    long calls = 0;
    r.code = lzworacle::Compress(
        m,
        [&]() -> int {
            if (next == stopAt) return stopValue;
            return next < pixels.size() ? int{pixels[next++]} : -1;
        },
        [&](uint8_t b) -> int {
            if (++calls == failAt) return failCode;
            r.bytes.push_back(b);
            return 0;
        },
        counters);
    return r;
}

// Spans of a pixel vector, of lengths that vary from 0 to 700, ending with
// stopValue at pixel stopAt.
struct VectorSpans {
    const Bytes* pixels;
    size_t stopAt = SIZE_MAX;
    int16_t stopValue = -2;
    std::mt19937 random{7};
    size_t at = 0;

    int16_t Next(const uint8_t** p, size_t* n) {
        const size_t end = std::min(pixels->size(), stopAt);
        if (at >= end) return at == stopAt ? stopValue : int16_t{-1};
        const size_t length = std::min<size_t>(end - at, random() % 701);
        *p = pixels->data() + at;
        *n = length;
        at += length;
        return 0;
    }
};

class LzwDifferentialTest : public EncoderTest {
protected:
    void SetUp() override {
        EncoderTest::SetUp();
        testEncoder.pipeline.starvationTest = false; // the counts must not depend on the machine's load
        testEncoder.pipeline.counts = &counts;
    }

    lzw::PipelineCounts counts; // what this test's pipelines did

    // The encoder on the span path with the pipeline (the threads it asks
    // for granted), the spans as ExpectBothPaths gives them.
    static Outcome PipelinedRun(int bitCount, const Bytes& pixels, long failAt = 0, int failCode = 13,
                                size_t stopAt = SIZE_MAX) {
        SetImage(bitCount, 1, 1);
        sink = SinkLog{};
        sink.failAt = failAt;
        sink.failCode = static_cast<int16_t>(failCode);
        testEncoder.pipelined = true;
        Outcome r;
        r.code = LzwCompressWith(testEncoder, testImage.pixelBits, VectorSpans{&pixels, stopAt},
                                 GifRuntimeSink{RecordingSink, nullptr});
        testEncoder.pipelined = false;
        r.bytes = sink.bytes;
        return r;
    }

    // The encoder on the span path (on one thread and, unless told not to,
    // with the pipeline) and on the one-pixel path: each must be `expected`.
    static void ExpectBothPaths(int bitCount, const Bytes& pixels, const Outcome& expected, long failAt = 0,
                                int failCode = 13, size_t stopAt = SIZE_MAX, bool withPipeline = true) {
        if (withPipeline) {
            const Outcome pipelined = PipelinedRun(bitCount, pixels, failAt, failCode, stopAt);
            ASSERT_EQ(pipelined, expected) << "pipeline";
        }
        SetImage(bitCount, 1, 1);
        sink = SinkLog{};
        sink.failAt = failAt;
        sink.failCode = static_cast<int16_t>(failCode);
        Outcome spans;
        spans.code = LzwCompressWith(testEncoder, testImage.pixelBits, VectorSpans{&pixels, stopAt},
                                     GifRuntimeSink{RecordingSink, nullptr});
        spans.bytes = sink.bytes;
        ASSERT_EQ(spans, expected) << "span path";
        ASSERT_EQ(spans.bytes, expected.bytes) << "span path";

        sink = SinkLog{};
        sink.failAt = failAt;
        sink.failCode = static_cast<int16_t>(failCode);
        source = SourceLog{};
        source.pixels.assign(pixels.begin(), pixels.end());
        if (stopAt != SIZE_MAX) source.failAt = static_cast<long>(stopAt) + 1;
        Outcome one;
        one.code = CompressWith(VectorSource, RecordingSink);
        one.bytes = sink.bytes;
        ASSERT_EQ(one, expected) << "one-pixel path";
        ASSERT_EQ(one.bytes, expected.bytes) << "one-pixel path";
    }
};

Bytes NoisePixels(size_t count, int bits, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes p(count);
    for (auto& v : p) v = static_cast<uint8_t>(random() & ((1u << bits) - 1));
    return p;
}

// Runs of a few values: long strings, few misses, as in flat artwork.
Bytes SmoothPixels(size_t count, int bits, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes p(count);
    uint8_t v = 0;
    for (size_t i = 0; i < count; ++i) {
        if (random() % 13 == 0) v = static_cast<uint8_t>((v + 1 + random() % 3) & ((1u << bits) - 1));
        p[i] = v;
    }
    return p;
}

// The pixels a bitmap's bit count allows, for the one-pixel path's m.
int PixelBits(int bitCount) { return bitCount == 1 ? 1 : std::min(bitCount, 8); }

TEST_F(LzwDifferentialTest, ResetsAtEveryBitCount) {
    for (int bitCount = 1; bitCount <= 9; ++bitCount) {
        SCOPED_TRACE(bitCount);
        const int m = LzwMinimumCodeSize(bitCount);
        const int bits = PixelBits(bitCount);
        for (const Bytes& pixels : {NoisePixels(bits >= 6 ? 40000 : 150000, bits, bitCount),
                                    SmoothPixels(bits >= 6 ? 200000 : 600000, bits, bitCount)}) {
            lzworacle::Counters counters;
            const Outcome expected = OracleRun(m, pixels, 0, 13, SIZE_MAX, -2, &counters);
            ASSERT_EQ(expected.code, 0);
            EXPECT_GE(counters.resets, 2) << "the input must reset the table";
            ExpectBothPaths(bitCount, pixels, expected);
        }
    }
}

// Each dictionary the encoder can be built with, not only the one chosen
// for the code size, gives the table's codes: the direct arrays (their rows
// held by offset up to 4 bits, by code at 8), the hash, and each behind the
// array of last extensions, over noise and over long runs of a few values
// (whose long strings turn that array on after the first reset), at 1, 4
// and 8 bits.
Bytes LongRuns(size_t count, int bits) {
    std::mt19937 random(5);
    Bytes p(count);
    uint8_t v = 0;
    for (size_t i = 0; i < count; ++i) {
        if (random() % 300 == 0) v = static_cast<uint8_t>(random() % 3 & ((1u << bits) - 1));
        p[i] = v;
    }
    return p;
}

template <class Dictionary>
Outcome DictionaryRun(int m, const Bytes& pixels) {
    struct Capture {
        Bytes* bytes;
        int16_t operator()(int16_t value) const {
            bytes->push_back(static_cast<uint8_t>(value));
            return 0;
        }
    };
    GifEncoderState st{};
    VectorSpans spans{&pixels};
    Outcome r;
    r.code = lzw::CompressUsing<Dictionary>(st, m, spans, Capture{&r.bytes});
    return r;
}

TEST_F(LzwDifferentialTest, EveryDictionaryOnItsOwn) {
    using namespace lzw;
    for (const int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        const int m = bits == 1 ? 2 : bits;
        for (const Bytes& pixels : {NoisePixels(bits == 8 ? 40000 : 150000, bits, 11u + static_cast<uint32_t>(bits)),
                                    LongRuns(2000000, bits)}) {
            const Outcome expected = OracleRun(m, pixels);
            ASSERT_EQ(expected.code, 0);
            EXPECT_EQ(DictionaryRun<HashDictionary<14>>(m, pixels), expected) << "hash";
            EXPECT_EQ(DictionaryRun<LastExtension<HashDictionary<15>>>(m, pixels), expected) << "hash, last";
            EXPECT_EQ(DictionaryRun<DirectDictionary<8>>(m, pixels), expected) << "direct 8";
            EXPECT_EQ(DictionaryRun<LastExtension<DirectDictionary<8>>>(m, pixels), expected) << "direct 8, last";
            if (bits <= 4) {
                EXPECT_EQ(DictionaryRun<DirectDictionary<4>>(m, pixels), expected) << "direct 4";
                EXPECT_EQ(DictionaryRun<LastExtension<DirectDictionary<4>>>(m, pixels), expected) << "direct 4, last";
            }
            if (bits == 1) {
                EXPECT_EQ(DictionaryRun<DirectDictionary<2>>(m, pixels), expected) << "direct 2";
                EXPECT_EQ(DictionaryRun<LastExtension<DirectDictionary<2>>>(m, pixels), expected) << "direct 2, last";
            }
        }
    }
}

// The encoders take a run of one pixel whole, as the longest string of that
// pixel repeated that the table holds (at 1 to 4 bits in every cycle, at 8
// in cycles of long strings). Runs of
// every length around that longest string (one short, equal, one more),
// short runs the jump leaves alone, runs cut by the spans' ends, and a long
// stretch of one value whose strings grow to thousands of pixels: the
// table's codes on one thread, on the pipeline and pixel by pixel.
Bytes RunsAroundTheLongest(int bits) {
    std::mt19937 random(static_cast<uint32_t>(bits) * 31u);
    const unsigned top = (1u << bits) - 1;
    Bytes p = LongRuns(1200000, bits); // its first cycle turns the long-string mode on
    std::vector<size_t> longest(top + 1, 1); // per value, as the encoder's table would hold it: about
    for (int run = 0; run < 3000; ++run) {
        const uint8_t v = static_cast<uint8_t>(random() % 4 & top);
        size_t length = 0;
        switch (random() % 4) {
        case 0: length = 1 + random() % 6; break;
        case 1: length = longest[v] + random() % 3 - 1; break;
        case 2: length = 20 + random() % 700; break;
        default: length = 1000 + random() % 4000; break;
        }
        if (length == 0) length = 1;
        longest[v] = std::max(longest[v], length / 2);
        p.insert(p.end(), length, v);
        if (random() % 3 == 0) p.push_back(static_cast<uint8_t>(random() & top)); // a pixel between runs
    }
    p.insert(p.end(), 3000000, static_cast<uint8_t>(1 & top));
    return p;
}

TEST_F(LzwDifferentialTest, RunsTakenWhole) {
    for (const int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        const int bitCount = bits;
        const Bytes pixels = RunsAroundTheLongest(bits);
        const Outcome expected = OracleRun(LzwMinimumCodeSize(bitCount), pixels);
        ASSERT_EQ(expected.code, 0);
        ExpectBothPaths(bitCount, pixels, expected);
    }
}

// Lengths that end the data at every offset of a sub-block (the last
// sub-block 1 to 255 bytes long, and the 255 + 1 split).
TEST_F(LzwDifferentialTest, EveryLengthOfTheLastSubBlock) {
    const Bytes all = NoisePixels(2600, 8, 5);
    std::set<size_t> lastSizes;
    for (size_t n = 0; n <= all.size(); ++n) {
        const Bytes pixels(all.begin(), all.begin() + static_cast<ptrdiff_t>(n));
        const Outcome expected = OracleRun(8, pixels);
        // (the pipeline at every 32nd length: its threads cost time)
        ExpectBothPaths(8, pixels, expected, 0, 13, SIZE_MAX, n % 32 == 0);
        if (HasFatalFailure()) return;
        const ImageData d = ParseImageData(expected.bytes, 0);
        lastSizes.insert(static_cast<size_t>(d.blockSizes.back()));
    }
    EXPECT_GE(lastSizes.size(), 200u);
    EXPECT_TRUE(lastSizes.count(1)) << "the 255 + 1 split";
}

TEST_F(LzwDifferentialTest, SinkFailingAtEveryByte) {
    struct Case {
        int bitCount;
        Bytes pixels;
    };
    const Case cases[] = {{8, NoisePixels(40 * 40, 8, 3)},
                          {4, NoisePixels(60 * 50, 4, 4)},
                          {1, NoisePixels(90 * 90, 1, 5)},
                          {8, SmoothPixels(120 * 120, 8, 6)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitCount);
        const int m = LzwMinimumCodeSize(c.bitCount);
        const size_t total = OracleRun(m, c.pixels).bytes.size();
        ASSERT_GT(total, 600u);
        for (long k = 1; k <= static_cast<long>(total); ++k) {
            const int code = k % 2 ? 13 : static_cast<int>(1000 + k % 7);
            const Outcome expected = OracleRun(m, c.pixels, k, code);
            ASSERT_EQ(expected.code, code);
            // (the pipeline at every 32nd byte and the last ones: its threads cost time)
            ExpectBothPaths(c.bitCount, c.pixels, expected, k, code, SIZE_MAX, k % 32 == 1 || total - k < 64);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(LzwDifferentialTest, SourceStoppingAtManyPixels) {
    const Bytes pixels = NoisePixels(20000, 4, 9);
    for (size_t stop = 0; stop < pixels.size(); stop += 97) {
        const Outcome expected = OracleRun(4, pixels, 0, 13, stop, -2);
        ASSERT_EQ(expected.code, -2);
        ExpectBothPaths(4, pixels, expected, 0, 13, stop);
        if (HasFatalFailure()) return;
    }
}

// Pixels that make the filter's table give up. The probe orbit of slot
// home(r, b) (slots home + k*k) is filled by choosing, at each step, a pixel
// whose new string lands on a free slot of it (or one that extends a known
// string, or failing both any other); (r, b) itself is never formed. Then
// (r, b) is asked for again and again: every slot it can reach is taken, so
// each time its code is counted and nothing is stored. This greedy search
// fills an orbit within one cycle only when pixels span all 8 bits (the home
// slot then lies anywhere whatever the prefix).
Bytes GiveUpPixels(int m, uint32_t seed) {
    constexpr int kSlots = 5003;
    const int values = m == 2 ? 2 : 1 << std::min(m, 8);
    const int r = m == 2 ? 1 : 3, b = m == 2 ? 1 : 5;
    const unsigned target = static_cast<unsigned>((b << 5) ^ r);
    std::vector<char> onOrbit(kSlots), taken(kSlots);
    for (unsigned k = 0; k < 2502; ++k) onOrbit[(target + k * k) % kSlots] = 1;
    std::map<std::pair<int, int>, int> strings;
    int nextCode = (1 << m) + 2;
    int orbitFree = 2502;
    std::mt19937 random(seed);
    Bytes out{0};
    int prefix = 0;

    auto landing = [&](int p, int pixel) -> int {
        unsigned i = static_cast<unsigned>((pixel << 5) ^ p) % kSlots;
        for (unsigned step = 1;; step += 2) {
            if (!taken[i]) return static_cast<int>(i);
            if (step >= kSlots) return -1;
            i += step;
            if (i >= kSlots) i -= kSlots;
        }
    };
    auto feed = [&](int pixel) {
        out.push_back(static_cast<uint8_t>(pixel));
        if (auto it = strings.find({prefix, pixel}); it != strings.end()) {
            prefix = it->second;
            return;
        }
        if (const int slot = landing(prefix, pixel); slot >= 0) {
            taken[slot] = 1;
            orbitFree -= onOrbit[slot];
            strings[{prefix, pixel}] = nextCode;
        }
        ++nextCode;
        prefix = pixel;
    };

    while (orbitFree > 0 && nextCode < 4000) {
        // Breadth first over known strings from the prefix (hits cost no
        // code) to the nearest new string that lands on a free orbit slot.
        std::vector<std::pair<int, Bytes>> queue{{prefix, {}}};
        Bytes path;
        for (size_t q = 0; q < queue.size() && q < 5000 && path.empty(); ++q) {
            const auto [code, steps] = queue[q];
            for (int pixel = 0; pixel < values && path.empty(); ++pixel) {
                if (code == r && pixel == b) continue;
                Bytes next = steps;
                next.push_back(static_cast<uint8_t>(pixel));
                if (auto it = strings.find({code, pixel}); it != strings.end()) {
                    if (next.size() < 24) queue.push_back({it->second, next});
                    continue;
                }
                const int slot = landing(code, pixel);
                if (slot >= 0 && onOrbit[slot]) path = next;
            }
        }
        if (path.empty()) { // a new string off the orbit
            int pixel = static_cast<int>(random() % values);
            if (prefix == r && pixel == b) pixel = (pixel + 1) % values;
            path.push_back(static_cast<uint8_t>(pixel));
        }
        for (uint8_t pixel : path) feed(pixel);
    }
    if (orbitFree > 0) return {};
    for (int asked = 0; asked < 100 && nextCode < 4085;) {
        feed(r);
        if (prefix == r) {
            feed(b);
            ++asked;
        }
    }
    // Random pixels after, through the reset and into the next cycle.
    for (int i = 0; i < 20000; ++i) out.push_back(static_cast<uint8_t>(random() % values));
    return out;
}

TEST_F(LzwDifferentialTest, GiveUps) {
    // 9: pixels of 8 bits coded with 10-bit codes from the start.
    for (int bitCount : {8, 9}) {
        SCOPED_TRACE(bitCount);
        const int m = LzwMinimumCodeSize(bitCount);
        const Bytes pixels = GiveUpPixels(m, 11);
        ASSERT_FALSE(pixels.empty()) << "the orbit could not be filled";
        lzworacle::Counters counters;
        const Outcome expected = OracleRun(m, pixels, 0, 13, SIZE_MAX, -2, &counters);
        ASSERT_EQ(expected.code, 0);
        EXPECT_GE(counters.giveUps, 100) << "the input must make the table give up";
        const long restarts = counts.restarts.load();
        EXPECT_EQ(PipelinedRun(bitCount, pixels), expected);
        EXPECT_EQ(testEncoder.giveUps, counters.giveUps);
        EXPECT_GT(counts.restarts.load(), restarts) << "the pipeline starts again after a give-up";
        ExpectBothPaths(bitCount, pixels, expected);
        EXPECT_EQ(testEncoder.giveUps, counters.giveUps);
        // Giving way to one thread before, at and after the give-up's cycle.
        for (long after = 0; after < 4; ++after) {
            testEncoder.pipeline.giveWayAfter = after;
            EXPECT_EQ(PipelinedRun(bitCount, pixels), expected) << "giving way after " << after << " cycles";
        }
        testEncoder.pipeline.giveWayAfter = -1;
        if (bitCount != 8) continue;

        // and through a whole conversion, rows of 64
        BmpSpec spec;
        spec.bitCount = static_cast<uint16_t>(bitCount);
        spec.width = 64;
        spec.height = static_cast<int32_t>(pixels.size() / 64);
        spec.pixels.assign(pixels.begin(), pixels.begin() + spec.width * spec.height);
        lzworacle::Counters wholeCounters;
        const Outcome whole = OracleRun(m, spec.pixels, 0, 13, SIZE_MAX, -2, &wholeCounters);
        EXPECT_GE(wholeCounters.giveUps, 100);
        // On one thread, and on four, where the coder thread takes over at
        // the first give-up.
        for (Threads threads : {Threads::One, Threads::Pipeline}) {
            SCOPED_TRACE(threads == Threads::Pipeline ? "four threads" : "one thread");
            const ConversionResult converted =
                ConvertBytes(BuildBmp(spec), Medium::Memory, Medium::Memory, nullptr, "c", threads, testEncoder.pipeline);
            ASSERT_EQ(converted.code, 0);
            const size_t head = HeaderBytes(bitCount == 8 ? 8 : bitCount);
            ASSERT_EQ(converted.gif.size(), head + whole.bytes.size() + 1);
            EXPECT_TRUE(std::equal(whole.bytes.begin(), whole.bytes.end(), converted.gif.begin() + head));
            const DecodedGif decoded = DecodeGif(converted.gif);
            ASSERT_TRUE(decoded.ok) << decoded.error;
            EXPECT_EQ(decoded.pixels, spec.pixels);
        }
    }
}

// The slot shadow's walk (steps looked at in groups, flags kept twice over)
// against the literal probe h + k*k mod 5003, k = 0..2501: the same slot
// taken or the same give-up for every string of a cycle, for homes spread at
// random, homes in a run (as 1-bit images give), a few homes taken over and
// over, and one home until every slot it reaches is full.
TEST_F(LzwDifferentialTest, SlotShadowWalksAsTheLiteralProbe) {
    std::mt19937 random(23);
    const std::map<std::string, std::function<unsigned(int)>> patterns = {
        {"random", [&](int) { return static_cast<unsigned>(random() % 5003); }},
        {"run", [](int i) { return static_cast<unsigned>((i / 2) ^ (i % 2 ? 32 : 0)) % 5003; }},
        {"few", [&](int i) { return static_cast<unsigned>(i % 3 == 0 ? 4999 : random() % 7); }},
        {"one", [](int) { return 17u; }},
    };
    std::vector<uint8_t> memory(qtx::lzw::SlotShadow::kBytes);
    qtx::lzw::SlotShadow shadow(memory.data());
    for (const auto& [name, home] : patterns) {
        SCOPED_TRACE(name);
        shadow.Clear();
        std::vector<bool> taken(5003);
        long giveUps = 0;
        for (int i = 0; i < 4090; ++i) {
            const unsigned h = home(i);
            int literal = -1;
            for (unsigned k = 0; k < 2502 && literal < 0; ++k) {
                const unsigned slot = (h + k * k) % 5003;
                if (!taken[slot]) literal = static_cast<int>(slot);
            }
            ASSERT_EQ(shadow.Take(h), literal >= 0) << "string " << i << ", home " << h;
            if (literal >= 0) taken[static_cast<size_t>(literal)] = true;
            giveUps += literal < 0;
        }
        if (name == "one") {
            EXPECT_EQ(giveUps, 4090 - 2502);
        }
        // Where the strings went: a walk from every home finds what the
        // literal probe finds.
        for (unsigned h = 0; h < 5003; h += 97) {
            bool free = false;
            for (unsigned k = 0; k < 2502 && !free; ++k) free = !taken[(h + k * k) % 5003];
            std::vector<uint8_t> copy = memory;
            qtx::lzw::SlotShadow probe(copy.data());
            EXPECT_EQ(probe.Take(h), free) << "home " << h;
        }
    }
}

// The pipeline giving way to one thread after each number of cycles (as a
// conversion that finds its threads starved does), alone and with a sink
// failing or a source stopping later on: the oracle's bytes and result.
TEST_F(LzwDifferentialTest, PipelineGivingWayAfterEachCycle) {
    for (int bitCount : {8, 4}) {
        SCOPED_TRACE(bitCount);
        const int m = LzwMinimumCodeSize(bitCount);
        const Bytes pixels = NoisePixels(bitCount == 8 ? 60000 : 120000, bitCount, 21);
        lzworacle::Counters counters;
        const Outcome expected = OracleRun(m, pixels, 0, 13, SIZE_MAX, -2, &counters);
        ASSERT_GE(counters.resets, 8);
        const long failAt = static_cast<long>(expected.bytes.size() * 2 / 3);
        const Outcome failing = OracleRun(m, pixels, failAt, 13);
        const Outcome stopping = OracleRun(m, pixels, 0, 13, pixels.size() / 2, -2);
        for (long after = 0; after <= counters.resets + 1; ++after) {
            SCOPED_TRACE(after);
            testEncoder.pipeline.giveWayAfter = after;
            const long fallbacks = counts.fallbacks.load();
            ASSERT_EQ(PipelinedRun(bitCount, pixels), expected);
            if (after < counters.resets) {
                EXPECT_EQ(counts.fallbacks.load(), fallbacks + 1);
            }
            ASSERT_EQ(PipelinedRun(bitCount, pixels, failAt, 13), failing);
            ASSERT_EQ(PipelinedRun(bitCount, pixels, 0, 13, pixels.size() / 2), stopping);
        }
    }
}

// A thread the pipeline cannot start: fewer threads, or one, the same bytes.
TEST_F(LzwDifferentialTest, PipelineThreadsThatCannotStart) {
    const Bytes pixels = NoisePixels(80000, 8, 23);
    const Outcome expected = OracleRun(8, pixels);
    for (uint64_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        PlatformFailNthThreadStart(n);
        EXPECT_EQ(PipelinedRun(8, pixels), expected);
        PlatformResetFaults();
    }
}

// Memory refused at each allocation of a pipelined encoding: 64 when the
// tables cannot be had, else the oracle's bytes (a chunk that cannot be had
// sends the rest to one thread).
TEST_F(LzwDifferentialTest, PipelineAllocationsRefused) {
    const Bytes pixels = NoisePixels(300000, 8, 25);
    const Outcome expected = OracleRun(8, pixels);
    const uint64_t before = PlatformAllocationCount();
    ASSERT_EQ(PipelinedRun(8, pixels), expected);
    const uint64_t allocations = PlatformAllocationCount() - before;
    ASSERT_GE(allocations, 8u);
    for (uint64_t n = 1; n <= allocations + 1; ++n) {
        SCOPED_TRACE(n);
        const size_t records = PlatformLiveRecords();
        PlatformFailNthAllocation(n);
        const Outcome got = PipelinedRun(8, pixels);
        PlatformResetFaults();
        if (got.code == QTX_ERR_NO_MEMORY) {
            EXPECT_LE(n, 2u) << "only the tables' own allocations may fail the encoding";
            EXPECT_TRUE(got.bytes.empty()) << "nothing written";
        } else {
            EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(PlatformLiveRecords(), records);
    }
}

// An encoding that starts on one thread (its threads refused) and starts
// the pipeline when they can be had, from the next Clear Code.
int threadRefusals = 0;
bool TakeAfterRefusals(void*, int) { return threadRefusals-- <= 0; }
void GiveNothing(void*, int) {}

TEST_F(LzwDifferentialTest, PipelineJoinedLater) {
    const Bytes pixels = NoisePixels(150000, 8, 27);
    const Outcome expected = OracleRun(8, pixels);
    testEncoder.takeThreads = TakeAfterRefusals;
    testEncoder.giveThreads = GiveNothing;
    testEncoder.joinLater = true;
    for (int refusals : {1, 2, 5, 60, 300}) {
        SCOPED_TRACE(refusals);
        threadRefusals = refusals;
        const long joins = counts.joins.load();
        EXPECT_EQ(PipelinedRun(8, pixels), expected);
        EXPECT_EQ(counts.joins.load(), joins + 1);
        threadRefusals = refusals;
        const long failAt = static_cast<long>(expected.bytes.size() / 2);
        EXPECT_EQ(PipelinedRun(8, pixels, failAt, 13), OracleRun(8, pixels, failAt, 13));
    }
}

// The image data of a converted GIF: after the head, before the Trailer.
Bytes ImageDataOf(const Bytes& gif) {
    if (gif.size() < 13) return {};
    const size_t head = 13 + 3 * (size_t{1} << ((gif[10] & 7) + 1)) + 10;
    if (gif.size() <= head) return {};
    return Bytes(gif.begin() + static_cast<ptrdiff_t>(head), gif.end() - 1);
}

// Whole conversions, each on the caller's thread alone and on four threads
// (whatever the image's size).
class LzwConversionDifferential : public ::testing::TestWithParam<Threads> {};

INSTANTIATE_TEST_SUITE_P(Threads, LzwConversionDifferential, ::testing::Values(Threads::One, Threads::Pipeline),
                         [](const auto& info) { return ThreadsName(info.param); });

// Whole conversions: the GIF's image data is the oracle's for its pixels.
void ExpectConversionMatchesOracle(const Bytes& bmp, const Bytes& topFirstPixels, int m, Threads threads) {
    for (Medium out : {Medium::Memory, Medium::File}) {
        const ConversionResult r = ConvertBytes(bmp, Medium::Memory, out, nullptr, "c", threads);
        ASSERT_EQ(r.code, 0);
        const Outcome expected = OracleRun(m, topFirstPixels);
        ASSERT_EQ(ImageDataOf(r.gif), expected.bytes);
    }
}

TEST_P(LzwConversionDifferential, SizeEdges) {
    const std::vector<int32_t> widths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 257};
    for (int bitCount : {1, 4, 8}) {
        for (int32_t width : widths) {
            for (int32_t height : {1, 2, 7}) {
                SCOPED_TRACE(testing::Message() << bitCount << " bits, " << width << " x " << height);
                BmpSpec spec;
                spec.bitCount = static_cast<uint16_t>(bitCount);
                spec.width = width;
                spec.height = height;
                spec.pixels = PatternPixels(width, height, spec.bitCount, static_cast<uint32_t>(width * 31 + height));
                ExpectConversionMatchesOracle(BuildBmp(spec), spec.pixels, LzwMinimumCodeSize(bitCount), GetParam());
                if (testing::Test::HasFatalFailure()) return;
            }
        }
        // single long rows
        BmpSpec spec;
        spec.bitCount = static_cast<uint16_t>(bitCount);
        spec.width = 30001;
        spec.height = 1;
        spec.pixels = NoisePixels(30001, bitCount, 3);
        ExpectConversionMatchesOracle(BuildBmp(spec), spec.pixels, LzwMinimumCodeSize(bitCount), GetParam());
    }
}

// A cancel at each progress call: the code is the host's answer, and the
// bytes left are those the oracle writes for the pixels delivered by then
// (a row's last pixel is delivered only after its progress call).
TEST_P(LzwConversionDifferential, CancelAtEachProgressValue) {
    for (int bitCount : {1, 4, 8}) {
        SCOPED_TRACE(bitCount);
        BmpSpec spec;
        spec.bitCount = static_cast<uint16_t>(bitCount);
        spec.width = 301;
        spec.height = 40;
        spec.pixels = NoisePixels(301 * 40, bitCount, 8);
        const Bytes bmp = BuildBmp(spec);
        const size_t head = HeaderBytes(bitCount);
        for (size_t call = 1; call <= 40; ++call) {
            RecordingHost host(1000, 1040);
            host.cancelAt = call;
            host.answer = 321;
            const ConversionResult r = ConvertBytes(bmp, Medium::Memory, Medium::Memory, host.block, "c", GetParam());
            if (host.reports.size() < call) break; // fewer calls than that
            ASSERT_EQ(r.code, 321) << "call " << call;
            const size_t row = host.reports[call - 1] - 1000u;
            const size_t delivered = row * 301 + 300;
            const Outcome expected = OracleRun(LzwMinimumCodeSize(bitCount), spec.pixels, 0, 13, delivered, -3);
            ASSERT_EQ(r.gif.size(), head + expected.bytes.size()) << "call " << call;
            ASSERT_TRUE(std::equal(expected.bytes.begin(), expected.bytes.end(), r.gif.begin() + head))
                << "call " << call;
        }
    }
}

std::vector<fs::path> SuiteFiles() {
    std::vector<fs::path> files;
    for (const fs::path& root : {fs::path(QTX_SOURCE_DIR) / "tests/data/bmpsuite", fs::path(QTX_CORPUS_DIR) / "bmpsuite"}) {
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().extension() == ".bmp") files.push_back(entry.path());
        break;
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The benchmark's five images, as its generator makes them, file to file as
// the command converts them.
TEST_P(LzwConversionDifferential, BenchmarkImages) {
    for (const char* name : {"photo8", "flat8", "noise8", "photo4", "bits1"}) {
        SCOPED_TRACE(name);
        const BenchImage image = MakeBenchImage(name);
        ASSERT_EQ(image.PixelCount(), image.pixels.size());
        const ConversionResult r = ConvertBytes(MakeBmpFile(image), Medium::File, Medium::File, nullptr, "c", GetParam());
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(ImageDataOf(r.gif), OracleRun(LzwMinimumCodeSize(image.bitCount), image.pixels).bytes);
    }
}

TEST_P(LzwConversionDifferential, BmpSuite) {
    size_t converted = 0;
    for (const fs::path& file : SuiteFiles()) {
        SCOPED_TRACE(file.string());
        const Bytes bmp = ReadFileBytes(file.string());
        const ConversionResult r = ConvertBytes(bmp, Medium::Memory, Medium::Memory, nullptr, "c", GetParam());
        if (r.code != 0) continue;
        const DecodedGif decoded = DecodeGif(r.gif);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        const Bytes data = ImageDataOf(r.gif);
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data, OracleRun(data[0], decoded.pixels).bytes);
        ++converted;
    }
    EXPECT_GE(converted, 20u);
}

} // namespace
} // namespace giftest
