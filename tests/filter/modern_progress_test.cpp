// The progress values of a palettized bitmap on the modern path: at the end
// of each row, 1000 x rows before it / height, whenever that
// changes (0 is never reported), and 1000 once the GIF is complete;
// whatever the rows' layout, from a file or from memory.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace {

struct ProgressCase {
    const char* name;
    int32_t width, height; // negative: top-down
    uint16_t bits;
    bool rle = false;
};

void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }

std::vector<uint8_t> Bitmap(const ProgressCase& c) {
    const int32_t rows = c.height < 0 ? -c.height : c.height;
    BmpSpec s;
    s.width = c.width;
    s.height = rows;
    s.bitCount = c.bits;
    s.pixels = PatternPixels(c.width, rows, c.bits, 9);
    if (c.rle) {
        // Each row one run of its first pixel's index, then end of line.
        std::vector<uint8_t> data;
        for (int32_t r = rows; r-- > 0;) {
            for (int32_t x = 0; x < c.width; x += 255)
                data.insert(data.end(), {static_cast<uint8_t>(std::min(255, c.width - x)), s.pixels[size_t(r) * c.width]});
            data.insert(data.end(), {0, 0});
        }
        data.insert(data.end(), {0, 1});
        s.compression = 1;
        s.pixelData = data;
    } else if (c.height < 0) {
        const std::vector<uint8_t> bottomUp = PackBmpRows(s);
        const size_t stride = BmpStride(c.width, c.bits);
        std::vector<uint8_t> topDown;
        for (size_t r = bottomUp.size() / stride; r-- > 0;)
            topDown.insert(topDown.end(), bottomUp.begin() + r * stride, bottomUp.begin() + (r + 1) * stride);
        s.pixelData = topDown;
    }
    std::vector<uint8_t> bmp = BuildBmp(s);
    if (c.height < 0) { // the height field, negative
        const uint32_t h = static_cast<uint32_t>(c.height);
        for (int i = 0; i < 4; ++i) bmp[22 + i] = static_cast<uint8_t>(h >> (8 * i));
    }
    return bmp;
}

int16_t Note(uint16_t value, void* context) {
    static_cast<std::vector<uint16_t>*>(context)->push_back(value);
    return 0;
}

class ModernProgressTest : public BalanceTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ModernProgressTest, RowEndsThenTheEnd) {
    const ProgressCase& c = GetParam();
    const uint32_t rows = static_cast<uint32_t>(c.height < 0 ? -c.height : c.height);
    std::vector<uint16_t> expected;
    uint16_t last = 0;
    for (uint32_t before = 0; before < rows; ++before) {
        const auto value = static_cast<uint16_t>(1000u * before / rows);
        if (value != last) expected.push_back(value);
        last = value;
    }
    expected.push_back(1000);
    const std::vector<uint8_t> bmp = Bitmap(c);
    std::vector<uint16_t> seen;
    void* gif = nullptr;
    size_t length = 0;
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, Note, &seen), QTX_OK);
    QtxFreeMemory(gif);
    EXPECT_EQ(seen, expected) << "from memory";
    const std::string in = ScratchPath(std::string("progress-") + c.name + ".bmp"), out = in + ".gif";
    WriteFileBytes(in, bmp);
    seen.clear();
    ASSERT_EQ(QtxConvertFile(in.c_str(), out.c_str(), Note, &seen), QTX_OK);
    EXPECT_EQ(seen, expected) << "from a file";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModernProgressTest,
                         ::testing::Values(ProgressCase{"BottomUp8", 50, 7, 8}, ProgressCase{"BottomUp1Tall", 9, 3001, 1},
                                           ProgressCase{"TopDown4", 33, -13, 4},
                                           ProgressCase{"Rle8", 600, 21, 8, true},
                                           ProgressCase{"OneRow", 10, 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
