// GIF87a encoder: one image, written a byte at a time through a ByteSink,
// its pixels taken one at a time from a PixelSource.
#pragma once

#include <cstdint>

// Returns the next pixel index (0..255), -1 when there are no more pixels, or
// another negative value for a failure, which ends the encoding with it.
using PixelSource = int16_t (*)();

// Takes one byte (the low 8 bits of the value); returns 0 or a non-zero code
// that ends the encoding with it.
using ByteSink = int16_t (*)(int16_t value);

// Writes the whole stream: header, Logical Screen Descriptor, Global Color
// Table of 2^colorBits entries, Image Descriptor, image data and Trailer.
// Width, height, bit count and palette come from conversionState.
// Returns 0, the first failing sink's code, 64 (no memory), 350 (bit count),
// or a failing PixelSource's negative value.
int16_t GifEncodeImage(PixelSource pixelSource, ByteSink byteSink, int16_t colorBits,
                       int16_t interlace);
