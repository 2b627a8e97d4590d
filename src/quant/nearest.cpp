#include "quant/nearest.h"

namespace qtx {

void NearestSearch::Init(const QuantColor* palette, uint32_t count) {
    palette_.count = count;
    for (uint32_t j = 0; j < count; ++j) {
        palette_.c[0][j] = palette[j].r;
        palette_.c[1][j] = palette[j].g;
        palette_.c[2][j] = palette[j].b;
        index_[j] = static_cast<uint8_t>(j);
        near_[j] = 0;
    }
    used_ = count;
    for (uint32_t box = 0; box < kSearchBoxes; ++box) length_[box] = 0;
    for (uint32_t slot = 0; slot < kRecentSlots; ++slot) recentColour_[slot] = 0xFFFFFFFFu;
}

void NearestSearch::Fill(uint32_t box) {
    if (kSearchPool - used_ < palette_.count) {
        start_[box] = 0;
        length_[box] = static_cast<uint16_t>(palette_.count);
        return;
    }
    const int32_t lo[3] = {static_cast<int32_t>((box >> 10) << 3), static_cast<int32_t>(((box >> 5) & 31) << 3),
                           static_cast<int32_t>((box & 31) << 3)};
    const int32_t hi[3] = {lo[0] + 7, lo[1] + 7, lo[2] + 7};
    Candidate<int32_t> found[256];
    const uint32_t n = BoxCandidates(palette_, lo, hi, found);
    for (uint32_t k = 0; k < n; ++k) {
        index_[used_ + k] = found[k].index;
        near_[used_ + k] = static_cast<uint16_t>(found[k].near / 4);
    }
    start_[box] = used_;
    length_[box] = static_cast<uint16_t>(n);
    used_ += n;
}

} // namespace qtx
