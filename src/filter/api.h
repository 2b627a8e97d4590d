// QtxConvertFileEx and QtxConvertMemoryEx with options that a host cannot
// name laid under the host's record: the C calls are these over the
// defaults. Tests and benchmarks choose the encoder's threads so
// (ConversionOptions::pipelineFromPixels, encodeOnOneThread, pipeline), for
// this one call and no other.
//
// Free (tests/filter/api_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/options.h"
#include "qtxogif.h"

namespace qtx {

int16_t ConvertFileEx(const char* inputPath, const char* outputPath, QtxOptions* options,
                      const ConversionOptions& base);
int16_t ConvertMemoryEx(const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                        QtxOptions* options, const ConversionOptions& base);

// Where a GIF made in memory goes, for a host whose own objects hold it (the
// Python package's bytes): grow(context, old, keep, size) gives memory of
// `size` bytes that holds the first `keep` bytes of `old` (null at first),
// or null, keeping `old` as it is, when none can be had; it is called on the
// converting thread, once for most images (the room the image may need).
// The memory is the host's on every path: on success *gif is where the GIF
// starts in it, *gifLength its length, and what lies past it is the host's
// to cut off.
struct GifMemory {
    void* (*grow)(void* context, void* old, size_t keep, size_t size);
    void* context;
};

// ConvertMemoryEx into the host's memory.
int16_t ConvertMemoryInto(const void* bitmap, size_t bitmapLength, const GifMemory& memory, void** gif,
                          size_t* gifLength, QtxOptions* options, const ConversionOptions& base);

} // namespace qtx
