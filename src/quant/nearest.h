// Nearest palette colour by squared RGB distance, ties to the lowest index.
// The search is exact: a box of colour space keeps as candidates the entries
// that can be nearest to some point in it (those no farther from the box
// than the box's farthest point is from the best entry), so looking only at
// them gives what a search of the whole palette gives. The candidates are
// kept nearest to the box first, so that a search can stop at the first one
// that is farther from the box than the best found is from the point.
//
// Free, so long as it stays exact (tests/quant/quant_test.cpp, against a
// search of the whole palette).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quant/colour_key.h"
#include "quant/quantiser.h"

namespace qtx {

// Palette entries split by channel, in the arithmetic the search uses.
template <typename T>
struct PaletteChannels {
    uint32_t count = 0;
    T c[3][256];
};

template <typename T>
struct Candidate {
    T near; // squared distance from the box (a lower bound for any point in it)
    uint8_t index;
};

// The candidates for the box lo..hi (inclusive, per channel), nearest to the
// box first, ties by index; returns how many (at least 1 when count is).
template <typename T>
uint32_t BoxCandidates(const PaletteChannels<T>& p, const T lo[3], const T hi[3], Candidate<T>* out) {
    T bound = T(0);
    for (uint32_t j = 0; j < p.count; ++j) {
        T farthest = T(0);
        for (int ch = 0; ch < 3; ++ch) {
            const T a = p.c[ch][j] - lo[ch], b = hi[ch] - p.c[ch][j];
            const T d = a > b ? a : b;
            farthest += d * d;
        }
        if (j == 0 || farthest < bound) bound = farthest;
    }
    uint32_t n = 0;
    for (uint32_t j = 0; j < p.count; ++j) {
        T nearest = T(0);
        for (int ch = 0; ch < 3; ++ch) {
            const T v = p.c[ch][j];
            const T d = v < lo[ch] ? lo[ch] - v : (v > hi[ch] ? v - hi[ch] : T(0));
            nearest += d * d;
        }
        if (nearest <= bound) out[n++] = Candidate<T>{nearest, static_cast<uint8_t>(j)};
    }
    std::sort(out, out + n, [](const Candidate<T>& a, const Candidate<T>& b) {
        return a.near < b.near || (a.near == b.near && a.index < b.index);
    });
    return n;
}

// near(k): a lower bound of candidate k's distance, non-decreasing in k.
template <typename T, typename Near>
inline uint32_t NearestAmong(const PaletteChannels<T>& p, const uint8_t* index, Near near, uint32_t n, T r, T g,
                             T b, T* distance = nullptr) {
    uint32_t best = index[0];
    T bestD = T(0);
    for (uint32_t k = 0; k < n; ++k) {
        if (k > 0 && near(k) > bestD) break;
        const uint32_t j = index[k];
        const T dr = r - p.c[0][j], dg = g - p.c[1][j], db = b - p.c[2][j];
        const T d = dr * dr + dg * dg + db * db;
        if (k == 0 || d < bestD || (d == bestD && j < best)) {
            bestD = d;
            best = j;
        }
    }
    if (distance) *distance = bestD;
    return best;
}

// For the rows: 32 levels per channel, each box's candidates found when a
// pixel first falls in it and kept in a pool of fixed size. A box that no
// longer fits the pool is searched in full (the pool starts with the whole
// palette), with the same result. The pool keeps a quarter of each bound,
// rounded down, which is still a lower bound and fits 16 bits.
inline constexpr uint32_t kSearchBoxes = 1u << 15;
inline constexpr uint32_t kSearchPool = 1u << 19;
// Before the boxes, the answers for recent colours (a photograph repeats
// its colours from pixel to pixel), one per slot.
inline constexpr uint32_t kRecentSlots = 1u << 17;

// The search of a row's pixels is one dependent chain when dithering (each
// pixel's value waits for its neighbour's error), so each box is one load
// and each candidate one more: bound and index packed in a word.
class NearestSearch {
public:
    void Init(const QuantColor* palette, uint32_t count);
    uint32_t Find(int32_t r, int32_t g, int32_t b) {
        const uint32_t colour =
            ColourKey(static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b));
        const uint32_t slot = ColourSlot<kRecentSlots>(colour);
        if (recentColour_[slot] == colour) return recentIndex_[slot];
        const uint32_t j = Search(r, g, b);
        recentColour_[slot] = colour;
        recentIndex_[slot] = static_cast<uint8_t>(j);
        return j;
    }

private:
    uint32_t Search(int32_t r, int32_t g, int32_t b) {
        const uint32_t box = (static_cast<uint32_t>(r >> 3) << 10) | (static_cast<uint32_t>(g >> 3) << 5) |
                             static_cast<uint32_t>(b >> 3);
        Span span = boxes_[box];
        if (span.length == 0) span = Fill(box);
        const uint32_t* candidate = pool_ + span.start;
        uint32_t best = candidate[0] & 255;
        int32_t bestD = Distance(best, r, g, b);
        for (uint32_t k = 1; k < span.length; ++k) {
            const uint32_t c = candidate[k];
            if (static_cast<int32_t>(c >> 8) * 4 > bestD) break;
            const uint32_t j = c & 255;
            const int32_t d = Distance(j, r, g, b);
            if (d < bestD || (d == bestD && j < best)) {
                bestD = d;
                best = j;
            }
        }
        return best;
    }

    struct Span {
        uint32_t start;
        uint32_t length; // 0: not yet found
    };
    struct Entry {
        int32_t c[4];
    };
    int32_t Distance(uint32_t j, int32_t r, int32_t g, int32_t b) const {
        const int32_t dr = r - entries_[j].c[0], dg = g - entries_[j].c[1], db = b - entries_[j].c[2];
        return dr * dr + dg * dg + db * db;
    }
    Span Fill(uint32_t box);

    PaletteChannels<int32_t> palette_;
    Entry entries_[256];
    uint32_t used_;
    Span boxes_[kSearchBoxes];
    uint32_t pool_[kSearchPool]; // a quarter of the bound (rounded down) << 8 | index
    uint32_t recentColour_[kRecentSlots]; // 0xFFFFFFFF: none
    uint8_t recentIndex_[kRecentSlots];
};

} // namespace qtx
