/*
 * Predicts what GIF a bitmap must convert to and compares a real GIF with that prediction.
 * ModelConversion and ModelFullConversion read the raw bytes into an ExpectedImage. CheckGif and
 * CheckFullGif hand it to CheckGifAgainst, or to CheckTrueColourGif for 16, 24 and 32 bits, which
 * decode the GIF and return an empty string or the first difference. ReferenceRleDecode supplies
 * the full model's run-length pixels and can also be called on its own. LiveCounts takes a
 * snapshot when constructed, so it must be made before a run and checked after the run has
 * released its memory.
 */
#include "fuzz_oracle.h"

#include <algorithm>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gif_decode.h"
#include "platform/platform.h"

using namespace qtx;

bool IsResultCode(int code) {
    switch (code) {
    case 0: case 3: case 4: case 7: case 8: case 10: case 13: case 14: case 21:
    case 64: case 300: case 350: case 351:
        return true;
    default:
        return false;
    }
}

void FuzzFail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("\n*** qtxogif fuzz check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
    // abort does not unwind, so no destructor of a caller runs; the message is already out because
    // stderr is unbuffered.
    std::abort();
}

LiveCounts::LiveCounts() : blocks(PlatformLiveBlocks()), records(PlatformLiveRecords()) {}

void LiveCounts::Check(const char* what) const {
    // Compares for inequality, not for growth, so releasing more than was taken fails too; the
    // signed casts then print a negative count. What was live before the snapshot does not count.
    if (PlatformLiveBlocks() != blocks || PlatformLiveRecords() != records)
        FuzzFail("%s left %zd blocks and %zd records behind", what,
                 static_cast<ptrdiff_t>(PlatformLiveBlocks() - blocks),
                 static_cast<ptrdiff_t>(PlatformLiveRecords() - records));
}

namespace {

// A header read that ends early leaves zeros in the rest of its buffer.
struct Bytes {
    const uint8_t* data;
    size_t size;
    // Reads past the end give 0 byte by byte, so a wider field cut by the end keeps its low bytes:
    // with size 19, u16(18) is data[18] alone.
    uint32_t u8(size_t at) const { return at < size ? data[at] : 0; }
    uint32_t u16(size_t at) const { return u8(at) | u8(at + 1) << 8; }
    uint32_t u32(size_t at) const { return u16(at) | u16(at + 2) << 16; }
};

// Only exact counts of 32, 64 and 128 shrink an 8-bit table; a count of 100 or 16 still gives 8
// bits, that is 256 entries.
int colorBitsFor(int bitCount, uint32_t paletteCount) {
    if (bitCount != 8) return bitCount;
    switch (paletteCount) {
    case 32: return 5;
    case 64: return 6;
    case 128: return 7;
    default: return 8;
    }
}

} // namespace

ExpectedImage ModelConversion(const uint8_t* bitmap, size_t size) {
    Bytes in{bitmap, size};
    ExpectedImage e;
    // The low byte of the header size alone decides, so a size of 0x010C also counts as the
    // 12-byte header with its 16-bit fields.
    const bool core = in.u8(14) == 12;
    const uint32_t offBits = in.u32(10);
    uint32_t width, height, planes, bitCount, clrUsed = 0;
    if (core) {
        width = in.u16(18), height = in.u16(20), planes = in.u16(22), bitCount = in.u16(24);
    } else {
        width = in.u32(18), height = in.u32(22), planes = in.u16(26), bitCount = in.u16(28);
        clrUsed = in.u32(46);
    }
    // Whether a count is given is tested on all 32 bits, its value taken from the low 16: 0x10000
    // therefore yields 0 entries, not the default for the bit count. ModelFullConversion treats
    // that case as not given.
    uint32_t paletteCount = clrUsed ? (clrUsed & 0xFFFF)
                                    : bitCount == 1 ? 2 : bitCount == 4 ? 16 : bitCount == 8 ? 256 : 0;
    // Width and height keep their low 16 bits, so a height of -3 becomes 65533 rows.
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(height);
    e.colorBits = colorBitsFor(static_cast<int>(bitCount), paletteCount);
    // GIF has no minimum code size below 2, so 1-bit images use 2 as well.
    e.minCodeSize = bitCount == 1 ? 2 : static_cast<int>(bitCount);
    // Leaves before the shift below can use a bad bit count; CheckGifAgainst tests colorBits first
    // and reports this case under its own reason.
    if (e.colorBits < 1 || e.colorBits > 8) return e;

    const size_t entries = size_t{1} << e.colorBits;
    const size_t paletteAt = core ? 26 : 54, entrySize = core ? 3 : 4;
    for (size_t i = 0; i < entries; ++i) {
        // Entries past the stored palette are black: a count of 100 gives a 256-entry table whose
        // last 156 entries are zeros.
        bool stored = i < paletteCount && i < 256;
        size_t at = paletteAt + i * entrySize;
        // The file stores blue, green, red and the GIF table wants red first; a fourth byte, where
        // there is one, is skipped.
        e.colorTable.push_back(stored ? static_cast<uint8_t>(in.u8(at + 2)) : 0);
        e.colorTable.push_back(stored ? static_cast<uint8_t>(in.u8(at + 1)) : 0);
        e.colorTable.push_back(stored ? static_cast<uint8_t>(in.u8(at)) : 0);
    }

    // A row is rounded up to whole bytes before the planes multiply it, then to a multiple of 4:
    // 10 pixels of 1 bit take 2 bytes, so the stride is 4.
    const uint64_t rowBytes = ((uint64_t{e.width} * bitCount + 7) >> 3) * planes;
    const int64_t stride = static_cast<int64_t>((rowBytes + 3) & ~uint64_t{3});
    // The end of the pixel data, in the 32 bits the stream positions have.
    const int64_t end = static_cast<int32_t>(offBits + static_cast<uint32_t>(stride) * height);
    e.complete = end >= 0;
    e.pixels.reserve(size_t{e.width} * e.height);
    for (uint32_t r = 0; r < e.height && e.complete; ++r) {
        // Row r = 0 is the top one, stored last: with an end of 1012 and stride 4 it starts at
        // 1008.
        const int64_t rowAt = end - stride * (r + 1);
        // The negative test must come first, since the cast to unsigned is meaningful only for a
        // position of 0 or more.
        if (rowAt < 0 || static_cast<uint64_t>(rowAt + stride) > size) {
            e.complete = false;
            break;
        }
        const uint8_t* row = bitmap + rowAt;
        for (uint32_t x = 0; x < e.width; ++x) {
            uint8_t p = bitCount == 8   ? row[x]
                        : bitCount == 4 ? (x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4)
                                        : (row[x / 8] >> (7 - x % 8)) & 1;
            e.pixels.push_back(p);
        }
    }
    return e;
}

namespace {

// Packed pixel `x` of a stored row, the leftmost in the high bits.
uint8_t packedPixel(const uint8_t* row, uint32_t x, uint32_t bits) {
    switch (bits) {
    case 8: return row[x];
    case 4: return x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
    // Four pixels per byte: 0xE4 gives 3, 2, 1, 0 from left to right.
    case 2: return (row[x / 4] >> (6 - 2 * (x % 4))) & 3;
    default: return (row[x / 8] >> (7 - x % 8)) & 1;
    }
}

// A channel of `mask` (contiguous, or 0) scaled to 8 bits.
uint8_t channel(uint32_t pixel, uint32_t mask) {
    // An absent channel reads as 0; the early return also keeps 0 away from __builtin_ctz, whose
    // result is undefined for it.
    if (!mask) return 0;
    const int shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift, v = (pixel & mask) >> shift;
    // v * 255 / max rounded to nearest, in integers: v = 16 of max = 31 gives 8191 / 62 = 132. The
    // product cannot overflow because ModelTrueColour lets through only masks of at most 8 bits.
    return static_cast<uint8_t>((v * 510 + max) / (2 * max));
}

// A mask shifted down to bit 0 is one run of ones exactly when adding 1 clears all its bits: 31 &
// 32 is 0, but 5 & 6 is 4.
bool contiguous(uint32_t mask) { return mask == 0 || (((mask >> __builtin_ctz(mask)) + 1) & (mask >> __builtin_ctz(mask))) == 0; }

// True colour: the size always; the colours of plain rows with the default
// masks or contiguous bit fields of at most 8 bits.
ExpectedImage ModelTrueColour(const Bytes& file, uint32_t offBits, uint32_t headerBytes, int64_t width, int64_t height,
                              uint32_t bits, uint32_t compression, size_t size) {
    ExpectedImage e;
    // height is 64 bits wide, so negating even the smallest 32-bit value does not overflow.
    const uint64_t rows = static_cast<uint64_t>(height < 0 ? -height : height);
    if (width < 1 || width > 65535 || rows > 65535) return e;
    // Set before the colours are looked at: each return below leaves rgb empty, and
    // CheckTrueColourGif then holds the GIF to its size alone.
    e.accepted = e.trueColour = e.complete = true;
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(rows);
    uint32_t masks[3];
    // The masks sit at file offset 54, right after the first 40 header bytes, whether they follow
    // a 40-byte header or belong to a longer one.
    if (compression == 3 && headerBytes >= 40 && headerBytes != 64) {
        for (int c = 0; c < 3; ++c) masks[c] = file.u32(54 + 4 * c);
    } else if (compression == 0) {
        masks[0] = bits == 16 ? 0x7C00 : 0xFF0000;
        masks[1] = bits == 16 ? 0x03E0 : 0x00FF00;
        masks[2] = bits == 16 ? 0x001F : 0x0000FF;
    } else {
        return e;
    }
    for (const uint32_t m : masks) {
        // Masks that channel cannot scale, or that select bits a 16-bit pixel does not have, leave
        // the colours unread.
        if (!contiguous(m) || (m && (m >> __builtin_ctz(m)) > 255) || (bits == 16 && m > 0xFFFF)) return e;
    }
    // Rows are padded to 32 bits: 3 pixels of 24 bits are 72 bits, so 3 words or 12 bytes.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    if (offBits + stride * rows > size) return e;
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t at = offBits + stride * (height < 0 ? r : rows - 1 - r);
        for (uint64_t x = 0; x < static_cast<uint64_t>(width); ++x) {
            const uint64_t p = at + x * (bits / 8);
            const uint32_t pixel = bits == 16 ? file.u16(p) : bits == 24 ? file.u16(p) | file.u8(p + 2) << 16 : file.u32(p);
            for (int c = 0; c < 3; ++c) e.rgb.push_back(channel(pixel, masks[c]));
        }
    }
    return e;
}

// A true-colour GIF: giflib decodes it, of the bitmap's size; where the model
// read the colours and they are at most 256, each pixel's is exact.
std::string CheckTrueColourGif(const ExpectedImage& e, const std::vector<uint8_t>& gif) {
    DecodedGif d = DecodeGif(gif);
    if (!d.ok) return "giflib cannot decode it: " + d.error;
    if (d.imageCount != 1) return "not exactly one image";
    if (d.width != e.width || d.height != e.height) return "wrong dimensions of a true-colour image";
    if (e.rgb.empty()) return {};
    std::vector<uint32_t> colours;
    // Stops at the 257th distinct colour, which is enough to know there are too many and keeps the
    // linear search short.
    for (size_t i = 0; i < e.rgb.size() && colours.size() <= 256; i += 3) {
        const uint32_t c = e.rgb[i] << 16 | e.rgb[i + 1] << 8 | e.rgb[i + 2];
        if (std::find(colours.begin(), colours.end(), c) == colours.end()) colours.push_back(c);
    }
    // With more than 256 colours the GIF cannot keep them all, so no exact pixel can be demanded.
    if (colours.size() > 256) return {};
    for (size_t p = 0; p < d.pixels.size(); ++p) {
        // Pixels are compared by colour, not by index, because the model does not predict the
        // order of the GIF's table.
        const size_t at = size_t{3} * d.pixels[p];
        if (at + 2 >= d.colorTable.size()) return "a pixel past the colour table";
        for (int c = 0; c < 3; ++c)
            if (d.colorTable[at + c] != e.rgb[3 * p + c]) return "true-colour pixel " + std::to_string(p) + " differs";
    }
    return {};
}

} // namespace

// The whole bitmap in one pass with an (x, y) cursor: a different way from
// the library's, which indexes the rows and decodes one at a time.
std::vector<uint8_t> ReferenceRleDecode(const uint8_t* data, size_t size, uint32_t width, uint32_t rows, bool rle8,
                                        bool* cutShort) {
    std::vector<uint8_t> pixels(size_t{width} * rows, 0);
    bool ended = false; // by an end of bitmap
    // Clips each pixel while the cursor still moves on, so a run past the right edge is dropped
    // rather than wrapped into the next row.
    auto set = [&](uint64_t x, uint64_t y, uint32_t v) {
        if (x < width && y < rows) pixels[y * width + x] = static_cast<uint8_t>(v);
    };
    uint64_t x = 0, y = 0, i = 0;
    while (y < rows && i + 1 < size) {
        const uint32_t a = data[i], b = data[i + 1];
        i += 2;
        if (a > 0) {
            // RLE4 runs alternate the two halves of the byte, high first: count 5 with 0x37 gives
            // 3, 7, 3, 7, 3.
            for (uint32_t k = 0; k < a; ++k) set(x + k, y, rle8 ? b : k % 2 ? b & 0x0F : b >> 4);
            x += a;
        } else if (b == 0) {
            ++y, x = 0;
        } else if (b == 1) {
            ended = true;
            break;
        } else if (b == 2) {
            // A delta needs both of its bytes; if they are missing, the cursor stays where it was
            // and decoding ends.
            if (i + 1 >= size) break;
            x += data[i], y += data[i + 1];
            i += 2;
        } else {
            // A literal run of b pixels; in RLE4, 5 pixels take 3 bytes and the last low half is
            // ignored by the test below.
            const uint32_t bytes = rle8 ? b : (b + 1) / 2;
            for (uint32_t k = 0; k < bytes && i + k < size; ++k) {
                const uint32_t v = data[i + k];
                if (rle8) {
                    set(x + k, y, v);
                } else {
                    set(x + 2 * k, y, v >> 4);
                    if (2 * k + 1 < b) set(x + 2 * k + 1, y, v & 0x0F);
                }
            }
            // The pixels of a truncated literal run are kept, but nothing can follow them.
            if (i + bytes > size) break;
            // Literal runs are padded to an even length, so 3 bytes advance the input by 4.
            i += bytes + bytes % 2;
            x += b;
        }
    }
    // Data that stop within the last row are not cut short: with 3 rows, stopping at y = 1 is, at
    // y = 2 is not.
    if (cutShort) *cutShort = !ended && y + 1 < rows;
    return pixels;
}

// Each return before accepted is set means the layout is refused. Once it is set, data lying
// outside the input only clear complete, which CheckGifAgainst reports separately.
ExpectedImage ModelFullConversion(const uint8_t* bitmap, size_t size) {
    const Bytes file{bitmap, size};
    ExpectedImage e;
    if (file.u16(0) != 0x4D42) return e;
    const uint32_t offBits = file.u32(10), declaredSize = file.u32(2);
    const uint32_t low = file.u8(14), headerSize = file.u32(14);
    bool core = false;
    uint32_t headerBytes;
    // The low byte is tested before the full size, so a size of 0x0128 is taken as a 40-byte
    // header; the order of these tests matters.
    if (low == 12) core = true, headerBytes = 12;
    else if (low == 40) headerBytes = 40;
    else if (headerSize == 52 || headerSize == 56 || headerSize == 108 || headerSize == 124) headerBytes = headerSize;
    else if (headerSize >= 16 && headerSize <= 64) headerBytes = headerSize;
    else return e;
    const bool filterShaped = low == 12 || low == 40;
    // An OS/2 2.x header shorter than 40 bytes reads as zero past its end.
    const Bytes header{bitmap, filterShaped || headerBytes >= 40 ? size : std::min<size_t>(size, 14 + headerBytes)};
    int64_t width, height;
    uint32_t planes, bits, compression = 0, clrUsed = 0;
    if (core) {
        width = file.u16(18), height = file.u16(20), planes = file.u16(22), bits = file.u16(24);
    } else {
        width = static_cast<int32_t>(header.u32(18)), height = static_cast<int32_t>(header.u32(22));
        planes = header.u16(26), bits = header.u16(28), compression = header.u32(30), clrUsed = header.u32(46);
    }
    if (width == 0 || height == 0) return e;
    if (bits == 16 || bits == 24 || bits == 32) return ModelTrueColour(file, offBits, headerBytes, width, height, bits,
                                                                        core ? 0 : compression, size);
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return e;

    const uint32_t entryBytes = core ? 3 : 4, paletteStart = 14 + headerBytes;
    const bool declared = (clrUsed & 0xFFFF) != 0;
    uint32_t count = declared ? clrUsed & 0xFFFF : 1u << bits;
    const bool filterPalette = offBits == paletteStart + entryBytes * count;
    // The pixels begin inside the palette. A declared count is then refused, while a default one
    // is cut to what fits: 8 bits, a 40-byte header and pixels at 182 leave (182 - 54) / 4 = 32
    // entries, and so a 5-bit table.
    if (offBits < paletteStart + entryBytes * count) {
        if (declared || offBits < paletteStart + entryBytes) return e;
        count = (offBits - paletteStart) / entryBytes;
    }
    // Each entry's read must deliver something.
    if (paletteStart + uint64_t{entryBytes} * (count - 1) >= size) return e;
    const uint64_t paletteEnd = std::min<uint64_t>(paletteStart + uint64_t{entryBytes} * count, size);

    const bool rle8 = compression == 1, rle4 = compression == 2;
    if (compression > 2 || (rle8 && bits != 8) || (rle4 && bits != 4)) return e;
    if (width < 1 || width > 65535) return e;
    // Planes do not count for run-length data, where the stride serves only the limit below.
    const uint64_t rowBytes = ((static_cast<uint64_t>(width) * bits + 7) >> 3) * (rle8 || rle4 ? 1 : planes);
    const uint64_t stride = (rowBytes + 3) & ~uint64_t{3};
    // 65532 is the largest multiple of 4 that fits in 16 bits; an 8-bit image 65533 wide needs
    // 65536 and is refused.
    if (stride > 65532) return e;

    bool topDown = false, wrapped = false;
    uint64_t rows;
    int64_t end = 0;
    if (height < 0) {
        // With all of these conditions met, a negative height may be read as ModelConversion reads
        // it, as a large unsigned number, instead of as top-down rows.
        const bool filterReads = filterShaped && !rle8 && !rle4 && filterPalette && paletteEnd != declaredSize &&
                                 stride > 0 && bits != 2;
        const auto heightField = static_cast<uint32_t>(height);
        const int64_t wrappedEnd = static_cast<int32_t>(offBits + static_cast<uint32_t>(stride) * heightField);
        const uint32_t wrappedRows = heightField & 0xFFFF;
        // The wrapped reading holds only if all its rows fit before its end: height -3 with stride
        // 4 asks for 65533 rows, 262132 bytes, so a small file falls back to top-down. At least
        // one row must fit even when the wrapped count is 0.
        if (filterReads && wrappedEnd >= 0 && wrappedEnd <= static_cast<int64_t>(size) &&
            wrappedEnd - static_cast<int64_t>(stride) * std::max<uint32_t>(wrappedRows, 1) >= 0) {
            wrapped = true, rows = wrappedRows, end = wrappedEnd;
        } else {
            if (-height > 65535) return e;
            topDown = true, rows = static_cast<uint64_t>(-height);
        }
    } else {
        if (height > 65535) return e;
        rows = static_cast<uint64_t>(height);
    }
    e.accepted = true;
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(rows);
    e.colorBits = bits == 8 ? colorBitsFor(8, count) : static_cast<int>(bits);
    e.minCodeSize = bits == 1 ? 2 : static_cast<int>(bits);
    for (uint32_t i = 0; i < (1u << e.colorBits); ++i) {
        const bool stored = i < count && i < 256;
        const size_t at = paletteStart + i * entryBytes;
        e.colorTable.push_back(stored ? static_cast<uint8_t>(file.u8(at + 2)) : 0);
        e.colorTable.push_back(stored ? static_cast<uint8_t>(file.u8(at + 1)) : 0);
        e.colorTable.push_back(stored ? static_cast<uint8_t>(file.u8(at)) : 0);
    }

    if (rle8 || rle4) {
        // Checked before decoding, because size - offBits would wrap for an offset past the input.
        e.complete = offBits <= size;
        if (!e.complete) return e;
        bool cutShort = false;
        const std::vector<uint8_t> stored =
            ReferenceRleDecode(bitmap + offBits, size - offBits, e.width, e.height, rle8, &cutShort);
        e.complete = !cutShort;
        for (uint64_t r = 0; r < rows; ++r) {
            // The decoder returns rows in stored order, so bottom-up images are flipped here.
            const uint8_t* row = stored.data() + (topDown ? r : rows - 1 - r) * e.width;
            e.pixels.insert(e.pixels.end(), row, row + e.width);
        }
        return e;
    }
    if (!wrapped) end = offBits + static_cast<int64_t>(stride * rows);
    // Applies even when there are no rows, which the loop below would not test; a stride of 0,
    // from 0 planes, is incomplete too.
    e.complete = stride > 0 && end <= static_cast<int64_t>(size) && end - static_cast<int64_t>(stride) >= 0;
    for (uint64_t r = 0; r < rows && e.complete; ++r) {
        const int64_t rowAt = topDown ? offBits + static_cast<int64_t>(stride * r)
                                      : end - static_cast<int64_t>(stride * (r + 1));
        if (rowAt < 0 || rowAt + static_cast<int64_t>(stride) > static_cast<int64_t>(size)) {
            e.complete = false;
            break;
        }
        for (uint32_t x = 0; x < e.width; ++x) e.pixels.push_back(packedPixel(bitmap + rowAt, x, bits));
    }
    return e;
}

std::string CheckGif(const uint8_t* bitmap, size_t size, const std::vector<uint8_t>& gif) {
    // accepted is not looked at on this path, since ModelConversion does not set it.
    return CheckGifAgainst(ModelConversion(bitmap, size), gif);
}

std::string CheckFullGif(const uint8_t* bitmap, size_t size, const std::vector<uint8_t>& gif) {
    const ExpectedImage e = ModelFullConversion(bitmap, size);
    if (!e.accepted) return "success for a layout the full reader refuses";
    if (e.trueColour) return CheckTrueColourGif(e, gif);
    return CheckGifAgainst(e, gif);
}

std::string CheckGifAgainst(const ExpectedImage& e, const std::vector<uint8_t>& gif) {
    if (e.colorBits < 1 || e.colorBits > 8) return "success for a bit count the driver refuses";
    if (!e.complete) return "success although stored rows lie outside the input";
    const size_t tableBytes = size_t{3} << e.colorBits;
    // 24 is 13 bytes up to the colour table, 10 of image descriptor and 1 of code size, so the
    // fixed index used below lies inside the GIF.
    if (gif.size() < 24 + tableBytes || std::string(gif.begin(), gif.begin() + 6) != "GIF87a")
        return "no GIF87a header";
    if (gif.back() != 0x3B) return "no Trailer at the end";
    if (gif[13 + tableBytes + 10] != e.minCodeSize)
        return "wrong LZW Minimum Code Size";
    if (e.height == 0) {
        // A negative height whose low 16 bits are 0 leaves no rows: the image
        // data of an image without pixels, which decoders refuse to show.
        static const std::vector<uint8_t> kEmpty2 = {0x02, 0x01, 0x2C, 0x00, 0x3B};
        static const std::vector<uint8_t> kEmpty4 = {0x04, 0x02, 0x30, 0x02, 0x00, 0x3B};
        static const std::vector<uint8_t> kEmpty8 = {0x08, 0x03, 0x00, 0x03, 0x02, 0x00, 0x3B};
        const auto& tail = e.minCodeSize == 2 ? kEmpty2 : e.minCodeSize == 4 ? kEmpty4 : kEmpty8;
        const size_t data = 13 + tableBytes + 10;
        // The size is compared first, which keeps std::equal from reading past the GIF's end.
        if (gif.size() != data + tail.size() || !std::equal(tail.begin(), tail.end(), gif.begin() + data))
            return "an image without rows, but not the image data of one without pixels";
        return {};
    }
    DecodedGif d = DecodeGif(gif);
    if (!d.ok) return "giflib cannot decode it: " + d.error;
    if (d.imageCount != 1) return "not exactly one image";
    // The logical screen and the single image must both have the bitmap's size.
    if (d.screenWidth != e.width || d.screenHeight != e.height || d.width != e.width ||
        d.height != e.height)
        return "wrong dimensions: " + std::to_string(d.width) + "x" + std::to_string(d.height) +
               " for " + std::to_string(e.width) + "x" + std::to_string(e.height);
    if (d.colorTable != e.colorTable) return "wrong Global Color Table";
    if (d.pixels != e.pixels) {
        // If one pixel list is a prefix of the other, the index reported is the length of the
        // shorter.
        size_t i = 0;
        while (i < d.pixels.size() && i < e.pixels.size() && d.pixels[i] == e.pixels[i]) ++i;
        return "pixel " + std::to_string(i) + " differs";
    }
    return {};
}
