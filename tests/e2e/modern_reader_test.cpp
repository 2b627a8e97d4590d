// The modern entries' reader on real files: every BMP Suite file gives the
// exports' reference code through QTXSAVEGIF (350 for the compressed ones)
// and the modern entry's code through QtxConvertFile, with the same bytes
// wherever the exports convert; every suite file that Pillow opens as a
// palettized image converts and shows Pillow's pixels; so do ImageMagick's
// palettized outputs, made here at test time, and generated top-down files
// through the command.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

const std::set<int16_t> kClosedSet = {0, 3, 4, 7, 8, 10, 13, 14, 21, 64, 300, 350, 351};
const std::string kCli = QTX_BINARY_DIR "/bin/qtxogif";
const std::string kOracle = "/usr/bin/python3 " QTX_SOURCE_DIR "/tests/e2e/palettized_with_pillow.py ";

std::string SuitePath(const std::string& name) {
    return (fs::path(QTX_CORPUS_DIR) / "bmpsuite" / name).string();
}

std::string Flat(std::string name) {
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

struct SuiteCodes {
    const char* name;
    int16_t legacy; // QTXSAVEGIF
    int16_t modern; // QtxConvertFile
};

// The compressed files the exports refuse with 350 (RLE8, RLE4 with a
// 40-byte header) are read by the modern entry; those that fail an earlier
// check keep its code (bit fields with masks: 300).
const SuiteCodes kSuite[] = {
    {"b/badbitcount.bmp", 7, 350}, {"b/badbitssize.bmp", 0, 0}, {"b/baddens1.bmp", 0, 0},
    {"b/baddens2.bmp", 0, 0}, {"b/badfilesize.bmp", 0, 0}, {"b/badheadersize.bmp", 350, 350},
    {"b/badpalettesize.bmp", 8, 8}, {"b/badplanes.bmp", 300, 300}, {"b/badrle.bmp", 350, 0},
    {"b/badrle4.bmp", 350, 0}, {"b/badrle4bis.bmp", 350, 0}, {"b/badrle4ter.bmp", 350, 0},
    {"b/badrlebis.bmp", 350, 0}, {"b/badrleter.bmp", 350, 0}, {"b/badwidth.bmp", 300, 300},
    {"b/pal8badindex.bmp", 0, 0}, {"b/reallybig.bmp", 300, 300}, {"b/rgb16-880.bmp", 300, 0},
    {"b/rletopdown.bmp", 350, 0}, {"b/shortfile.bmp", 7, 7}, {"g/pal1.bmp", 0, 0}, {"g/pal1bg.bmp", 0, 0},
    {"g/pal1wb.bmp", 0, 0}, {"g/pal4.bmp", 0, 0}, {"g/pal4gs.bmp", 0, 0}, {"g/pal4rle.bmp", 350, 0},
    {"g/pal8-0.bmp", 0, 0}, {"g/pal8.bmp", 0, 0}, {"g/pal8gs.bmp", 0, 0}, {"g/pal8nonsquare.bmp", 0, 0},
    {"g/pal8os2.bmp", 0, 0}, {"g/pal8rle.bmp", 350, 0}, {"g/pal8topdown.bmp", 7, 0}, {"g/pal8v4.bmp", 350, 0},
    {"g/pal8v5.bmp", 350, 0}, {"g/pal8w124.bmp", 0, 0}, {"g/pal8w125.bmp", 0, 0}, {"g/pal8w126.bmp", 0, 0},
    {"g/rgb16-565.bmp", 300, 0}, {"g/rgb16-565pal.bmp", 300, 0}, {"g/rgb16.bmp", 351, 0},
    {"g/rgb16bfdef.bmp", 300, 0}, {"g/rgb24.bmp", 351, 0}, {"g/rgb24pal.bmp", 350, 0},
    {"g/rgb32.bmp", 351, 0}, {"g/rgb32bf.bmp", 300, 0}, {"g/rgb32bfdef.bmp", 300, 0},
    {"q/pal1huffmsb.bmp", 350, 350}, {"q/pal1p1.bmp", 0, 0}, {"q/pal2.bmp", 350, 0},
    {"q/pal2color.bmp", 350, 0}, {"q/pal4rlecut.bmp", 350, 0}, {"q/pal4rletrns.bmp", 350, 0},
    {"q/pal8offs.bmp", 300, 0}, {"q/pal8os2-hs.bmp", 0, 0}, {"q/pal8os2-sz.bmp", 0, 0},
    {"q/pal8os2sp.bmp", 300, 0}, {"q/pal8os2v2-16.bmp", 350, 0}, {"q/pal8os2v2-40sz.bmp", 0, 0},
    {"q/pal8os2v2-sz.bmp", 350, 0}, {"q/pal8os2v2.bmp", 350, 0}, {"q/pal8oversizepal.bmp", 0, 0},
    {"q/pal8rlecut.bmp", 350, 0}, {"q/pal8rletrns.bmp", 350, 0}, {"q/rgb16-231.bmp", 300, 0},
    {"q/rgb16-3103.bmp", 300, 0}, {"q/rgb16faketrns.bmp", 351, 0}, {"q/rgb24jpeg.bmp", 350, 350},
    {"q/rgb24largepal.bmp", 350, 0}, {"q/rgb24lprof.bmp", 350, 0}, {"q/rgb24png.bmp", 350, 350},
    {"q/rgb24prof.bmp", 350, 0}, {"q/rgb24prof2.bmp", 350, 0}, {"q/rgb24rle24.bmp", 350, 350},
    {"q/rgb32-111110.bmp", 300, 0}, {"q/rgb32-7187.bmp", 300, 0}, {"q/rgb32-xbgr.bmp", 350, 0},
    {"q/rgb32fakealpha.bmp", 351, 0}, {"q/rgb32h52.bmp", 350, 0}, {"q/rgba16-1924.bmp", 350, 0},
    {"q/rgba16-4444.bmp", 350, 0}, {"q/rgba16-5551.bmp", 350, 0}, {"q/rgba32-1.bmp", 350, 0},
    {"q/rgba32-1010102.bmp", 350, 0}, {"q/rgba32-2.bmp", 350, 0}, {"q/rgba32-61754.bmp", 350, 0},
    {"q/rgba32-81284.bmp", 350, 0}, {"q/rgba32abf.bmp", 300, 0}, {"q/rgba32h56.bmp", 350, 0},
    {"q/rgba64.bmp", 351, 351}, {"x/ba-bm.bmp", 350, 350},
};

void PrintTo(const SuiteCodes& c, std::ostream* out) { *out << c.name; }

class SuiteCodesTest : public BalanceTest, public ::testing::WithParamInterface<SuiteCodes> {};

TEST_P(SuiteCodesTest, ExportsAndModernEntry) {
    const SuiteCodes& c = GetParam();
    const std::string gif = ScratchPath("modern.gif");
    std::remove(gif.c_str());
    const int16_t modern = QtxConvertFile(SuitePath(c.name).c_str(), gif.c_str(), nullptr, nullptr);
    ExpectBalanced("QtxConvertFile");
    EXPECT_TRUE(kClosedSet.count(modern)) << modern;
    EXPECT_EQ(modern, c.modern) << "QtxConvertFile";
    const ConversionResult legacy = ConvertBytes(ReadFileBytes(SuitePath(c.name)), Medium::File, Medium::File);
    EXPECT_EQ(legacy.code, c.legacy) << "QTXSAVEGIF";
    if (legacy.code == QTX_OK) {
        EXPECT_EQ(ReadFileBytes(gif), legacy.gif) << "the entries wrote different bytes";
    }
    if (modern == QTX_OK) {
        const DecodedGif d = DecodeGif(ReadFileBytes(gif));
        EXPECT_TRUE(d.ok) << d.error;
    }
}

INSTANTIATE_TEST_SUITE_P(All, SuiteCodesTest, ::testing::ValuesIn(kSuite),
                         [](const auto& info) { return Flat(info.param.name); });

TEST(SuiteCodes, CoverEverySuiteFile) {
    std::set<std::string> listed;
    for (const SuiteCodes& c : kSuite) listed.insert(c.name);
    std::set<std::string> present;
    const fs::path root = fs::path(QTX_CORPUS_DIR) / "bmpsuite";
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".bmp")
            present.insert(fs::relative(entry.path(), root).string());
    EXPECT_EQ(listed, present);
}

// Pillow 9.4 (Debian 12) pairs the indices of an RLE4 run the wrong way
// round and skips the two bytes after a delta's; for run-length files whose
// Pillow pixels differ, ImageMagick decides.
const std::set<std::string> kPillowMisreads = {"q/pal4rlecut.bmp", "q/pal4rletrns.bmp", "q/pal8rlecut.bmp",
                                               "q/pal8rletrns.bmp"};

// Files that show the same picture as an uncompressed one with a 40-byte
// header, held to Pillow's reading of that one: Pillow misreads the first
// and cannot open the second.
const std::map<std::string, std::string> kTwins = {{"g/pal4rle.bmp", "g/pal4.bmp"},
                                                   {"q/pal8os2v2-16.bmp", "g/pal8.bmp"}};

TEST_F(BalanceTest, SuiteFilesPillowReadsAsPalettizedShowPillowsPixels) {
    const std::string manifest = ScratchPath("palettized.txt");
    std::ofstream list(manifest);
    for (const SuiteCodes& c : kSuite) {
        const std::string name = c.name;
        if (name.rfind("g/", 0) != 0 && name.rfind("q/", 0) != 0) continue;
        const std::string gif = ScratchPath(Flat(name) + ".gif");
        const int16_t code = QtxConvertFile(SuitePath(name).c_str(), gif.c_str(), nullptr, nullptr);
        const auto twin = kTwins.find(name);
        const std::string reference = SuitePath(twin == kTwins.end() ? name : twin->second);
        list << reference << '\t' << (code == QTX_OK ? gif : "-") << '\t'
             << (kPillowMisreads.count(name) ? "imagemagick" : twin == kTwins.end() ? "" : "required") << '\n';
    }
    list.close();
    EXPECT_EQ(std::system((kOracle + manifest).c_str()), 0) << kOracle << manifest;
}

// --- ImageMagick's palettized outputs and generated top-down files, through the command

struct Made {
    const char* name;
    const char* convert; // arguments of ImageMagick's convert before the output; "" for a generated file
    const char* output;  // its output prefix and extension
    int32_t width = 0, height = 0;
    uint16_t bits = 0;
};

void PrintTo(const Made& m, std::ostream* out) { *out << m.name; }

// What ImageMagick 6 writes: a 124-byte header with RLE8 for up to 256
// colours, plain 4 and 1 bits, BMP3: with a 40-byte header (RLE8 too),
// BMP2: with a core header.
const Made kMade[] = {
    {"ImageMagickDefaultRle8", "logo: -resize 160x120 -colors 200", ".bmp"},
    {"ImageMagickDefault4Bit", "logo: -resize 150x97 -colors 16", ".bmp"},
    {"ImageMagickDefault1Bit", "logo: -resize 131x77 -colors 2", ".bmp"},
    {"ImageMagickMonochrome", "rose: -monochrome", ".bmp"},
    {"ImageMagickUncompressed8Bit", "rose: -colors 100 -compress none", ".bmp"},
    {"ImageMagickBmp3Rle8", "logo: -resize 200x150 -colors 256", "BMP3:.bmp"},
    {"ImageMagickBmp3Rle8FewColours", "rose: -colors 16 -compress RLE", "BMP3:.bmp"},
    {"ImageMagickBmp3FourBit", "rose: -colors 9", "BMP3:.bmp"},
    {"ImageMagickBmp2", "rose: -colors 60", "BMP2:.bmp"},
    {"TopDown1Bit", "", "", 77, -31, 1},
    {"TopDown4Bit", "", "", 45, -20, 4},
    {"TopDown8Bit", "", "", 63, -17, 8},
};

class MadeTest : public ::testing::TestWithParam<Made> {};

TEST_P(MadeTest, ConvertsThroughTheCommandWithPillowsPixels) {
    const Made& m = GetParam();
    const std::string bmp = ScratchPath(std::string(m.name) + ".bmp"), gif = ScratchPath(std::string(m.name) + ".gif");
    if (*m.convert) {
        const std::string prefix(m.output, std::string(m.output).find(".bmp"));
        const std::string make = std::string("convert ") + m.convert + " '" + prefix + bmp + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make << " (ImageMagick is one of the test packages)";
    } else {
        // Stored top row first: the builder's rows, bottom row first, reversed.
        BmpSpec s;
        s.width = m.width;
        s.height = -m.height;
        s.bitCount = m.bits;
        s.pixels = PatternPixels(m.width, -m.height, m.bits, 5);
        const std::vector<uint8_t> bottomUp = PackBmpRows(s);
        const size_t stride = BmpStride(m.width, m.bits);
        std::vector<uint8_t> topDown;
        for (size_t r = bottomUp.size() / stride; r-- > 0;)
            topDown.insert(topDown.end(), bottomUp.begin() + r * stride, bottomUp.begin() + (r + 1) * stride);
        s.height = m.height;
        s.pixelData = topDown;
        WriteFileBytes(bmp, BuildBmp(s));
    }
    const std::string run = "'" + kCli + "' '" + bmp + "' '" + gif + "'";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    const std::string manifest = ScratchPath(std::string(m.name) + ".txt");
    std::ofstream(manifest) << bmp << '\t' << gif << "\trequired\n";
    EXPECT_EQ(std::system((kOracle + manifest).c_str()), 0) << m.name;
}

INSTANTIATE_TEST_SUITE_P(All, MadeTest, ::testing::ValuesIn(kMade),
                         [](const auto& info) { return std::string(info.param.name); });

// 64 bits keep 351; the command says what to do, since no common reader
// (ImageMagick 6, Pillow) takes them either.
TEST(TrueColour, CommandSaysWhatToDoWithSixtyFourBits) {
    const std::string err = ScratchPath("true-colour.err");
    const std::string run =
        "'" + kCli + "' '" + SuitePath("q/rgba64.bmp") + "' '" + ScratchPath("rgba64.gif") + "' 2>'" + err + "'";
    EXPECT_NE(std::system(run.c_str()), 0);
    const std::vector<uint8_t> bytes = ReadFileBytes(err);
    const std::string message(bytes.begin(), bytes.end());
    EXPECT_NE(message.find("351"), std::string::npos) << message;
    EXPECT_NE(message.find("64 bits per pixel"), std::string::npos) << message;
    EXPECT_NE(message.find("24 or 32 bits"), std::string::npos) << message;
    EXPECT_EQ(message.find("convert IN.bmp"), std::string::npos) << message;
}

} // namespace
