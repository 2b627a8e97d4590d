// The guard against decompression bombs: a run-length encoded bitmap can
// declare an image of billions of pixels in a few bytes (an end of bitmap
// leaves every row after it 0), and converting it would take the time and
// the output of the whole declared image. Plain rows cannot do that: every
// row must be in the input.
//
// The rule: each two bytes of compressed data set at most 255 pixels (an
// encoded run), so `data` bytes can fill at most 127.5 x data pixels; a
// bitmap may declare at most `allowance` pixels beyond that. The default
// allowance, 2^26 pixels (a 8192 x 8192 image), lets a real file that leaves
// large areas to end-of-line and delta codes through and bounds the work a
// few bytes can ask for to well under a second.
//
// Free (tests/dib/layout_test.cpp, tests/hostile/limits_test.cpp).
#pragma once

#include <cstdint>

#include "dib/layout.h"

namespace qtx {

inline constexpr uint64_t kDefaultPixelAllowance = uint64_t{1} << 26;

// The pixels `dataBytes` bytes of RLE8 or RLE4 data can set.
uint64_t RleFillablePixels(uint64_t dataBytes);

// Whether the layout declares more pixels than its data can fill plus the
// allowance (0: kDefaultPixelAllowance; UINT64_MAX: no limit). *declared
// gets the image's pixels. Plain rows are never refused here.
bool ExceedsPixelLimit(const BitmapLayout& layout, uint64_t allowance, uint64_t* declared);

} // namespace qtx
