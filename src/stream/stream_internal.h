// What the stream library's own files share and nobody else needs.
//
// Free (what it serves is frozen in stream.h).
#pragma once

#include <cstdint>

#include "platform/block.h"
#include "stream/stream.h"

namespace qtx {

// The line-end bytes that text mode translates.
inline constexpr uint8_t kLineFeed = 0x0A;
inline constexpr uint8_t kCarriageReturn = 0x0D;


// The memory-stream parts of open and close. MemoryStreamOpen fills a new
// record from the designator and returns false when the designator is refused
// or its page record cannot be had (the record is then the caller's to free).
bool MemoryStreamOpen(Stream* stream, const void* designator, uint32_t flags);
void MemoryStreamHandBack(Stream* stream);
void MemoryStreamReleaseBlock(Stream* stream);

} // namespace qtx
