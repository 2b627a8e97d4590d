// Small helpers the conversion targets share: host blocks, designators and
// a progress function that records what it was told.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "qtxogif.h"

struct ProgressLog {
    std::vector<uint16_t> values;
    size_t cancelAt = 0; // answer kCancel from this report on (1-based); 0 never
    static constexpr int16_t kCancel = 77;
    static int16_t Record(uint16_t value, void* context) {
        auto* log = static_cast<ProgressLog*>(context);
        log->values.push_back(value);
        return log->cancelAt && log->values.size() >= log->cancelAt ? kCancel : 0;
    }
    bool Ended(uint16_t end) const { return !values.empty() && values.back() == end; }
    bool Reported(uint16_t value) const {
        for (uint16_t v : values)
            if (v == value) return true;
        return false;
    }
};

inline void PutLe(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t GetLe(const uint8_t* at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | at[i];
    return v;
}

// A memory image designator over a new block holding a copy of the bytes
// (no block at all for an empty input), or an empty one for an output.
struct Designator {
    uint8_t bytes[QTX_DESIGNATOR_SIZE] = {0, 'm'};
    uint16_t given = 0; // the block handed over, if any

    void Hand(const uint8_t* data, size_t size, bool discard) {
        if (size) {
            given = QtxBlockAlloc(static_cast<uint32_t>(size));
            if (!given) __builtin_trap();
            std::memcpy(QtxBlockAddress(given), data, size);
            PutLe(bytes + QTX_DESIGNATOR_DATA, QtxBlockFarPointer(given), 4);
        }
        PutLe(bytes + QTX_DESIGNATOR_LENGTH, static_cast<uint32_t>(size), 4);
        PutLe(bytes + QTX_DESIGNATOR_DISCARD, discard ? 1 : 0, 2);
    }
    uint32_t Data() const { return GetLe(bytes + QTX_DESIGNATOR_DATA, 4); }
    int32_t Length() const { return static_cast<int32_t>(GetLe(bytes + QTX_DESIGNATOR_LENGTH, 4)); }
    bool Discard() const { return GetLe(bytes + QTX_DESIGNATOR_DISCARD, 2) != 0; }
};

// A parameter block whose progress runs from start to end.
struct HostBlock {
    uint8_t bytes[QTX_HOST_BLOCK_SIZE] = {};
    HostBlock(uint32_t codeAddress, uint16_t start, uint16_t end) {
        PutLe(bytes + QTX_HOST_PROGRESS_CALLBACK, codeAddress, 4);
        PutLe(bytes + QTX_HOST_PROGRESS_START, start, 2);
        PutLe(bytes + QTX_HOST_PROGRESS_END, end, 2);
    }
};
