// A bitmap far past what one page array of the old size could address
// (107,344,692 bytes): an 8-bit 11000 x 11000 image of 121 MB, written row by
// row, converted file to file and decoded by giflib a row at a time, so that
// neither the test nor the conversion holds the image whole. While the
// library converts, it may hold no more than a few pages of either stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <gif_lib.h>
#include <string>
#include <vector>

#include "balance_test.h"
#include "gif_decode.h"
#include "qtxogif.h"
#include "scratch_dir.h"
#include "stream/stream.h"

namespace {

constexpr int kSide = 11000; // a stride of 11000 bytes, a multiple of 4
constexpr uint32_t kPaletteBytes = 256 * 4;
constexpr uint32_t kPixelOffset = 14 + 40 + kPaletteBytes;

// Bands, a slow ramp and a small texture: runs for the compressor to find
// and lose, every index used.
uint8_t PixelAt(int x, int y) {
    return static_cast<uint8_t>((x >> 4) * 3 + (y >> 3) * 5 + ((x ^ y) & 7) + (x * y >> 14));
}

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}

// The file and information headers of a square 8-bit bitmap whose 256-entry
// palette follows them and whose rows start at kPixelOffset.
void PutHeaders(std::vector<uint8_t>& b, int side) {
    const uint32_t pixelBytes = static_cast<uint32_t>(side) * static_cast<uint32_t>(side);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, kPixelOffset + pixelBytes);
    Put32(b, 10, kPixelOffset);
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(side));
    Put32(b, 22, static_cast<uint32_t>(side));
    Put16(b, 26, 1);
    Put16(b, 28, 8);
    Put32(b, 34, pixelBytes);
}

bool WriteBitmap(const std::string& path) {
    std::vector<uint8_t> head(kPixelOffset, 0);
    PutHeaders(head, kSide);
    for (uint32_t i = 0; i < 256; ++i) {
        head[54 + 4 * i] = static_cast<uint8_t>(i);           // blue
        head[54 + 4 * i + 1] = static_cast<uint8_t>(255 - i); // green
        head[54 + 4 * i + 2] = static_cast<uint8_t>(i * 7);   // red
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
    std::vector<uint8_t> row(kSide);
    for (int y = kSide - 1; y >= 0 && ok; --y) { // bottom row first
        for (int x = 0; x < kSide; ++x) row[x] = PixelAt(x, y);
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    return std::fclose(f) == 0 && ok;
}

struct PeakBlocks {
    size_t most = 0;
};

int16_t NotePeak(uint16_t, void* context) {
    auto* peak = static_cast<PeakBlocks*>(context);
    peak->most = std::max(peak->most, PlatformLiveBlocks());
    return 0;
}

class LargeImage : public BalanceTest {};

TEST_F(LargeImage, PastTheOldPageArrayLimitConvertsFileToFileInFewPages) {
    const std::string bmp = ScratchPath("large.bmp"), gif = ScratchPath("large.gif");
    ASSERT_TRUE(WriteBitmap(bmp));
    const size_t before = PlatformLiveBlocks();
    PeakBlocks peak;
    ASSERT_EQ(QtxConvertFile(bmp.c_str(), gif.c_str(), NotePeak, &peak), QTX_OK);
    std::remove(bmp.c_str());
    // Each stream: its resident pages and a name copy; the row buffer and
    // the compressor's table besides. Nothing grows with the image.
    EXPECT_LE(peak.most - before, 2u * (kResidentPageBudget + 1) + 2);

    int error = 0;
    GifFileType* g = DGifOpenFileName(gif.c_str(), &error);
    ASSERT_NE(g, nullptr) << GifErrorString(error);
    EXPECT_EQ(g->SWidth, kSide);
    EXPECT_EQ(g->SHeight, kSide);
    ASSERT_NE(g->SColorMap, nullptr);
    ASSERT_EQ(g->SColorMap->ColorCount, 256);
    for (int i = 0; i < 256; ++i) {
        const GifColorType& c = g->SColorMap->Colors[i];
        ASSERT_EQ(c.Red, static_cast<uint8_t>(i * 7)) << i;
        ASSERT_EQ(c.Green, static_cast<uint8_t>(255 - i)) << i;
        ASSERT_EQ(c.Blue, static_cast<uint8_t>(i)) << i;
    }
    GifRecordType record;
    do {
        ASSERT_EQ(DGifGetRecordType(g, &record), GIF_OK);
    } while (record != IMAGE_DESC_RECORD_TYPE && record != TERMINATE_RECORD_TYPE);
    ASSERT_EQ(record, IMAGE_DESC_RECORD_TYPE);
    ASSERT_EQ(DGifGetImageDesc(g), GIF_OK);
    ASSERT_EQ(g->Image.Width, kSide);
    ASSERT_EQ(g->Image.Height, kSide);
    ASSERT_FALSE(g->Image.Interlace);
    std::vector<GifPixelType> line(kSide);
    for (int y = 0; y < kSide; ++y) { // top row first
        ASSERT_EQ(DGifGetLine(g, line.data(), kSide), GIF_OK) << "row " << y;
        for (int x = 0; x < kSide; ++x) ASSERT_EQ(line[x], PixelAt(x, y)) << "row " << y << " column " << x;
    }
    do {
        ASSERT_EQ(DGifGetRecordType(g, &record), GIF_OK);
        if (record == EXTENSION_RECORD_TYPE) FAIL() << "no extension blocks are written";
    } while (record != TERMINATE_RECORD_TYPE);
    DGifCloseFile(g, &error);
    std::remove(gif.c_str());
}

// QtxConvertMemory has no memory image budget (65,536,000 bytes): noise of
// 7000 x 7000 8-bit pixels makes a GIF of about 67 MB, returned whole, the
// same bytes as the file to file conversion writes.
TEST_F(LargeImage, ConvertMemoryReturnsAGifPastTheMemoryImageBudget) {
    constexpr int kNoiseSide = 7000;
    const uint32_t pixelBytes = uint32_t{kNoiseSide} * kNoiseSide;
    std::vector<uint8_t> bmp(kPixelOffset + pixelBytes, 0);
    PutHeaders(bmp, kNoiseSide);
    for (uint32_t i = 0; i < 256; ++i) bmp[54 + 4 * i] = static_cast<uint8_t>(i);
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (size_t i = kPixelOffset; i < bmp.size(); ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        bmp[i] = static_cast<uint8_t>(state >> 56);
    }
    void* gif = nullptr;
    size_t gifLength = 0;
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &gifLength, nullptr, nullptr), QTX_OK);
    EXPECT_GT(gifLength, 65536000u);
    const std::string in = ScratchPath("noise.bmp"), out = ScratchPath("noise.gif");
    WriteFileBytes(in, bmp);
    bmp.clear();
    bmp.shrink_to_fit();
    ASSERT_EQ(QtxConvertFile(in.c_str(), out.c_str(), nullptr, nullptr), QTX_OK);
    std::remove(in.c_str());
    const std::vector<uint8_t> file = ReadFileBytes(out);
    std::remove(out.c_str());
    EXPECT_TRUE(file.size() == gifLength && std::memcmp(file.data(), gif, gifLength) == 0);
    QtxFreeMemory(gif);
}

} // namespace
