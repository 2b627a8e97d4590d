// The exact nearest-colour search of nearest.h. Free to change; guarded by
// tests/quant/quant_test.cpp (against a brute-force search).
#include "quant/nearest.h"

namespace qtx {

void NearestSearch::Init(const QuantColor* palette, uint32_t count) {
    palette_.count = count;
    for (uint32_t j = 0; j < count; ++j) {
        palette_.c[0][j] = palette[j].r;
        palette_.c[1][j] = palette[j].g;
        palette_.c[2][j] = palette[j].b;
        entries_[j] = Entry{{palette[j].r, palette[j].g, palette[j].b, 0}};
        // The first count words are the whole palette with a zero bound above the index, so a
        // search that falls back on them never stops early and looks at every entry.
        pool_[j] = j;
    }
    used_ = count;
    for (uint32_t box = 0; box < kSearchBoxes; ++box) boxes_[box] = Span{0, 0};
    for (uint32_t slot = 0; slot < kRecentSlots; ++slot) recentColour_[slot] = 0xFFFFFFFFu;
}

NearestSearch::Span NearestSearch::Fill(uint32_t box) {
    // A box has at most count candidates, so this test is made before their number is known. The
    // fallback span uses up no pool space.
    if (kSearchPool - used_ < palette_.count) {
        boxes_[box] = Span{0, palette_.count};
        return boxes_[box];
    }
    const int32_t lo[3] = {static_cast<int32_t>((box >> 10) << 3), static_cast<int32_t>(((box >> 5) & 31) << 3),
                           static_cast<int32_t>((box & 31) << 3)};
    const int32_t hi[3] = {lo[0] + 7, lo[1] + 7, lo[2] + 7};
    Candidate<int32_t> found[256];
    const uint32_t n = BoxCandidates(palette_, lo, hi, found);
    // Rounding down keeps the bound valid: a near of 27 is stored as 6, and Search compares 6 * 4
    // = 24, never more than the true 27.
    for (uint32_t k = 0; k < n; ++k)
        pool_[used_ + k] = (static_cast<uint32_t>(found[k].near / 4) << 8) | found[k].index;
    boxes_[box] = Span{used_, n};
    used_ += n;
    return boxes_[box];
}

} // namespace qtx
