// The encoder's two callbacks, and the small wrappers through which its core
// calls them: one that holds a pointer known only at run time, and one that
// names the function at compile time so that the compiler can inline it.
#pragma once

#include <cstdint>

namespace qtx {

// Returns the next pixel index (0..255), -1 when there are no more pixels, or
// another negative value for a failure, which ends the encoding with it.
using PixelSource = int16_t (*)();

// Takes one byte (the low 8 bits of the value); returns 0 or a non-zero code
// that ends the encoding with it.
using ByteSink = int16_t (*)(int16_t value);

struct GifRuntimeSource {
    PixelSource function;
    int16_t operator()() const { return function(); }
    PixelSource Pointer() const { return function; }
};

struct GifRuntimeSink {
    ByteSink function;
    int16_t operator()(int16_t value) const { return function(value); }
    ByteSink Pointer() const { return function; }
};

template <PixelSource function>
struct GifStaticSource {
    int16_t operator()() const { return function(); }
    PixelSource Pointer() const { return function; }
};

template <ByteSink function>
struct GifStaticSink {
    int16_t operator()(int16_t value) const { return function(value); }
    ByteSink Pointer() const { return function; }
};

} // namespace qtx
