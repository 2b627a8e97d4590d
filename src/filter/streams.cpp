// Opening and closing a conversion's two streams. Frozen: which streams are
// opened, in which order and mode, and the code of each failed open or close
// (tests/filter/result_codes_test.cpp,
// tests/robustness/allocation_sweep_test.cpp).
#include <cstring>
#include <sys/stat.h>

#include "filter/filter.h"
#include "stream/dos.h"

namespace qtx {

namespace {

constexpr char kMemoryTag = 'm';

// A designator whose first byte is not 0 is a file name; one whose first byte
// is 0 must be a memory image designator. (The stream keeps its own copy of
// a name, so the name is opened as given.)
int16_t openOne(StreamContext* streams, const void* designator, const char* fileMode, const char* memoryMode,
                int16_t invalidCode, int16_t openCode, Stream** stream) {
    if (!designator) return invalidCode;
    DosClearLastError();
    const auto* bytes = static_cast<const char*>(designator);
    if (bytes[0] != 0) {
        *stream = StreamOpen(streams, bytes, fileMode);
    } else {
        if (bytes[1] != kMemoryTag) return invalidCode;
        *stream = StreamOpen(streams, designator, memoryMode);
    }
    return *stream ? 0 : openCode;
}

// An output named by a file that is the input itself (by another path, a
// hard link or a symbolic link alike) would be cut to nothing by the "w"
// open before a byte of it is read.
bool namesTheInput(const void* output, const Stream* input) {
    const auto* name = static_cast<const char*>(output);
    if (!name || name[0] == 0 || (input->handle & kMemoryStreamHandle)) return false;
    struct stat in, out;
    if (fstat(input->handle, &in) != 0 || stat(name, &out) != 0 || !S_ISREG(out.st_mode)) return false;
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

void closeInput(Conversion& c) {
    StreamClose(c.dib.input);
    c.dib.input = nullptr;
}

// The output over a descriptor; on failure the input is closed too.
int16_t openOutputToHandle(Conversion& c, int16_t output, bool sequential) {
    DosClearLastError();
    if (sequential) {
        c.outputStream = StreamOpenSequential(&c.streams, output);
    } else {
        const HandleStreamSpec spec{output, 0};
        c.outputStream = StreamOpen(&c.streams, &spec, nullptr);
    }
    if (!c.outputStream) {
        c.outputError = DosLastError();
        closeInput(c);
        return QTX_ERR_OUTPUT_OPEN;
    }
    return 0;
}

// The input's stream, opened by name or designator; its reason on failure.
int16_t openInput(Conversion& c, const void* input) {
    c.dib.input = nullptr;
    c.outputStream = nullptr;
    c.inputError = 0;
    c.outputError = 0;
    const int16_t r =
        openOne(&c.streams, input, "rb", "rbm", QTX_ERR_INPUT_DESIGNATOR, QTX_ERR_INPUT_OPEN, &c.dib.input);
    if (r) c.inputError = DosLastError();
    return r;
}

// The input's stream from `open` (a stream over a handle or over memory);
// its reason on failure.
template <class Open>
int16_t takeInput(Conversion& c, Open open) {
    c.outputStream = nullptr;
    c.inputError = 0;
    c.outputError = 0;
    DosClearLastError();
    c.dib.input = open();
    if (!c.dib.input) {
        c.inputError = DosLastError();
        return QTX_ERR_INPUT_OPEN;
    }
    return 0;
}

// What the conversion asks of its output stream: the legacy exports' runs on
// past a failed write-back; a file that will replace another is written
// behind.
void setOutputModes(Conversion& c) {
    if (c.keepUnwrittenPages) StreamKeepUnwrittenPages(c.outputStream);
    if (c.writeBehind) StreamWriteBehind(c.outputStream);
}

} // namespace

int16_t openStreams(Conversion& c, const void* input, const void* output) {
    if (int16_t r = openInput(c, input)) return r;
    if (namesTheInput(output, c.dib.input)) {
        closeInput(c);
        return QTX_ERR_OUTPUT_OPEN;
    }
    if (int16_t r = openOne(&c.streams, output, "wb+", "wbm", QTX_ERR_OUTPUT_DESIGNATOR, QTX_ERR_OUTPUT_OPEN,
                            &c.outputStream)) {
        c.outputError = DosLastError();
        closeInput(c);
        return r;
    }
    setOutputModes(c);
    return 0;
}

int16_t openStreamsToHandle(Conversion& c, const void* input, int16_t output, bool sequential) {
    if (int16_t r = openInput(c, input)) return r;
    if (int16_t r = openOutputToHandle(c, output, sequential)) return r;
    setOutputModes(c);
    return 0;
}

int16_t openStreamsBetweenHandles(Conversion& c, int16_t input, int32_t inputBase, int16_t output,
                                  bool sequential) {
    if (int16_t r = takeInput(c, [&] { return StreamOpenHandleForReading(&c.streams, input, inputBase); }))
        return r;
    if (int16_t r = openOutputToHandle(c, output, sequential)) return r;
    setOutputModes(c);
    return 0;
}

int16_t openStreamsInMemory(Conversion& c, const void* bitmap, int32_t length, StreamBuffer* gif) {
    if (int16_t r = takeInput(c, [&] { return StreamOpenBytes(&c.streams, bitmap, length); })) return r;
    DosClearLastError();
    c.outputStream = StreamOpenBuffer(&c.streams, gif);
    if (!c.outputStream) {
        c.outputError = DosLastError();
        closeInput(c);
        return QTX_ERR_OUTPUT_OPEN;
    }
    return 0;
}

int16_t closeStreams(Conversion& c) {
    int16_t status = 0;
    if (c.dib.input) {
        status = StreamClose(c.dib.input, &c.inputError);
        c.dib.input = nullptr;
    }
    if (c.outputStream) {
        status = StreamClose(c.outputStream, &c.outputError);
        c.outputStream = nullptr;
    }
    return status;
}

} // namespace qtx
