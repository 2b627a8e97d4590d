// The histogram of pass 1 (histogram.h). Free to change; guarded by
// tests/quant/quant_test.cpp (the same palette whatever the rows' order).
#include "quant/histogram.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "quant/colour_key.h"

namespace qtx {

namespace {

constexpr uint64_t kEmptyColourSlot = static_cast<uint64_t>(kEmptySlot) << 32;

// A colour's key once sealed: its box, then the low 4 bits of the three
// channels interleaved (bit 3 of r, g, b, then bit 2, ...), so that the
// colours of one 128-level cell lie side by side.
uint32_t BoxOrdered(uint32_t colour) {
    const uint32_t r = colour >> 16, g = (colour >> 8) & 255, b = colour & 255;
    uint32_t low = 0;
    for (int bit = 3; bit >= 0; --bit)
        low = (low << 3) | (((r >> bit) & 1) << 2) | (((g >> bit) & 1) << 1) | ((b >> bit) & 1);
    return (BoxOf(r, g, b) << 12) | low;
}

} // namespace

bool ColourHistogram::Reset() {
    Release();
    stage_ = Stage::Few;
    sealedCells_ = false;
    mergeCells_ = false;
    distinct_ = 0;
    colours_ = 0;
    pixels_ = 0;
    cellPixels_ = 0;
    lastColour_ = kEmptySlot;
    lastSlot_ = nullptr;
    std::memset(keys_, 0xFF, sizeof keys_);
    std::memset(counts_, 0, sizeof counts_);
    colourSlots_ = static_cast<uint64_t*>(HeapAllocZeroed(kColourSlots * sizeof(uint64_t)));
    if (!colourSlots_) return false;
    for (uint32_t s = 0; s < kColourSlots; ++s) colourSlots_[s] = kEmptyColourSlot;
    return true;
}

void ColourHistogram::Release() {
    HeapFree(colourSlots_);
    HeapFree(cells_);
    colourSlots_ = nullptr;
    cells_ = nullptr;
}

void ColourHistogram::AddRow(const uint8_t* rgb, uint32_t width) {
    uint32_t done = 0;
    if (stage_ == Stage::Few) {
        done = AddFew(rgb, width);
        if (done == width) {
            pixels_ += width;
            return;
        }
        FewToColours();
    }
    if (stage_ == Stage::Colours) {
        if (pixels_ + width >= UINT32_MAX) {
            ColoursToCells();
        } else {
            done += AddColours(rgb + static_cast<size_t>(done) * 3, width - done);
            if (done < width) ColoursToCells();
        }
    }
    pixels_ += width;
    if (stage_ != Stage::Cells) return;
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

// Counts pixels into the small set; returns how many it took before the
// 257th colour turned up (width when all of them).
uint32_t ColourHistogram::AddFew(const uint8_t* rgb, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        const uint32_t c = ColourKey(rgb);
        if (c == lastColour_) {
            ++*lastSlot_;
            continue;
        }
        uint32_t slot = ColourSlot<kExactSlots>(c);
        while (keys_[slot] != c && keys_[slot] != kEmptySlot) slot = (slot + 1) & (kExactSlots - 1);
        if (keys_[slot] == kEmptySlot) {
            if (distinct_ == kExactLimit) return x;
            keys_[slot] = c;
            ++distinct_;
        }
        lastColour_ = c;
        lastSlot_ = &counts_[slot];
        ++*lastSlot_;
    }
    return width;
}

// Stage 2 holds a count in the low half of each slot, so that a pixel of
// the last colour costs one increment.
uint32_t ColourHistogram::AddColours(const uint8_t* rgb, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        const uint32_t c = ColourKey(rgb);
        if (c == lastColour_) {
            ++*lastSlot_;
            continue;
        }
        uint32_t slot = ColourSlot<kColourSlots>(c);
        uint32_t key;
        while ((key = static_cast<uint32_t>(colourSlots_[slot] >> 32)) != c && key != kEmptySlot)
            slot = (slot + 1) & (kColourSlots - 1);
        if (key == kEmptySlot) {
            if (colours_ == kColourLimit) return x;
            colourSlots_[slot] = static_cast<uint64_t>(c) << 32;
            ++colours_;
        }
        lastColour_ = c;
        lastSlot_ = &colourSlots_[slot];
        ++*lastSlot_;
    }
    return width;
}

void ColourHistogram::FewToColours() {
    // Counts past 32 bits (an image of 2^32 pixels or more) go to the cells.
    uint64_t total = 0;
    for (uint32_t s = 0; s < kExactSlots; ++s) total += counts_[s];
    if (total >= UINT32_MAX) {
        SpillToCells([this](auto add) {
            for (uint32_t s = 0; s < kExactSlots; ++s)
                if (keys_[s] != kEmptySlot) add(keys_[s], counts_[s]);
        });
        return;
    }
    for (uint32_t s = 0; s < kExactSlots; ++s) {
        if (keys_[s] == kEmptySlot) continue;
        uint32_t slot = ColourSlot<kColourSlots>(keys_[s]);
        while (colourSlots_[slot] != kEmptyColourSlot) slot = (slot + 1) & (kColourSlots - 1);
        colourSlots_[slot] = (static_cast<uint64_t>(keys_[s]) << 32) | counts_[s];
        ++colours_;
    }
    lastColour_ = kEmptySlot;
    stage_ = Stage::Colours;
}

void ColourHistogram::ColoursToCells() {
    SpillToCells([this](auto add) {
        for (uint32_t s = 0; s < kColourSlots; ++s)
            if (colourSlots_[s] != kEmptyColourSlot)
                add(static_cast<uint32_t>(colourSlots_[s] >> 32), colourSlots_[s] & 0xFFFFFFFFu);
    });
}

// The colours so far go into the cells with their counts, halved together
// until they fit the cells' bound (only for images past 2^30 pixels).
template <typename Each>
void ColourHistogram::SpillToCells(Each each) {
    cells_ = static_cast<HistogramCell*>(HeapAllocZeroed(kHistogramCells * sizeof(HistogramCell)));
    if (!cells_) {
        stage_ = Stage::Failed;
        return;
    }
    uint32_t halvings = 0;
    uint64_t total;
    for (;;) {
        total = 0;
        each([&total, halvings](uint32_t, uint64_t count) { total += (count + (1ull << halvings) - 1) >> halvings; });
        if (total < kHistogramRescaleAt) break;
        ++halvings;
    }
    each([this, halvings](uint32_t colour, uint64_t count) {
        AddToCells(colour, (count + (1ull << halvings) - 1) >> halvings);
    });
    cellPixels_ = total;
    HeapFree(colourSlots_);
    colourSlots_ = nullptr;
    lastColour_ = kEmptySlot;
    stage_ = Stage::Cells;
}

void ColourHistogram::AddToCells(uint32_t colour, uint64_t weight) {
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
    for (uint32_t i = 0; i < kHistogramCells; ++i) {
        HistogramCell& cell = cells_[i];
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

// Stage 2's slots are packed to the front, keyed by box and sorted, so that
// each box's colours lie side by side in an order that does not depend on
// the order they came in.
void ColourHistogram::Seal() {
    if (stage_ == Stage::Few) FewToColours();
    if (stage_ == Stage::Cells) {
        sealedCells_ = true;
        stage_ = Stage::Sealed;
    }
    if (stage_ != Stage::Colours) return;
    uint32_t n = 0;
    for (uint32_t s = 0; s < kColourSlots; ++s) {
        const uint64_t v = colourSlots_[s];
        if (v == kEmptyColourSlot) continue;
        colourSlots_[n++] = (static_cast<uint64_t>(BoxOrdered(static_cast<uint32_t>(v >> 32))) << 32) |
                            (v & 0xFFFFFFFFu);
    }
    std::sort(colourSlots_, colourSlots_ + n);
    uint32_t i = 0;
    for (uint32_t box = 0; box <= kGridBoxes; ++box) {
        while (i < n && (colourSlots_[i] >> 44) < box) ++i;
        boxStart_[box] = i;
    }
    boxStart_[kGridBoxes] = n;
    mergeCells_ = n > kMergeAbove;
    stage_ = Stage::Sealed;
}

uint32_t ColourHistogram::Points() const {
    if (!sealedCells_) return boxStart_[kGridBoxes];
    uint32_t n = 0;
    for (uint32_t i = 0; i < kHistogramCells; ++i) n += cells_[i].count != 0;
    return n;
}

} // namespace qtx
