// A memory image designator made by the library itself, for an input it
// holds in one block: the input stream takes the block over at open (the
// discard flag) and zeroes the data field when it does; whatever block the
// designator still holds when it goes is released then. The blocks are the
// platform's (platform/block.h), taken as a host's QtxBlockAlloc takes them,
// without going back out through the host services.
//
// Free (tests/filter/api_test.cpp, tests/hostile/streams_test.cpp).
#pragma once

#include <cstdint>

#include "platform/block.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "qtxogif.h"

namespace qtx {

struct MemoryDesignator {
    uint8_t bytes[QTX_DESIGNATOR_SIZE] = {0, 'm'};

    MemoryDesignator() { bytes[QTX_DESIGNATOR_DISCARD] = 1; }
    ~MemoryDesignator() { FreeLockedBlock(FarToPointer(LoadU32(bytes + QTX_DESIGNATOR_DATA))); }
    MemoryDesignator(const MemoryDesignator&) = delete;
    MemoryDesignator& operator=(const MemoryDesignator&) = delete;

    uint32_t length() const { return LoadU32(bytes + QTX_DESIGNATOR_LENGTH); }
    // Takes over the block, whose first `length` bytes are the image.
    void hold(OwnedBlock&& block, uint32_t length) {
        StoreU32(bytes + QTX_DESIGNATOR_DATA, PointerToFar(block.Leave()));
        StoreU32(bytes + QTX_DESIGNATOR_LENGTH, length);
    }
};

} // namespace qtx
