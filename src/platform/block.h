// A global block that one owner holds locked: taken (allocated, then
// locked) by Take, unlocked and freed by Release or when the owner goes.
// Every block the library takes for itself is held through one of these, so
// that no path forgets the unlock or the free; the owners still release at
// the points they always did, since the allocation order is part of what
// the fault hooks observe (the allocation-sweep tests pin it).
#pragma once

#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace qtx {

class OwnedBlock {
public:
    OwnedBlock() = default;
    ~OwnedBlock() { Release(); }
    OwnedBlock(const OwnedBlock&) = delete;
    OwnedBlock& operator=(const OwnedBlock&) = delete;
    OwnedBlock(OwnedBlock&& other) noexcept
        : handle_(std::exchange(other.handle_, 0)), at_(std::exchange(other.at_, nullptr)) {}
    OwnedBlock& operator=(OwnedBlock&& other) noexcept {
        if (this != &other) {
            Release();
            handle_ = std::exchange(other.handle_, 0);
            at_ = std::exchange(other.at_, nullptr);
        }
        return *this;
    }

    // A new block of `bytes` (zero-filled, as every block is), locked.
    // False, with nothing held, when it cannot be allocated or locked; a
    // block held before is released first.
    bool Take(uint16_t flags, uint32_t bytes) {
        Release();
        const BlockHandle handle = GlobalAlloc(flags, bytes);
        if (!handle) return false;
        void* const at = GlobalLock(handle);
        if (!at) {
            GlobalFree(handle);
            return false;
        }
        handle_ = handle;
        at_ = at;
        return true;
    }

    void Release() {
        if (!handle_) return;
        GlobalUnlock(handle_);
        GlobalFree(handle_);
        handle_ = 0;
        at_ = nullptr;
    }

    template <class T = uint8_t>
    T* Get() const {
        return static_cast<T*>(at_);
    }
    bool Held() const { return handle_ != 0; }

private:
    BlockHandle handle_ = 0;
    void* at_ = nullptr;
};

} // namespace qtx
