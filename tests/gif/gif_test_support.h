// Callbacks and helpers shared by the encoder tests. The recording sink and
// the vector source keep their state in globals that each test's fixture
// resets, beside the encoder state and the image description they encode
// with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "gif/gif.h"
#include "gif_decode.h"
#include "gif_runtime.h"
#include "platform/platform.h"

using namespace qtx;

namespace giftest {

struct SinkLog {
    std::vector<uint8_t> bytes; // the bytes that were taken
    long calls = 0;
    long failAt = 0;            // the call number that fails; 0 = none
    int16_t failCode = 13;
};
struct SourceLog {
    std::vector<int16_t> pixels;
    size_t next = 0;
    long calls = 0;
    long failAt = 0;            // the call number that returns failValue; 0 = none
    int16_t failValue = -2;
};
inline SinkLog sink;
inline SourceLog source;

inline GifEncoderState testEncoder;
inline GifColor testColors[256];
inline GifImage testImage;

inline int16_t RecordingSink(void*, int16_t value) {
    ++sink.calls;
    if (sink.calls == sink.failAt) return sink.failCode;
    sink.bytes.push_back(static_cast<uint8_t>(value));
    return 0;
}

inline int16_t VectorSource(void*) {
    ++source.calls;
    if (source.calls == source.failAt) return source.failValue;
    if (source.next >= source.pixels.size()) return -1;
    return source.pixels[source.next++];
}

// The encoder with the test's image description, through run-time pointers.
inline int16_t EncodeWith(PixelSource pixels, ByteSink bytes, int16_t colorBits) {
    testImage.colorBits = colorBits;
    return GifEncodeImageThrough(testEncoder, testImage, PixelSpans(GifRuntimeSource{pixels, nullptr}, testImage.pixelBits),
                                 GifRuntimeSink{bytes, nullptr});
}
inline int16_t CompressWith(PixelSource pixels, ByteSink bytes) {
    return LzwCompressWith(testEncoder, testImage.pixelBits,
                           PixelSpans(GifRuntimeSource{pixels, nullptr}, testImage.pixelBits),
                           GifRuntimeSink{bytes, nullptr});
}

// Starts each test from a new encoder state and image description.
class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testEncoder = GifEncoderState{};
        for (GifColor& c : testColors) c = GifColor{};
        testImage = GifImage{0, 0, testColors, 8, 8};
        sink = SinkLog{};
        source = SourceLog{};
        liveBlocks_ = PlatformLiveBlocks();
    }
    void TearDown() override {
        PlatformResetFaults();
        EXPECT_EQ(PlatformLiveBlocks(), liveBlocks_) << "the table block was not released";
    }

    static void SetImage(int bitCount, int32_t width, int32_t height) {
        testImage.pixelBits = static_cast<uint16_t>(bitCount);
        testImage.width = static_cast<uint16_t>(width); // the stream's dimensions are 16 bits
        testImage.height = static_cast<uint16_t>(height);
    }
    static void SetGrayPalette() {
        for (int i = 0; i < 256; ++i) {
            testColors[i] = GifColor{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
        }
    }
    // Runs the encoder over pixels and returns the bytes the sink took.
    static std::vector<uint8_t> Encode(const std::vector<int16_t>& pixels, int16_t colorBits,
                                       int16_t* result) {
        sink.bytes.clear();
        sink.calls = 0;
        source.pixels = pixels;
        source.next = 0;
        source.calls = 0;
        *result = EncodeWith(VectorSource, RecordingSink, colorBits);
        return sink.bytes;
    }

    size_t liveBlocks_ = 0;
};

inline std::vector<int16_t> Noise(size_t count, int bits, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, (1 << bits) - 1);
    std::vector<int16_t> pixels(count);
    for (auto& p : pixels) p = static_cast<int16_t>(value(random));
    return pixels;
}

inline size_t HeaderBytes(int colorBits) { return 23 + 3 * (size_t{1} << colorBits); }

struct ImageData {
    int minCodeSize = 0;
    std::vector<int> blockSizes;   // data sub-blocks in order, without the terminator
    std::vector<uint8_t> codes;    // their data bytes joined
    bool terminated = false;       // a Block Terminator followed
    size_t end = 0;                // index just after the terminator
};

// Splits the Table Based Image Data that starts at `at`.
inline ImageData ParseImageData(const std::vector<uint8_t>& gif, size_t at) {
    ImageData d;
    if (at >= gif.size()) return d;
    d.minCodeSize = gif[at++];
    while (at < gif.size()) {
        int size = gif[at++];
        if (size == 0) {
            d.terminated = true;
            break;
        }
        d.blockSizes.push_back(size);
        for (int i = 0; i < size && at < gif.size(); ++i) d.codes.push_back(gif[at++]);
    }
    d.end = at;
    return d;
}

// Reads the code stream as a GIF decoder does (least significant bit first,
// widening when its next free code reaches 2^width) and records where each
// code begins and how wide it was read.
struct CodeRecord {
    size_t bitStart;
    int width;
    int code;
};
inline std::vector<CodeRecord> ReadCodes(const std::vector<uint8_t>& data, int m) {
    std::vector<CodeRecord> out;
    const int clear = 1 << m, end = clear + 1;
    size_t bit = 0;
    int width = m + 1, next = clear + 2;
    bool first = true;
    auto read = [&](int w) {
        int code = 0;
        for (int i = 0; i < w; ++i, ++bit) {
            size_t byte = bit / 8;
            int b = byte < data.size() ? (data[byte] >> (bit % 8)) & 1 : 0; // zeros past the end
            code |= b << i;
        }
        return code;
    };
    while (bit < data.size() * 8) {
        size_t start = bit;
        int code = read(width);
        out.push_back({start, width, code});
        if (code == end) break;
        if (code == clear) {
            width = m + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (!first && next < 4096) {
            ++next;
            if (next == (1 << width) && width < 12) ++width;
        }
        first = false;
    }
    return out;
}

} // namespace giftest
