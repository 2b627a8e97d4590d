// What both bitmap readers use to take their headers apart: little-endian
// fields (platform/bytes.h), and a header record read whole or in part.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/bytes.h"
#include "stream/stream.h"

namespace qtx {

// A short read is accepted (a core-header file may be shorter than the 40
// bytes asked for), but what it did not deliver reads as zero, never as the
// bytes of an earlier header. A read that delivers nothing fails.
inline bool ReadHeaderRecord(Stream* input, uint8_t* buffer, int32_t count) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    return StreamRead(buffer, 1, count, input) > 0;
}

// The same, telling how many bytes were delivered (0 when none, or when the
// stream failed).
inline int32_t ReadHeaderBytes(Stream* input, uint8_t* buffer, int32_t count) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    const int32_t got = StreamRead(buffer, 1, count, input);
    return got > 0 ? got : 0;
}

} // namespace qtx
