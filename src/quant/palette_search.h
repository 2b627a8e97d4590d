// The steps from a histogram to a palette of at most 256 colours: an
// initial palette by Wu's variance-minimising cuts over a 32-level moment
// table, then Lloyd's k-means over the histogram's points. Centres are kept as
// doubles until the end, where they are rounded.
//
// Free (tests/quant/).
#pragma once

#include <cstdint>

#include "quant/histogram.h"

namespace qtx {

struct Centres {
    uint32_t count = 0;
    double c[256][3];
};

// Wu (X. Wu, "Efficient statistical computations for optimal color
// quantization", Graphics Gems II, 1991): the colour cube is cut in two
// along the axis and at the plane that most lowers the summed squared
// error, box after box, the box whose cut gains most first, until there are
// `colors` boxes or none can be cut. The centres are the boxes' means.
// False when its table cannot be had.
bool WuCuts(const ColourHistogram& histogram, uint32_t colors, Centres& out);

// Lloyd's iteration over the histogram's points, each weighted by its
// count: every point to its nearest centre, every centre to the mean of its
// points. A centre left with no points moves to the point worst served. Stops when no centre moves by more than a small step, or
// after a fixed number of passes.
// For a palette to dither with, each point's weight is scaled by
// DitherScale: the points of a 32-level box then weigh the square root of
// their count together, and the palette reaches further into the image's
// rarer colours, which dithering can only mix from colours around them.
// scale null: plain counts.
inline constexpr uint32_t kDensityBoxes = 1u << 18;
void DitherScale(const ColourHistogram& histogram, float* scale);
void KMeansRefine(const ColourHistogram& histogram, const float* scale, Centres& centres);

// Fills the centres up to `colors` from the points worst served, one each
// (for images whose points Wu cannot cut further).
void AddCentresAtWorstPoints(const ColourHistogram& histogram, uint32_t colors, Centres& centres);

// Every point a centre of its own (when there are at most 256).
void CentresAtPoints(const ColourHistogram& histogram, Centres& centres);

} // namespace qtx
