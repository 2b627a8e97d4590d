// Pass 1 and the palette: the histogram, then an exact palette or Wu's
// cuts refined by k-means. Free to change; guarded by tests/quant/.
#include <algorithm>
#include <cmath>

#include "platform/platform.h"
#include "quant/histogram.h"
#include "quant/palette_search.h"
#include "quant/quantiser.h"

namespace qtx {

namespace {

// Clamping comes first because the cast would wrap a value outside 0..255; halves round up, so
// 127.5 gives 128.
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
    // std::unique drops only adjacent repeats, so equal colours must first be brought together by
    // the sort.
    std::sort(palette, palette + centres.count, ColourLess);
    return static_cast<uint16_t>(std::unique(palette, palette + centres.count, ColourEqual) - palette);
}

} // namespace

PaletteBuilder::PaletteBuilder() = default;

PaletteBuilder::~PaletteBuilder() { Release(); }

// The histogram's own tables go before the object that points to them; the null pointer then lets
// Release run again from Init or the destructor.
void PaletteBuilder::Release() {
    if (histogram_) histogram_->Release();
    HeapFree(histogram_);
    histogram_ = nullptr;
}

bool PaletteBuilder::Init() {
    Release();
    builtExact_ = false;
    // No constructor runs on this memory: it starts as zeros, and Reset must succeed before any
    // row is added.
    histogram_ = static_cast<ColourHistogram*>(HeapAllocZeroed(sizeof(ColourHistogram)));
    if (histogram_ && histogram_->Reset()) return true;
    Release();
    return false;
}

void PaletteBuilder::AddRow(const uint8_t* rgb, uint32_t width) {
    if (histogram_) histogram_->AddRow(rgb, width);
}

bool PaletteBuilder::Exact() const { return histogram_ && histogram_->Exact(); }

// Once the histogram has left its first stage this is 257, meaning more than 256 and not a true
// count.
uint16_t PaletteBuilder::DistinctColours() const {
    return histogram_ ? static_cast<uint16_t>(histogram_->DistinctColours()) : 0;
}

// Returns the number of entries written, or 0 on failure. A request for 0 or 1 colours is treated
// as 2.
uint16_t PaletteBuilder::Build(uint16_t colors, QuantColor* palette, bool dither) {
    builtExact_ = false;
    if (!histogram_ || histogram_->Failed()) return 0;
    colors = std::clamp<uint16_t>(colors, 2, 256);
    if (histogram_->Exact() && histogram_->DistinctColours() <= colors) {
        builtExact_ = true;
        const uint16_t n = histogram_->ExactPalette(palette);
        if (n) return n;
        // With no colours gathered, one black entry is returned, since 0 would read as failure.
        palette[0] = QuantColor{0, 0, 0};
        return 1;
    }
    histogram_->Seal();
    // Sealing can itself end in the failed state, so the test is repeated.
    if (histogram_->Failed()) return 0;
    Centres centres;
    if (histogram_->Points() <= colors) {
        CentresAtPoints(*histogram_, centres);
    } else {
        if (!WuCuts(*histogram_, colors, centres)) return 0;
        // The cuts may yield too few centres; the gaps are filled before k-means, which moves
        // centres but adds none.
        if (centres.count < colors) AddCentresAtWorstPoints(*histogram_, colors, centres);
        // Null makes KMeansRefine weigh points by pixel count alone and try its extra moves.
        float* scale = nullptr;
        if (dither) {
            scale = static_cast<float*>(HeapAllocZeroed(kDensityBoxes * sizeof(float)));
            if (!scale) return 0;
            DitherScale(*histogram_, scale);
        }
        KMeansRefine(*histogram_, scale, centres);
        HeapFree(scale);
    }
    return ToPalette(centres, palette);
}

} // namespace qtx
