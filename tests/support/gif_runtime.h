// Pixel-at-a-time sources and byte sinks behind run-time function pointers,
// for the tests and the benchmarks. The library's encoder takes span sources
// (see gif/lzw_encoder.h, SpanSource); PixelSpans shows it a
// pixel-at-a-time source as spans of one pixel, each masked to the code
// size, which is what the library did itself before only spans came to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gif/lzw.h"

namespace qtx {

// Returns the next pixel index (0..255), -1 when there are no more pixels, or
// another negative value for a failure, which ends the encoding with it.
using PixelSource = int16_t (*)(void* context);

// Takes one byte (the low 8 bits of the value); returns 0 or a non-zero code
// that ends the encoding with it.
using ByteSink = int16_t (*)(void* context, int16_t value);

struct GifRuntimeSource {
    PixelSource function;
    void* context;
    int16_t operator()() const { return function(context); }
};

struct GifRuntimeSink {
    ByteSink function;
    void* context;
    int16_t operator()(int16_t value) const { return function(context, value); }
};

// A pixel-at-a-time source seen as spans of one pixel, each masked to m bits.
template <class Source>
struct OnePixelSpans {
    Source source;
    unsigned mask;
    uint8_t pixel = 0;

    int16_t Next(const uint8_t** pixels, size_t* count) {
        const int16_t value = source();
        if (value < 0) return value;
        pixel = static_cast<uint8_t>(static_cast<unsigned>(value) & mask);
        *pixels = &pixel;
        *count = 1;
        return 0;
    }
};

// The spans of a pixel-at-a-time source for pixels of pixelBits bits.
template <class Source>
OnePixelSpans<Source> PixelSpans(Source source, uint16_t pixelBits) {
    const int m = LzwMinimumCodeSize(pixelBits);
    return OnePixelSpans<Source>{source, m >= 8 ? 0xFFu : (1u << m) - 1};
}

} // namespace qtx
