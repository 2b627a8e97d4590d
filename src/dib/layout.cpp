// The modern layout reader (layout.h). Free, so long as it agrees with the
// exports' reader wherever that one converts (tests/dib/layout_test.cpp,
// tests/e2e/suite_test.cpp, modern_reader_test.cpp).
#include "dib/layout.h"

#include <cstring>

#include "dib/header_bytes.h"
#include "qtxogif.h"
#include "stream/stream.h"

namespace qtx {

namespace {

constexpr size_t kPaletteSlots = 256;
// Strides are 32-bit: the widest row, 65,535 pixels of 32 bits, fits.
constexpr uint64_t kMaxStride = 65535u * 4u;
constexpr int64_t kMaxDimension = 65535;
constexpr uint32_t kFilterMaxStride = 65532; // the exports' rows are counted in 16 bits
constexpr int32_t kMaskBytes = 12; // red, green, blue: after a 40-byte header, or inside a later one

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

void takeFields(const BITMAPINFOHEADER& info, Header& h) {
    h.width = info.biWidth;
    h.height = info.biHeight;
    h.planes = info.biPlanes;
    h.bits = info.biBitCount;
    h.compression = info.biCompression;
    h.clrUsed = info.biClrUsed;
}

// The header's kind: the exports decide by the size field's low byte alone
// (40 or 12), and what they read must read the same here; the later
// Windows headers and the OS/2 2.x header are told by their whole size. An
// OS/2 2.x header may stop after any field from the bit count on; what it
// leaves out reads as zero.
int16_t readHeader(Stream* input, Header& h) {
    uint8_t b[kInfoHeaderBytes];
    const int32_t got = ReadHeaderBytes(input, b, kInfoHeaderBytes);
    if (got == 0) return QTX_ERR_INPUT_READ;
    const uint32_t size = LoadU32(b + kInfoSize);
    h.filterShaped = b[0] == kInfoHeaderBytes || b[0] == kCoreHeaderBytes;
    if (b[0] == kCoreHeaderBytes) {
        if (StreamSeek(input, kFileHeaderBytes, 0) != 0) return QTX_ERR_INPUT_READ;
        if (ReadHeaderBytes(input, b, kCoreHeaderBytes) < kCoreHeaderBytes) return QTX_ERR_INPUT_READ;
        h.kind = HeaderKind::Core;
        h.bytes = kCoreHeaderBytes;
        BITMAPCOREHEADER core;
        BITMAPINFOHEADER info;
        UnpackCoreHeader(b, core, info);
        takeFields(info, h);
        return 0;
    }
    // A header that the input ends inside of is cut short (8), not one of
    // zero fields to be refused for what they say. Only the 40 bytes read
    // count: a longer header's rest is passed over.
    constexpr auto kInfoBytes = static_cast<uint32_t>(kInfoHeaderBytes);
    const uint32_t needed = b[0] == kInfoHeaderBytes ? kInfoBytes : size < kInfoBytes ? size : kInfoBytes;
    const bool known = b[0] == kInfoHeaderBytes || IsLaterInfoHeaderSize(size) ||
                       (size >= kOs2MinHeaderBytes && size <= kOs2MaxHeaderBytes);
    if (known && static_cast<uint32_t>(got) < needed) return QTX_ERR_INPUT_READ;
    if (b[0] == kInfoHeaderBytes) {
        h.kind = HeaderKind::Info;
        h.bytes = kInfoHeaderBytes;
    } else if (IsLaterInfoHeaderSize(size)) {
        // V2 to V5: colour masks, colour space and profile fields follow
        // the 40 bytes; none of them matters to palette indices.
        h.kind = HeaderKind::Info;
        h.bytes = size;
    } else if (size >= kOs2MinHeaderBytes && size <= kOs2MaxHeaderBytes) {
        h.kind = HeaderKind::Os2;
        h.bytes = size;
        if (size < kInfoHeaderBytes) std::memset(b + size, 0, kInfoHeaderBytes - size);
    } else {
        h.bytes = size;
        return QTX_ERR_UNSUPPORTED;
    }
    BITMAPINFOHEADER info;
    UnpackInfoHeader(b, info);
    takeFields(info, h);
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
int16_t strideOf(const Header& h, PixelCoding coding, uint32_t& stride) {
    if (h.width < 1 || h.width > kMaxDimension) return QTX_ERR_BAD_LAYOUT;
    const uint64_t planes = coding == PixelCoding::Plain ? h.planes : 1;
    const uint64_t rowBytes = ((static_cast<uint64_t>(h.width) * h.bits + 7) >> 3) * planes;
    const uint64_t rounded = (rowBytes + 3) & ~uint64_t{3};
    if (rounded > kMaxStride) return QTX_ERR_BAD_LAYOUT;
    stride = static_cast<uint32_t>(rounded);
    return 0;
}

int32_t inputLength(Stream* input) {
    if (StreamSeek(input, 0, 2) != 0) return -1;
    return StreamTell(input);
}

// The signatures of the image formats people take for bitmaps.
LayoutOtherFormat otherFormatOf(const uint8_t* b) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(b, kPng, 8) == 0) return LayoutOtherFormat::Png;
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return LayoutOtherFormat::Jpeg;
    if (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0) return LayoutOtherFormat::Gif;
    if (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0) return LayoutOtherFormat::Tiff;
    if (std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) return LayoutOtherFormat::Webp;
    return LayoutOtherFormat::None;
}

int16_t refuse(BitmapLayout& L, int16_t code, LayoutRefusal why, uint64_t value) {
    L.refusal = why;
    L.refusalValue = value;
    return code;
}

// A mask of contiguous bits inside a pixel of `pixelBits`, or none at all.
bool fieldOf(uint32_t mask, uint16_t pixelBits, ColourField& f) {
    f = ColourField{mask, 0, 0};
    if (mask == 0) return true;
    if (pixelBits < 32 && (mask >> pixelBits) != 0) return false;
    f.shift = static_cast<uint8_t>(__builtin_ctz(mask));
    const uint32_t run = mask >> f.shift;
    if ((run & (run + 1)) != 0) return false; // a gap in the mask
    f.bits = static_cast<uint8_t>(32 - __builtin_clz(run));
    return true;
}

// True colour: the coding and the colour fields. 24 bits are blue, green,
// red bytes in any header; 16 and 32 bits, from a Windows information
// header only, have the masks the bitmap gives (BI_BITFIELDS, with or
// without an alpha mask, which is ignored) or else 5-5-5 and 8-8-8 (the top
// byte or bit unused).
int16_t readColourFields(Stream* input, const Header& h, BitmapLayout& L) {
    const bool windows = h.kind == HeaderKind::Info;
    if (h.bits == 24) {
        if (h.compression != kCompressionNone)
            return refuse(L, QTX_ERR_UNSUPPORTED, LayoutRefusal::Compression, h.compression);
        return 0;
    }
    if (!windows) return refuse(L, QTX_ERR_UNSUPPORTED, LayoutRefusal::BitDepth, h.bits);
    uint32_t masks[3];
    if (h.compression == kCompressionNone) {
        if (h.bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
        else masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    } else if (h.compression == kCompressionBitFields || h.compression == kCompressionAlphaBitFields) {
        uint8_t b[kMaskBytes];
        if (StreamSeek(input, kFileHeaderBytes + kInfoHeaderBytes, 0) != 0) return QTX_ERR_INPUT_READ;
        if (StreamRead(b, 1, kMaskBytes, input) != kMaskBytes) return QTX_ERR_INPUT_READ;
        for (int i = 0; i < 3; ++i) masks[i] = LoadU32(b + 4 * i);
    } else {
        return refuse(L, QTX_ERR_UNSUPPORTED, LayoutRefusal::Compression, h.compression);
    }
    if (!fieldOf(masks[0], h.bits, L.red) || !fieldOf(masks[1], h.bits, L.green) ||
        !fieldOf(masks[2], h.bits, L.blue))
        return refuse(L, QTX_ERR_UNSUPPORTED, LayoutRefusal::Compression, h.compression);
    return 0;
}

// Where the headers (and masks after a 40-byte header) end: the pixels of
// a true-colour bitmap may begin there at the earliest.
uint32_t headersEnd(const Header& h) {
    uint32_t masks = 0;
    if (h.kind == HeaderKind::Info && h.bytes == kInfoHeaderBytes) {
        if (h.compression == kCompressionBitFields) masks = kMaskBytes;
        if (h.compression == kCompressionAlphaBitFields) masks = kMaskBytes + 4;
    }
    return kFileHeaderBytes + h.bytes + masks;
}

// A refusal of the stride tells of a row too wide only when the width is
// one (a negative width is a layout that makes no sense).
int16_t refuseStride(BitmapLayout& L, int16_t code, const Header& h) {
    if (h.width < 1) return code;
    return refuse(L, code, LayoutRefusal::RowTooWide, static_cast<uint64_t>(h.width));
}

// The rows of a bitmap that is not one the exports read through a wrapped
// height: top-down for a negative height, each at most 65,535 rows.
int16_t placeRows(const Header& h, BitmapLayout& L) {
    const int64_t height = h.height;
    if ((height < 0 ? -height : height) > kMaxDimension) return QTX_ERR_BAD_LAYOUT;
    L.topDown = height < 0;
    L.rows = static_cast<uint32_t>(height < 0 ? -height : height);
    L.heightField = L.rows;
    L.pixelEnd = L.coding == PixelCoding::Plain ? int64_t{L.pixelOffset} + int64_t{L.stride} * L.rows
                                                : int64_t{L.inputLength};
    // Stream positions are signed 32-bit: rows that end past INT32_MAX can
    // never be read, whatever the input holds. Too large for the converter.
    if (L.pixelEnd > INT32_MAX) return QTX_ERR_BAD_LAYOUT;
    return 0;
}

// 16, 24 and 32 bits: the colour fields, the rows, no palette (one a
// bitmap carries anyway is only a hint for palettized displays).
int16_t readTrueColour(Stream* input, const Header& h, uint32_t offBits, BitmapLayout& L) {
    if (int16_t r = readColourFields(input, h, L)) return r;
    L.coding = PixelCoding::Plain;
    if (int16_t r = strideOf(h, PixelCoding::Plain, L.stride)) return refuseStride(L, r, h);
    L.paletteCount = 0;
    std::memset(L.palette, 0, sizeof L.palette);
    L.pixelOffset = offBits;
    if (offBits < headersEnd(h)) return QTX_ERR_BAD_LAYOUT; // the pixels would begin inside the headers
    L.inputLength = inputLength(input);
    if (L.inputLength < 0) return QTX_ERR_INPUT_READ;
    return placeRows(h, L);
}

} // namespace

int16_t ReadBitmapLayout(Stream* input, BitmapLayout& layout) {
    BitmapLayout& L = layout;
    L.refusal = LayoutRefusal::None;
    L.otherFormat = LayoutOtherFormat::None;
    L.refusalValue = 0;
    L.headerSize = 0;
    L.compression = 0;
    L.bits = 0;
    L.width = 0;
    L.rows = 0;
    L.topDown = false;
    L.red = L.green = L.blue = ColourField{};
    uint8_t fileHeader[kFileHeaderBytes];
    if (!ReadHeaderRecord(input, fileHeader, kFileHeaderBytes)) {
        const bool empty = StreamSeek(input, 0, 2) == 0 && StreamTell(input) == 0;
        if (empty) return refuse(L, QTX_ERR_INPUT_READ, LayoutRefusal::Empty, 0);
        return QTX_ERR_INPUT_READ;
    }
    if (LoadU16(fileHeader + kFileType) != kBitmapType) {
        L.otherFormat = otherFormatOf(fileHeader);
        return refuse(L, QTX_ERR_UNSUPPORTED,
                      L.otherFormat == LayoutOtherFormat::None ? LayoutRefusal::NotBitmap : LayoutRefusal::OtherFormat,
                      0);
    }
    const uint32_t declaredSize = LoadU32(fileHeader + kFileSize);
    const uint32_t offBits = LoadU32(fileHeader + kFileOffBits);

    Header h{};
    if (int16_t r = readHeader(input, h)) {
        return r == QTX_ERR_UNSUPPORTED ? refuse(L, r, LayoutRefusal::HeaderSize, h.bytes) : r;
    }
    L.headerSize = h.bytes;
    L.compression = h.compression;
    L.bits = h.bits;
    if (h.width > 0) L.width = static_cast<uint32_t>(h.width);
    if (h.width == 0 || h.height == 0) return QTX_ERR_BAD_LAYOUT;
    // 48 and 64 bits, colours of 16 bits each, are refused as the exports
    // refuse every true colour.
    if (h.bits == 48 || h.bits == 64) return refuse(L, QTX_ERR_NO_PALETTE, LayoutRefusal::BitDepth, h.bits);
    if (h.bits == 16 || h.bits == 24 || h.bits == 32) return readTrueColour(input, h, offBits, L);
    if (h.bits != 1 && h.bits != 2 && h.bits != 4 && h.bits != 8) {
        // A JPEG or PNG held in a bitmap has no bit count of its own: the
        // compression is what is not read.
        const bool embedded = h.kind == HeaderKind::Info &&
                              (h.compression == kCompressionJpeg || h.compression == kCompressionPng);
        if (embedded) return refuse(L, QTX_ERR_UNSUPPORTED, LayoutRefusal::Compression, h.compression);
        return refuse(L, QTX_ERR_UNSUPPORTED, LayoutRefusal::BitDepth, h.bits);
    }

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
    if (int16_t r = strideOf(h, codingOf(h.compression), L.stride)) return refuseStride(L, r, h);
    if (int16_t r = checkCoding(h, coding)) return refuse(L, r, LayoutRefusal::Compression, h.compression);
    L.coding = coding;
    L.pixelOffset = offBits;
    L.inputLength = inputLength(input);
    if (L.inputLength < 0) return QTX_ERR_INPUT_READ;

    // A negative height is a top-down bitmap, unless the exports would
    // convert it: they take it as unsigned, and the end of the pixel data,
    // computed in 32 bits, may wrap round to a place from which every row
    // they read lies inside the input.
    if (h.height < 0) {
        const bool filterReads = h.filterShaped && L.coding == PixelCoding::Plain && filterPalette &&
                                 static_cast<uint32_t>(paletteEnd) != declaredSize && L.stride > 0 &&
                                 L.stride <= kFilterMaxStride && h.bits != 2;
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
    }
    return placeRows(h, L);
}

} // namespace qtx
