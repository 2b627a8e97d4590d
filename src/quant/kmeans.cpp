#include <cmath>

#include "quant/nearest.h"
#include "quant/palette_search.h"

namespace qtx {

namespace {

// Passes enough for the palettes of photographs to settle (later passes
// move no centre by a tenth of a level).
constexpr int kMaxPasses = 40;
constexpr double kStillStep = 0.1;

struct CellPoint {
    double c[3];
    double weight;
};

CellPoint PointOf(const HistogramCell* cells, uint32_t index) {
    uint32_t base[3];
    HistogramCellBase(index, base);
    const HistogramCell& cell = cells[index];
    const double n = cell.count;
    return CellPoint{{base[0] + cell.low[0] / n, base[1] + cell.low[1] / n, base[2] + cell.low[2] / n}, n};
}

bool BoxOccupied(const HistogramCell* cells, uint32_t box) {
    const HistogramCell* first = cells + box * kCellsPerBox;
    for (uint32_t k = 0; k < kCellsPerBox; ++k)
        if (first[k].count) return true;
    return false;
}

void BoxBounds(uint32_t box, double lo[3], double hi[3]) {
    lo[0] = ((box >> 8) & 15) * 16.0;
    lo[1] = ((box >> 4) & 15) * 16.0;
    lo[2] = (box & 15) * 16.0;
    for (int ch = 0; ch < 3; ++ch) hi[ch] = lo[ch] + 15;
}

void ToChannels(const Centres& centres, PaletteChannels<double>& p) {
    p.count = centres.count;
    for (uint32_t j = 0; j < centres.count; ++j)
        for (int ch = 0; ch < 3; ++ch) p.c[ch][j] = centres.c[j][ch];
}

// What one pass gathers: each centre's cells' weights and weighted sums,
// and the cell worst served (weight times squared distance).
struct PassSums {
    double weight[256];
    double sum[256][3];
    double worstError;
    CellPoint worst;
};

void AssignBox(const HistogramCell* cells, uint32_t box, const PaletteChannels<double>& p, bool dither,
               PassSums& s) {
    double lo[3], hi[3];
    BoxBounds(box, lo, hi);
    Candidate<double> candidates[256];
    uint8_t order[256];
    const uint32_t n = BoxCandidates(p, lo, hi, candidates);
    for (uint32_t k = 0; k < n; ++k) order[k] = candidates[k].index;
    const auto near = [&candidates](uint32_t k) { return candidates[k].near; };
    for (uint32_t k = 0; k < kCellsPerBox; ++k) {
        const uint32_t index = box * kCellsPerBox + k;
        const HistogramCell& cell = cells[index];
        if (!cell.count) continue;
        const CellPoint point = PointOf(cells, index);
        double distance;
        const uint32_t j = NearestAmong(p, order, near, n, point.c[0], point.c[1], point.c[2], &distance);
        const double weight = dither ? std::sqrt(point.weight) : point.weight;
        s.weight[j] += weight;
        for (int ch = 0; ch < 3; ++ch) s.sum[j][ch] += weight * point.c[ch];
        if (distance * point.weight > s.worstError) {
            s.worstError = distance * point.weight;
            s.worst = point;
        }
    }
}

// Moves the centres to their cells' means; returns the largest step.
double MoveCentres(const PassSums& s, Centres& centres, bool& relocated) {
    double largest = 0;
    relocated = false;
    for (uint32_t j = 0; j < centres.count; ++j) {
        if (!s.weight[j]) {
            if (relocated || s.worstError <= 0) continue;
            for (int ch = 0; ch < 3; ++ch) centres.c[j][ch] = s.worst.c[ch];
            relocated = true;
            continue;
        }
        for (int ch = 0; ch < 3; ++ch) {
            const double mean = s.sum[j][ch] / s.weight[j];
            largest = std::fmax(largest, std::fabs(mean - centres.c[j][ch]));
            centres.c[j][ch] = mean;
        }
    }
    return largest;
}

} // namespace

void KMeansRefine(const HistogramCell* cells, bool dither, Centres& centres) {
    if (centres.count < 2) return;
    PassSums sums;
    PaletteChannels<double> p;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        ToChannels(centres, p);
        sums = PassSums{};
        sums.worstError = 0;
        for (uint32_t box = 0; box < kGridBoxes; ++box)
            if (BoxOccupied(cells, box)) AssignBox(cells, box, p, dither, sums);
        bool relocated;
        const double step = MoveCentres(sums, centres, relocated);
        if (step < kStillStep && !relocated) break;
    }
}

void AddCentresAtWorstCells(const HistogramCell* cells, uint32_t colors, Centres& centres) {
    while (centres.count < colors) {
        double worstError = 0;
        CellPoint worst{};
        for (uint32_t index = 0; index < kHistogramCells; ++index) {
            if (!cells[index].count) continue;
            const CellPoint point = PointOf(cells, index);
            double nearest = -1;
            for (uint32_t j = 0; j < centres.count; ++j) {
                double d = 0;
                for (int ch = 0; ch < 3; ++ch) d += (point.c[ch] - centres.c[j][ch]) * (point.c[ch] - centres.c[j][ch]);
                if (nearest < 0 || d < nearest) nearest = d;
            }
            if (nearest < 0) nearest = 1; // no centre yet: any cell will do
            if (nearest * point.weight > worstError) {
                worstError = nearest * point.weight;
                worst = point;
            }
        }
        if (worstError <= 0) return;
        for (int ch = 0; ch < 3; ++ch) centres.c[centres.count][ch] = worst.c[ch];
        ++centres.count;
    }
}

} // namespace qtx
