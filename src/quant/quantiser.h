// True colour to at most 256 colours, in two passes over the rows: a
// histogram of fixed size that also keeps the image's exact colours while
// there are at most 256 of them, then a palette, then each row mapped to it
// (nearest colour, or Floyd-Steinberg error diffusion on a serpentine scan).
// Knows nothing of bitmaps or GIFs: rows are packed R, G, B bytes.
// The results depend on nothing but the pixels and the options: not on the
// number of threads, nor on where the rows come from.
//
// Free, all of src/quant: nothing of the filter lives here; a change of
// output is a visible change for the changelog (tests/quant/quant_test.cpp,
// tests/e2e/true_colour_test.cpp).
#pragma once

#include <cstdint>

namespace qtx {

struct QuantColor {
    uint8_t r, g, b;
    bool operator==(const QuantColor&) const = default;
};

class ColourHistogram;  // fixed size, from the platform's heap

// Pass 1. Rows may come in any order (stored order is fastest); each is
// width pixels of R, G, B.
class PaletteBuilder {
public:
    PaletteBuilder();
    ~PaletteBuilder();
    PaletteBuilder(const PaletteBuilder&) = delete;
    PaletteBuilder& operator=(const PaletteBuilder&) = delete;

    // False when its memory cannot be had (the conversion gives 64).
    bool Init();
    void AddRow(const uint8_t* rgb, uint32_t width);

    // Whether the rows so far hold at most 256 distinct colours.
    bool Exact() const;
    // How many: 0 to 256 with Exact(), otherwise 257 (more than 256).
    uint16_t DistinctColours() const;
    // The palette, once the last row is in (no row may follow; Init starts
    // again): with Exact() and at most
    // `colors` distinct colours, the image's own colours sorted by
    // (r, g, b); otherwise at most `colors` (2 to 256, clamped) colours
    // chosen to fit the image, sorted the same way. Returns the count; 0 on
    // no memory (the histogram's second table, taken once an image has
    // more than 196,608 colours, could not be had). An image without pixels
    // gets one colour, black.
    // dither: the palette is for RowMapper with dithering, and is chosen
    // for that (it reaches further into the rarer colours).
    uint16_t Build(uint16_t colors, QuantColor* palette, bool dither = false);
    // Whether the last Build gave the image's own colours: then every pixel
    // is in the palette (RowMapper's exact).
    bool BuiltExact() const { return builtExact_; }

private:
    void Release();

    ColourHistogram* histogram_ = nullptr;
    bool builtExact_ = false;
};

// Pass 2. Rows in image order, top row first: the diffusion carries error
// from each row to the next.
class RowMapper {
public:
    RowMapper();
    ~RowMapper();
    RowMapper(const RowMapper&) = delete;
    RowMapper& operator=(const RowMapper&) = delete;

    // exact: every pixel's colour is in the palette, looked up, never
    // dithered (a colour that is not there after all gets the nearest).
    // False when its memory cannot be had, or for no palette (count 0) or a
    // width of 0.
    bool Init(const QuantColor* palette, uint16_t count, uint32_t width, bool dither, bool exact);
    // One row of width RGB pixels to width palette indices.
    void MapRow(const uint8_t* rgb, uint8_t* indices);

private:
    struct State;
    State* state_ = nullptr;
};

} // namespace qtx
