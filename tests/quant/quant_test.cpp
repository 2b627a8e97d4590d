// The quantiser on its own: exact palettes, quality floors on made-up
// photograph-like images, the exactness of the nearest-colour search,
// determinism, and allocation failure through the platform's fault hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "quant/quantiser.h"

using namespace qtx;

namespace {

// Pixels are packed as three bytes each, red first, with no padding between rows. Row widens y
// before multiplying so that the byte offset is not computed in 32 bits.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* Row(uint32_t y) const { return &rgb[static_cast<size_t>(y) * width * 3]; }
};

// A linear congruential generator modulo 2^32: the same seed gives the same images on every
// machine. The low 8 bits of the state are dropped because with a power-of-two modulus they repeat
// after short periods; callers get 24 bits.
struct Lcg {
    uint32_t state;
    uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// The value is limited before it is rounded, so the cast cannot wrap: 254.6 becomes 255 and -3
// becomes 0.
uint8_t Clamp(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// Smooth shading in three channels that do not move together, with a little
// grain: what a photograph's histogram looks like to a quantiser.
Image PhotoLike(uint32_t width, uint32_t height, double grain, uint32_t seed) {
    Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    Lcg lcg{seed};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double u = x / double(width), v = y / double(height);
            const double base[3] = {128 + 110 * std::sin(3.1 * u + 1.7 * v * v),
                                    120 + 100 * std::cos(2.3 * v - 1.1 * u) * std::sin(1.3 + 2 * u * v),
                                    90 + 80 * std::sin(5.0 * u * v + 0.5) + 40 * v};
            for (int ch = 0; ch < 3; ++ch) {
                // Ten bits of the draw are scaled to the range -grain to +grain: with a grain of
                // 8, a draw of 0 subtracts 8 and 1023 adds 8. Each channel takes its own draw, so
                // the grain is not a plain change of brightness.
                const double noise = ((lcg.Next() & 1023) / 1023.0 - 0.5) * 2 * grain;
                image.rgb[(static_cast<size_t>(y) * width + x) * 3 + ch] = Clamp(base[ch] + noise);
            }
        }
    }
    return image;
}

// Exactly `colours` distinct colours, scattered.
Image FewColours(uint32_t width, uint32_t height, uint32_t colours, uint32_t seed) {
    Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    Lcg lcg{seed};
    std::vector<uint32_t> set;
    std::set<uint32_t> seen;
    // A colour drawn twice is dropped and drawn again, so the set ends with exactly the number
    // asked for.
    while (set.size() < colours) {
        const uint32_t c = lcg.Next() & 0xFFFFFF;
        if (seen.insert(c).second) set.push_back(c);
    }
    // The image needs at least as many pixels as colours, or the tail of the set would never
    // appear. The callers keep to this: 97 x 41 is 3,977 pixels for at most 256 colours, and 64 x
    // 16 is 1,024 for 257.
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        // Every colour at least once, then runs of random ones.
        const uint32_t c = i < colours ? set[i] : set[(lcg.Next() >> 3) % colours];
        image.rgb[i * 3] = static_cast<uint8_t>(c >> 16);
        image.rgb[i * 3 + 1] = static_cast<uint8_t>(c >> 8);
        image.rgb[i * 3 + 2] = static_cast<uint8_t>(c);
    }
    return image;
}

// `width * height` distinct colours (at most 2^18) in a cube of 64 levels a
// side: enough of them to take the histogram past its exact stages, close
// enough together that k-means stays quick.
Image CubeColours(uint32_t width, uint32_t height) {
    Image image{width, height, {}};
    // The bits of i are split into three 6-bit fields, one per channel, so different values of i
    // below 2^18 give different colours. For i = 4097 the fields are 1, 0 and 1, which gives (41,
    // 100, 151). The offsets keep the channels within 40 to 103, 100 to 163 and 150 to 213, clear
    // of overflow.
    for (uint32_t i = 0; i < width * height; ++i) {
        image.rgb.push_back(static_cast<uint8_t>(40 + (i & 63)));
        image.rgb.push_back(static_cast<uint8_t>(100 + ((i >> 6) & 63)));
        image.rgb.push_back(static_cast<uint8_t>(150 + ((i >> 12) & 63)));
    }
    return image;
}

// One image for each stage of the histogram: exact colours (about 13,000),
// exact colours merged into cells for k-means (75,000), and past 196,608
// the fixed cells.
Image StageImage(int stage) {
    // The pixel counts choose the stage: 150 x 90 is 13,500 pixels, which caps the distinct
    // colours, while 300 x 250 gives 75,000 colours and 450 x 450 gives 202,500, just past
    // 196,608.
    if (stage == 0) return PhotoLike(150, 90, 8, 17);
    if (stage == 1) return CubeColours(300, 250);
    return CubeColours(450, 450);
}

// Indexed by the same stage number that StageImage takes, so the two must stay in step.
const char* const kStageNames[] = {"exactColours", "mergedColours", "cells"};

struct Result {
    std::vector<QuantColor> palette;
    std::vector<uint8_t> indices;
    bool exact = false;
};

// Runs the whole path: the builder sees all rows first, then the mapper is set up with the
// finished palette and goes over the rows again. The checks are EXPECT and not ASSERT because an
// ASSERT returns without a value and so cannot be used in a function that returns one. The palette
// buffer limits colors to 256.
Result Quantise(const Image& image, uint16_t colors, bool dither) {
    Result result;
    PaletteBuilder builder;
    EXPECT_TRUE(builder.Init());
    for (uint32_t y = 0; y < image.height; ++y) builder.AddRow(image.Row(y), image.width);
    QuantColor palette[256];
    const uint16_t count = builder.Build(colors, palette, dither);
    EXPECT_GT(count, 0);
    result.palette.assign(palette, palette + count);
    result.exact = builder.BuiltExact();
    RowMapper mapper;
    EXPECT_TRUE(mapper.Init(palette, count, image.width, dither, result.exact));
    result.indices.resize(static_cast<size_t>(image.width) * image.height);
    // Rows are mapped once each from the top down, because a dithering mapper carries error from
    // one row into the next.
    for (uint32_t y = 0; y < image.height; ++y) mapper.MapRow(image.Row(y), &result.indices[y * image.width]);
    return result;
}

// Puts the palette colours back in place of the indices, in the layout of Image::rgb, so the
// result can be compared with the source byte by byte.
std::vector<uint8_t> Render(const Result& r) {
    std::vector<uint8_t> rgb;
    for (uint8_t i : r.indices) {
        EXPECT_LT(i, r.palette.size());
        rgb.push_back(r.palette[i].r);
        rgb.push_back(r.palette[i].g);
        rgb.push_back(r.palette[i].b);
    }
    return rgb;
}

// The error is averaged over channel samples, not pixels. An error of 1 in every sample gives a
// mean square of 1 and about 48.1 dB; a floor of 37.8 dB allows a mean square of about 10.8, or
// some 3.3 levels. Identical images would divide by zero and get 99 instead.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * double(a[i] - b[i]);
    const double mse = sum / a.size();
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A 3x3 binomial blur (close to a Gaussian of radius 1): what the eye makes
// of dithering.
std::vector<double> Blur(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
    std::vector<double> out(rgb.size());
    const int k[3] = {1, 2, 1};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                double sum = 0, weight = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        // Signed 64-bit coordinates let the neighbour left of column 0 or above
                        // row 0 be -1, where unsigned arithmetic would wrap.
                        const int64_t yy = int64_t(y) + dy, xx = int64_t(x) + dx;
                        if (yy < 0 || xx < 0 || yy >= height || xx >= width) continue;
                        const double w = k[dy + 1] * k[dx + 1];
                        sum += w * rgb[(yy * width + xx) * 3 + ch];
                        weight += w;
                    }
                // Dividing by the weight actually used keeps the borders from darkening. The
                // weights add up to 16 inside the image, 12 along an edge and 9 in a corner.
                out[(static_cast<size_t>(y) * width + x) * 3 + ch] = sum / weight;
            }
    return out;
}

// Compares both images after the same blur, so dithering errors of opposite sign in neighbouring
// pixels largely cancel, while a shift in the local average still counts.
double BlurredPsnr(const Image& image, const std::vector<uint8_t>& rgb) {
    const auto a = Blur(image.rgb, image.width, image.height), b = Blur(rgb, image.width, image.height);
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return 10 * std::log10(255.0 * 255.0 / (sum / a.size()));
}

// The reference for the mapper's search. Only a strictly smaller distance replaces the best one,
// so among equal entries the lowest index wins. The -1 marks that no entry has been looked at yet,
// and the largest distance, 3 x 255 x 255 = 195,075, fits easily in an int.
uint32_t BruteNearest(const std::vector<QuantColor>& palette, int r, int g, int b) {
    uint32_t best = 0;
    int bestD = -1;
    for (uint32_t j = 0; j < palette.size(); ++j) {
        const int d = (r - palette[j].r) * (r - palette[j].r) + (g - palette[j].g) * (g - palette[j].g) +
                      (b - palette[j].b) * (b - palette[j].b);
        if (bestD < 0 || d < bestD) {
            bestD = d;
            best = j;
        }
    }
    return best;
}

// Orders by red, then green, then blue. Equal neighbours pass, so this does not show that the
// entries are distinct.
bool Sorted(const std::vector<QuantColor>& p) {
    return std::is_sorted(p.begin(), p.end(), [](const QuantColor& a, const QuantColor& b) {
        return std::tie(a.r, a.g, a.b) < std::tie(b.r, b.g, b.b);
    });
}

// Faults are cleared on both sides of a test, so a hook still armed cannot hit the next one.
// TearDown runs after the test body's local builders and mappers are destroyed, so their memory
// must be back by the time the records are counted.
class QuantTest : public ::testing::Test {
protected:
    void SetUp() override {
        PlatformResetFaults();
        records_ = PlatformLiveRecords();
    }
    void TearDown() override {
        PlatformResetFaults();
        EXPECT_EQ(PlatformLiveRecords(), records_);
    }
    size_t records_ = 0;
};

// ---- Exact palettes ----

struct ExactCase {
    const char* name;
    uint32_t colours;
};

class ExactPalette : public QuantTest, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(ExactPalette, EveryColourIsKeptSortedAndEveryPixelReproduced) {
    const Image image = FewColours(97, 41, GetParam().colours, 7 + GetParam().colours);
    // With every colour in the palette there is no error to spread, so dithering must change
    // nothing and both runs must return the image byte for byte.
    for (bool dither : {false, true}) {
        const Result r = Quantise(image, 256, dither);
        EXPECT_TRUE(r.exact);
        EXPECT_EQ(r.palette.size(), GetParam().colours);
        EXPECT_TRUE(Sorted(r.palette));
        EXPECT_EQ(Render(r), image.rgb) << (dither ? "dithered" : "nearest");
    }
}

INSTANTIATE_TEST_SUITE_P(Quant, ExactPalette,
                         ::testing::Values(ExactCase{"one", 1}, ExactCase{"two", 2}, ExactCase{"seventeen", 17},
                                           ExactCase{"all256", 256}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuantTest, TheTwoHundredFiftySeventhColourEndsExactness) {
    Image image = FewColours(64, 16, 257, 3);
    PaletteBuilder builder;
    ASSERT_TRUE(builder.Init());
    // The last row is left out, which costs no colour: at 64 pixels a row the 257 colours end with
    // the first pixel of the fifth row.
    for (uint32_t y = 0; y + 1 < image.height; ++y) builder.AddRow(image.Row(y), image.width);
    // The first 257 pixels are the 257 colours, all in the first rows.
    EXPECT_FALSE(builder.Exact());
    EXPECT_EQ(builder.DistinctColours(), 257);
    QuantColor palette[256];
    const uint16_t count = builder.Build(256, palette);
    EXPECT_FALSE(builder.BuiltExact());
    EXPECT_LE(count, 256);
    EXPECT_GE(count, 200);
}

TEST_F(QuantTest, FewerColoursAskedForThanTheImageHasAreQuantised) {
    const Image image = FewColours(50, 50, 100, 11);
    const Result r = Quantise(image, 16, false);
    // The 100 colours would fit a palette of 256 but not the 16 asked for, so exactness depends on
    // the size requested as well as on the image.
    EXPECT_FALSE(r.exact);
    EXPECT_LE(r.palette.size(), 16u);
    EXPECT_GE(r.palette.size(), 15u);
    EXPECT_TRUE(Sorted(r.palette));
}

TEST_F(QuantTest, AnImageWithoutPixelsGetsBlack) {
    PaletteBuilder builder;
    ASSERT_TRUE(builder.Init());
    QuantColor palette[256];
    // An empty image still counts as a success with one entry, since a count of 0 is how Build
    // reports failure.
    ASSERT_EQ(builder.Build(256, palette), 1);
    EXPECT_TRUE(palette[0] == (QuantColor{0, 0, 0}));
}

// ---- Quality ----

struct QualityCase {
    const char* name;
    uint16_t colors;
    double grain;
    double nearestFloor; // plain PSNR, dB
    double ditherFloor;  // PSNR after a light blur, dB
};

class Quality : public QuantTest, public ::testing::WithParamInterface<QualityCase> {};

TEST_P(Quality, StaysAboveItsFloor) {
    const QualityCase& c = GetParam();
    const Image image = PhotoLike(160, 120, c.grain, 99);
    const Result nearest = Quantise(image, c.colors, false);
    EXPECT_FALSE(nearest.exact);
    EXPECT_LE(nearest.palette.size(), c.colors);
    EXPECT_GE(Psnr(image.rgb, Render(nearest)), c.nearestFloor);
    const Result dithered = Quantise(image, c.colors, true);
    // Dithering trades a larger error per pixel for a better local average, so its result is
    // measured after the blur and not against the plain floor.
    EXPECT_GE(BlurredPsnr(image, Render(dithered)), c.ditherFloor);
}

// Floors some 0.7 dB below what the quantiser gives today.
INSTANTIATE_TEST_SUITE_P(Quant, Quality,
                         ::testing::Values(QualityCase{"smooth256", 256, 2, 37.8, 46.2},
                                           QualityCase{"grain256", 256, 12, 34.3, 45.3},
                                           QualityCase{"smooth16", 16, 2, 26.8, 30.2},
                                           QualityCase{"two", 2, 6, 17.4, 17.7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuantTest, TwoClustersGiveTheirTwoColours) {
    Image image{40, 30, {}};
    Lcg lcg{5};
    for (uint32_t i = 0; i < image.width * image.height; ++i) {
        const bool dark = (lcg.Next() & 1) != 0;
        // Each channel lies within 2 of its centre, and the centres rise by 10 per channel: (40,
        // 50, 60) for dark pixels and (200, 210, 220) for light ones.
        for (int ch = 0; ch < 3; ++ch)
            image.rgb.push_back(static_cast<uint8_t>((dark ? 40 : 200) + (lcg.Next() % 5) - 2 + ch * 10));
    }
    const Result r = Quantise(image, 2, false);
    ASSERT_EQ(r.palette.size(), 2u);
    // The palette comes back sorted, so entry 0 is the dark cluster and entry 1 the light one.
    EXPECT_NEAR(r.palette[0].r, 40, 1);
    EXPECT_NEAR(r.palette[0].b, 60, 1);
    EXPECT_NEAR(r.palette[1].g, 210, 1);
}

// ---- The search ----

TEST_F(QuantTest, NearestColourIsThePaletteSearchedInFull) {
    Lcg lcg{42};
    for (uint32_t size : {2u, 5u, 64u, 256u}) {
        std::vector<QuantColor> palette;
        for (uint32_t j = 0; j < size; ++j) {
            // Clustered entries, some repeated: ties must go to the lowest index.
            const uint32_t v = lcg.Next();
            palette.push_back(QuantColor{static_cast<uint8_t>(100 + (v & 63)), static_cast<uint8_t>((v >> 6) & 255),
                                         static_cast<uint8_t>(j % 3 == 0 ? 128 : (v >> 14) & 255)});
            // Entries 3, 10, 17 and so on repeat the one before them, so their own index must
            // never be returned. The palette of two is too short to contain a repeat.
            if (j % 7 == 3) palette.back() = palette[j - 1];
        }
        Image image{256, 64, {}};
        for (uint32_t i = 0; i < image.width * image.height * 3; ++i)
            image.rgb.push_back(static_cast<uint8_t>(lcg.Next()));
        RowMapper mapper;
        // Dithering is off so that each pixel is judged by its own colour alone, as BruteNearest
        // does, without error from its neighbours.
        ASSERT_TRUE(mapper.Init(palette.data(), static_cast<uint16_t>(size), image.width, false, false));
        std::vector<uint8_t> indices(image.width);
        for (uint32_t y = 0; y < image.height; ++y) {
            mapper.MapRow(image.Row(y), indices.data());
            for (uint32_t x = 0; x < image.width; ++x) {
                const uint8_t* p = image.Row(y) + x * 3;
                ASSERT_EQ(indices[x], BruteNearest(palette, p[0], p[1], p[2])) << "palette of " << size;
            }
        }
    }
}

TEST_F(QuantTest, AColourMissingFromAnExactPaletteGetsTheNearest) {
    const QuantColor palette[2] = {{0, 0, 0}, {255, 255, 255}};
    // The mapper is told the palette is exact although two of these colours are not in it. (250,
    // 250, 250) is at squared distance 75 from white, and (10, 20, 30) at 1,400 from black, so
    // they must map to 1 and 0.
    const uint8_t row[9] = {0, 0, 0, 250, 250, 250, 10, 20, 30};
    RowMapper mapper;
    ASSERT_TRUE(mapper.Init(palette, 2, 3, true, true));
    uint8_t indices[3];
    mapper.MapRow(row, indices);
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[1], 1);
    EXPECT_EQ(indices[2], 0);
}

// An area of a palette colour below one the palette cannot reach: the error
// carried over is held, so the flat area settles at once.
TEST_F(QuantTest, FlatAreasStayCalmBelowColoursOutOfReach) {
    const QuantColor palette[3] = {{0, 0, 0}, {96, 96, 96}, {128, 128, 128}};
    const uint32_t width = 64;
    RowMapper mapper;
    ASSERT_TRUE(mapper.Init(palette, 3, width, true, false));
    std::vector<uint8_t> white(width * 3, 255), grey(width * 3, 96), indices(width);
    // White lies 127 above the brightest entry in every channel, so each of these rows leaves an
    // error that no palette colour can make up. Unbounded, it would spill into the grey rows that
    // follow.
    for (int y = 0; y < 8; ++y) mapper.MapRow(white.data(), indices.data());
    int restless = 0;
    for (int y = 0; y < 16; ++y) {
        mapper.MapRow(grey.data(), indices.data());
        // The first two grey rows may still use up the carried error. In the 14 after them every
        // pixel must take entry 1, which is exactly the grey given.
        if (y < 2) continue;
        for (uint8_t i : indices) restless += i != 1;
    }
    EXPECT_EQ(restless, 0);
}

TEST_F(QuantTest, RefusesNoPaletteAndNoWidth) {
    const QuantColor palette[1] = {{1, 2, 3}};
    RowMapper mapper;
    // Each call is wrong in one argument only: no entries, no width, then no palette pointer.
    EXPECT_FALSE(mapper.Init(palette, 0, 10, false, false));
    EXPECT_FALSE(mapper.Init(palette, 1, 0, false, false));
    EXPECT_FALSE(mapper.Init(nullptr, 1, 10, false, false));
}

// ---- Determinism ----

class EveryStage : public QuantTest, public ::testing::WithParamInterface<int> {};

TEST_P(EveryStage, RowsInPiecesOrUpsideDownGiveTheSamePalette) {
    const Image image = StageImage(GetParam());
    for (bool dither : {false, true}) {
        QuantColor whole[256], pieces[256], flipped[256];
        PaletteBuilder a, b, c;
        ASSERT_TRUE(a.Init() && b.Init() && c.Init());
        // The same pixels arrive as whole rows, as rows cut after 61 pixels, and from the bottom
        // up, so the palette may depend only on how often each colour occurs. The cut needs images
        // wider than 61; the narrowest stage is 150.
        for (uint32_t y = 0; y < image.height; ++y) {
            a.AddRow(image.Row(y), image.width);
            b.AddRow(image.Row(y), 61);
            b.AddRow(image.Row(y) + 61 * 3, image.width - 61);
            c.AddRow(image.Row(image.height - 1 - y), image.width);
        }
        EXPECT_FALSE(a.Exact());
        const uint16_t n = a.Build(256, whole, dither);
        EXPECT_GE(n, 250);
        // The counts must match before the palettes are compared, because the arrays are filled
        // only up to their count.
        ASSERT_EQ(b.Build(256, pieces, dither), n);
        ASSERT_EQ(c.Build(256, flipped, dither), n);
        EXPECT_TRUE(std::equal(whole, whole + n, pieces)) << (dither ? "dithered" : "nearest");
        EXPECT_TRUE(std::equal(whole, whole + n, flipped)) << (dither ? "dithered" : "nearest");
    }
}

// Every allocation refused in turn, the histogram's table for its last
// stage included (taken in the middle of the rows).
TEST_P(EveryStage, EveryFailedAllocationIsReportedWithoutLeaks) {
    const Image image = StageImage(GetParam());
    bool completed = false;
    // Each round refuses a later allocation, until n is past the last one and the run completes. A
    // continue also destroys that round's builder and mapper, so anything they failed to release
    // shows up in TearDown. The limit of 20 stops the loop should no run ever complete.
    for (uint64_t n = 1; !completed; ++n) {
        ASSERT_LT(n, 20u);
        PlatformFailNthAllocation(n);
        PaletteBuilder builder;
        QuantColor palette[256];
        RowMapper mapper;
        if (!builder.Init()) continue;
        for (uint32_t y = 0; y < image.height; ++y) builder.AddRow(image.Row(y), image.width);
        // No result is taken from AddRow, so an allocation refused in the middle of the rows has
        // to surface here as a count of 0.
        const uint16_t count = builder.Build(256, palette, true);
        if (!count) continue;
        if (!mapper.Init(palette, count, image.width, true, false)) continue;
        completed = true;
        // The hook armed for this round was never reached and is cleared.
        PlatformResetFaults();
    }
}

INSTANTIATE_TEST_SUITE_P(Quant, EveryStage, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(kStageNames[info.param]); });

TEST_F(QuantTest, ConversionsOnSeveralThreadsAgree) {
    const Image image = PhotoLike(120, 80, 6, 23);
    const Result alone = Quantise(image, 256, true);
    std::vector<Result> results(4);
    std::vector<std::thread> threads;
    // Each thread writes to its own element. The vector has its final size before the first thread
    // starts, so the captured references stay valid, and the results are read only after the
    // joins. Comparing them with the run made alone would reveal state shared between conversions.
    for (auto& r : results) threads.emplace_back([&image, &r] { r = Quantise(image, 256, true); });
    for (auto& t : threads) t.join();
    for (const Result& r : results) {
        EXPECT_TRUE(std::equal(r.palette.begin(), r.palette.end(), alone.palette.begin(), alone.palette.end()));
        EXPECT_EQ(r.indices, alone.indices);
    }
}

// ---- Memory ----

TEST_F(QuantTest, InitFailsWhenItsMemoryCannotBeHad) {
    PlatformFailNthAllocation(1);
    PaletteBuilder builder;
    EXPECT_FALSE(builder.Init());
    EXPECT_FALSE(builder.Exact());
    QuantColor palette[256];
    // A builder without its memory returns 0, unlike one that has merely seen no pixels, which
    // returns a single black entry.
    EXPECT_EQ(builder.Build(256, palette), 0);
    // The first refusal used up the hook, so it is armed again for the mapper.
    PlatformFailNthAllocation(1);
    RowMapper mapper;
    EXPECT_FALSE(mapper.Init(palette, 1, 8, false, false));
}

} // namespace
