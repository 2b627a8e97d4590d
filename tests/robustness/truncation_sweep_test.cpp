// Every prefix of a few bitmaps, from 0 bytes to the whole file, converted
// from a file and from memory: the code is one of the closed set and the same
// for both, nothing is left behind, and the conversion succeeds exactly when
// every stored row is there, with the bytes of the whole file's GIF.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "host_helpers.h"
#include "qtxogif.h"

namespace {

struct TruncationCase {
    const char* name;
    BmpSpec::Header header;
    uint16_t bitCount;
    int32_t width, height;
    uint32_t clrUsed;
    size_t trailing; // bytes after the pixel data, which do not matter
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

// Once bytes are appended after the rows, the size field at offset 2 is rewritten to cover them;
// the pixel offset and the rows stay as built. With no trailing bytes the bitmap is returned as
// BuildBmp made it.
std::vector<uint8_t> CaseBitmap(const TruncationCase& c) {
    BmpSpec spec;
    spec.header = c.header;
    spec.bitCount = c.bitCount;
    spec.width = c.width;
    spec.height = c.height;
    spec.clrUsed = c.clrUsed;
    spec.pixels = PatternPixels(c.width, c.height, c.bitCount);
    std::vector<uint8_t> bmp = BuildBmp(spec);
    if (c.trailing) {
        bmp.insert(bmp.end(), c.trailing, 0x5A);
        PutLong(bmp.data() + 2, static_cast<uint32_t>(bmp.size())); // bfSize
    }
    return bmp;
}

// The top byte is widened to unsigned before its shift, because 0x80 << 24 does not fit in an int.
// The bytes 36 04 00 00 give 0x436, or 1078. Four bytes must exist from `at` on.
uint32_t LittleEndian32(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

bool InClosedSet(int16_t code) {
    for (int16_t c : {0, 3, 4, 7, 8, 10, 13, 14, 21, 64, 300, 350, 351})
        if (code == c) return true;
    return false;
}

class TruncationSweep : public BalanceTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(TruncationSweep, EveryPrefixFailsCleanlyUnlessTheRowsAreAllThere) {
    const TruncationCase& c = GetParam();
    const std::vector<uint8_t> bmp = CaseBitmap(c);
    const ConversionResult whole = ConvertBytes(bmp, Medium::File, Medium::File, nullptr, "trunc");
    // The whole file must convert first: its GIF is the reference for the prefixes that hold all
    // the rows.
    ASSERT_EQ(whole.code, 0);
    const size_t offBits = LittleEndian32(bmp, 10);
    // Rows are padded to a multiple of 4 bytes and the last row's padding counts as data:
    // pal8_core has 17 pixels to a row, stored in 20 bytes, so its 4 rows take 80.
    const size_t dataEnd = offBits + BmpStride(c.width, c.bitCount) * static_cast<size_t>(c.height);
    ASSERT_EQ(dataEnd + c.trailing, bmp.size());

    // Both ends are included: 0 is an empty input, and the last pass converts the whole bitmap
    // again.
    for (size_t length = 0; length <= bmp.size(); ++length) {
        const std::vector<uint8_t> prefix(bmp.begin(), bmp.begin() + static_cast<std::ptrdiff_t>(length));
        const ConversionResult file = ConvertBytes(prefix, Medium::File, Medium::File, nullptr, "trunc");
        const ConversionResult memory = ConvertBytes(prefix, Medium::Memory, Medium::Memory, nullptr, "trunc");
        const std::string where = std::to_string(length) + " of " + std::to_string(bmp.size()) + " bytes";
        // Checked at each length, so that anything left behind is reported with the length that
        // left it.
        ExpectBalanced(where);
        ASSERT_TRUE(InClosedSet(file.code)) << where << ": " << file.code;
        ASSERT_EQ(memory.code, file.code) << where << ": memory and file differ";
        // A cut among the trailing bytes still succeeds: with 40 of them, the last 41 lengths take
        // this branch, dataEnd itself included.
        if (length >= dataEnd) {
            ASSERT_EQ(file.code, 0) << where;
            ASSERT_EQ(file.gif, whole.gif) << where;
            ASSERT_EQ(memory.gif, whole.gif) << where;
        } else if (length >= offBits) {
            // A cut right at offBits, with no pixel byte at all, must give the same code as a cut
            // one byte before dataEnd.
            ASSERT_EQ(file.code, QTX_ERR_INPUT_SEEK) << where << ": the pixel data are cut short";
        } else {
            // No particular code is required here, only a failure; the closed-set check above
            // still limits which one it can be.
            ASSERT_NE(file.code, 0) << where << ": the palette or a header is cut short";
        }
    }
}

const TruncationCase kTruncationCases[] = {
    {"pal1_info", BmpSpec::Header::Info, 1, 33, 17, 0, 0},
    {"pal4_info_3_colours", BmpSpec::Header::Info, 4, 31, 9, 3, 0},
    {"pal8_info", BmpSpec::Header::Info, 8, 20, 10, 0, 0},
    {"pal8_32_colours_trailing_bytes", BmpSpec::Header::Info, 8, 16, 8, 32, 40},
    {"pal1_core", BmpSpec::Header::Core, 1, 5, 5, 0, 0},
    {"pal8_core", BmpSpec::Header::Core, 8, 17, 4, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Bitmaps, TruncationSweep, ::testing::ValuesIn(kTruncationCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
