// Run-length encoded pixel data (BI_RLE8, BI_RLE4), decoded a stored row at
// a time. The data are walked once to index where each stored row's codes
// begin and at which column (a delta can move into the middle of a later
// row); a row is then decoded on its own from its index entry, in any order,
// so that a bottom-up bitmap can be delivered top row first without holding
// more than one row.
//
// Runs, absolute runs and deltas that pass the end of a row are cut at it,
// and a delta that passes the last row ends the bitmap: nothing is ever
// written outside the row. Pixels the data never set are index 0, and so is
// everything after the end-of-bitmap code. Data that end, without that code,
// before the last stored row was reached are cut short: the indexing says
// so (kRleDataEndsEarly); within the last row the rest of it is 0.
//
// The unit knows nothing of streams: the compressed bytes come through a
// read function, so the decoder can be driven over memory as well.
//
// Free (tests/dib/rle_test.cpp, tests/e2e/suite_test.cpp).
#pragma once

#include <cstdint>

namespace qtx {

enum class RleFormat : uint8_t { Rle8, Rle4 };

// Delivers `count` bytes from `offset` (counted from the start of the
// compressed data) into `into`. Returns the count delivered; anything less
// than asked is a failure of the input.
using RleRead = int32_t (*)(void* context, uint32_t offset, uint8_t* into, int32_t count);

struct RleInput {
    RleRead read;
    void* context;
    uint32_t length; // bytes of compressed data
};

struct RleImage {
    RleFormat format;
    uint16_t width;
    uint16_t rows; // stored rows
};

// Where a stored row's codes begin, and the column its first pixel goes to.
struct RleRowStart {
    uint32_t offset; // kRleNoData: no code reaches the row, it is all 0
    uint16_t column;
};
inline constexpr uint32_t kRleNoData = 0xFFFFFFFF;

inline constexpr int kRleDataEndsEarly = -2;

// Fills index[0 .. rows - 1], stored row order. Returns 0, -1 when the
// input fails, or kRleDataEndsEarly.
int RleIndexRows(const RleImage& image, const RleInput& input, RleRowStart* index);

// Decodes one stored row from its index entry into `row`, which holds
// (width x bits + 7) / 8 bytes: a byte per pixel for RLE8, two pixels per
// byte, the left one in the high nibble, for RLE4. The row is cleared first.
// Returns 0, or -1 when the input fails.
int RleDecodeRow(const RleImage& image, const RleInput& input, const RleRowStart& start, uint8_t* row);

// The bytes RleDecodeRow writes.
inline uint32_t RleRowBytes(const RleImage& image) {
    return image.format == RleFormat::Rle8 ? image.width : (image.width + 1u) / 2u;
}

} // namespace qtx
