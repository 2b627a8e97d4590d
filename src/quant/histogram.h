// The colour histogram of pass 1: the image's exact colours while there are
// at most 256 of them, and, once there are more, a table of 64 levels per
// channel that keeps each cell's pixel count and the sum of the bits below
// its 6, so that a cell's mean is the mean of the very pixels in it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quant/quantiser.h"

namespace qtx {

// The cells are ordered so that the 64 cells of one 16-level box (the grid
// that the nearest-colour search works on) lie side by side: box index
// (r>>4, g>>4, b>>4) in the high 12 bits, then bits 3..2 of r, g and b.
inline constexpr uint32_t kHistogramCells = 1u << 18;
inline constexpr uint32_t kGridBoxes = 1u << 12; // 16 levels per channel
inline constexpr uint32_t kCellsPerBox = 64;

struct HistogramCell {
    uint32_t count;
    uint32_t low[3]; // sum over its pixels of (value & 3), per channel
};

inline uint32_t HistogramIndex(uint32_t r, uint32_t g, uint32_t b) {
    return ((r >> 4) << 14) | ((g >> 4) << 10) | ((b >> 4) << 6) |
           (((r >> 2) & 3) << 4) | (((g >> 2) & 3) << 2) | ((b >> 2) & 3);
}

// The lowest value of each channel in a cell (its 6 bits, shifted up).
inline void HistogramCellBase(uint32_t index, uint32_t base[3]) {
    base[0] = (((index >> 14) & 15) << 4) | (((index >> 4) & 3) << 2);
    base[1] = (((index >> 10) & 15) << 4) | (((index >> 2) & 3) << 2);
    base[2] = (((index >> 6) & 15) << 4) | ((index & 3) << 2);
}

// Exact colours are tracked in an open-addressing set four times the size
// of the most it may hold, so that probes stay short.
inline constexpr uint32_t kExactLimit = 256;
inline constexpr uint32_t kExactSlots = 1024;
inline constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;

// A cell's count and low sums fit 32 bits while the cells hold fewer than
// 2^30 pixels (low sums are at most 3 a pixel); past that every cell is
// halved, which keeps its mean.
inline constexpr uint64_t kHistogramRescaleAt = 1ull << 30;

class ColourHistogram {
public:
    void Reset();
    void AddRow(const uint8_t* rgb, uint32_t width);
    // Puts the exact colours into the cells too (once), for a palette of
    // fewer colours than the image has; no row may follow.
    void SpillExact();
    bool Exact() const { return exact_; }
    uint32_t DistinctColours() const { return exact_ ? distinct_ : kExactLimit + 1; }
    // The exact colours sorted by (r, g, b); with Exact() only.
    uint16_t ExactPalette(QuantColor* palette) const;
    const HistogramCell* Cells() const { return cells_; }

private:
    uint32_t AddExact(const uint8_t* rgb, uint32_t width);
    void AddCells(const uint8_t* rgb, uint32_t width);
    void AddWeighted(uint32_t colour, uint64_t weight);
    void LeaveExact();
    void Rescale();

    bool exact_;
    bool spilled_;
    uint32_t distinct_;
    uint32_t lastColour_;
    uint64_t* lastCount_;
    uint64_t cellPixels_; // pixels in the cells since the last rescale
    uint32_t keys_[kExactSlots];
    uint64_t counts_[kExactSlots];
    HistogramCell cells_[kHistogramCells];
};

} // namespace qtx
