// Reading the host's parameter block. It is the host's, little-endian, and
// is read field by field at each use, never copied.
//
// Frozen: the parameter block's layout is the public header's
// (tests/filter/driver_test.cpp).
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "qtxogif.h"

namespace qtx {

inline uint16_t HostBlockWord(const uint8_t* block, int at) {
    return LoadU16(block + at);
}

// The code address of the host's progress function (offset word, then
// selector word).
inline uint32_t HostProgressCallback(const uint8_t* block) {
    return LoadU32(block + QTX_HOST_PROGRESS_CALLBACK);
}

} // namespace qtx
