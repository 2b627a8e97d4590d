// The decompression-bomb guard (pixel_limit.h). Free
// (tests/hostile/limits_test.cpp).
#include "dib/pixel_limit.h"

namespace qtx {

namespace {
constexpr uint64_t kPixelsPerRun = 255;
constexpr uint64_t kRunBytes = 2;
} // namespace

// An odd last byte counts as a whole run: 3 bytes give (3 + 1) / 2 = 2 runs, so 510 pixels.
uint64_t RleFillablePixels(uint64_t dataBytes) { return (dataBytes + kRunBytes - 1) / kRunBytes * kPixelsPerRun; }

bool ExceedsPixelLimit(const BitmapLayout& layout, uint64_t allowance, uint64_t* declared) {
    const uint64_t pixels = uint64_t{layout.width} * layout.rows;
    if (declared) *declared = pixels;
    if (layout.coding == PixelCoding::Plain || allowance == UINT64_MAX) return false;
    if (allowance == 0) allowance = kDefaultPixelAllowance;
    // A pixel offset at or past the end of the input leaves 0 bytes, where a bare subtraction
    // could wrap to a huge count.
    const uint64_t data = layout.inputLength > 0 && static_cast<uint64_t>(layout.inputLength) > layout.pixelOffset
                              ? static_cast<uint64_t>(layout.inputLength) - layout.pixelOffset
                              : 0;
    const uint64_t fillable = RleFillablePixels(data);
    // Comparing first keeps the unsigned difference from wrapping.
    return pixels > fillable && pixels - fillable > allowance;
}

} // namespace qtx
