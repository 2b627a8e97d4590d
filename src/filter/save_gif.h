// One conversion, with the bitmap reader of the caller's choice: the
// exports' own, which keeps the filter's layouts and codes, or the full one
// of the modern entries (QtxConvertFile, QtxConvertMemory, the command),
// which reads every palettized layout that common readers open and true
// colour. Wherever the first converts, the second writes the same bytes.
//
// SaveGif runs on the exports' one record, under their lock, like QTXSAVEGIF
// (a call from a progress function of a conversion on that record on the
// same thread is refused with 10). Conversions meant to run side by side take
// a record of their own: RunConversion in filter/filter.h.
//
// Frozen with driver.cpp (tests/filter/result_codes_test.cpp,
// reentry_test.cpp).
#pragma once

#include <cstdint>

#include "filter/options.h"

namespace qtx {

enum class BitmapReader { Filter, Full };

// QTXSAVEGIF's arguments and result. The exports run with the default
// options; tests name others (which of the encoders, options.progress
// aside: progress goes to the host's block).
int16_t SaveGif(const void* input, const void* output, const void* hostBlock, BitmapReader reader,
                const ConversionOptions& options = ConversionOptions{});

} // namespace qtx
