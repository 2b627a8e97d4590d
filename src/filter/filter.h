// The conversion driver's own pieces: the opening and closing of the two
// streams from the host's designators, and the byte sink that carries the
// encoder's output into the output stream.
#pragma once

#include <cstdint>

#include "conversion_state.h"
#include "stream/stream.h"

namespace qtx {

// A short file name is copied here before it is opened; longer names are
// opened as given (the stream keeps its own copy either way).
inline constexpr int kNameBufferSize = 80;
extern char nameBuffer[kNameBufferSize];

// The byte that StreamByteSink hands to the output stream.
extern uint8_t sinkByte;

// Opens conversionState.inputStream ("rb" or "rbm") and outputStream ("wb+"
// or "wbm"). Returns 0, 3, 4, 10 or 14; on failure nothing is left open.
int16_t openStreams(const void* input, const void* output);

// Closes whichever streams are open. Returns 0, or -1 when the last stream
// closed reported a failure.
int16_t closeStreams();

// The encoder's ByteSink: one byte, one one-element write. 0 or 13.
inline int16_t StreamByteSink(int16_t value) {
    sinkByte = static_cast<uint8_t>(value);
    return StreamWrite(&sinkByte, 1, 1, conversionState.outputStream) >= 1 ? 0 : 13;
}

} // namespace qtx
