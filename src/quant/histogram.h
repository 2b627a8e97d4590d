// The colour histogram of pass 1, in three stages, each taken only when the
// one before overflows, so that its final state depends on the pixels alone
// and not on their order:
// 1. the image's exact colours while there are at most 256 (a small set that
//    stays in the cache: screenshots and diagrams never leave it);
// 2. every exact colour with its count while there are at most
//    kColourLimit (most photographs: the quantiser then sees their very
//    colours);
// 3. a fixed table of 64 levels per channel that keeps each cell's count
//    and the sum of the bits below its 6, so that a cell's mean is the mean
//    of the very pixels in it.
// Stage 2's table is 2 MB and stage 3's 4 MB; stage 2's is released once 3
// takes over.
//
// Free (tests/quant/quant_test.cpp: the same palette whatever the rows'
// order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quant/quantiser.h"

namespace qtx {

// The 16-level boxes that the nearest-colour search works on: box index
// (r>>4, g>>4, b>>4). Stage 3's cells are ordered so that the 64 cells of
// one box lie side by side: the box in the high 12 bits, then bits 3..2 of
// r, g and b.
inline constexpr uint32_t kHistogramCells = 1u << 18;
inline constexpr uint32_t kGridBoxes = 1u << 12;
inline constexpr uint32_t kCellsPerBox = 64;

struct HistogramCell {
    uint32_t count;
    uint32_t low[3]; // sum over its pixels of (value & 3), per channel
};

inline uint32_t BoxOf(uint32_t r, uint32_t g, uint32_t b) { return ((r >> 4) << 8) | ((g >> 4) << 4) | (b >> 4); }

inline uint32_t HistogramIndex(uint32_t r, uint32_t g, uint32_t b) {
    return (BoxOf(r, g, b) << 6) | (((r >> 2) & 3) << 4) | (((g >> 2) & 3) << 2) | ((b >> 2) & 3);
}

// The lowest value of each channel in a cell (its 6 bits, shifted up).
inline void HistogramCellBase(uint32_t index, uint32_t base[3]) {
    base[0] = (((index >> 14) & 15) << 4) | (((index >> 4) & 3) << 2);
    base[1] = (((index >> 10) & 15) << 4) | (((index >> 2) & 3) << 2);
    base[2] = (((index >> 6) & 15) << 4) | ((index & 3) << 2);
}

// Exact colours are kept in open-addressing sets four times the size of the
// most they may hold, so that probes stay short.
inline constexpr uint32_t kExactLimit = 256;
inline constexpr uint32_t kExactSlots = 1024;
inline constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
inline constexpr uint32_t kColourSlots = 1u << 18;
inline constexpr uint32_t kColourLimit = kColourSlots / 4 * 3;
// Past this many colours, the points are stage 2's colours merged into
// cells of 128 levels per channel (at their pixels' mean): k-means then
// takes a quarter of the time, for a palette within 0.02 dB.
inline constexpr uint32_t kMergeAbove = 1u << 16;

// A cell's count and low sums fit 32 bits while the cells hold fewer than
// 2^30 pixels (low sums are at most 3 a pixel); past that every cell is
// halved, which keeps its mean. Stage 2's counts fit 32 bits while the
// image has fewer than 2^32 pixels; a larger one goes to stage 3 first.
inline constexpr uint64_t kHistogramRescaleAt = 1ull << 30;

// What Wu's cuts and k-means look at: weighted points (an exact colour, or a
// cell at the mean of its pixels), grouped by 16-level box.
struct HistogramPoint {
    double c[3];
    double weight;
};

class ColourHistogram {
public:
    // False when stage 2's table cannot be had.
    bool Reset();
    void Release();
    void AddRow(const uint8_t* rgb, uint32_t width);
    // False once stage 3's table could not be had.
    bool Failed() const { return stage_ == Stage::Failed; }
    bool Exact() const { return stage_ == Stage::Few; }
    uint32_t DistinctColours() const { return Exact() ? distinct_ : kExactLimit + 1; }
    // The exact colours sorted by (r, g, b); with Exact() only.
    uint16_t ExactPalette(QuantColor* palette) const;

    // Turns what was gathered into points grouped by box; no row may follow.
    void Seal();
    uint32_t Points() const;
    template <typename F>
    void ForEachPointInBox(uint32_t box, F f) const;
    template <typename F>
    void ForEachPoint(F f) const {
        for (uint32_t box = 0; box < kGridBoxes; ++box) ForEachPointInBox(box, f);
    }

private:
    enum class Stage : uint8_t { Few, Colours, Cells, Sealed, Failed };

    uint32_t AddFew(const uint8_t* rgb, uint32_t width);
    uint32_t AddColours(const uint8_t* rgb, uint32_t width);
    void AddCells(const uint8_t* rgb, uint32_t width);
    void AddToCells(uint32_t colour, uint64_t weight);
    void FewToColours();
    void ColoursToCells();
    template <typename Each>
    void SpillToCells(Each each);
    void Rescale();

    Stage stage_;
    bool sealedCells_; // Sealed from stage 3 (else from stage 2)
    bool mergeCells_;  // sealed stage 2: points are 128-level cells
    uint32_t distinct_;
    uint32_t colours_;      // stage 2's count of colours
    uint64_t pixels_;       // pixels added
    uint64_t cellPixels_;   // pixels in the cells since the last rescale
    uint32_t lastColour_;
    uint64_t* lastSlot_;
    uint32_t keys_[kExactSlots];
    uint64_t counts_[kExactSlots];
    // Stage 2: colour << 32 | count, kEmptySlot in the high half when
    // empty. Sealed: box-ordered colour << 32 | count, sorted.
    uint64_t* colourSlots_;
    HistogramCell* cells_; // stage 3
    uint32_t boxStart_[kGridBoxes + 1]; // sealed stage 2: each box's first point
};

template <typename F>
void ColourHistogram::ForEachPointInBox(uint32_t box, F f) const {
    if (sealedCells_) {
        const HistogramCell* first = cells_ + box * kCellsPerBox;
        for (uint32_t k = 0; k < kCellsPerBox; ++k) {
            const HistogramCell& cell = first[k];
            if (!cell.count) continue;
            uint32_t base[3];
            HistogramCellBase(box * kCellsPerBox + k, base);
            const double n = cell.count;
            f(HistogramPoint{{base[0] + cell.low[0] / n, base[1] + cell.low[1] / n, base[2] + cell.low[2] / n}, n});
        }
        return;
    }
    const double base[3] = {static_cast<double>((box >> 8) << 4), static_cast<double>(((box >> 4) & 15) << 4),
                            static_cast<double>((box & 15) << 4)};
    HistogramPoint merged{{0, 0, 0}, 0};
    uint32_t mergedCell = 0;
    for (uint32_t i = boxStart_[box]; i < boxStart_[box + 1]; ++i) {
        const uint32_t key = static_cast<uint32_t>(colourSlots_[i] >> 32) & 0xFFF;
        const double n = static_cast<double>(colourSlots_[i] & 0xFFFFFFFFu);
        double low[3] = {0, 0, 0};
        for (int bit = 3; bit >= 0; --bit)
            for (int ch = 0; ch < 3; ++ch) low[ch] += ((key >> (bit * 3 + 2 - ch)) & 1) << bit;
        const HistogramPoint point{{base[0] + low[0], base[1] + low[1], base[2] + low[2]}, n};
        if (!mergeCells_) {
            f(point);
            continue;
        }
        if (merged.weight > 0 && (key >> 3) != mergedCell) {
            for (double& c : merged.c) c /= merged.weight;
            f(merged);
            merged = HistogramPoint{{0, 0, 0}, 0};
        }
        mergedCell = key >> 3;
        for (int ch = 0; ch < 3; ++ch) merged.c[ch] += point.c[ch] * n;
        merged.weight += n;
    }
    if (merged.weight > 0) {
        for (double& c : merged.c) c /= merged.weight;
        f(merged);
    }
}

} // namespace qtx
