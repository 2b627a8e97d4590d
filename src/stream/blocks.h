// Global blocks as the stream library uses them: allocated zero-filled and
// locked at once, released by their first byte. Below every other part of
// the library, so that open and close, the page cache and the memory streams
// all take their blocks from here.
#pragma once

#include <cstdint>

namespace qtx {

// A zero-filled block, locked; null when it cannot be had.
uint8_t* StreamAllocBlock(uint16_t flags, uint32_t size);
// Unlocks and frees a block known by its first byte; null is ignored.
void StreamFreeBlock(void* firstByte);

} // namespace qtx
