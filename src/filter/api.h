// QtxConvertFileEx and QtxConvertMemoryEx with options that a host cannot
// name laid under the host's record: the C calls are these over the
// defaults. Tests and benchmarks choose the encoder's threads so
// (ConversionOptions::pipelineFromPixels, encodeOnOneThread), for this one
// call and no other.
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

} // namespace qtx
