// Whole conversions of real and generated bitmaps: every BMP Suite file ends
// with a code of the closed set and releases everything; the supported ones
// are checked pixel for pixel against Pillow; files and memory images give
// the same codes and bytes in every combination.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

const std::set<int16_t> kClosedSet = {0, 3, 4, 7, 8, 10, 13, 14, 21, 64, 300, 350, 351};

std::vector<std::string> SuiteFiles() {
    std::vector<std::string> files;
    const fs::path root = fs::path(QTX_CORPUS_DIR) / "bmpsuite";
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".bmp")
            files.push_back(fs::relative(entry.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

std::string SuitePath(const std::string& name) {
    return (fs::path(QTX_CORPUS_DIR) / "bmpsuite" / name).string();
}

std::string Flat(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

TEST(BmpSuite, IsThere) { EXPECT_GE(SuiteFiles().size(), 90u) << QTX_CORPUS_DIR; }

class SuiteTest : public BalanceTest, public ::testing::WithParamInterface<std::string> {};

// File to file first, then the three combinations with memory images.
TEST_P(SuiteTest, SameCodeAndBytesThroughFilesAndMemory) {
    const std::vector<uint8_t> bmp = ReadFileBytes(SuitePath(GetParam()));
    ASSERT_FALSE(bmp.empty());
    const ConversionResult files = ConvertBytes(bmp, Medium::File, Medium::File);
    EXPECT_TRUE(kClosedSet.count(files.code)) << files.code;
    ExpectBalanced("file to file");
    for (auto [in, out] : {std::pair{Medium::Memory, Medium::Memory}, std::pair{Medium::File, Medium::Memory},
                           std::pair{Medium::Memory, Medium::File}}) {
        const ConversionResult r = ConvertBytes(bmp, in, out);
        const char* what = in == Medium::File ? "file to memory" : out == Medium::File ? "memory to file"
                                                                                      : "memory to memory";
        EXPECT_EQ(r.code, files.code) << what;
        EXPECT_EQ(r.gif, files.gif) << what;
        ExpectBalanced(what);
    }
}

INSTANTIATE_TEST_SUITE_P(All, SuiteTest, ::testing::ValuesIn(SuiteFiles()), [](const auto& info) {
    std::string n = Flat(info.param);
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// Uncompressed palettized bitmaps with an information or core header: the
// ones whose pixels the converter reads as they are meant.
bool ColourCheckable(const std::vector<uint8_t>& bmp) {
    if (bmp.size() < 30) return false;
    const uint8_t headerSize = bmp[14];
    const unsigned bits = headerSize == 12 ? bmp[24] | (bmp[25] << 8) : bmp[28] | (bmp[29] << 8);
    const uint32_t compression = headerSize == 12 || bmp.size() < 34 ? 0 : GetLong(&bmp[30]);
    return compression == 0 && (bits == 1 || bits == 4 || bits == 8);
}

TEST_F(BalanceTest, SupportedSuiteFilesMatchPillow) {
    const std::string manifest = ScratchPath("pillow-manifest.txt");
    std::ofstream list(manifest);
    int pairs = 0;
    for (const std::string& name : SuiteFiles()) {
        const std::vector<uint8_t> bmp = ReadFileBytes(SuitePath(name));
        ConversionResult r = ConvertBytes(bmp, Medium::File, Medium::File);
        // Indices beyond the palette have no colour of their own.
        if (r.code != QTX_OK || !ColourCheckable(bmp) || name == "b/pal8badindex.bmp") continue;
        const std::string gif = ScratchPath(Flat(name) + ".gif");
        WriteFileBytes(gif, r.gif);
        // Pillow refuses a palette larger than 256 entries; the file shows
        // the same picture as g/pal8.bmp.
        const std::string reference = name == "q/pal8oversizepal.bmp" ? SuitePath("g/pal8.bmp") : SuitePath(name);
        list << gif << '\t' << reference << '\n';
        ++pairs;
    }
    list.close();
    EXPECT_GE(pairs, 15);
    const std::string command = "/usr/bin/python3 " QTX_SOURCE_DIR "/tests/e2e/compare_with_pillow.py " + manifest;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// What some well-known files give; the full list is above.
TEST_F(BalanceTest, NotableSuiteFiles) {
    const std::pair<const char*, int16_t> cases[] = {
        {"g/pal1.bmp", 0},        {"g/pal4.bmp", 0},         {"g/pal8.bmp", 0},
        {"g/pal8-0.bmp", 0},      {"g/pal8os2.bmp", 0},      {"g/pal8w126.bmp", 0},
        {"q/pal8oversizepal.bmp", 0}, {"g/pal8v4.bmp", 350}, {"g/pal8v5.bmp", 350},
        {"g/rgb24.bmp", 351},     {"g/pal8topdown.bmp", 7},  {"q/pal2.bmp", 350},
        // Compressed data are refused, not read as plain rows.
        {"g/pal8rle.bmp", 350},   {"g/pal4rle.bmp", 350},    {"q/pal4rletrns.bmp", 350},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(ConvertBytes(ReadFileBytes(SuitePath(name)), Medium::File, Medium::File).code, code) << name;
}

// --- generated bitmaps --------------------------------------------------------

struct Generated {
    const char* name;
    int32_t width, height;
    uint16_t bits;
    BmpSpec::Header header = BmpSpec::Header::Info;
};

void PrintTo(const Generated& c, std::ostream* os) { *os << c.name; }

class GeneratedTest : public BalanceTest, public ::testing::WithParamInterface<Generated> {};

TEST_P(GeneratedTest, SameBytesThroughFilesAndMemory) {
    const Generated& g = GetParam();
    BmpSpec s;
    s.header = g.header;
    s.width = g.width;
    s.height = g.height;
    s.bitCount = g.bits;
    s.pixels = PatternPixels(g.width, g.height, g.bits, 77);
    const std::vector<uint8_t> bmp = BuildBmp(s);
    const ConversionResult files = ConvertBytes(bmp, Medium::File, Medium::File);
    ASSERT_EQ(files.code, QTX_OK);
    DecodedGif d = DecodeGif(files.gif);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.pixels, s.pixels);
    for (auto [in, out] : {std::pair{Medium::Memory, Medium::Memory}, std::pair{Medium::File, Medium::Memory},
                           std::pair{Medium::Memory, Medium::File}}) {
        const ConversionResult r = ConvertBytes(bmp, in, out);
        EXPECT_EQ(r.code, QTX_OK);
        EXPECT_EQ(r.gif, files.gif);
    }
}

INSTANTIATE_TEST_SUITE_P(All, GeneratedTest,
                         ::testing::Values(Generated{"Tiny", 1, 1, 1}, Generated{"Core4", 37, 21, 4, BmpSpec::Header::Core},
                                           Generated{"Wide1", 5000, 40, 1}, Generated{"Photo8", 800, 600, 8},
                                           Generated{"Tall8", 3, 20000, 8}, Generated{"Large4", 1500, 1100, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- memory output under failure ------------------------------------------------

TEST_F(BalanceTest, GrowthFailureMidConversionGives13AndTheDesignatorStillGetsABlock) {
    BmpSpec s;
    s.width = 640;
    s.height = 480;
    s.pixels = PatternPixels(640, 480, 8, 3); // a GIF well beyond one 32,767-byte block
    MemoryDesignator input(BuildBmp(s), true);
    MemoryDesignator output;
    // Room for the first output block, the LZW table and the row buffer, but
    // not for a grown output block beside the old one.
    PlatformFailAllocationsAbove(PlatformLiveBytes() + 32767 + 25015 + 641 + 4096);
    EXPECT_EQ(QTXSAVEGIF(input.bytes, output.bytes, nullptr), QTX_ERR_OUTPUT_WRITE);
    PlatformResetFaults();
    ASSERT_NE(output.block(), 0) << "the block written so far is handed back";
    EXPECT_GE(QtxBlockSize(output.block()), output.length());
    EXPECT_GT(output.length(), 30000u);
    const std::vector<uint8_t> written = output.contents();
    EXPECT_EQ(std::string(written.begin(), written.begin() + 6), "GIF87a");
}

// An allocation refused at any point ends the conversion with a code of the
// closed set and leaks nothing; where it succeeds, the bytes are the same.
TEST_F(BalanceTest, AllocationFailureAtEveryPoint) {
    BmpSpec s;
    s.width = 300;
    s.height = 250;
    s.pixels = PatternPixels(300, 250, 8, 4);
    const std::vector<uint8_t> bmp = BuildBmp(s);
    for (Medium medium : {Medium::File, Medium::Memory}) {
        const uint64_t before = PlatformAllocationCount();
        const ConversionResult good = ConvertBytes(bmp, medium, medium);
        ASSERT_EQ(good.code, QTX_OK);
        const uint64_t allocations = PlatformAllocationCount() - before;
        for (uint64_t n = 1; n <= allocations + 1; ++n) {
            MemoryDesignator in(bmp, true), out;
            const std::string inPath = ScratchPath("sweep.bmp"), outPath = ScratchPath("sweep.gif");
            WriteFileBytes(inPath, bmp);
            PlatformFailNthAllocation(n);
            const int16_t code = medium == Medium::File ? QTXSAVEGIF(inPath.c_str(), outPath.c_str(), nullptr)
                                                        : QTXSAVEGIF(in.bytes, out.bytes, nullptr);
            PlatformResetFaults();
            EXPECT_TRUE(kClosedSet.count(code)) << "allocation " << n << ": " << code;
            const std::vector<uint8_t> gif = medium == Medium::File ? ReadFileBytes(outPath) : out.contents();
            if (code == QTX_OK) {
                EXPECT_EQ(gif, good.gif) << "allocation " << n;
            }
        }
    }
}

} // namespace
