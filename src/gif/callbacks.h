// The encoder's two callbacks. The core is a template over two function
// objects, a source (operator()() gives the next pixel) and a sink
// (operator()(value) takes one byte), so that a caller who knows them at
// compile time gets them inlined into the per-pixel loop; the run-time
// wrappers below carry a plain function pointer and its context.
#pragma once

#include <cstdint>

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

} // namespace qtx
