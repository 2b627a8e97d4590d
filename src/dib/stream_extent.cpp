#include "dib/stream_extent.h"

#include <algorithm>
#include <cstring>

#include "dib/header_bytes.h"

namespace qtx {

namespace {
constexpr size_t kFileHeaderBytes = 14;
constexpr uint8_t kCoreHeaderBytes = 12;
constexpr uint64_t kExtentCap = uint64_t{1} << 62;
} // namespace

uint64_t BitmapStreamExtent(const uint8_t* head, size_t length) {
    if (length < 2 || head[0] != 'B' || head[1] != 'M') return 0;
    uint8_t b[kStreamHeadBytes] = {};
    std::memcpy(b, head, std::min(length, kStreamHeadBytes));
    uint64_t end = std::max<uint64_t>({length, LoadU32(b + 2), LoadU32(b + 10)});
    const uint8_t* info = b + kFileHeaderBytes;
    uint64_t width, height, planes, bits, imageSize = 0;
    if (info[0] == kCoreHeaderBytes) {
        width = LoadU16(info + 4);
        height = LoadU16(info + 6);
        planes = LoadU16(info + 8);
        bits = LoadU16(info + 10);
    } else {
        const auto w = static_cast<int32_t>(LoadU32(info + 4));
        const auto h = static_cast<int32_t>(LoadU32(info + 8));
        width = static_cast<uint64_t>(w < 0 ? -int64_t{w} : w);
        height = static_cast<uint64_t>(h < 0 ? -int64_t{h} : h);
        planes = LoadU16(info + 12);
        bits = LoadU16(info + 14);
        imageSize = LoadU32(info + 20);
    }
    // In 128 bits, so that no field values wrap; the answer is capped well
    // above any length a stream is read to.
    using Wide = unsigned __int128;
    const Wide plain = (Wide{width} * bits + 7) / 8 * std::max<uint64_t>(planes, 1);
    const Wide pixels = std::max(plain + 3, Wide{2} * (width + 1)) * height + 2;
    const Wide declared = Wide{LoadU32(b + 10)} + std::max(pixels, Wide{imageSize});
    const Wide extent = std::max(Wide{end}, declared) + kStreamAllowance;
    return extent > kExtentCap ? kExtentCap : static_cast<uint64_t>(extent);
}

} // namespace qtx
