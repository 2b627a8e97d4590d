// Pass 2: each row to palette indices, by the nearest colour or with
// Floyd-Steinberg error diffusion on a serpentine scan, its error clamped.
// Free to change; guarded by tests/quant/ and tests/e2e/true_colour_test.cpp.
#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "quant/colour_key.h"
#include "quant/histogram.h"
#include "quant/nearest.h"
#include "quant/quantiser.h"

namespace qtx {

namespace {

// The error a pixel takes from its neighbours is held to this many levels
// per channel, so that an area whose colour lies outside the palette's
// range does not pile error up and spill it as streaks into the next.
constexpr int32_t kCarryLimit = 32 * 16; // in sixteenths of a level


struct MapperState {
    uint32_t width;
    bool dither;
    bool exact;
    uint32_t row;       // rows mapped so far: odd rows run right to left
    int32_t* carried;   // this row's error, in 256ths of a level, 3 a pixel, one pixel of margin
    int32_t* next;      // the next row's
    int32_t* errorRows; // the block both are in
    int32_t level[256][3];
    uint32_t keys[kExactSlots];
    uint8_t index[kExactSlots];
    NearestSearch search;
};


void FillExactTable(MapperState& s, const QuantColor* palette, uint16_t count) {
    std::memset(s.keys, 0xFF, sizeof s.keys);
    for (uint16_t j = count; j-- > 0;) {
        const uint32_t c = ColourKey(palette[j].r, palette[j].g, palette[j].b);
        uint32_t slot = ColourSlot<kExactSlots>(c);
        while (s.keys[slot] != kEmptySlot && s.keys[slot] != c) slot = (slot + 1) & (kExactSlots - 1);
        // Walking down, a repeated colour ends with its lowest index, as
        // the nearest search would give.
        s.keys[slot] = c;
        s.index[slot] = static_cast<uint8_t>(j);
    }
}

// Each pixel's index from `lookup`, asked once for a run of one colour.
template <class Lookup>
void MapRuns(uint32_t width, const uint8_t* rgb, uint8_t* indices, Lookup lookup) {
    uint32_t last = kEmptySlot;
    uint8_t lastIndex = 0;
    for (uint32_t x = 0; x < width; ++x, rgb += 3) {
        const uint32_t c = ColourKey(rgb);
        if (c != last) {
            lastIndex = lookup(c, rgb);
            last = c;
        }
        indices[x] = lastIndex;
    }
}

void MapExact(MapperState& s, const uint8_t* rgb, uint8_t* indices) {
    MapRuns(s.width, rgb, indices, [&s](uint32_t c, const uint8_t* p) {
        uint32_t slot = ColourSlot<kExactSlots>(c);
        while (s.keys[slot] != kEmptySlot && s.keys[slot] != c) slot = (slot + 1) & (kExactSlots - 1);
        return s.keys[slot] == c ? s.index[slot] : static_cast<uint8_t>(s.search.Find(p[0], p[1], p[2]));
    });
}

void MapNearest(MapperState& s, const uint8_t* rgb, uint8_t* indices) {
    MapRuns(s.width, rgb, indices,
            [&s](uint32_t, const uint8_t* p) { return static_cast<uint8_t>(s.search.Find(p[0], p[1], p[2])); });
}

// Floyd-Steinberg: 7/16 of a pixel's error to the next pixel in the scan's
// direction, 3/16, 5/16 and 1/16 to the three below (behind, under, ahead).
void MapDithered(MapperState& s, const uint8_t* rgb, uint8_t* indices) {
    const bool forward = (s.row & 1) == 0;
    const int step = forward ? 1 : -1;
    int32_t* carried = s.carried;
    int32_t* next = s.next;
    const int64_t width = s.width;
    for (int64_t i = 0; i < width; ++i) {
        const int64_t x = forward ? i : width - 1 - i;
        const uint8_t* p = rgb + x * 3;
        int32_t* here = carried + (x + 1) * 3;
        int32_t value[3];
        int level[3];
        for (int ch = 0; ch < 3; ++ch) {
            const int32_t error = std::clamp((here[ch] + 8) >> 4, -kCarryLimit, kCarryLimit);
            value[ch] = std::clamp(p[ch] * 16 + error, 0, 255 * 16);
            level[ch] = (value[ch] + 8) >> 4;
        }
        const uint32_t j = s.search.Find(level[0], level[1], level[2]);
        indices[x] = static_cast<uint8_t>(j);
        int32_t* ahead = here + step * 3;
        int32_t* below = next + (x + 1) * 3;
        for (int ch = 0; ch < 3; ++ch) {
            const int32_t e = value[ch] - s.level[j][ch];
            ahead[ch] += e * 7;
            below[-step * 3 + ch] += e * 3;
            below[ch] += e * 5;
            below[step * 3 + ch] += e;
        }
    }
    const size_t rowValues = (static_cast<size_t>(s.width) + 2) * 3;
    std::memset(carried, 0, rowValues * sizeof(int32_t));
    s.carried = next;
    s.next = carried;
}

} // namespace

struct RowMapper::State : MapperState {};

RowMapper::RowMapper() = default;

RowMapper::~RowMapper() {
    if (!state_) return;
    HeapFree(state_->errorRows);
    HeapFree(state_);
}

bool RowMapper::Init(const QuantColor* palette, uint16_t count, uint32_t width, bool dither, bool exact) {
    if (state_) {
        HeapFree(state_->errorRows);
        HeapFree(state_);
        state_ = nullptr;
    }
    if (!palette || count == 0 || count > 256 || width == 0) return false;
    auto* s = static_cast<State*>(HeapAllocZeroed(sizeof(State)));
    if (!s) return false;
    s->width = width;
    s->exact = exact;
    s->dither = dither && !exact;
    if (s->dither) {
        const size_t rowValues = (static_cast<size_t>(width) + 2) * 3;
        s->carried = static_cast<int32_t*>(HeapAllocZeroed(rowValues * 2 * sizeof(int32_t)));
        if (!s->carried) {
            HeapFree(s);
            return false;
        }
        s->errorRows = s->carried;
        s->next = s->carried + rowValues;
    }
    for (uint16_t j = 0; j < count; ++j) {
        s->level[j][0] = palette[j].r * 16;
        s->level[j][1] = palette[j].g * 16;
        s->level[j][2] = palette[j].b * 16;
    }
    s->search.Init(palette, count);
    FillExactTable(*s, palette, count);
    state_ = s;
    return true;
}

void RowMapper::MapRow(const uint8_t* rgb, uint8_t* indices) {
    if (!state_) return;
    State& s = *state_;
    if (s.exact) {
        MapExact(s, rgb, indices);
    } else if (s.dither) {
        MapDithered(s, rgb, indices);
    } else {
        MapNearest(s, rgb, indices);
    }
    ++s.row;
}

} // namespace qtx
