// Wu's variance-minimising cuts over a 32-level moment table: the first
// palette, before k-means. Free to change; guarded by tests/quant/.
#include <cstring>

#include "platform/platform.h"
#include "quant/palette_search.h"

namespace qtx {

namespace {

// 32 levels per channel and a zero border below, so that a box's sums are
// eight lookups in the cumulative table.
constexpr int kSide = 33;

struct Moment {
    double w, r, g, b; // pixels and their sums (exact in a double up to 2^53)
};

struct MomentTable {
    Moment m[kSide][kSide][kSide];
};

// Lower bounds exclusive, upper inclusive, in table indices.
struct Box {
    int lo[3], hi[3];
    Moment sum;
    double gain; // what its best cut lowers the squared error by; 0: none
    int axis, at;
};

void Accumulate(Moment& a, const Moment& b, double sign) {
    a.w += sign * b.w;
    a.r += sign * b.r;
    a.g += sign * b.g;
    a.b += sign * b.b;
}

// Each channel's range of values is spread over the table's 32 levels, so
// that an image of few hues (skin, wood, sky) still gets fine cuts.
struct Levels {
    int lo[3];
    int span[3]; // values in the range
    int Of(int ch, double v) const { return (static_cast<int>(v) - lo[ch]) * (kSide - 1) / span[ch] + 1; }
};

Levels RangeOf(const ColourHistogram& histogram) {
    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    histogram.ForEachPoint([&lo, &hi](const HistogramPoint& p) {
        for (int ch = 0; ch < 3; ++ch) {
            const int v = static_cast<int>(p.c[ch]);
            lo[ch] = v < lo[ch] ? v : lo[ch];
            hi[ch] = v > hi[ch] ? v : hi[ch];
        }
    });
    Levels levels;
    for (int ch = 0; ch < 3; ++ch) {
        levels.lo[ch] = lo[ch] <= hi[ch] ? lo[ch] : 0;
        levels.span[ch] = lo[ch] <= hi[ch] ? hi[ch] - lo[ch] + 1 : 256;
    }
    return levels;
}

void Fill(const ColourHistogram& histogram, MomentTable& t) {
    const Levels levels = RangeOf(histogram);
    histogram.ForEachPoint([&t, &levels](const HistogramPoint& p) {
        Moment& m = t.m[levels.Of(0, p.c[0])][levels.Of(1, p.c[1])][levels.Of(2, p.c[2])];
        m.w += p.weight;
        m.r += p.weight * p.c[0];
        m.g += p.weight * p.c[1];
        m.b += p.weight * p.c[2];
    });
}

// Each entry becomes the sum over the box from the origin to it.
void Cumulate(MomentTable& t) {
    for (int r = 1; r < kSide; ++r)
        for (int g = 1; g < kSide; ++g)
            for (int b = 1; b < kSide; ++b) {
                Moment& m = t.m[r][g][b];
                Accumulate(m, t.m[r - 1][g][b], 1);
                Accumulate(m, t.m[r][g - 1][b], 1);
                Accumulate(m, t.m[r][g][b - 1], 1);
                Accumulate(m, t.m[r - 1][g - 1][b], -1);
                Accumulate(m, t.m[r - 1][g][b - 1], -1);
                Accumulate(m, t.m[r][g - 1][b - 1], -1);
                Accumulate(m, t.m[r - 1][g - 1][b - 1], 1);
            }
}

Moment Volume(const MomentTable& t, const int lo[3], const int hi[3]) {
    Moment v{};
    for (int corner = 0; corner < 8; ++corner) {
        const int r = corner & 4 ? hi[0] : lo[0];
        const int g = corner & 2 ? hi[1] : lo[1];
        const int b = corner & 1 ? hi[2] : lo[2];
        const int lows = !(corner & 4) + !(corner & 2) + !(corner & 1);
        Accumulate(v, t.m[r][g][b], lows % 2 ? -1 : 1);
    }
    return v;
}

double Spread(const Moment& m) { return m.w > 0 ? (m.r * m.r + m.g * m.g + m.b * m.b) / m.w : 0; }

// The best plane to cut the box at: the one that leaves the two halves'
// means farthest apart, weighted, which is what lowers the error most.
void FindCut(const MomentTable& t, Box& box) {
    box.gain = 0;
    const double whole = Spread(box.sum);
    for (int axis = 0; axis < 3; ++axis) {
        for (int at = box.lo[axis] + 1; at < box.hi[axis]; ++at) {
            int hi[3] = {box.hi[0], box.hi[1], box.hi[2]};
            hi[axis] = at;
            const Moment below = Volume(t, box.lo, hi);
            Moment above = box.sum;
            Accumulate(above, below, -1);
            if (below.w <= 0 || above.w <= 0) continue;
            const double gain = Spread(below) + Spread(above) - whole;
            if (gain > box.gain) {
                box.gain = gain;
                box.axis = axis;
                box.at = at;
            }
        }
    }
}

void Split(const MomentTable& t, Box& box, Box& upper) {
    upper = box;
    box.hi[box.axis] = box.at;
    upper.lo[box.axis] = box.at;
    box.sum = Volume(t, box.lo, box.hi);
    upper.sum = Volume(t, upper.lo, upper.hi);
    FindCut(t, box);
    FindCut(t, upper);
}

} // namespace

bool WuCuts(const ColourHistogram& histogram, uint32_t colors, Centres& out) {
    auto* table = static_cast<MomentTable*>(HeapAllocZeroed(sizeof(MomentTable)));
    if (!table) return false;
    Fill(histogram, *table);
    Cumulate(*table);
    static_assert(sizeof(Box) * 256 < 64 * 1024, "the boxes live on the stack");
    Box boxes[256];
    boxes[0] = Box{{0, 0, 0}, {kSide - 1, kSide - 1, kSide - 1}, {}, 0, 0, 0};
    boxes[0].sum = Volume(*table, boxes[0].lo, boxes[0].hi);
    FindCut(*table, boxes[0]);
    uint32_t n = 1;
    while (n < colors) {
        uint32_t best = 0;
        for (uint32_t i = 1; i < n; ++i)
            if (boxes[i].gain > boxes[best].gain) best = i;
        if (boxes[best].gain <= 0) break;
        Split(*table, boxes[best], boxes[n]);
        ++n;
    }
    out.count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Moment& m = boxes[i].sum;
        if (m.w <= 0) continue;
        out.c[out.count][0] = m.r / m.w;
        out.c[out.count][1] = m.g / m.w;
        out.c[out.count][2] = m.b / m.w;
        ++out.count;
    }
    HeapFree(table);
    return true;
}

} // namespace qtx
