// The conversion and the legacy exports: open the two streams, read the
// bitmap's headers, load the top row, encode, and clean up on every path.
//
// Frozen for byte-exactness: the legacy conversion's order (headers, row
// buffer, palette, top row, table size, encode, close, end report), its
// allocation order, its progress arithmetic, the one static record and the
// nested-call refusal (tests/filter/driver_test.cpp, result_codes_test.cpp,
// reentry_test.cpp, tests/robustness/allocation_sweep_test.cpp). Free: the
// modern path's plumbing.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>


#include "dib/dib.h"
#include "dib/bitmap_rows.h"
#include "dib/row_source.h"
#include "filter/filter.h"
#include "filter/host_block.h"
#include "gif/gif.h"
#include "platform/platform.h"
#include "qtxogif.h"
#include "stream/dos.h"

namespace qtx {

namespace {

constexpr uint16_t kLocalHeapBytes = 4096;
constexpr uint16_t kOwnDataSegment = 0xFFFF; // -1: the library's own

// What a legacy export returns when it is called from a progress function of
// a legacy conversion running on the same thread: the one record is in use,
// so the call is refused before anything is opened (docs/API.md).
constexpr int16_t kNestedCallRefused = QTX_ERR_INPUT_OPEN;

// Loading the library prepares its local heap; nothing else is set up, all
// module-wide state starts zero-filled. Here the heap is the process's own
// and its preparation cannot fail, so a load is never refused.
[[maybe_unused]] const bool libraryLoaded = LocalInit(0, 0, kLocalHeapBytes - 1) != 0;

// The legacy exports' record, zero when the library is loaded and never
// cleared, and the lock that keeps its calls one at a time. legacyOnThisThread
// marks a thread inside a legacy conversion, whose progress function must not
// start another on the same record.
Conversion legacyConversion{};
std::mutex legacyLock;
thread_local bool legacyOnThisThread = false;


// start + d * rowsDone / height, in the widths the host has always seen:
// a 16-bit span, a 32-bit product, division by all 32 bits of biHeight.
uint16_t progressValue(uint16_t start, uint16_t end, uint16_t rowsDone, int32_t height) {
    const auto span = static_cast<uint16_t>(end - start);
    const uint32_t product = static_cast<uint32_t>(span) * rowsDone;
    const uint32_t quotient = product / static_cast<uint32_t>(height);
    return static_cast<uint16_t>(start + quotient);
}

// The row source's progress interface: reports the end of a row, unless the
// value has not changed since the last report. Returns the answer: non-zero
// asks to stop, and is kept as the pending status. The host's block is read
// afresh each time; a callback field that names no function the platform
// issued is never called.
int16_t reportRowEnd(void* context, uint16_t rowsDone) {
    Conversion& c = *static_cast<Conversion*>(context);
    const int32_t height = c.dib.infoHeader.biHeight;
    int16_t answer = 0;
    if (c.hostBlock) {
        const uint32_t callback = HostProgressCallback(c.hostBlock);
        if (!IsCodeAddress(callback)) return 0;
        const uint16_t value = progressValue(HostBlockWord(c.hostBlock, QTX_HOST_PROGRESS_START),
                                             HostBlockWord(c.hostBlock, QTX_HOST_PROGRESS_END), rowsDone, height);
        if (value == c.lastProgress) return 0;
        c.lastProgress = value;
        bool threw = false;
        CallCodeAddress(callback, value, &answer, &threw);
        if (threw) answer = kProgressThrew;
    } else {
        const uint16_t value = progressValue(0, kModernProgressEnd, rowsDone, height);
        if (value == c.lastProgress) return 0;
        c.lastProgress = value;
        bool threw = false;
        answer = CallProgress(c, value, &threw);
    }
    c.pendingStatus = answer;
    return answer;
}

// The row buffer holds one stored row and a spare byte.
int16_t allocateRowBuffer(Conversion& c) {
    if (!c.rowBlock.Take(GMEM_MOVEABLE | GMEM_ZEROINIT, c.dib.stride + 1u)) return QTX_ERR_NO_MEMORY;
    c.dib.rowBuffer = c.rowBlock.Get();
    return 0;
}

void freeRowBuffer(Conversion& c) {
    c.rowBlock.Release();
    c.dib.rowBuffer = nullptr;
}

// A file stream refuses to be positioned past its end, a memory stream does
// not; so that a memory image cut short fails like the same file (with 7,
// not with a failed read), the end of the pixel data is checked against the
// input's length first.
bool pixelDataEndsInside(Stream* input, int32_t end) {
    if (end < 0 || StreamSeek(input, 0, 2) != 0) return false;
    return end <= StreamTell(input);
}

// The last stored row is the image's top row: go to the end of the pixel
// data, back one row, read it, and back again to the row's start.
int16_t loadTopRow(Dib& d) {
    const int32_t stride = d.stride;
    const auto end = static_cast<int32_t>(d.fileHeader.bfSize);
    if (!pixelDataEndsInside(d.input, end)) return QTX_ERR_INPUT_SEEK;
    if (StreamSeek(d.input, end, 0) != 0) return QTX_ERR_INPUT_SEEK;
    if (StreamSeek(d.input, -stride, 1) != 0) return QTX_ERR_INPUT_SEEK;
    // Every stored row lies inside the input (checked above), so a row read
    // short means the stream failed (a page it could not get), not the data.
    const int32_t got = StreamRead(d.rowBuffer, 1, stride, d.input);
    if (got <= 0 || got < stride) return QTX_ERR_INPUT_READ;
    if (StreamSeek(d.input, -stride, 1) != 0) return QTX_ERR_INPUT_SEEK;
    return 0;
}

// The Global Color Table's size as a power of two (see EightBitTableBits).
int16_t chooseColorBits(const Dib& d) {
    switch (d.infoHeader.biBitCount) {
    case 1: return 1;
    case 4: return 4;
    case 8: return EightBitTableBits(d.paletteCount);
    default: return -1;
    }
}

// The encoder's result, with the row source's own stops turned into codes.
// `fetchRow`: how the row source gets each next row (null: the exports' walk
// backwards over plain stored rows). The encoder's bytes go to the output
// stream a sub-block at a time.
int16_t encodeImage(Conversion& c, int16_t colorBits, DibRowFetch fetchRow) {
    Dib& d = c.dib;
    for (size_t i = 0; i < kDibPaletteSlots; ++i) {
        c.colors[i] = GifColor{d.palette[i].rgbRed, d.palette[i].rgbGreen, d.palette[i].rgbBlue};
    }
    const uint16_t bitCount = d.infoHeader.biBitCount;
    const GifImage image{static_cast<uint16_t>(d.infoHeader.biWidth), static_cast<uint16_t>(d.infoHeader.biHeight),
                         c.colors, colorBits, bitCount};
    c.pendingStatus = 0;
    d.progress = (c.hostBlock || c.options.progress) ? DibProgress{reportRowEnd, &c} : DibProgress{nullptr, nullptr};
    // The pipeline reads and writes on this thread too: the streams are used
    // by one thread whatever the encoder does.
    SetUpEncoderThreads(c, uint64_t{image.width} * image.height);
    d.fetchRow = fetchRow;
    RowSourceBegin(d);
    // The rows go to the encoder unpacked, a span of pixels at a time.
    struct Span {
        uint8_t* pixels;
        ~Span() { HeapFree(pixels); }
    } span{static_cast<uint8_t*>(HeapAllocZeroed(RowSpanBytes(image.width)))};
    if (!span.pixels) return QTX_ERR_NO_MEMORY;
    const int16_t result = GifEncodeImageThrough(c.encoder, image, RowSpans(d, span.pixels),
                                                 OutputSink{c.outputStream});
    if (result == kRowUnreadable) return QTX_ERR_INPUT_READ;
    if (result == kProgressCancel) return c.pendingStatus;
    return result;
}

int16_t convert(Conversion& c) {
    Dib& d = c.dib;
    if (int16_t r = readBitmapHeaders(d)) return r;
    if (int16_t r = allocateRowBuffer(c)) return r;
    if (d.paletteCount == 0) return QTX_ERR_NO_PALETTE;
    if (int16_t r = loadTopRow(d)) return r;
    const int16_t colorBits = chooseColorBits(d);
    if (colorBits < 0) return QTX_ERR_UNSUPPORTED;
    return encodeImage(c, colorBits, DibRowFetch{nullptr, nullptr});
}

// The report of the end. Its answer is not looked at, but a function that
// throws cancels here too: 0, or kProgressThrew.
int16_t reportEnd(const Conversion& c) {
    bool threw = false;
    if (c.hostBlock) {
        CallCodeAddress(HostProgressCallback(c.hostBlock), HostBlockWord(c.hostBlock, QTX_HOST_PROGRESS_END),
                        nullptr, &threw);
    } else if (c.options.progress) {
        CallProgress(c, kModernProgressEnd, &threw);
    }
    return threw ? kProgressThrew : 0;
}

// Codes that say a stream could not be opened, read or written: on the
// modern path, when the reason is that a block or a record could not be
// had, the conversion says so (64) instead.
bool streamFailure(int16_t code) {
    return code == QTX_ERR_INPUT_SEEK || code == QTX_ERR_INPUT_READ || code == QTX_ERR_INPUT_OPEN ||
           code == QTX_ERR_OUTPUT_WRITE || code == QTX_ERR_OUTPUT_OPEN || code == QTX_ERR_OUTPUT_CLOSE;
}

// The modern entries' result and reason. The exports keep the filter's
// codes whatever the reason.
int16_t tellReason(Conversion& c, BitmapReader reader, int16_t result, bool cancelled) {
    c.error = 0;
    if (reader != BitmapReader::Full || result == QTX_OK || cancelled) return result;
    // The reason the stream behind the failure kept (a stream that failed
    // for want of a block keeps ENOMEM).
    c.error = ConversionReason(c, result);
    if (!c.error && (result == QTX_ERR_INPUT_SEEK || result == QTX_ERR_INPUT_READ)) c.error = c.inputError;
    if (!c.error && result == QTX_ERR_OUTPUT_OPEN) c.error = c.outputError;
    if (c.error == ENOMEM && streamFailure(result)) return QTX_ERR_NO_MEMORY;
    if (result == QTX_ERR_NO_MEMORY) c.error = ENOMEM;
    return result;
}

// Everything after the streams are open: convert, release, close, report.
// Whatever happens inside, everything is released: an exception (a
// container of the encoder that cannot grow) ends the conversion with 64.
int16_t finishConversion(Conversion& c, BitmapReader reader) {
    const ConversionUnderWay underWay;
    int16_t result;
    try {
        result = reader == BitmapReader::Filter ? convert(c) : ConvertModern(c);
    } catch (...) {
        result = QTX_ERR_NO_MEMORY;
    }
    bool cancelled = c.pendingStatus != 0 && result == c.pendingStatus;
    BitmapRowsEnd(c.rows);
    freeRowBuffer(c);
    // A failure to close counts only after a good encoding.
    const int16_t closeStatus = closeStreams(c);
    if (result == 0 && closeStatus != 0) result = QTX_ERR_OUTPUT_CLOSE;
    if (result == 0 && reportEnd(c) != 0) {
        result = kProgressThrew;
        cancelled = true;
    }
    return tellReason(c, reader, result, cancelled);
}

int16_t openFailed(Conversion& c, BitmapReader reader, int16_t result) {
    return tellReason(c, reader, result, false);
}

void startConversion(Conversion& c) {
    c.dib.rowBuffer = nullptr;
    c.pendingStatus = 0;
    c.error = 0;
}

} // namespace


int16_t RunConversion(Conversion& c, const void* input, const void* output, BitmapReader reader) {
    startConversion(c);
    if (int16_t result = openStreams(c, input, output)) return openFailed(c, reader, result);
    return finishConversion(c, reader);
}

int16_t RunOpenedConversion(Conversion& c, BitmapReader reader) {
    startConversion(c);
    return finishConversion(c, reader);
}

int16_t RunConversionToHandle(Conversion& c, const void* input, int16_t output, bool sequential,
                              BitmapReader reader) {
    startConversion(c);
    if (int16_t result = openStreamsToHandle(c, input, output, sequential)) return openFailed(c, reader, result);
    return finishConversion(c, reader);
}

int16_t RunConversionInMemory(Conversion& c, const void* bitmap, int32_t length, StreamBuffer* gif,
                              BitmapReader reader) {
    startConversion(c);
    if (int16_t result = openStreamsInMemory(c, bitmap, length, gif)) return openFailed(c, reader, result);
    return finishConversion(c, reader);
}

int16_t RunConversionBetweenHandles(Conversion& c, int16_t input, int32_t inputBase, int16_t output,
                                    bool sequential, BitmapReader reader) {
    startConversion(c);
    if (int16_t result = openStreamsBetweenHandles(c, input, inputBase, output, sequential))
        return openFailed(c, reader, result);
    return finishConversion(c, reader);
}

int16_t SaveGif(const void* input, const void* output, const void* hostBlock, BitmapReader reader,
                const ConversionOptions& options) {
    if (legacyOnThisThread) return kNestedCallRefused;
    try {
        std::lock_guard<std::mutex> hold(legacyLock);
        legacyOnThisThread = true;
        struct Leave {
            ~Leave() { legacyOnThisThread = false; }
        } leave;
        Conversion& c = legacyConversion;
        c.hostBlock = static_cast<const uint8_t*>(hostBlock);
        c.options = options;
        c.options.progress = nullptr;
        c.options.progressContext = nullptr;
        c.keepUnwrittenPages = true;
        return RunConversion(c, input, output, reader);
    } catch (...) {
        return QTX_ERR_NO_MEMORY; // the lock could not be had
    }
}

} // namespace qtx

using namespace qtx;

extern "C" {

QTX_API int16_t QTXSAVEGIF(const void* input, const void* output, const void* hostBlock) {
    return SaveGif(input, output, hostBlock, BitmapReader::Filter);
}

QTX_API int16_t QTXEXPORTFILTER(const void* input, const void* output, const void* hostBlock) {
    return QTXSAVEGIF(input, output, hostBlock);
}

QTX_API int16_t WEP(int16_t /*exitCode*/) {
    UnlockSegment(kOwnDataSegment);
    return 1;
}

} // extern "C"
