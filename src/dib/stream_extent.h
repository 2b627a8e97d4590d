// How much of a stream of unknown length can belong to the bitmap that it
// begins with, from its first bytes: a stream that is not a bitmap is not
// read on (`yes | qtxogif - out.gif` stops at once), and one that is is read
// up to the end its headers declare, not to the end of the stream.
//
// Free (tests/hostile/streams_test.cpp, tests/e2e/command_pipes_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qtx {

// Bytes to read before deciding: the file header and a 40-byte information
// header (all that the extent needs of any header kind).
inline constexpr size_t kStreamHeadBytes = 54;

// More than the headers declare that is read all the same: a palette or a
// gap the sizes leave out, a file size field that is short.
inline constexpr uint64_t kStreamAllowance = uint64_t{1} << 20;

// 0 when `head` (the first `length` bytes, fewer only when the stream ended
// there) does not begin with "BM": nothing more belongs to a bitmap. Also
// `length` itself when its header is of no size, bit count or dimensions
// the reader takes: the reader refuses it from these bytes. Else the most
// bytes, counted from the start, that the bitmap can take: its pixel offset
// plus the most its pixels can take stored plain or run-length encoded (two
// bytes a pixel, and a code a row), plus kStreamAllowance.
uint64_t BitmapStreamExtent(const uint8_t* head, size_t length);

} // namespace qtx
