// The layouts only the modern entries read, through QtxConvertMemory: each
// header kind, top-down rows, run-length data in a whole file, and the
// palette quirks; the GIF must hold the bitmap's indices and colours. The
// exports keep their reader, so each case also gives their code, and where
// they convert, both entries write the very same bytes.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace {

void put(std::vector<uint8_t>& v, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A bitmap of any header size: 12 is the core header (16-bit dimensions,
// 3-byte entries); any other size writes the fields of an information
// header that fit in it and zeros after them, and 4-byte entries.
struct Layout {
    uint32_t headerBytes = 40;
    int32_t width = 1, height = 1; // negative: rows stored top row first
    uint16_t bits = 8;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    int32_t entries = -1;          // palette entries written; -1: the count a reader derives
    uint32_t gap = 0;              // bytes between the palette and the pixels
    std::vector<uint8_t> pixels;   // indices, top row first (plain rows)
    std::optional<std::vector<uint8_t>> data; // the pixel data as stored, when set
    std::function<void(std::vector<uint8_t>&)> patch; // last changes to the header bytes
};

uint32_t EntriesOf(const Layout& l) {
    if (l.entries >= 0) return static_cast<uint32_t>(l.entries);
    return l.clrUsed ? l.clrUsed : 1u << l.bits;
}

std::vector<uint8_t> Build(const Layout& l) {
    const uint32_t rows = static_cast<uint32_t>(std::abs(l.height));
    std::vector<uint8_t> data = l.data.value_or(std::vector<uint8_t>{});
    if (!l.data) {
        BmpSpec s;
        s.width = l.width;
        s.height = static_cast<int32_t>(rows);
        s.bitCount = l.bits;
        s.pixels = l.pixels;
        data = PackBmpRows(s); // bottom row first
        if (l.height < 0) {
            const uint32_t stride = BmpStride(l.width, l.bits);
            std::vector<uint8_t> flipped;
            for (uint32_t r = rows; r-- > 0;)
                flipped.insert(flipped.end(), data.begin() + r * stride, data.begin() + (r + 1) * stride);
            data = flipped;
        }
    }
    std::vector<uint8_t> header;
    put(header, l.headerBytes, 4);
    if (l.headerBytes == 12) {
        put(header, static_cast<uint32_t>(l.width), 2), put(header, static_cast<uint32_t>(l.height), 2);
        put(header, 1, 2), put(header, l.bits, 2);
    } else {
        put(header, static_cast<uint32_t>(l.width), 4), put(header, static_cast<uint32_t>(l.height), 4);
        put(header, 1, 2), put(header, l.bits, 2), put(header, l.compression, 4);
        put(header, static_cast<uint32_t>(data.size()), 4), put(header, 2835, 4), put(header, 2835, 4);
        put(header, l.clrUsed, 4), put(header, 0, 4);
        header.resize(l.headerBytes, 0);
    }
    const uint32_t entryBytes = l.headerBytes == 12 ? 3 : 4;
    const auto colours = DefaultPalette(EntriesOf(l));
    std::vector<uint8_t> out;
    const uint32_t offBits = 14 + l.headerBytes + entryBytes * EntriesOf(l) + l.gap;
    put(out, 0x4D42, 2), put(out, offBits + static_cast<uint32_t>(data.size()), 4), put(out, 0, 4);
    put(out, offBits, 4);
    if (l.patch) l.patch(header);
    out.insert(out.end(), header.begin(), header.end());
    for (const auto& c : colours) {
        out.push_back(c[2]), out.push_back(c[1]), out.push_back(c[0]);
        if (entryBytes == 4) out.push_back(0);
    }
    out.resize(out.size() + l.gap, 0xEE);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct Modern {
    int16_t code;
    std::vector<uint8_t> gif;
};

Modern ConvertModern(const std::vector<uint8_t>& bmp) {
    void* gif = nullptr;
    size_t length = 0;
    Modern m{QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), {}};
    if (gif) m.gif.assign(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    return m;
}

struct LayoutCase {
    const char* name;
    Layout layout;
    int16_t legacy;                   // the exports' code
    std::vector<uint8_t> expected{};  // indices top row first, when not the layout's pixels
    int16_t modern = 0;
};

Layout Plain(uint32_t headerBytes, int32_t width, int32_t height, uint16_t bits) {
    Layout l;
    l.headerBytes = headerBytes;
    l.width = width;
    l.height = height;
    l.bits = bits;
    l.pixels = PatternPixels(width, std::abs(height), bits, static_cast<uint32_t>(width * 7 + bits));
    return l;
}

template <class F>
Layout With(Layout l, F change) {
    change(l);
    return l;
}

// Run-length data of a 6 x 4 bitmap, bottom row first: runs, an absolute
// run, a delta over a row and a half, end of bitmap before the top row.
const std::vector<uint8_t> kRle8Data = {3, 1, 0, 3, 2, 3, 4, 0, 0, 0, 0, 2, 4, 1, 2, 7, 0, 1};
const std::vector<uint8_t> kRle8Image = {0, 0, 0, 0, 0, 0, //
                                         0, 0, 0, 0, 7, 7, //
                                         0, 0, 0, 0, 0, 0, //
                                         1, 1, 1, 2, 3, 4};
const std::vector<uint8_t> kRle4Data = {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 2, 0xFF, 0, 1};
const std::vector<uint8_t> kRle4Image = {0, 0, 0, 0, 0, 0, //
                                         3, 4, 5, 15, 15, 0, //
                                         1, 2, 1, 2, 1, 0};

const LayoutCase kCases[] = {
    // Header kinds: the exports' two, V2 to V5, OS/2 2.x of 16 to 64 bytes
    // (whatever it leaves out reads as zero).
    {"Core8", Plain(12, 13, 5, 8), 0},
    {"Info4", Plain(40, 13, 5, 4), 0},
    {"V2Header8", Plain(52, 13, 5, 8), 350},
    {"V3Header1", Plain(56, 33, 3, 1), 350},
    {"V4Header4", Plain(108, 9, 4, 4), 350},
    {"V5Header8", Plain(124, 17, 6, 8), 350},
    {"V5MasksAndColourSpaceIgnored", With(Plain(124, 5, 2, 8), [](Layout& l) {
         l.patch = [](std::vector<uint8_t>& h) {
             for (size_t i = 40; i < 124; ++i) h[i] = static_cast<uint8_t>(i * 13);
         };
     }), 350},
    {"Os2v2Header64", Plain(64, 11, 3, 8), 350},
    {"Os2v2Header64FieldsPast40Ignored", With(Plain(64, 11, 3, 4), [](Layout& l) {
         l.patch = [](std::vector<uint8_t>& h) {
             for (size_t i = 40; i < 64; ++i) h[i] = 0xA5;
         };
     }), 350},
    // The palette follows at once: its bytes are not read as a compression
    // or a palette count.
    {"Os2v2Header16", Plain(16, 7, 4, 8), 350},
    {"Os2v2Header20", Plain(20, 7, 4, 1), 350},
    {"Os2v2Header36", Plain(36, 7, 4, 4), 350},

    // Row order: top-down rows at every depth.
    {"TopDown1", Plain(40, 37, -9, 1), 7},
    {"TopDown2", Plain(40, 21, -5, 2), 300},
    {"TopDown4", Plain(40, 19, -6, 4), 8},
    {"TopDown8", Plain(40, 23, -7, 8), 8},
    {"TopDownV4", With(Plain(40, 9, -3, 4), [](Layout& l) { l.headerBytes = 108; }), 350},
    {"TopDownOneRow", Plain(40, 5, -1, 8), 8},

    // Run-length data in a whole file.
    {"Rle8", With(Plain(40, 6, 4, 8), [](Layout& l) { l.compression = 1, l.data = kRle8Data; }), 350, kRle8Image},
    {"Rle4", With(Plain(40, 6, 3, 4), [](Layout& l) { l.compression = 2, l.data = kRle4Data; }), 350, kRle4Image},
    {"Rle8V5", With(Plain(124, 6, 4, 8), [](Layout& l) { l.compression = 1, l.data = kRle8Data; }), 350,
     kRle8Image},
    {"Rle8TopDown", With(Plain(40, 6, -4, 8), [](Layout& l) { l.compression = 1, l.data = kRle8Data; }), 350,
     {1, 1, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 0, 0, 0, 0, 0, 0}},
    // No data at all, without an end of bitmap: cut short.
    {"Rle8NoData", With(Plain(40, 3, 2, 8), [](Layout& l) { l.compression = 1, l.data.emplace(); }), 300, {},
     QTX_ERR_INPUT_SEEK},

    // Palette quirks.
    {"GapBeforeThePixels", With(Plain(40, 9, 3, 8), [](Layout& l) { l.gap = 10; }), 300},
    {"GapAfterACoreHeader", With(Plain(12, 9, 3, 4), [](Layout& l) { l.gap = 3; }), 300},
    {"MoreEntriesThanFourBitsAllow", With(Plain(40, 9, 3, 4), [](Layout& l) { l.clrUsed = 40; }), 0},
    {"MoreEntriesThanOneBitAllows", With(Plain(40, 9, 3, 1), [](Layout& l) { l.clrUsed = 3; }), 0},
    {"MoreThan256Entries", With(Plain(40, 9, 3, 8), [](Layout& l) { l.clrUsed = 300; }), 0},
    {"PaletteShortOfTheBitCountBeforeThePixels", With(Plain(40, 9, 3, 4), [](Layout& l) {
         l.entries = 5;
         for (auto& p : l.pixels) p %= 5;
     }), 8},
    {"TwoBits", Plain(40, 15, 4, 2), 300},
    {"TwoBitsThreeEntries", With(Plain(40, 15, 4, 2), [](Layout& l) {
         l.clrUsed = 3;
         for (auto& p : l.pixels) p %= 3;
     }), 350},

    // Rows of more than 65,532 bytes, which the exports cannot count: the
    // widest a GIF holds, plain, top-down and run-length encoded.
    {"Widest8Bit", Plain(40, 65535, 3, 8), 300},
    {"Widest8BitTopDown", Plain(40, 65535, -2, 8), 300},
    {"Widest8BitRle", With(Plain(40, 65535, 1, 8), [](Layout& l) {
         l.compression = 1;
         l.data.emplace();
         for (int i = 0; i < 257; ++i) l.data->insert(l.data->end(), {255, 7}); // 257 x 255 = 65,535
         l.data->insert(l.data->end(), {0, 1});                                 // end of bitmap
     }), 300, std::vector<uint8_t>(65535, 7)},

    // Refused on the modern path too.
    {"Rle8At4Bits", With(Plain(40, 6, 4, 4), [](Layout& l) { l.compression = 1, l.data = kRle8Data; }), 350, {},
     350},
    {"Rle4At8Bits", With(Plain(40, 6, 3, 8), [](Layout& l) { l.compression = 2, l.data = kRle4Data; }), 350, {},
     350},
    {"BitFieldsAt8Bits", With(Plain(40, 6, 3, 8), [](Layout& l) { l.compression = 3; }), 350, {}, 350},
    {"HeaderSize66", Plain(66, 5, 2, 8), 350, {}, 350},
    {"ThreeBits", With(Plain(40, 5, 2, 8), [](Layout& l) { l.bits = 3, l.entries = 8, l.data.emplace(8, 0); }),
     300, {}, 350},
    {"TrueColour24", With(Plain(40, 5, 2, 8), [](Layout& l) { l.bits = 24, l.entries = 0, l.data.emplace(32, 0); }),
     351, {}, 0},
    {"TrueColour64", With(Plain(40, 5, 2, 8), [](Layout& l) { l.bits = 64, l.entries = 0, l.data.emplace(80, 0); }),
     351, {}, 351},
    {"TopDownTallerThan65535", With(Plain(40, 1, -1, 8), [](Layout& l) {
         l.patch = [](std::vector<uint8_t>& h) { h[8] = 0xFF, h[9] = 0xFF, h[10] = 0xFE, h[11] = 0xFF; };
     }), 7, {}, 300},
    {"TopDownRowsPastTheInput", With(Plain(40, 8, -4, 8), [](Layout& l) { l.data.emplace(8, 1); }), 8, {}, 7},
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class LayoutTest : public BalanceTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, ModernEntryReadsTheLayout) {
    const LayoutCase& c = GetParam();
    const std::vector<uint8_t> bmp = Build(c.layout);
    const Modern modern = ConvertModern(bmp);
    ASSERT_EQ(modern.code, c.modern);
    ExpectBalanced("QtxConvertMemory");

    const ConversionResult legacy = ConvertBytes(bmp, Medium::Memory, Medium::Memory);
    EXPECT_EQ(legacy.code, c.legacy) << "the exports' code";
    if (legacy.code == QTX_OK) {
        EXPECT_EQ(legacy.gif, modern.gif) << "the exports wrote other bytes";
    }
    if (modern.code != QTX_OK || c.layout.bits > 8) return; // true colour: tests/e2e/true_colour_test.cpp

    const DecodedGif d = DecodeGif(modern.gif);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, c.layout.width);
    EXPECT_EQ(d.height, std::abs(c.layout.height));
    EXPECT_EQ(d.pixels, c.expected.empty() ? c.layout.pixels : c.expected);
    // Each index shows the bitmap's colour for it.
    const auto colours = DefaultPalette(EntriesOf(c.layout));
    for (size_t i = 0; i < d.pixels.size(); ++i) {
        const size_t at = size_t{3} * d.pixels[i];
        ASSERT_LT(at + 2, d.colorTable.size()) << "pixel " << i;
        const std::array<uint8_t, 3> shown = {d.colorTable[at], d.colorTable[at + 1], d.colorTable[at + 2]};
        ASSERT_EQ(shown, colours[d.pixels[i]]) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(All, LayoutTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A compressed bitmap is decoded a row at a time from an index of its rows:
// a tall one takes the row buffer and the index, never a whole image.
TEST_F(BalanceTest, RunLengthDataTakeARowAndAnIndexNotTheImage) {
    Layout l = Plain(40, 4000, 3000, 8);
    std::vector<uint8_t> data;
    for (int r = 0; r < 3000; ++r) {
        for (int k = 0; k < 4000 / 250; ++k) data.push_back(250), data.push_back(static_cast<uint8_t>(r + k));
        data.push_back(0), data.push_back(0);
    }
    l.data = data;
    l.compression = 1;
    const std::vector<uint8_t> bmp = Build(l);
    uint64_t peak = 0;
    struct Watch {
        uint64_t* peak;
    } watch{&peak};
    const auto progress = [](uint16_t, void* context) -> int16_t {
        auto* w = static_cast<Watch*>(context);
        *w->peak = std::max(*w->peak, PlatformLiveBytes());
        return 0;
    };
    const std::string input = ScratchPath("rle-memory.bmp"), output = ScratchPath("rle-memory.gif");
    WriteFileBytes(input, bmp);
    ASSERT_EQ(QtxConvertFile(input.c_str(), output.c_str(), progress, &watch), QTX_OK);
    std::remove(input.c_str());
    std::remove(output.c_str());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, uint64_t{1} << 20) << "the decoded image is 12,000,000 bytes";
}

} // namespace
