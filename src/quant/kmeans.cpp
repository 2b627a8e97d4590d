// Lloyd's k-means over the histogram's points, and the moves out of its
// local minima. Free to change; guarded by tests/quant/quant_test.cpp.
#include <cmath>

#include "quant/nearest.h"
#include "quant/palette_search.h"

namespace qtx {

namespace {

// On photographs, passes past these change the PSNR by less than 0.05 dB.
constexpr int kMaxPasses = 20;
constexpr int kDitherPasses = 10; // dithering hides the rest
constexpr double kStillStep = 0.25;
// Moves out of Lloyd's local minimum: at most this many, each settled by
// this many passes, while each lowers the error and the passes of the
// moves have cost at most kMoveWork (a point looked at costs 1, a box's
// candidates 256): images of few colours take many moves, large ones few.
constexpr int kMoves = 64;
constexpr int kMovePasses = 4;
constexpr double kMoveWork = 8e6;
// The box's count to this power divides each point's weight for a dithered
// palette: tried from 0.35 to 0.7 and over 8- and 32-level boxes, the
// blurred PSNR of photographs rose with it up to here.
constexpr double kDensityPower = 0.7;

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

// What one pass gathers: each centre's points' weights and weighted sums,
// and the point worst served (weight times squared distance).
struct PassSums {
    double weight[256];
    double sum[256][3];
    double worstError;
    HistogramPoint worst;
    double error; // the pass's summed weighted squared distance
    double work;  // over every pass of a Settle
};

// The box's candidates are found with its first point: most boxes have none.
uint32_t DensityIndex(const HistogramPoint& point) {
    return BoxOf(static_cast<uint32_t>(point.c[0]), static_cast<uint32_t>(point.c[1]),
                 static_cast<uint32_t>(point.c[2]));
}

void AssignBox(const ColourHistogram& histogram, uint32_t box, const PaletteChannels<double>& p,
               const float* scale, PassSums& s) {
    Candidate<double> candidates[256];
    uint8_t order[256];
    uint32_t n = 0;
    const auto near = [&candidates](uint32_t k) { return candidates[k].near; };
    histogram.ForEachPointInBox(box, [&](const HistogramPoint& point) {
        s.work += 1;
        if (!n) {
            s.work += 256;
            double lo[3], hi[3];
            BoxBounds(box, lo, hi);
            n = BoxCandidates(p, lo, hi, candidates);
            for (uint32_t k = 0; k < n; ++k) order[k] = candidates[k].index;
        }
        double distance;
        const uint32_t j = NearestAmong(p, order, near, n, point.c[0], point.c[1], point.c[2], &distance);
        const double weight = scale ? point.weight * scale[DensityIndex(point)] : point.weight;
        s.weight[j] += weight;
        for (int ch = 0; ch < 3; ++ch) s.sum[j][ch] += weight * point.c[ch];
        s.error += distance * weight;
        if (distance * point.weight > s.worstError) {
            s.worstError = distance * point.weight;
            s.worst = point;
        }
    });
}

// Moves the centres to their points' means; returns the largest step.
double MoveCentres(const PassSums& s, Centres& centres, bool& relocated) {
    double largest = 0;
    relocated = false;
    for (uint32_t j = 0; j < centres.count; ++j) {
        if (!(s.weight[j] > 0)) {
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

void DitherScale(const ColourHistogram& histogram, float* scale) {
    for (uint32_t i = 0; i < kDensityBoxes; ++i) scale[i] = 0;
    histogram.ForEachPoint([scale](const HistogramPoint& point) { scale[DensityIndex(point)] += point.weight; });
    for (uint32_t i = 0; i < kDensityBoxes; ++i)
        if (scale[i] > 0) scale[i] = static_cast<float>(std::pow(static_cast<double>(scale[i]), -kDensityPower));
}

namespace {

// Lloyd's passes until the centres settle; returns the last assignment's
// sums (its error is that of the centres before their last move).
PassSums Settle(const ColourHistogram& histogram, const float* scale, int passes, Centres& centres) {
    PassSums sums;
    PaletteChannels<double> p;
    double work = 0;
    for (int pass = 0; pass < passes; ++pass) {
        ToChannels(centres, p);
        sums = PassSums{};
        sums.work = work;
        for (uint32_t box = 0; box < kGridBoxes; ++box) AssignBox(histogram, box, p, scale, sums);
        work = sums.work;
        bool relocated;
        const double step = MoveCentres(sums, centres, relocated);
        if (step < kStillStep && !relocated) break;
    }
    return sums;
}

// The centre that serves least: its weight times the squared distance to
// the centre nearest it, roughly what the error grows by without it.
uint32_t LeastUseful(const PassSums& s, const Centres& centres) {
    uint32_t least = 0;
    double leastCost = -1;
    for (uint32_t j = 0; j < centres.count; ++j) {
        double nearest = -1;
        for (uint32_t k = 0; k < centres.count; ++k) {
            if (k == j) continue;
            double d = 0;
            for (int ch = 0; ch < 3; ++ch) d += (centres.c[j][ch] - centres.c[k][ch]) * (centres.c[j][ch] - centres.c[k][ch]);
            if (nearest < 0 || d < nearest) nearest = d;
        }
        const double cost = s.weight[j] * nearest;
        if (leastCost < 0 || cost < leastCost) {
            leastCost = cost;
            least = j;
        }
    }
    return least;
}

} // namespace

// Lloyd's iteration stops in a local minimum; from there the centre that
// serves least is moved to the point worst served and the centres settle
// again, kept only while that lowers the error.
void KMeansRefine(const ColourHistogram& histogram, const float* scale, Centres& centres) {
    if (centres.count < 2) return;
    PassSums settled = Settle(histogram, scale, scale ? kDitherPasses : kMaxPasses, centres);
    double work = 0;
    for (int move = 0; !scale && move < kMoves && work < kMoveWork && settled.worstError > 0; ++move) {
        const Centres before = centres;
        Centres moved = centres;
        const uint32_t j = LeastUseful(settled, moved);
        for (int ch = 0; ch < 3; ++ch) moved.c[j][ch] = settled.worst.c[ch];
        const PassSums after = Settle(histogram, scale, kMovePasses, moved);
        work += after.work;
        if (!(after.error < settled.error)) {
            centres = before;
            break;
        }
        centres = moved;
        settled = after;
    }
}

void AddCentresAtWorstPoints(const ColourHistogram& histogram, uint32_t colors, Centres& centres) {
    while (centres.count < colors) {
        double worstError = 0;
        HistogramPoint worst{};
        histogram.ForEachPoint([&](const HistogramPoint& point) {
            double nearest = -1;
            for (uint32_t j = 0; j < centres.count; ++j) {
                double d = 0;
                for (int ch = 0; ch < 3; ++ch)
                    d += (point.c[ch] - centres.c[j][ch]) * (point.c[ch] - centres.c[j][ch]);
                if (nearest < 0 || d < nearest) nearest = d;
            }
            if (nearest < 0) nearest = 1; // no centre yet: any point will do
            if (nearest * point.weight > worstError) {
                worstError = nearest * point.weight;
                worst = point;
            }
        });
        if (worstError <= 0) return;
        for (int ch = 0; ch < 3; ++ch) centres.c[centres.count][ch] = worst.c[ch];
        ++centres.count;
    }
}

void CentresAtPoints(const ColourHistogram& histogram, Centres& centres) {
    centres.count = 0;
    histogram.ForEachPoint([&centres](const HistogramPoint& point) {
        if (centres.count == 256) return;
        for (int ch = 0; ch < 3; ++ch) centres.c[centres.count][ch] = point.c[ch];
        ++centres.count;
    });
}

} // namespace qtx
