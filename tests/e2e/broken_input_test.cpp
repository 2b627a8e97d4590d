// Broken bitmaps: every cut of a file and every flipped header bit ends with
// a code of the closed set, releases everything, and gives the same code and
// bytes from a file as from a memory image.
#include <gtest/gtest.h>
#include <set>

#include "balance_test.h"
#include "bmp_builder.h"
#include "host_helpers.h"
#include "qtxogif.h"

namespace {

// A small bitmap is built for the test parameter, damaged in one place, and passed to check(),
// which converts it file to file and then memory to memory and compares the two results. The
// damage is either a shortened length or a single inverted bit.
const std::set<int16_t> kClosedSet = {0, 3, 4, 7, 8, 10, 13, 14, 21, 64, 300, 350, 351};

std::vector<uint8_t> Small(BmpSpec::Header header, uint16_t bits, uint32_t colours) {
    BmpSpec s;
    s.header = header;
    // 13 pixels fill no whole number of 4-byte units at 1, 4 or 8 bits: at 8 bits, 13 bytes are
    // padded to 16.
    s.width = 13;
    s.height = 7;
    s.bitCount = bits;
    s.clrUsed = header == BmpSpec::Header::Info ? colours : 0;
    s.pixels = PatternPixels(13, 7, bits, 5);
    // Keeps indices below the colour count; a count of 0 becomes modulo 1, so every pixel is index
    // 0.
    for (uint8_t& p : s.pixels) p = static_cast<uint8_t>(p % (colours ? colours : 1));
    return BuildBmp(s);
}

class BrokenInputTest : public BalanceTest, public ::testing::WithParamInterface<int> {
protected:
    std::vector<uint8_t> bitmap() const {
        switch (GetParam()) {
        case 0: return Small(BmpSpec::Header::Info, 8, 16);
        case 1: return Small(BmpSpec::Header::Core, 1, 2);
        default: return Small(BmpSpec::Header::Info, 4, 0);
        }
    }
    void check(const std::vector<uint8_t>& bmp, const std::string& what) {
        const ConversionResult file = ConvertBytes(bmp, Medium::File, Medium::File);
        // A failed assertion leaves only this helper, so the caller's loop goes on to the next
        // variant.
        ASSERT_TRUE(kClosedSet.count(file.code)) << what << ": " << file.code;
        const ConversionResult memory = ConvertBytes(bmp, Medium::Memory, Medium::Memory);
        EXPECT_EQ(memory.code, file.code) << what;
        EXPECT_EQ(memory.gif, file.gif) << what;
        ExpectBalanced(what);
    }
};

TEST_P(BrokenInputTest, EveryCut) {
    const std::vector<uint8_t> bmp = bitmap();
    // Runs from the empty file to the uncut one, both included.
    for (size_t keep = 0; keep <= bmp.size(); ++keep)
        check(std::vector<uint8_t>(bmp.begin(), bmp.begin() + static_cast<std::ptrdiff_t>(keep)),
              "cut at " + std::to_string(keep));
}

TEST_P(BrokenInputTest, EveryFlippedHeaderBit) {
    const std::vector<uint8_t> bmp = bitmap();
    // 14 bytes of file header plus the 12-byte core or 40-byte information header; palette and
    // pixels stay intact.
    const size_t headers = bmp[14] == 12 ? 26 : 54;
    for (size_t at = 0; at < headers; ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> flipped = bmp;
            flipped[at] ^= static_cast<uint8_t>(1u << bit);
            check(flipped, "byte " + std::to_string(at) + " bit " + std::to_string(bit));
        }
    }
}

std::string CaseName(const ::testing::TestParamInfo<int>& info) {
    // Indexed by the parameter, so the order must match the switch in bitmap().
    static const char* const kNames[] = {"Info8Bit16Colours", "Core1Bit", "Info4Bit"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(All, BrokenInputTest, ::testing::Values(0, 1, 2), CaseName);

} // namespace
