// The encoder's two callbacks. The core is a template over two objects: a
// source, either a function object (operator()() gives the next pixel) or a
// span source (Next gives a run of pixels, see LzwCompressWith), and a sink
// (operator()(value) takes one byte, and Write, where it has one, takes a run
// of bytes). A caller who knows them at compile time gets them inlined; the
// run-time wrappers below carry a plain function pointer and its context.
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

// A run of bytes to a sink: through its Write where it has one, which must
// act as the bytes offered one at a time would (stop at the first failing
// byte, with its code, the bytes before it taken), else a byte at a time.
template <class Sink>
inline int16_t SinkWrite(Sink& sink, const uint8_t* bytes, int count) {
    if constexpr (requires { sink.Write(bytes, count); }) {
        return sink.Write(bytes, count);
    } else {
        for (int i = 0; i < count; ++i) {
            if (int16_t status = sink(bytes[i])) return status;
        }
        return 0;
    }
}

} // namespace qtx
