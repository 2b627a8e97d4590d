#include "quant/histogram.h"

#include <algorithm>
#include <cstring>

namespace qtx {

namespace {

inline uint32_t Pack(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

inline uint32_t SlotOf(uint32_t colour) { return (colour * 0x9E3779B1u) >> 22; }

} // namespace

void ColourHistogram::Reset() {
    exact_ = true;
    spilled_ = false;
    distinct_ = 0;
    lastColour_ = kEmptySlot;
    lastCount_ = nullptr;
    cellPixels_ = 0;
    std::memset(keys_, 0xFF, sizeof keys_);
    std::memset(counts_, 0, sizeof counts_);
    std::memset(cells_, 0, sizeof cells_);
}

void ColourHistogram::AddRow(const uint8_t* rgb, uint32_t width) {
    uint32_t done = 0;
    if (exact_) {
        done = AddExact(rgb, width);
        if (done == width) return;
        LeaveExact();
    }
    // Rows are split so that no cell can pass 32 bits between rescales.
    while (done < width) {
        const uint64_t room = kHistogramRescaleAt - cellPixels_;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(room, width - done));
        AddCells(rgb + static_cast<size_t>(done) * 3, n);
        cellPixels_ += n;
        done += n;
        if (cellPixels_ >= kHistogramRescaleAt) Rescale();
    }
}

// Counts pixels into the exact set; returns how many it took before the
// 257th colour turned up (width when all of them).
uint32_t ColourHistogram::AddExact(const uint8_t* rgb, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        const uint32_t c = Pack(rgb);
        if (c == lastColour_) {
            ++*lastCount_;
            continue;
        }
        uint32_t slot = SlotOf(c);
        while (keys_[slot] != c && keys_[slot] != kEmptySlot) slot = (slot + 1) & (kExactSlots - 1);
        if (keys_[slot] == kEmptySlot) {
            if (distinct_ == kExactLimit) return x;
            keys_[slot] = c;
            ++distinct_;
        }
        lastColour_ = c;
        lastCount_ = &counts_[slot];
        ++*lastCount_;
    }
    return width;
}

void ColourHistogram::LeaveExact() {
    SpillExact();
    exact_ = false;
}

// The exact colours go into the cells with their counts, halved together
// until they fit the cells' bound (only for images past 2^30 pixels).
void ColourHistogram::SpillExact() {
    if (spilled_) return;
    spilled_ = true;
    uint64_t total = 0;
    for (uint32_t s = 0; s < kExactSlots; ++s) total += counts_[s];
    while (total >= kHistogramRescaleAt) {
        total = 0;
        for (uint32_t s = 0; s < kExactSlots; ++s) {
            counts_[s] = (counts_[s] + 1) / 2;
            total += counts_[s];
        }
    }
    for (uint32_t s = 0; s < kExactSlots; ++s) {
        if (keys_[s] != kEmptySlot) AddWeighted(keys_[s], counts_[s]);
    }
    cellPixels_ = total;
}

void ColourHistogram::AddWeighted(uint32_t colour, uint64_t weight) {
    const uint32_t r = colour >> 16, g = (colour >> 8) & 255, b = colour & 255;
    HistogramCell& cell = cells_[HistogramIndex(r, g, b)];
    const auto w = static_cast<uint32_t>(weight);
    cell.count += w;
    cell.low[0] += (r & 3) * w;
    cell.low[1] += (g & 3) * w;
    cell.low[2] += (b & 3) * w;
}

void ColourHistogram::AddCells(const uint8_t* rgb, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        const uint32_t r = rgb[0], g = rgb[1], b = rgb[2];
        HistogramCell& cell = cells_[HistogramIndex(r, g, b)];
        ++cell.count;
        cell.low[0] += r & 3;
        cell.low[1] += g & 3;
        cell.low[2] += b & 3;
    }
}

void ColourHistogram::Rescale() {
    uint64_t total = 0;
    for (HistogramCell& cell : cells_) {
        if (!cell.count) continue;
        const uint32_t halved = (cell.count + 1) / 2;
        for (uint32_t& low : cell.low) {
            low = static_cast<uint32_t>((static_cast<uint64_t>(low) * halved + cell.count / 2) / cell.count);
        }
        cell.count = halved;
        total += halved;
    }
    cellPixels_ = total;
}

uint16_t ColourHistogram::ExactPalette(QuantColor* palette) const {
    uint32_t colours[kExactLimit];
    uint32_t n = 0;
    for (uint32_t s = 0; s < kExactSlots; ++s) {
        if (keys_[s] != kEmptySlot) colours[n++] = keys_[s];
    }
    std::sort(colours, colours + n);
    for (uint32_t i = 0; i < n; ++i) {
        palette[i] = QuantColor{static_cast<uint8_t>(colours[i] >> 16),
                                static_cast<uint8_t>(colours[i] >> 8), static_cast<uint8_t>(colours[i])};
    }
    return static_cast<uint16_t>(n);
}

} // namespace qtx
