#include <algorithm>
#include <cmath>

#include "platform/platform.h"
#include "quant/histogram.h"
#include "quant/palette_search.h"
#include "quant/quantiser.h"

namespace qtx {

namespace {

uint32_t OccupiedCells(const HistogramCell* cells) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kHistogramCells; ++i) n += cells[i].count != 0;
    return n;
}

// Few enough cells: each is a colour of its own, at its mean.
void CellMeans(const HistogramCell* cells, Centres& centres) {
    centres.count = 0;
    for (uint32_t i = 0; i < kHistogramCells; ++i) {
        const HistogramCell& cell = cells[i];
        if (!cell.count) continue;
        uint32_t base[3];
        HistogramCellBase(i, base);
        for (int ch = 0; ch < 3; ++ch)
            centres.c[centres.count][ch] = base[ch] + static_cast<double>(cell.low[ch]) / cell.count;
        ++centres.count;
    }
}

uint8_t Level(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

bool ColourLess(const QuantColor& a, const QuantColor& b) {
    if (a.r != b.r) return a.r < b.r;
    if (a.g != b.g) return a.g < b.g;
    return a.b < b.b;
}

bool ColourEqual(const QuantColor& a, const QuantColor& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Rounded, sorted, and without repeats (two centres may round alike).
uint16_t ToPalette(const Centres& centres, QuantColor* palette) {
    for (uint32_t j = 0; j < centres.count; ++j)
        palette[j] = QuantColor{Level(centres.c[j][0]), Level(centres.c[j][1]), Level(centres.c[j][2])};
    std::sort(palette, palette + centres.count, ColourLess);
    return static_cast<uint16_t>(std::unique(palette, palette + centres.count, ColourEqual) - palette);
}

} // namespace

PaletteBuilder::PaletteBuilder() = default;

PaletteBuilder::~PaletteBuilder() { HeapFree(histogram_); }

bool PaletteBuilder::Init() {
    if (!histogram_) histogram_ = static_cast<ColourHistogram*>(HeapAllocZeroed(sizeof(ColourHistogram)));
    if (!histogram_) return false;
    histogram_->Reset();
    builtExact_ = false;
    return true;
}

void PaletteBuilder::AddRow(const uint8_t* rgb, uint32_t width) {
    if (histogram_) histogram_->AddRow(rgb, width);
}

bool PaletteBuilder::Exact() const { return histogram_ && histogram_->Exact(); }

uint16_t PaletteBuilder::DistinctColours() const {
    return histogram_ ? static_cast<uint16_t>(histogram_->DistinctColours()) : 0;
}

uint16_t PaletteBuilder::Build(uint16_t colors, QuantColor* palette, bool dither) {
    builtExact_ = false;
    if (!histogram_) return 0;
    colors = std::clamp<uint16_t>(colors, 2, 256);
    if (histogram_->Exact() && histogram_->DistinctColours() <= colors) {
        builtExact_ = true;
        const uint16_t n = histogram_->ExactPalette(palette);
        if (n) return n;
        palette[0] = QuantColor{0, 0, 0};
        return 1;
    }
    histogram_->SpillExact();
    const HistogramCell* cells = histogram_->Cells();
    Centres centres;
    if (OccupiedCells(cells) <= colors) {
        CellMeans(cells, centres);
    } else {
        if (!WuCuts(cells, colors, centres)) return 0;
        if (centres.count < colors) AddCentresAtWorstCells(cells, colors, centres);
        KMeansRefine(cells, dither, centres);
    }
    return ToPalette(centres, palette);
}

} // namespace qtx
