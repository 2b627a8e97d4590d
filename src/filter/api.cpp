// The calls for modern hosts: QtxConvertFile(Ex) through the file
// conversion (file_conversion.h), QtxConvertMemory(Ex) from the caller's
// bytes into a buffer of its own, each on a fresh record with the full
// reader, its progress function called directly with values 0 to 1000 (no
// registration); the options record checked and told back; the messages.
//
// Free: the C API's plumbing; its codes and messages are the contract
// (tests/filter/api_test.cpp, result_codes_test.cpp).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "filter/api.h"
#include "filter/file_conversion.h"
#include "filter/filter.h"
#include "platform/platform.h"
#include "qtxogif.h"

namespace qtx {

namespace {

// What one convenience call is asked and tells back, whichever form of
// the call it came through.
struct Call {
    ConversionOptions options; // the progress function included
    ConversionInfo info;
    int reason = 0;
};

// One conversion on a record of its own: nothing of it depends on, or is
// left for, any other call. The conversion lets no exception out; the catch
// keeps any from crossing the C boundary all the same.
int16_t convertAlone(Call& call, const void* input, const void* output) {
    try {
        Conversion c{};
        c.options = call.options;
        const int16_t code = RunConversion(c, input, output, BitmapReader::Full);
        call.info = c.info;
        call.reason = c.error;
        return code;
    } catch (...) {
        call.reason = ENOMEM;
        return QTX_ERR_NO_MEMORY;
    }
}

// An options record is read up to its declared size: the inputs must be
// there; the outputs are written only when the record holds them.
bool ValidOptions(const QtxOptions* o) {
    if (!o) return true;
    if (o->size < QTX_OPTIONS_MIN_SIZE) return false;
    if (o->colors == 1 || o->colors > 256) return false;
    return o->dither == QTX_DITHER_FLOYD_STEINBERG || o->dither == QTX_DITHER_NONE;
}

bool HasResults(const QtxOptions* o) { return o && o->size >= sizeof(QtxOptions); }



int16_t convertFile(Call& call, const char* inputPath, const char* outputPath) {
    // An empty name would make the export read past it for a designator tag.
    if (!inputPath || !*inputPath) return QTX_ERR_INPUT_DESIGNATOR;
    if (!outputPath || !*outputPath) {
        // The input is opened first, and its failure comes first.
        static const char kNoName[2] = {0, 0};
        return convertAlone(call, inputPath, kNoName);
    }
    FileConversion conversion;
    conversion.inputPath = inputPath;
    conversion.outputPath = outputPath;
    conversion.options = call.options;
    try {
        const int16_t code = ConvertFiles(conversion);
        call.info = conversion.info;
        call.reason = conversion.error;
        return code;
    } catch (...) {
        call.reason = ENOMEM;
        return QTX_ERR_NO_MEMORY; // ConvertFiles lets none out; kept all the same
    }
}

// The GIF in memory: into one buffer of the library's (memory null), which
// becomes the caller's, or into the host's memory.
int16_t convertMemory(Call& call, const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                      const GifMemory* memory = nullptr) {
    if (memory && !memory->grow) memory = nullptr;
    if (gif) *gif = nullptr;
    if (gifLength) *gifLength = 0;
    if (!gif || !gifLength) return QTX_ERR_OUTPUT_DESIGNATOR;
    if (!bitmap && bitmapLength) return QTX_ERR_INPUT_DESIGNATOR;
    if (bitmapLength > INT32_MAX) return QTX_ERR_INPUT_OPEN;

    // The bitmap is read where it lies; the GIF goes into one buffer, sized
    // once for the most the image can take. Neither is held to the memory
    // image budget (65,536,000 bytes, what one Windows block could hold) nor
    // to the largest block: the GIF may reach the stream positions' limit.
    StreamBuffer out{};
    if (memory) {
        out.grow = memory->grow;
        out.growContext = memory->context;
    }
    struct Release {
        StreamBuffer& buffer;
        bool ours;
        ~Release() {
            if (ours) std::free(buffer.data);
        }
    } release{out, memory == nullptr};
    int16_t result;
    try {
        Conversion c{};
        c.options = call.options;
        result = RunConversionInMemory(c, bitmap, static_cast<int32_t>(bitmapLength), &out, BitmapReader::Full);
        call.info = c.info;
        call.reason = c.error;
    } catch (...) {
        call.reason = ENOMEM;
        return QTX_ERR_NO_MEMORY;
    }
    if (result != QTX_OK) return result;
    if (!out.data) return QTX_ERR_OUTPUT_WRITE; // a GIF is never empty
    *gif = memory ? out.data : CallerMemoryShrink(out.data, static_cast<size_t>(out.length));
    *gifLength = static_cast<size_t>(out.length);
    release.ours = false;
    call.info.gifLength = *gifLength;
    return QTX_OK;
}

// The call's record from a host's options laid over `base` (null: base).
Call callWith(const QtxOptions* o, const ConversionOptions& base) {
    Call call;
    call.options = base;
    if (!o) return call;
    if (o->colors) call.options.colors = o->colors;
    call.options.dither = o->dither != QTX_DITHER_NONE;
    call.options.maxPixels = o->maxPixels == QTX_PIXELS_UNLIMITED ? kNoPixelLimit : o->maxPixels;
    call.options.progress = o->progress;
    call.options.progressContext = o->context;
    return call;
}

void tellBack(const Call& call, QtxOptions* o) {
    if (!HasResults(o)) return;
    o->reason = call.reason;
    o->width = call.info.width;
    o->height = call.info.height;
    o->bitsPerPixel = call.info.bitsPerPixel;
    o->paletteKind = static_cast<uint16_t>(call.info.palette);
    o->paletteSize = call.info.paletteSize;
    o->gifLength = call.info.gifLength;
}

} // namespace

int16_t ConvertFileEx(const char* inputPath, const char* outputPath, QtxOptions* options,
                      const ConversionOptions& base) {
    if (!ValidOptions(options)) {
        tellBack(Call{}, options); // nothing was read
        return QTX_ERR_BAD_OPTIONS;
    }
    Call call = callWith(options, base);
    const int16_t code = convertFile(call, inputPath, outputPath);
    tellBack(call, options);
    return code;
}

namespace {

int16_t convertMemoryEx(const void* bitmap, size_t bitmapLength, const GifMemory* memory, void** gif,
                        size_t* gifLength, QtxOptions* options, const ConversionOptions& base) {
    if (!ValidOptions(options)) {
        if (gif) *gif = nullptr;
        if (gifLength) *gifLength = 0;
        tellBack(Call{}, options);
        return QTX_ERR_BAD_OPTIONS;
    }
    Call call = callWith(options, base);
    const int16_t code = convertMemory(call, bitmap, bitmapLength, gif, gifLength, memory);
    tellBack(call, options);
    return code;
}

} // namespace

int16_t ConvertMemoryEx(const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                        QtxOptions* options, const ConversionOptions& base) {
    return convertMemoryEx(bitmap, bitmapLength, nullptr, gif, gifLength, options, base);
}

int16_t ConvertMemoryInto(const void* bitmap, size_t bitmapLength, const GifMemory& memory, void** gif,
                          size_t* gifLength, QtxOptions* options, const ConversionOptions& base) {
    return convertMemoryEx(bitmap, bitmapLength, &memory, gif, gifLength, options, base);
}

} // namespace qtx

using namespace qtx;

extern "C" {

QTX_API int16_t QtxConvertFile(const char* inputPath, const char* outputPath, QtxProgressFn progress,
                               void* context) {
    Call call;
    call.options.progress = progress;
    call.options.progressContext = context;
    return convertFile(call, inputPath, outputPath);
}

QTX_API int16_t QtxConvertMemory(const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                                 QtxProgressFn progress, void* context) {
    Call call;
    call.options.progress = progress;
    call.options.progressContext = context;
    return convertMemory(call, bitmap, bitmapLength, gif, gifLength);
}

QTX_API void QtxFreeMemory(void* gif) { std::free(gif); }

QTX_API int16_t QtxConvertFileEx(const char* inputPath, const char* outputPath, QtxOptions* options) {
    return ConvertFileEx(inputPath, outputPath, options, ConversionOptions{});
}

QTX_API int16_t QtxConvertMemoryEx(const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                                   QtxOptions* options) {
    return ConvertMemoryEx(bitmap, bitmapLength, gif, gifLength, options, ConversionOptions{});
}

QTX_API const char* QtxResultMessage(int16_t code) {
    switch (code) {
    case QTX_OK: return "The GIF was written completely";
    case QTX_ERR_BAD_OPTIONS: return "The options record is too short or holds a value out of range";
    case QTX_ERR_INPUT_DESIGNATOR: return "No input was named (an empty name or an invalid designator)";
    case QTX_ERR_OUTPUT_DESIGNATOR: return "No output was named (an empty name or an invalid designator)";
    case QTX_ERR_INPUT_SEEK: return "The bitmap's pixel data cannot be reached (truncated file or bad height)";
    case QTX_ERR_INPUT_READ: return "The bitmap could not be read: a header, palette or row is missing";
    case QTX_ERR_INPUT_OPEN: return "The input cannot be opened";
    case QTX_ERR_OUTPUT_WRITE: return "The GIF could not be written";
    case QTX_ERR_OUTPUT_OPEN: return "The output cannot be opened or created";
    case QTX_ERR_OUTPUT_CLOSE: return "The GIF could not be completed when the output was closed";
    case QTX_ERR_NO_MEMORY: return "Not enough memory";
    case QTX_ERR_BAD_LAYOUT:
        return "The bitmap's layout is inconsistent, or the image is too large for the converter";
    case QTX_ERR_UNSUPPORTED: return "Not a supported bitmap (BMPs of 1, 2, 4, 8, 16, 24 or 32 bits per pixel convert)";
    case QTX_ERR_NO_PALETTE: return "The bitmap has no palette";
    default: return "The conversion was cancelled by the progress function";
    }
}

QTX_API const char* QtxVersion(void) { return QTXOGIF_VERSION_STRING; }

} // extern "C"
