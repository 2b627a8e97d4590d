/*
 * Allocates and locks global blocks in one step, so callers keep only a pointer.
 */
#include "stream/blocks.h"

#include "platform/platform.h"

namespace qtx {

uint8_t* StreamAllocBlock(uint16_t flags, uint32_t size) {
    BlockHandle handle = GlobalAlloc(flags, size);
    if (!handle) return nullptr;
    auto* data = static_cast<uint8_t*>(GlobalLock(handle));
    // Without a pointer the caller could never free the block.
    if (!data) GlobalFree(handle);
    return data;
}

void StreamFreeBlock(void* firstByte) {
    if (!firstByte) return;
    // The handle was never handed out, so the address recovers it.
    BlockHandle handle = GlobalHandle(firstByte);
    GlobalUnlock(handle);
    GlobalFree(handle);
}

} // namespace qtx
