#include "dib/layout.h"

#include <cstring>

#include "dib/header_bytes.h"
#include "qtxogif.h"
#include "stream/stream.h"

namespace qtx {

namespace {

constexpr int32_t kFileHeaderBytes = 14;
constexpr int32_t kInfoHeaderBytes = 40;
constexpr int32_t kCoreHeaderBytes = 12;
constexpr int32_t kOs2MinHeaderBytes = 16;
constexpr int32_t kOs2MaxHeaderBytes = 64;
constexpr uint16_t kBitmapType = 0x4D42; // "BM"
constexpr size_t kPaletteSlots = 256;
constexpr uint64_t kMaxStride = 65532;
constexpr int64_t kMaxDimension = 65535;

constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;

enum class HeaderKind { Info, Core, Os2 };

// What the information header says, whatever its kind.
struct Header {
    HeaderKind kind;
    uint32_t bytes;       // where the palette starts, after the file header
    bool filterShaped;    // a header the exports read (size byte 40 or 12)
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bits;
    uint32_t compression;
    uint32_t clrUsed;
};

// The header's kind: the exports decide by the size field's low byte alone
// (40 or 12), and what they read must read the same here; the later
// Windows headers and the OS/2 2.x header are told by their whole size. An
// OS/2 2.x header may stop after any field from the bit count on; what it
// leaves out reads as zero.
int16_t readHeader(Stream* input, Header& h) {
    uint8_t b[kInfoHeaderBytes];
    if (!ReadHeaderRecord(input, b, kInfoHeaderBytes)) return QTX_ERR_INPUT_READ;
    const uint32_t size = LoadU32(b);
    h.filterShaped = b[0] == kInfoHeaderBytes || b[0] == kCoreHeaderBytes;
    if (b[0] == kCoreHeaderBytes) {
        if (StreamSeek(input, kFileHeaderBytes, 0) != 0) return QTX_ERR_INPUT_READ;
        if (!ReadHeaderRecord(input, b, kCoreHeaderBytes)) return QTX_ERR_INPUT_READ;
        h.kind = HeaderKind::Core;
        h.bytes = kCoreHeaderBytes;
        h.width = LoadU16(b + 4);
        h.height = LoadU16(b + 6);
        h.planes = LoadU16(b + 8);
        h.bits = LoadU16(b + 10);
        h.compression = kCompressionNone;
        h.clrUsed = 0;
        return 0;
    }
    if (b[0] == kInfoHeaderBytes) {
        h.kind = HeaderKind::Info;
        h.bytes = kInfoHeaderBytes;
    } else if (size == 52 || size == 56 || size == 108 || size == 124) {
        // V2 to V5: colour masks, colour space and profile fields follow
        // the 40 bytes; none of them matters to palette indices.
        h.kind = HeaderKind::Info;
        h.bytes = size;
    } else if (size >= kOs2MinHeaderBytes && size <= kOs2MaxHeaderBytes) {
        h.kind = HeaderKind::Os2;
        h.bytes = size;
        if (size < kInfoHeaderBytes) std::memset(b + size, 0, kInfoHeaderBytes - size);
    } else {
        return QTX_ERR_UNSUPPORTED;
    }
    h.width = static_cast<int32_t>(LoadU32(b + 4));
    h.height = static_cast<int32_t>(LoadU32(b + 8));
    h.planes = LoadU16(b + 12);
    h.bits = LoadU16(b + 14);
    h.compression = LoadU32(b + 16);
    h.clrUsed = LoadU32(b + 32);
    return 0;
}

PixelCoding codingOf(uint32_t compression) {
    return compression == kCompressionRle8   ? PixelCoding::Rle8
           : compression == kCompressionRle4 ? PixelCoding::Rle4
                                             : PixelCoding::Plain;
}

// The pixel coding a bit count and compression ask for, or 350.
int16_t checkCoding(const Header& h, PixelCoding& coding) {
    switch (h.compression) {
    case kCompressionNone: coding = PixelCoding::Plain; return 0;
    case kCompressionRle8: coding = PixelCoding::Rle8; return h.bits == 8 ? 0 : QTX_ERR_UNSUPPORTED;
    case kCompressionRle4: coding = PixelCoding::Rle4; return h.bits == 4 ? 0 : QTX_ERR_UNSUPPORTED;
    default: return QTX_ERR_UNSUPPORTED; // bit fields, Huffman, JPEG, PNG ... on palette indices
    }
}

// The stored row as the exports compute it: planes multiply it (a plain
// bitmap of two planes has its pixels in the first half of each row).
// Compressed rows are decoded into a plain row of one plane.
int16_t strideOf(const Header& h, PixelCoding coding, uint16_t& stride) {
    if (h.width < 1 || h.width > kMaxDimension) return QTX_ERR_BAD_LAYOUT;
    const uint64_t planes = coding == PixelCoding::Plain ? h.planes : 1;
    const uint64_t rowBytes = ((static_cast<uint64_t>(h.width) * h.bits + 7) >> 3) * planes;
    const uint64_t rounded = (rowBytes + 3) & ~uint64_t{3};
    if (rounded > kMaxStride) return QTX_ERR_BAD_LAYOUT;
    stride = static_cast<uint16_t>(rounded);
    return 0;
}

int32_t inputLength(Stream* input) {
    if (StreamSeek(input, 0, 2) != 0) return -1;
    return StreamTell(input);
}

} // namespace

int16_t ReadBitmapLayout(Stream* input, BitmapLayout& layout) {
    BitmapLayout& L = layout;
    uint8_t fileHeader[kFileHeaderBytes];
    if (!ReadHeaderRecord(input, fileHeader, kFileHeaderBytes)) return QTX_ERR_INPUT_READ;
    if (LoadU16(fileHeader) != kBitmapType) return QTX_ERR_UNSUPPORTED;
    const uint32_t declaredSize = LoadU32(fileHeader + 2);
    const uint32_t offBits = LoadU32(fileHeader + 10);

    Header h{};
    if (int16_t r = readHeader(input, h)) return r;
    if (h.width == 0 || h.height == 0) return QTX_ERR_BAD_LAYOUT;
    // Pixels that are colours, not indices: true colour, as the exports
    // report it (they give 351 to 64 bits as well).
    if (h.bits == 16 || h.bits == 24 || h.bits == 32 || h.bits == 48 || h.bits == 64) return QTX_ERR_NO_PALETTE;
    if (h.bits != 1 && h.bits != 2 && h.bits != 4 && h.bits != 8) return QTX_ERR_UNSUPPORTED;

    // The palette: biClrUsed's low 16 bits when set (as the exports count),
    // else 2^bits. When the count comes from the bit count alone and the
    // pixels begin before its end, the palette is what fits before them.
    const uint32_t entryBytes = h.kind == HeaderKind::Core ? 3 : 4;
    const uint32_t paletteStart = kFileHeaderBytes + h.bytes;
    const bool declared = (h.clrUsed & 0xFFFF) != 0;
    uint32_t count = declared ? (h.clrUsed & 0xFFFF) : 1u << h.bits;
    const bool filterPalette = offBits == paletteStart + entryBytes * count;
    bool overlaps = offBits < paletteStart + entryBytes * count;
    if (overlaps && !declared && offBits >= paletteStart + entryBytes) {
        count = (offBits - paletteStart) / entryBytes;
        overlaps = false;
    }
    // The 40 bytes read leave an information header's palette next; a core
    // header was read again from its start. Other headers end elsewhere.
    if (!h.filterShaped && StreamSeek(input, static_cast<int32_t>(paletteStart), 0) != 0)
        return QTX_ERR_INPUT_READ;
    // Every entry is read, as the exports do, so that a palette cut short
    // fails the same way; the table keeps the first 256.
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t entry[4];
        if (!ReadHeaderRecord(input, entry, static_cast<int32_t>(entryBytes))) return QTX_ERR_INPUT_READ;
        if (i < kPaletteSlots) {
            L.palette[i] = RGBQUAD{entry[0], entry[1], entry[2], entryBytes == 4 ? entry[3] : uint8_t{0}};
        }
    }
    for (size_t i = count; i < kPaletteSlots; ++i) L.palette[i] = RGBQUAD{};
    L.paletteCount = static_cast<uint16_t>(count);
    const int32_t paletteEnd = StreamTell(input);
    if (overlaps) return QTX_ERR_BAD_LAYOUT; // the pixels would begin inside the palette

    PixelCoding coding = PixelCoding::Plain;
    if (int16_t r = strideOf(h, codingOf(h.compression), L.stride)) return r;
    if (int16_t r = checkCoding(h, coding)) return r;
    L.coding = coding;
    L.width = static_cast<uint16_t>(h.width);
    L.bits = h.bits;
    L.pixelOffset = offBits;
    L.inputLength = inputLength(input);
    if (L.inputLength < 0) return QTX_ERR_INPUT_READ;

    // A negative height is a top-down bitmap, unless the exports would
    // convert it: they take it as unsigned, and the end of the pixel data,
    // computed in 32 bits, may wrap round to a place from which every row
    // they read lies inside the input.
    if (h.height < 0) {
        const bool filterReads = h.filterShaped && L.coding == PixelCoding::Plain && filterPalette &&
                                 static_cast<uint32_t>(paletteEnd) != declaredSize && L.stride > 0 && h.bits != 2;
        const uint32_t heightField = static_cast<uint32_t>(h.height);
        const auto wrappedEnd = static_cast<int32_t>(offBits + L.stride * heightField);
        const uint16_t wrappedRows = static_cast<uint16_t>(heightField);
        const int64_t firstRead = int64_t{wrappedEnd} - int64_t{L.stride} * (wrappedRows ? wrappedRows : 1);
        if (filterReads && wrappedEnd >= 0 && wrappedEnd <= L.inputLength && firstRead >= 0) {
            L.topDown = false;
            L.rows = wrappedRows;
            L.heightField = heightField;
            L.pixelEnd = wrappedEnd;
            return 0;
        }
        if (-int64_t{h.height} > kMaxDimension) return QTX_ERR_BAD_LAYOUT;
        L.topDown = true;
        L.rows = static_cast<uint16_t>(-h.height);
    } else {
        if (h.height > kMaxDimension) return QTX_ERR_BAD_LAYOUT;
        L.topDown = false;
        L.rows = static_cast<uint16_t>(h.height);
    }
    L.heightField = L.rows;
    L.pixelEnd = L.coding == PixelCoding::Plain ? int64_t{offBits} + int64_t{L.stride} * L.rows
                                                : int64_t{L.inputLength};
    // Stream positions are signed 32-bit: rows that end past INT32_MAX can
    // never be read, whatever the input holds. Too large for the converter.
    if (L.pixelEnd > INT32_MAX) return QTX_ERR_BAD_LAYOUT;
    return 0;
}

} // namespace qtx
