// Reading the host's parameter block. It is the host's, little-endian, and
// is read field by field at each use, never copied.
#pragma once

#include <cstdint>

#include "qtxogif.h"

namespace qtx {

inline uint16_t HostBlockWord(const uint8_t* block, int at) {
    return static_cast<uint16_t>(block[at] | (block[at + 1] << 8));
}

// The code address of the host's progress function (offset word, then
// selector word).
inline uint32_t HostProgressCallback(const uint8_t* block) {
    return static_cast<uint32_t>(HostBlockWord(block, QTX_HOST_PROGRESS_CALLBACK)) |
           (static_cast<uint32_t>(HostBlockWord(block, QTX_HOST_PROGRESS_CALLBACK + 2)) << 16);
}

} // namespace qtx
