// The steps from a histogram to a palette of at most 256 colours: an
// initial palette by Wu's variance-minimising cuts over a 32-level moment
// table, then Lloyd's k-means over the 64-level cells. Centres are kept as
// doubles until the end, where they are rounded.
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
bool WuCuts(const HistogramCell* cells, uint32_t colors, Centres& out);

// Lloyd's iteration over the occupied cells, each weighted by its count and
// placed at its mean: every cell to its nearest centre, every centre to the
// mean of its cells. A centre left with no cells moves to the cell that is
// worst served. Stops when no centre moves by more than a small step, or
// after a fixed number of passes.
// For a palette to dither with, cells weigh the square root of their count:
// the palette then reaches further into the image's rarer colours, which
// dithering can only mix from colours around them.
void KMeansRefine(const HistogramCell* cells, bool dither, Centres& centres);

// Fills the centres up to `colors` from the cells worst served, one cell
// each (for images whose cells Wu cannot cut further).
void AddCentresAtWorstCells(const HistogramCell* cells, uint32_t colors, Centres& centres);

} // namespace qtx
