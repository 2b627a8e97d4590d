// Global blocks as the library takes them for itself: allocated
// (zero-filled, as every block is) and locked at once, unlocked and freed
// together, known by their first byte. The streams' pages and memory
// images, the row buffers and the slot shadow all come from here. Frozen:
// the allocation order and number of a conversion, which decide the code a
// refused allocation gives (tests/robustness/allocation_sweep_test.cpp):
// the owners release at the points they always did.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace qtx {

// A zero-filled block of `size` bytes, locked; null (nothing left
// allocated) when it cannot be allocated or locked.
inline uint8_t* AllocLockedBlock(uint16_t flags, uint32_t size) {
    const BlockHandle handle = GlobalAlloc(flags, size);
    if (!handle) return nullptr;
    auto* const data = static_cast<uint8_t*>(GlobalLock(handle));
    if (!data) GlobalFree(handle);
    return data;
}

// Unlocks and frees a block known by its first byte; null is ignored.
inline void FreeLockedBlock(void* firstByte) {
    if (!firstByte) return;
    const BlockHandle handle = GlobalHandle(firstByte);
    GlobalUnlock(handle);
    GlobalFree(handle);
}

// One such block held by one owner: taken by Take, released by Release or
// when the owner goes.
class OwnedBlock {
public:
    OwnedBlock() = default;
    ~OwnedBlock() { Release(); }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    OwnedBlock(OwnedBlock&& other) noexcept : at_(std::exchange(other.at_, nullptr)) {}
    OwnedBlock& operator=(OwnedBlock&& other) noexcept {
        if (this != &other) {
            Release();
            at_ = std::exchange(other.at_, nullptr);
        }
        return *this;
    }

    // A new block (a block held before is released first); false, with
    // nothing held, when it cannot be had.
    bool Take(uint16_t flags, uint32_t bytes) {
        Release();
        at_ = AllocLockedBlock(flags, bytes);
        return at_ != nullptr;
    }

    void Release() {
        FreeLockedBlock(at_);
        at_ = nullptr;
    }

    // Hands the block over to another owner: it is no longer released here.
    uint8_t* Leave() { return std::exchange(at_, nullptr); }

    template <class T = uint8_t>
    T* Get() const {
        return reinterpret_cast<T*>(at_);
    }

private:
    uint8_t* at_ = nullptr;
};

} // namespace qtx
