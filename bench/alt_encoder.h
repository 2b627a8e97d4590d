// Benchmark only, never in the product: the same GIF (byte for byte, checked
// by the benchmark) made with a string table of our own choosing instead of
// the filter's 5003-slot table with its fixed hash and quadratic probing.
// It shows what that fixed choice costs.
#pragma once

#include "bench_images.h"

#include <cstdint>
#include <vector>

// Encodes the image as the filter does: same header, colour table, code
// stream and sub-blocks. Pixels are read straight from the array, bytes
// gathered in `out` (cleared first). Returns the byte count.
size_t AltEncode(const BenchImage& image, std::vector<uint8_t>& out);
