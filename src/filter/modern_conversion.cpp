// The modern path: the layout reader, the bitmap's rows top row first
// (palette indices as they are; true colour through the quantiser, in two
// passes over the input), the encoder. Palettized bitmaps give the bytes,
// codes and progress values the exports' walk over the same rows gives.
//
// Free, so long as it writes the exports' bytes, codes and progress values
// wherever they convert (tests/e2e/suite_test.cpp,
// tests/filter/modern_progress_test.cpp, conversion_info_test.cpp).

#include "dib/bitmap_rows.h"
#include "dib/layout.h"
#include "dib/pixel_limit.h"
#include "dib/row_source.h"
#include "filter/filter.h"
#include "gif/gif.h"
#include "platform/platform.h"
#include "qtxogif.h"
#include "quant/quantiser.h"
#include "stream/stream.h"

namespace qtx {

namespace {

// True colour: the histogram pass reports up to here, the mapping pass on
// to the end.
constexpr uint16_t kHistogramProgressEnd = kModernProgressEnd / 2;

// start + (end - start) x done / total: for a palettized bitmap, with the
// height field as total, the values the exports' arithmetic gives.
uint16_t progressShare(uint16_t start, uint16_t end, uint64_t done, uint64_t total) {
    return static_cast<uint16_t>(start + (uint64_t{static_cast<uint16_t>(end - start)} * done) / total);
}

// Reports a value unless it is the last one reported. Returns the answer,
// kept as the pending status: non-zero asks to stop.
int16_t report(Conversion& c, uint16_t value) {
    if (!c.options.progress || value == c.lastProgress) return 0;
    c.lastProgress = value;
    bool threw = false;
    const int16_t answer = CallProgress(c, value, &threw);
    c.pendingStatus = answer;
    return answer;
}

// What ends up in a row of pixel indices.
struct RowIndices {
    const BitmapRows* rows;
    RowMapper* mapper; // true colour; null: the bitmap's own indices
    uint8_t* rgb;      // width colours, for the mapper
    void operator()(uint8_t* into) const {
        if (!mapper) {
            BitmapRowsIndices(*rows, into);
            return;
        }
        BitmapRowsColours(*rows, rgb);
        mapper->MapRow(rgb, into);
    }
};

// The encoder's span source: the rows as runs of indices, with the progress
// calls and stops at the points where the exports' row source makes them.
// A row's last pixel goes out only once its row end (progress report, next
// row's load) went well, so the spans are the top row's first width - 1
// pixels, then each row's last pixel with the next row's first width - 1,
// then the bottom row's last pixel alone. The top row is loaded already.
class ModernSpans {
public:
    // `buffer`: width + 9 bytes.
    ModernSpans(Conversion& c, uint8_t* buffer, RowIndices make, uint16_t start, uint32_t total)
        : c_(&c), out_(buffer), make_(make), start_(start), total_(total), width_(c.layout.width),
          rows_(c.layout.rows) {}

    // For the encoder's pipeline, whose reader runs ahead: as RowSpans's.
    void DeferCalls() {
        if (deferring_) return;
        deferring_ = true;
        replayRow_ = rowsDone_;
    }
    void CallDirectly() { deferring_ = false; }
    uint64_t NextCallAt() const {
        if (!deferring_ || replayRow_ >= rowsDone_) return UINT64_MAX;
        return (uint64_t{replayRow_} + 1) * width_ - 1;
    }
    int16_t MakeCall() {
        const uint32_t row = replayRow_++;
        return report(*c_, progressShare(start_, kModernProgressEnd, row, total_)) != 0 ? kProgressCancel : int16_t{0};
    }

    int16_t Next(const uint8_t** pixels, size_t* count) {
        if (!begun_) {
            begun_ = true;
            if (rows_ == 0) return kEndOfPixels;
            make_(out_ + 1);
            *pixels = out_ + 1;
            *count = width_ - 1;
            return 0;
        }
        if (rowsDone_ >= rows_) return kEndOfPixels;
        if (!deferring_ && report(*c_, progressShare(start_, kModernProgressEnd, rowsDone_, total_)) != 0)
            return kProgressCancel;
        ++rowsDone_;
        out_[0] = out_[width_];
        *pixels = out_;
        if (rowsDone_ == rows_) {
            *count = 1;
            return 0;
        }
        if (!load(rowsDone_)) return kRowUnreadable;
        make_(out_ + 1);
        *count = width_;
        return 0;
    }

private:
    bool load(uint32_t row) { return BitmapRowsLoad(c_->rows, row); }

    Conversion* c_;
    uint8_t* out_;
    RowIndices make_;
    uint16_t start_;
    uint32_t total_;
    uint32_t width_;
    uint32_t rows_;
    uint32_t rowsDone_ = 0;
    bool begun_ = false;
    bool deferring_ = false;
    uint32_t replayRow_ = 0; // the row whose call comes next
};

// The smallest power of two, 2 at least, that holds `count` entries.
int16_t bitsFor(unsigned count) {
    int16_t bits = 1;
    while ((1u << bits) < count) ++bits;
    return bits;
}

// Encodes the rows (the top row loaded) with the colour table in c.colors.
int16_t encodeRows(Conversion& c, int16_t colorBits, uint16_t pixelBits, RowIndices make, uint16_t start,
                   uint32_t total) {
    const BitmapLayout& L = c.layout;
    const GifImage image{static_cast<uint16_t>(L.width), static_cast<uint16_t>(L.heightField), c.colors, colorBits,
                         pixelBits};
    const uint64_t pixels = uint64_t{L.width} * L.rows;
    SetUpEncoderThreads(c, pixels);
    // An output in memory takes the room the GIF may need at once, so it is
    // never copied to grow (not given: it grows as the bytes come).
    const uint64_t most = GifStreamBound(pixels);
    StreamReserve(c.outputStream, most < INT32_MAX ? static_cast<int64_t>(most) : INT32_MAX);
    // Released however the encoding ends, an exception of its containers too.
    struct Buffer {
        uint8_t* bytes;
        ~Buffer() { HeapFree(bytes); }
    } buffer{static_cast<uint8_t*>(HeapAllocZeroed(L.width + 1u + 8u))};
    if (!buffer.bytes) return QTX_ERR_NO_MEMORY;
    const int16_t result = GifEncodeImageThrough(
        c.encoder, image, ModernSpans(c, buffer.bytes, make, start, total), OutputSink{c.outputStream});
    if (result == kRowUnreadable) return QTX_ERR_INPUT_READ;
    if (result == kProgressCancel) return c.pendingStatus;
    return result;
}

// The Global Color Table's size for a palette: 1, 2 and 4 bits as they
// are, 8 bits as the exports choose.
int16_t paletteBits(const BitmapLayout& L) {
    return L.bits == 8 ? EightBitTableBits(L.paletteCount) : static_cast<int16_t>(L.bits);
}

int16_t convertPalettized(Conversion& c) {
    const BitmapLayout& L = c.layout;
    for (size_t i = 0; i < kDibPaletteSlots; ++i)
        c.colors[i] = GifColor{L.palette[i].rgbRed, L.palette[i].rgbGreen, L.palette[i].rgbBlue};
    const int16_t colorBits = paletteBits(L);
    c.info.palette = PaletteKind::Bitmap;
    c.info.paletteSize = static_cast<uint16_t>(L.paletteCount < (1u << colorBits) ? L.paletteCount : 1u << colorBits);
    return encodeRows(c, colorBits, L.bits, RowIndices{&c.rows, nullptr, nullptr}, 0, L.heightField);
}

// The first pass: every row, in the order stored, into the histogram.
int16_t buildPalette(Conversion& c, PaletteBuilder& builder, uint8_t* rgb) {
    const BitmapLayout& L = c.layout;
    for (uint32_t k = 0; k < L.rows; ++k) {
        if (!BitmapRowsLoadStored(c.rows, k)) return QTX_ERR_INPUT_READ;
        BitmapRowsColours(c.rows, rgb);
        builder.AddRow(rgb, L.width);
        if (report(c, progressShare(0, kHistogramProgressEnd, k + 1u, L.rows)) != 0) return c.pendingStatus;
    }
    return 0;
}

int16_t convertTrueColour(Conversion& c) {
    const BitmapLayout& L = c.layout;
    auto* rgb = static_cast<uint8_t*>(HeapAllocZeroed(size_t{3} * L.width));
    if (!rgb) return QTX_ERR_NO_MEMORY;
    struct Release {
        uint8_t* rgb;
        ~Release() { HeapFree(rgb); }
    } release{rgb};

    QuantColor palette[kDibPaletteSlots] = {};
    uint16_t count = 0;
    bool exact = false;
    {
        PaletteBuilder builder;
        if (!builder.Init()) return QTX_ERR_NO_MEMORY;
        if (int16_t r = buildPalette(c, builder, rgb)) return r;
        // An image of at most `colors` colours (256 by default) keeps them
        // all; a palette asked to be smaller than the image's own is quantised.
        const bool few = builder.Exact() && builder.DistinctColours() <= c.options.colors;
        count = builder.Build(c.options.colors, palette, !few && c.options.dither);
        if (count == 0) return QTX_ERR_NO_MEMORY;
        exact = builder.BuiltExact();
    }
    RowMapper mapper;
    if (!mapper.Init(palette, count, L.width, c.options.dither && !exact, exact)) return QTX_ERR_NO_MEMORY;
    for (size_t i = 0; i < kDibPaletteSlots; ++i)
        c.colors[i] = i < count ? GifColor{palette[i].r, palette[i].g, palette[i].b} : GifColor{0, 0, 0};
    c.info.palette = exact ? PaletteKind::Exact : PaletteKind::Quantised;
    c.info.paletteSize = count;
    const int16_t colorBits = bitsFor(count);

    // The second pass, top row first.
    if (!BitmapRowsLoad(c.rows, 0)) return QTX_ERR_INPUT_READ;
    return encodeRows(c, colorBits, static_cast<uint16_t>(colorBits), RowIndices{&c.rows, &mapper, rgb},
                      kHistogramProgressEnd, L.rows);
}

Refusal refusalOf(LayoutRefusal r) {
    switch (r) {
    case LayoutRefusal::None: return Refusal::None;
    case LayoutRefusal::Empty: return Refusal::Empty;
    case LayoutRefusal::OtherFormat: return Refusal::OtherFormat;
    case LayoutRefusal::NotBitmap: return Refusal::NotBitmap;
    case LayoutRefusal::HeaderSize: return Refusal::HeaderSize;
    case LayoutRefusal::BitDepth: return Refusal::BitDepth;
    case LayoutRefusal::Compression: return Refusal::Compression;
    case LayoutRefusal::RowTooWide: return Refusal::RowTooWide;
    }
    return Refusal::None;
}

// What the headers told, as far as they were read.
void tellLayout(Conversion& c, const BitmapLayout& L) {
    ConversionInfo& info = c.info;
    info.width = L.width;
    info.height = L.rows;
    info.bitsPerPixel = L.bits;
    info.headerSize = L.headerSize;
    info.compression = L.compression;
    info.topDown = L.topDown;
    info.refusal = refusalOf(L.refusal);
    info.format = static_cast<OtherFormat>(L.otherFormat);
    info.refusalValue = L.refusalValue;
}

} // namespace

int16_t ConvertModern(Conversion& c) {
    c.info = ConversionInfo{};
    c.pendingStatus = 0;
    BitmapLayout& L = c.layout;
    const int16_t read = ReadBitmapLayout(c.dib.input, L);
    tellLayout(c, L);
    if (read) return read;
    // A compressed bitmap that declares far more pixels than its data can
    // fill is refused before a row is indexed (dib/pixel_limit.h).
    uint64_t declared = 0;
    if (ExceedsPixelLimit(L, c.options.maxPixels, &declared)) {
        c.info.refusal = Refusal::TooManyPixels;
        c.info.refusalValue = declared;
        return QTX_ERR_BAD_LAYOUT;
    }
    if (int16_t r = BitmapRowsBegin(c.rows, c.dib.input, L)) return r;
    const int16_t result = L.TrueColour() ? convertTrueColour(c) : convertPalettized(c);
    // How large a GIF grows is known only as it is written (the most an
    // image can take is many times what images do take), so a GIF too large
    // for a stream is told by the byte that would pass the last position:
    // the image is too large for the converter, not the output too small.
    if (result == QTX_ERR_OUTPUT_WRITE && StreamAtPositionLimit(c.outputStream)) return QTX_ERR_BAD_LAYOUT;
    if (result == QTX_OK && StreamTell(c.outputStream) > 0) c.info.gifLength = static_cast<uint64_t>(StreamTell(c.outputStream));
    return result;
}

} // namespace qtx
