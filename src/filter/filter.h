// One conversion: the record that holds everything a conversion reads,
// writes and remembers, and the driver that runs it. The record is passed
// down explicitly: the bitmap reader gets its Dib, the encoder its
// GifEncoderState and a GifImage, the streams their StreamContext, so two
// records never share anything but the platform's (locked) tables.
//
// The legacy exports (QTXSAVEGIF, QTXEXPORTFILTER) run on one static record,
// so that what the filter has always carried from one call to the next (the
// last progress value, the stream library's clock) still does; a lock keeps
// their calls one at a time. QtxConvertFile and QtxConvertMemory run on a
// fresh record per call, on any number of threads at once.
//
// To run a conversion: a value-initialised Conversion (Conversion c{}), its
// progress target set (hostBlock, or options.progress and its context, or
// neither), then RunConversion. A record may be used again, one conversion
// at a time; what it carries over is lastProgress and the stream clock.
//
// Frozen with driver.cpp: what the exports' conversion does with the record
// (tests/filter/driver_test.cpp,
// tests/robustness/allocation_sweep_test.cpp).
#pragma once

#include <cstdint>

#include "dib/bitmap_rows.h"
#include "dib/dib.h"
#include "dib/layout.h"
#include "filter/options.h"
#include "filter/save_gif.h"
#include "platform/block.h"
#include "gif/gif.h"
#include "qtxogif.h"
#include "stream/stream.h"

namespace qtx {

// The progress range of QtxConvertFile and QtxConvertMemory.
inline constexpr uint16_t kModernProgressEnd = 1000;

// The Global Color Table's size, as a power of two, for an 8-bit bitmap's
// palette of `entries` colours: 32, 64 or 128 get a table of their own
// size, all others 256 entries. Both conversions choose with this.
inline int16_t EightBitTableBits(uint32_t entries) {
    switch (entries) {
    case 32: return 5;
    case 64: return 6;
    case 128: return 7;
    default: return 8;
    }
}

struct Conversion {
    // Where progress goes: the host's parameter block (legacy exports; read
    // afresh at each use, null for no reports), or else options.progress,
    // called directly with values 0 to kModernProgressEnd (null for none).
    const uint8_t* hostBlock;
    uint16_t lastProgress;  // the last value reported at a row end; 0 in a new record
    int16_t pendingStatus;  // the answer of the progress function that stopped the rows
    StreamContext streams;  // shared by the two streams
    Stream* outputStream;   // the input stream is dib.input
    Dib dib;                // the exports' bitmap; on the modern path only its input stream
    OwnedBlock rowBlock;    // dib.rowBuffer's block while the exports' rows are read
    BitmapLayout layout;    // the modern path's bitmap, and its rows
    BitmapRows rows;
    GifEncoderState encoder;
    GifColor colors[kDibPaletteSlots]; // the Global Color Table, from dib.palette
    // The modern calls' options (the exports keep the defaults). Unless
    // options.encodeOnOneThread, a large image is encoded on threads of the
    // encoder's own when no other conversion is under way in the process.
    ConversionOptions options;
    ConversionInfo info; // what the modern calls tell back
    // The legacy exports: an output page whose write-back fails is kept and
    // the conversion runs on, so the failure shows at close, as 21 after
    // every progress report (see StreamKeepUnwrittenPages). The modern calls
    // stop at the first failed write with 13, which saves the work.
    bool keepUnwrittenPages;
    // The output is a new file that is renamed over an existing one once
    // complete (the modern calls' OutputFile): it is written behind
    // (StreamWriteBehind), or the file system would write all of it back
    // inside that rename. Not for a file that replaces nothing: the rename
    // then waits for nothing, and a slow disk would hold the conversion.
    bool writeBehind;
    // After a failure: the system's reason (errno) that the stream behind it
    // kept, whichever thread did the transfer; set by the opens and by
    // closeStreams, 0 when there is none.
    int inputError;
    int outputError;
    // After a failure of a modern conversion (the full reader): the errno
    // value behind it, 0 when the system gave none. An allocation that
    // failed gives ENOMEM, and a stream that failed for want of memory
    // makes the result 64.
    int error;
};

// A progress function of a C++ host may throw. The exception goes no
// further than the call: it would leave the conversion half done (and, in
// the encoder's pipeline, its threads waiting), so it counts as a cancel
// with this value.
inline constexpr int16_t kProgressThrew = -1;

// c.options.progress(value, c.options.progressContext); *threw set, and
// kProgressThrew returned, when it threw. Here, beside the record, so that
// the conversions that call it need nothing of the driver that called them.
inline int16_t CallProgress(const Conversion& c, uint16_t value, bool* threw) {
    try {
        return c.options.progress(value, c.options.progressContext);
    } catch (...) {
        *threw = true;
        return kProgressThrew;
    }
}

// Sets up c.encoder for an image of this many pixels: whether it may use the
// encoder's pipeline (gif/lzw_pipeline.h), and its lease of threads for it.
// An image of at least 2^20 pixels may, when the process can run on at
// least four processors and the record does not ask for one thread (or
// from c.options.pipelineFromPixels on, whatever the machine); it gets the
// threads when the conversion is alone in the process, or within its
// batch's budget, and the machine's load leaves the cores free.
void SetUpEncoderThreads(Conversion& c, uint64_t pixels);

// Counts a conversion as under way in the process while it lives (the
// pipeline's threads go to a conversion that is alone, or within a batch's
// budget). encoder_threads.cpp.
class ConversionUnderWay {
public:
    ConversionUnderWay();
    ~ConversionUnderWay();
    ConversionUnderWay(const ConversionUnderWay&) = delete;
    ConversionUnderWay& operator=(const ConversionUnderWay&) = delete;
};

// The modern path, on streams that are open (c.dib.input, c.outputStream):
// the layout reader, its rows (true colour through the quantiser) and the
// encoder; fills c.info. Progress goes to c.options.progress. The rows are released
// by BitmapRowsEnd(c.rows), the streams by the caller.
int16_t ConvertModern(Conversion& c);

// Converts input to output (each a file name or a memory image designator)
// on record c. Returns a code of the closed set, or the value with which a
// progress function cancelled (-1 for one that threw). Every stream, block
// and record it takes is released on every path, and no exception leaves
// it. With the full reader, c.error tells why it failed.
int16_t RunConversion(Conversion& c, const void* input, const void* output, BitmapReader reader);

// The same with the output a stream over the caller's descriptor, which
// stays open: a sequential one (written in order, never positioned: for
// pipes and devices) or a handle stream. 14 when that stream cannot be had.
int16_t RunConversionToHandle(Conversion& c, const void* input, int16_t output, bool sequential,
                              BitmapReader reader);

// The same with the input too over a caller's descriptor, which stays open:
// a regular file read in place like a file opened "rb", its position 0 at
// inputBase. 10 when its stream cannot be had, 14 for the output's.
int16_t RunConversionBetweenHandles(Conversion& c, int16_t input, int32_t inputBase, int16_t output,
                                    bool sequential, BitmapReader reader);

// The same with the input the caller's bytes, read where they lie, and the
// output a buffer that *gif gets at the end, whatever the outcome (its
// owner frees gif->data). 10 or 14 when a stream's records cannot be had.
int16_t RunConversionInMemory(Conversion& c, const void* bitmap, int32_t length, StreamBuffer* gif,
                              BitmapReader reader);

// The same on streams the caller opened on c.streams, c.dib.input and
// c.outputStream, which are closed here: any stream the library can open,
// such as a handle stream that begins at an offset of a file.
int16_t RunOpenedConversion(Conversion& c, BitmapReader reader);

// Opens c.dib.input ("rb" or "rbm") and c.outputStream ("wb+" or "wbm").
// Returns 0, 3, 4, 10 or 14; on failure nothing is left open. An output file
// that is the input file is refused with 14 before it is opened.
int16_t openStreams(Conversion& c, const void* input, const void* output);

// The same with the output over a descriptor (see RunConversionToHandle).
// Returns 0, 3, 10 or 14.
int16_t openStreamsToHandle(Conversion& c, const void* input, int16_t output, bool sequential);

// The same with the input over a descriptor (see RunConversionBetweenHandles).
// Returns 0, 10 or 14.
int16_t openStreamsBetweenHandles(Conversion& c, int16_t input, int32_t inputBase, int16_t output,
                                  bool sequential);

// The reason behind a finished conversion's result code: the output's for
// 13 and 21, the input's for 10, else 0.
inline int ConversionReason(const Conversion& c, int16_t code) {
    if (code == QTX_ERR_OUTPUT_WRITE || code == QTX_ERR_OUTPUT_CLOSE) return c.outputError;
    return code == QTX_ERR_INPUT_OPEN ? c.inputError : 0;
}

// The same over a caller's bytes and into a buffer (see
// RunConversionInMemory). Returns 0, 10 or 14.
int16_t openStreamsInMemory(Conversion& c, const void* bitmap, int32_t length, StreamBuffer* gif);

// Closes whichever streams are open, keeping their reasons in inputError and
// outputError. Returns 0, or -1 when the last stream closed reported a
// failure.
int16_t closeStreams(Conversion& c);

// The encoder's sink, on the thread that runs the conversion: one byte, or a
// run of bytes in one transfer that stops at the first byte it cannot
// write (those before it written). 0 or 13.
struct OutputSink {
    Stream* stream;
    int16_t operator()(int16_t value) const {
        const uint8_t byte = static_cast<uint8_t>(value);
        return Write(&byte, 1);
    }
    int16_t Write(const uint8_t* bytes, int count) const {
        return StreamPutBytes(stream, bytes, count) == count ? 0 : QTX_ERR_OUTPUT_WRITE;
    }
};

} // namespace qtx
