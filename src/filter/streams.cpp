#include <cstring>

#include "filter/filter.h"

namespace qtx {

char nameBuffer[kNameBufferSize];
uint8_t sinkByte;

namespace {

constexpr char kMemoryTag = 'm';

// A designator whose first byte is not 0 is a file name; one whose first byte
// is 0 must be a memory image designator.
int16_t openOne(const void* designator, const char* fileMode, const char* memoryMode,
                int16_t invalidCode, int16_t openCode, Stream** stream) {
    if (!designator) return invalidCode;
    const auto* bytes = static_cast<const char*>(designator);
    if (bytes[0] != 0) {
        const size_t length = std::strlen(bytes);
        const char* name = bytes;
        if (length < sizeof nameBuffer) {
            std::memcpy(nameBuffer, bytes, length + 1);
            name = nameBuffer;
        }
        *stream = StreamOpen(&conversionState.streams, name, fileMode);
    } else {
        if (bytes[1] != kMemoryTag) return invalidCode;
        *stream = StreamOpen(&conversionState.streams, designator, memoryMode);
    }
    return *stream ? 0 : openCode;
}

} // namespace

int16_t openStreams(const void* input, const void* output) {
    ConversionState& s = conversionState;
    s.inputStream = nullptr;
    s.outputStream = nullptr;
    if (int16_t r = openOne(input, "rb", "rbm", 3, 10, &s.inputStream)) return r;
    if (int16_t r = openOne(output, "wb+", "wbm", 4, 14, &s.outputStream)) {
        StreamClose(s.inputStream);
        s.inputStream = nullptr;
        return r;
    }
    return 0;
}

int16_t closeStreams() {
    ConversionState& s = conversionState;
    int16_t status = 0;
    if (s.inputStream) {
        status = StreamClose(s.inputStream);
        s.inputStream = nullptr;
    }
    if (s.outputStream) {
        status = StreamClose(s.outputStream);
        s.outputStream = nullptr;
    }
    return status;
}

} // namespace qtx
