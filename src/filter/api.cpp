// Conveniences for modern hosts, built on the exports like any other host:
// a parameter block with the range 0 to 1000 and a registered progress
// function, and memory image designators for conversions in memory.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "filter/save_gif.h"
#include "platform/platform.h"
#include "qtxogif.h"

namespace qtx {

namespace {

constexpr uint16_t kProgressRangeEnd = 1000;

void putWord(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putLong(uint8_t* p, uint32_t v) {
    putWord(p, static_cast<uint16_t>(v));
    putWord(p + 2, static_cast<uint16_t>(v >> 16));
}

uint32_t getLong(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A parameter block whose progress function is registered for the length of
// one call, and released on every path.
struct HostBlock {
    uint8_t bytes[QTX_HOST_BLOCK_SIZE] = {};
    uint32_t codeAddress = 0;

    HostBlock(QtxProgressFn progress, void* context) {
        if (progress) codeAddress = QtxRegisterProgress(progress, context);
        putLong(bytes + QTX_HOST_PROGRESS_CALLBACK, codeAddress);
        putWord(bytes + QTX_HOST_PROGRESS_END, kProgressRangeEnd);
        putWord(bytes + QTX_HOST_PROGRESS_START, 0);
    }
    ~HostBlock() {
        if (codeAddress) QtxUnregisterProgress(codeAddress);
    }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;
};

// A memory image designator, and on destruction the release of whatever
// block it holds then.
struct Designator {
    uint8_t bytes[QTX_DESIGNATOR_SIZE] = {0, 'm'};

    uint16_t block() const { return QtxBlockFromFarPointer(getLong(bytes + QTX_DESIGNATOR_DATA)); }
    uint32_t length() const { return getLong(bytes + QTX_DESIGNATOR_LENGTH); }
    void hold(uint16_t block, uint32_t length) {
        putLong(bytes + QTX_DESIGNATOR_DATA, QtxBlockFarPointer(block));
        putLong(bytes + QTX_DESIGNATOR_LENGTH, length);
    }
    ~Designator() {
        if (uint16_t b = block()) QtxBlockFree(b);
    }
};

} // namespace

} // namespace qtx

using namespace qtx;

extern "C" {

QTX_API int16_t QtxConvertFile(const char* inputPath, const char* outputPath, QtxProgressFn progress,
                               void* context) {
    // An empty name would make the export read past it for a designator tag.
    if (!inputPath || !*inputPath) return QTX_ERR_INPUT_DESIGNATOR;
    HostBlock host(progress, context);
    if (!outputPath || !*outputPath) {
        // The input is opened first, and its failure comes first.
        static const char kNoName[2] = {0, 0};
        return SaveGif(inputPath, kNoName, host.bytes, BitmapReader::Full);
    }
    return SaveGif(inputPath, outputPath, host.bytes, BitmapReader::Full);
}

QTX_API int16_t QtxConvertMemory(const void* bitmap, size_t bitmapLength, void** gif, size_t* gifLength,
                                 QtxProgressFn progress, void* context) {
    if (gif) *gif = nullptr;
    if (gifLength) *gifLength = 0;
    if (!gif || !gifLength) return QTX_ERR_OUTPUT_DESIGNATOR;
    if (!bitmap && bitmapLength) return QTX_ERR_INPUT_DESIGNATOR;
    if (bitmapLength > INT32_MAX) return QTX_ERR_INPUT_OPEN;

    // The bitmap is copied into a block that the input stream takes over and
    // releases at close (the discard flag).
    Designator input;
    input.bytes[QTX_DESIGNATOR_DISCARD] = 1;
    if (bitmapLength) {
        const uint16_t block = QtxBlockAlloc(static_cast<uint32_t>(bitmapLength));
        if (!block) return QTX_ERR_NO_MEMORY;
        std::memcpy(QtxBlockAddress(block), bitmap, bitmapLength);
        input.hold(block, static_cast<uint32_t>(bitmapLength));
    }
    Designator output;
    HostBlock host(progress, context);
    int16_t result = SaveGif(input.bytes, output.bytes, host.bytes, BitmapReader::Full);
    if (result != QTX_OK) return result;

    // The GIF comes back in a block; the caller gets a malloc'd copy.
    const uint16_t block = output.block();
    const uint32_t length = output.length();
    if (!block || length > QtxBlockSize(block)) return QTX_ERR_OUTPUT_WRITE;
    void* copy = std::malloc(length ? length : 1);
    if (!copy) return QTX_ERR_NO_MEMORY;
    std::memcpy(copy, QtxBlockAddress(block), length);
    *gif = copy;
    *gifLength = length;
    return QTX_OK;
}

QTX_API void QtxFreeMemory(void* gif) { std::free(gif); }

QTX_API const char* QtxResultMessage(int16_t code) {
    switch (code) {
    case QTX_OK: return "The GIF was written completely";
    case QTX_ERR_INPUT_DESIGNATOR: return "No input was named (an empty name or an invalid designator)";
    case QTX_ERR_OUTPUT_DESIGNATOR: return "No output was named (an empty name or an invalid designator)";
    case QTX_ERR_INPUT_SEEK: return "The bitmap's pixel data cannot be reached (truncated file or bad height)";
    case QTX_ERR_INPUT_READ: return "The bitmap could not be read: a header, palette or row is missing";
    case QTX_ERR_INPUT_OPEN: return "The input cannot be opened";
    case QTX_ERR_OUTPUT_WRITE: return "The GIF could not be written";
    case QTX_ERR_OUTPUT_OPEN: return "The output cannot be opened or created";
    case QTX_ERR_OUTPUT_CLOSE: return "The GIF could not be completed when the output was closed";
    case QTX_ERR_NO_MEMORY: return "Not enough memory";
    case QTX_ERR_BAD_LAYOUT: return "The bitmap's layout is inconsistent";
    case QTX_ERR_UNSUPPORTED: return "Not a supported bitmap (a BMP of 1, 4 or 8 bits per pixel is needed)";
    case QTX_ERR_NO_PALETTE: return "The bitmap has no palette";
    default: return "The conversion was cancelled by the progress function";
    }
}

QTX_API const char* QtxVersion(void) { return QTXOGIF_VERSION_STRING; }

} // extern "C"
