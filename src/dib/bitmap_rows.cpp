// The modern path's rows (bitmap_rows.h). Free
// (tests/dib/true_colour_rows_test.cpp, tests/e2e/suite_test.cpp).
#include "dib/bitmap_rows.h"

#include <cstring>

#include "dib/header_bytes.h"
#include "dib/row_source.h"
#include "platform/block.h"
#include "qtxogif.h"
#include "stream/stream.h"

namespace qtx {

namespace {

// The callback the run-length decoder reads through: `offset` counts from the start of the pixel
// data, not of the file. A failed seek gives -1; otherwise the count delivered goes back as it is,
// short or not.
int32_t readCompressed(void* context, uint32_t offset, uint8_t* into, int32_t count) {
    auto* r = static_cast<BitmapRows*>(context);
    if (StreamSeek(r->input, static_cast<int32_t>(r->layout->pixelOffset + offset), 0) != 0) return -1;
    return StreamRead(into, 1, count, r->input);
}

// A plain row read in full from `offset`; a short read is a failing input,
// since the rows were checked to lie inside it.
bool readPlainRow(BitmapRows& r, int64_t offset) {
    const int32_t stride = static_cast<int32_t>(r.layout->stride);
    if (StreamSeek(r.input, static_cast<int32_t>(offset), 0) != 0) return false;
    const int32_t got = StreamRead(r.row, 1, stride, r.input);
    // A layout of zero planes has a stride of 0, which a read of 0 bytes would match; the first
    // test makes that a failure.
    return got > 0 && got == stride;
}

// round(v x 255 / (2^bits - 1)), as the common readers scale a field; never
// a tie, since 2 x 255 x v is even and (2k + 1)(2^bits - 1) odd.
uint8_t scaleField(uint32_t v, unsigned bits) {
    const uint64_t max = (uint64_t{1} << bits) - 1;
    // Adding max before dividing by 2 x max rounds to nearest: for 5 bits and v = 16, (8160 + 31)
    // / 62 = 132. The sum is 64-bit because a field may be up to 32 bits wide.
    return static_cast<uint8_t>((uint64_t{v} * 510 + max) / (2 * max));
}

// Fields of no bits or more than kTableBits get no table; colourOf must branch on the same limits.
void makeTables(BitmapRows& r) {
    const ColourField* fields[3] = {&r.layout->red, &r.layout->green, &r.layout->blue};
    for (int c = 0; c < 3; ++c) {
        const unsigned bits = fields[c]->bits;
        if (bits == 0 || bits > BitmapRows::kTableBits) continue;
        for (uint32_t v = 0; v < (1u << bits); ++v) r.scale[c][v] = scaleField(v, bits);
    }
}

inline uint8_t colourOf(const BitmapRows& r, int c, const ColourField& f, uint32_t pixel) {
    if (f.bits == 0) return 0;
    const uint32_t v = (pixel & f.mask) >> f.shift;
    return f.bits <= BitmapRows::kTableBits ? r.scale[c][v] : scaleField(v, f.bits);
}

// Shift and bit count identify a mask completely, since the layout reader refuses masks with gaps.
bool isField(const ColourField& f, uint8_t shift, uint8_t bits) { return f.shift == shift && f.bits == bits; }

} // namespace

// A failure returns with blocks possibly still held, so the caller's BitmapRowsEnd is needed then
// too.
int16_t BitmapRowsBegin(BitmapRows& r, Stream* input, const BitmapLayout& layout) {
    BitmapRowsEnd(r);
    r.input = input;
    r.layout = &layout;
    if (!r.rowBlock.Take(GMEM_MOVEABLE | GMEM_ZEROINIT, layout.stride)) return QTX_ERR_NO_MEMORY;
    r.row = r.rowBlock.Get();
    if (layout.TrueColour()) makeTables(r);
    if (layout.coding == PixelCoding::Plain) {
        if (layout.pixelEnd > layout.inputLength) return QTX_ERR_INPUT_SEEK;
        // The top row, also of a wrapped height that gives no rows (the
        // exports read it all the same).
        const int64_t top = layout.topDown ? int64_t{layout.pixelOffset} : layout.pixelEnd - layout.stride;
        // Seeking here first keeps a failed seek (7) apart from a failed read (8); readPlainRow
        // reports both as false.
        if (StreamSeek(input, static_cast<int32_t>(top), 0) != 0) return QTX_ERR_INPUT_SEEK;
        return readPlainRow(r, top) ? 0 : QTX_ERR_INPUT_READ;
    }
    // This also keeps the subtraction below from wrapping; an offset equal to the length leaves 0
    // bytes of data.
    if (layout.pixelOffset > static_cast<uint32_t>(layout.inputLength)) return QTX_ERR_INPUT_SEEK;
    r.image = RleImage{layout.coding == PixelCoding::Rle8 ? RleFormat::Rle8 : RleFormat::Rle4,
                       static_cast<uint16_t>(layout.width), static_cast<uint16_t>(layout.rows)};
    // The callback's context is the record's own address, so the record must not move while rows
    // are read.
    r.data = RleInput{readCompressed, &r, static_cast<uint32_t>(layout.inputLength) - layout.pixelOffset};
    if (!r.indexBlock.Take(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<uint32_t>(sizeof(RleRowStart)) * layout.rows))
        return QTX_ERR_NO_MEMORY;
    r.index = r.indexBlock.Get<RleRowStart>();
    if (const int e = RleIndexRows(r.image, r.data, r.index))
        return e == kRleDataEndsEarly ? QTX_ERR_INPUT_SEEK : QTX_ERR_INPUT_READ;
    return BitmapRowsLoad(r, 0) ? 0 : QTX_ERR_INPUT_READ;
}

// `row` is not checked: the caller keeps it below the layout's rows.
bool BitmapRowsLoad(BitmapRows& r, uint32_t row) {
    const BitmapLayout& L = *r.layout;
    if (L.coding == PixelCoding::Plain) {
        // Bottom-up rows count back from pixelEnd: with pixels at 54, stride 8 and 3 rows,
        // pixelEnd is 78, row 0 lies at 70 and row 2 at 54.
        const int64_t offset = L.topDown ? int64_t{L.pixelOffset} + int64_t{L.stride} * row
                                         : L.pixelEnd - int64_t{L.stride} * (row + 1);
        return readPlainRow(r, offset);
    }
    const uint32_t stored = L.topDown ? row : L.rows - 1u - row;
    // Clearing first leaves index 0, not the previous row's pixels, wherever the decoder writes
    // nothing.
    std::memset(r.row, 0, L.stride);
    return RleDecodeRow(r.image, r.data, r.index[stored], r.row) == 0;
}

// For a bottom-up bitmap of 3 rows, stored row 0 is image row 2; BitmapRowsLoad turns it back into
// a place in the file.
bool BitmapRowsLoadStored(BitmapRows& r, uint32_t row) {
    const BitmapLayout& L = *r.layout;
    return BitmapRowsLoad(r, L.topDown ? row : L.rows - 1u - row);
}

void BitmapRowsIndices(const BitmapRows& r, uint8_t* indices) {
    UnpackRowIndices(r.row, r.layout->bits, r.layout->width, indices);
}

void BitmapRowsColours(const BitmapRows& r, uint8_t* rgb) {
    const BitmapLayout& L = *r.layout;
    const uint8_t* p = r.row;
    const uint32_t width = L.width;
    // 24-bit layouts carry empty colour fields, so the general loop below would give black.
    if (L.bits == 24) {
        for (uint32_t x = 0; x < width; ++x, p += 3, rgb += 3) rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
        return;
    }
    // Eight-bit fields need no scaling: pixel 0x00112233 is stored as 33 22 11 00 and comes out as
    // 11 22 33.
    if (L.bits == 32 && isField(L.red, 16, 8) && isField(L.green, 8, 8) && isField(L.blue, 0, 8)) {
        for (uint32_t x = 0; x < width; ++x, p += 4, rgb += 3) rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
        return;
    }
    const unsigned bytes = L.bits / 8;
    for (uint32_t x = 0; x < width; ++x, p += bytes, rgb += 3) {
        const uint32_t pixel = bytes == 2 ? LoadU16(p) : LoadU32(p);
        rgb[0] = colourOf(r, 0, L.red, pixel);
        rgb[1] = colourOf(r, 1, L.green, pixel);
        rgb[2] = colourOf(r, 2, L.blue, pixel);
    }
}

// `row` and `index` point into the blocks, so they are cleared along with them.
void BitmapRowsEnd(BitmapRows& r) {
    r.rowBlock.Release();
    r.row = nullptr;
    r.indexBlock.Release();
    r.index = nullptr;
}

} // namespace qtx
