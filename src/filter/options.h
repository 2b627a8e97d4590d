// What a modern conversion is asked to do (its progress function included),
// and what it tells back about the bitmap it read. The convenience calls,
// QtxConvertFileEx/QtxConvertMemoryEx and the command fill
// ConversionOptions; the readers and the encoder fill ConversionInfo as they
// learn it. The legacy exports run on the defaults and tell nothing back
// (their progress goes through the host's parameter block); tests name
// which encoder they use (SaveGif).
//
// Free (tests/filter/conversion_info_test.cpp, api_test.cpp).
#pragma once

#include <cstdint>

#include "gif/pipeline_settings.h"
#include "qtxogif.h"

namespace qtx {

// A compressed bitmap may declare at most this many pixels more than its
// data can fill unless the caller lifts the limit (QtxOptions::maxPixels).
inline constexpr uint64_t kNoPixelLimit = UINT64_MAX;

struct ConversionOptions {
    uint16_t colors = 256;   // true colour: the palette size, 2 to 256
    bool dither = true;      // Floyd-Steinberg, serpentine; false: nearest colour
    uint64_t maxPixels = 0;  // 0: the default limit; kNoPixelLimit: none
    // Encode on the caller's thread alone, whatever the image's size: for a
    // host that already runs a conversion on each of its cores.
    bool encodeOnOneThread = false;
    // A batch's threads in all (0: none named). A conversion that is not
    // alone may then still encode on threads of its own, as many as the
    // batch's other conversions leave free, from the start or later on.
    unsigned threadBudget = 0;
    // Tests and benchmarks: an image of at least this many pixels is encoded
    // on the pipeline, whatever the processors and the machine's load, so
    // that either encoder is reached on any image and machine (0: the
    // library's own choice, see filter/filter.h). No host call sets it.
    uint64_t pipelineFromPixels = 0;
    // Tests and benchmarks: what the encoder's pipeline is told (when to give
    // way, whether to test for starved threads) and where it counts what it
    // did, for this conversion alone. No host call sets it.
    lzw::PipelineSettings pipeline;
    // Progress, 0 to 1000, called directly on the caller's thread (null:
    // none). The record travels whole from the call to the conversion, so
    // this is the one place the function and its context are kept.
    QtxProgressFn progress = nullptr;
    void* progressContext = nullptr;
};

// Why a bitmap was refused, in more detail than its result code.
enum class Refusal : uint8_t {
    None,
    Empty,            // no bytes at all
    OtherFormat,      // a known image format that is not BMP (format)
    NotBitmap,        // does not start with "BM"
    HeaderSize,       // an information header of an unknown size (value)
    BitDepth,         // bits per pixel that are not read (value)
    Compression,      // a compression that is not read (value)
    RowTooWide,       // a row longer than the converter takes (value: width)
    TooManyPixels,    // a compressed bitmap far larger than its data (value: pixels)
};

enum class OtherFormat : uint8_t { None, Png, Jpeg, Gif, Tiff, Webp };

enum class PaletteKind : uint8_t { Bitmap, Exact, Quantised };

struct ConversionInfo {
    // Filled once the headers are read.
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerPixel = 0;
    uint32_t headerSize = 0;   // 12, 16..64 (OS/2), 40, 52, 56, 108, 124
    uint32_t compression = 0;  // BI_RGB 0, BI_RLE8 1, BI_RLE4 2, BI_BITFIELDS 3
    bool topDown = false;
    PaletteKind palette = PaletteKind::Bitmap;
    uint16_t paletteSize = 0;  // colour table entries used
    uint64_t gifLength = 0;    // bytes written, on success
    // After a refusal.
    Refusal refusal = Refusal::None;
    OtherFormat format = OtherFormat::None;
    uint64_t refusalValue = 0;
};

} // namespace qtx
