// GIF87a encoder: one image, written a byte at a time through a ByteSink,
// its pixels taken one at a time from a PixelSource.
#pragma once

#include <cstdint>

#include "gif/callbacks.h"
#include "gif/lzw.h"

namespace qtx {

inline constexpr int16_t kGifTrailer = 0x3B;

// Writes the whole stream: header, Logical Screen Descriptor, Global Color
// Table of 2^colorBits entries, Image Descriptor, image data and Trailer.
// Width, height, bit count and palette come from conversionState.
// Returns 0, the first failing sink's code, 64 (no memory), 350 (bit count,
// or colorBits not 1..8), or a failing PixelSource's negative value.
int16_t GifEncodeImage(PixelSource pixelSource, ByteSink byteSink, int16_t colorBits,
                       int16_t interlace);

// "GIF87a" and the Logical Screen Descriptor, then the Global Color Table.
// colorBits outside 1..8 gives 350 and writes nothing.
int16_t GifWriteHeader(ByteSink byteSink, int16_t colorBits, int16_t background);
// Red, green, blue of palette entries 0 .. 2^colorBits - 1.
int16_t GifWriteColorTable(ByteSink byteSink, int16_t colorBits);
// The ten bytes of the Image Descriptor; no Local Color Table.
int16_t GifWriteImageDescriptor(ByteSink byteSink, int16_t left, int16_t top,
                                int16_t interlace);

template <class Source, class Sink>
int16_t GifEncodeImageThrough(Source source, Sink sink, int16_t colorBits, int16_t interlace) {
    if (int16_t status = GifWriteHeader(sink.Pointer(), colorBits, 0)) return status;
    if (int16_t status = GifWriteImageDescriptor(sink.Pointer(), 0, 0, interlace)) return status;
    if (int16_t status = LzwCompressWith(source, sink)) return status;
    return sink(kGifTrailer);
}

// GifEncodeImage with callbacks known at compile time, inlined into the
// compressor's loop: the same bytes and results, less call overhead per pixel.
template <PixelSource pixelSource, ByteSink byteSink>
int16_t GifEncodeImageWith(int16_t colorBits, int16_t interlace) {
    return GifEncodeImageThrough(GifStaticSource<pixelSource>{}, GifStaticSink<byteSink>{},
                                 colorBits, interlace);
}

} // namespace qtx
