// How far an unbounded stream is read (stream_extent.h). Free
// (tests/hostile/streams_test.cpp, tests/e2e/command_pipes_test.cpp).
#include "dib/stream_extent.h"

#include <algorithm>
#include <cstring>

#include "dib/header_bytes.h"

namespace qtx {

namespace {
constexpr uint64_t kExtentCap = uint64_t{1} << 62;
} // namespace

uint64_t BitmapStreamExtent(const uint8_t* head, size_t length) {
    if (length < 2 || head[0] != 'B' || head[1] != 'M') return 0;
    uint8_t b[kStreamHeadBytes] = {};
    std::memcpy(b, head, std::min(length, kStreamHeadBytes));
    const uint8_t* info = b + kFileHeaderBytes;
    const uint32_t size = LoadU32(info + kInfoSize);
    const bool knownHeader = info[0] == kInfoHeaderBytes || info[0] == kCoreHeaderBytes ||
                             IsLaterInfoHeaderSize(size) ||
                             (size >= kOs2MinHeaderBytes && size <= kOs2MaxHeaderBytes);
    uint64_t width, height, planes, bits;
    if (info[0] == kCoreHeaderBytes) {
        width = LoadU16(info + kCoreWidth);
        height = LoadU16(info + kCoreHeight);
        planes = LoadU16(info + kCorePlanes);
        bits = LoadU16(info + kCoreBitCount);
    } else {
        const auto w = static_cast<int32_t>(LoadU32(info + kInfoWidth));
        const auto h = static_cast<int32_t>(LoadU32(info + kInfoHeight));
        width = static_cast<uint64_t>(w < 0 ? -int64_t{w} : w);
        height = static_cast<uint64_t>(h < 0 ? -int64_t{h} : h);
        planes = LoadU16(info + kInfoPlanes);
        bits = LoadU16(info + kInfoBitCount);
    }
    // Headers the reader refuses from their first fields need no more than
    // these bytes for it to say so. (The file size and image size fields are
    // not taken: they are often wrong, and the rows' own bound covers every
    // layout that is read.)
    const bool knownBits = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 ||
                           bits == 32 || bits == 48 || bits == 64;
    if (!knownHeader || !knownBits || width == 0 || height == 0) return length;
    // In 128 bits, so that no field values wrap; the answer is capped well
    // above any length a stream is read to.
    using Wide = unsigned __int128;
    const Wide plain = (Wide{width} * bits + 7) / 8 * std::max<uint64_t>(planes, 1);
    const Wide pixels = std::max(plain + 3, Wide{2} * (width + 1)) * height + 2;
    const Wide declared = Wide{LoadU32(b + kFileOffBits)} + pixels;
    const Wide extent = std::max(Wide{length}, declared) + kStreamAllowance;
    return extent > kExtentCap ? kExtentCap : static_cast<uint64_t>(extent);
}

} // namespace qtx
