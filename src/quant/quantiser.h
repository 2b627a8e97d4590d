// True colour to at most 256 colours, in two passes over the rows: a
// histogram of fixed size that also keeps the image's exact colours while
// there are at most 256 of them, then a palette, then each row mapped to it
// (nearest colour, or Floyd-Steinberg error diffusion on a serpentine scan).
// Knows nothing of bitmaps or GIFs: rows are packed R, G, B bytes.
// The results depend on nothing but the pixels and the options: not on the
// number of threads, nor on where the rows come from.
#pragma once

#include <cstdint>

namespace qtx {

struct QuantColor {
    uint8_t r, g, b;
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
    // The palette: with Exact(), the image's own colours sorted by (r, g, b);
    // otherwise `colors` (2 to 256) colours chosen to fit the image. Returns
    // the count; false/0 on no memory.
    uint16_t Build(uint16_t colors, QuantColor* palette);

private:
    ColourHistogram* histogram_ = nullptr;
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
    // dithered. False when its memory cannot be had.
    bool Init(const QuantColor* palette, uint16_t count, uint32_t width, bool dither, bool exact);
    // One row of width RGB pixels to width palette indices.
    void MapRow(const uint8_t* rgb, uint8_t* indices);

private:
    struct State;
    State* state_ = nullptr;
};

} // namespace qtx
