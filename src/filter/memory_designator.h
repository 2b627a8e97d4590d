// A memory image designator made by the library itself, for an input it
// holds in one block: the input stream takes the block over at open (the
// discard flag) and zeroes the data field when it does; whatever block the
// designator still holds when it goes is released then.
//
// Free (tests/filter/api_test.cpp, tests/hostile/streams_test.cpp).
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "qtxogif.h"

namespace qtx {

struct MemoryDesignator {
    uint8_t bytes[QTX_DESIGNATOR_SIZE] = {0, 'm'};

    MemoryDesignator() { bytes[QTX_DESIGNATOR_DISCARD] = 1; }
    ~MemoryDesignator() {
        if (const uint16_t b = block()) QtxBlockFree(b);
    }
    MemoryDesignator(const MemoryDesignator&) = delete;
    MemoryDesignator& operator=(const MemoryDesignator&) = delete;

    uint16_t block() const { return QtxBlockFromFarPointer(LoadU32(bytes + QTX_DESIGNATOR_DATA)); }
    uint32_t length() const { return LoadU32(bytes + QTX_DESIGNATOR_LENGTH); }
    void hold(uint16_t block, uint32_t length) {
        StoreU32(bytes + QTX_DESIGNATOR_DATA, QtxBlockFarPointer(block));
        StoreU32(bytes + QTX_DESIGNATOR_LENGTH, length);
    }
};

} // namespace qtx
