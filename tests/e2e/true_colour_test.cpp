// True-colour bitmaps through the modern calls. Bitmaps of at most 256
// colours that ImageMagick and Pillow write here, in every layout they
// have (and top-down and OS/2 2.x ones made from them), convert to GIFs
// that show exactly ImageMagick's decoding of them, with a colour table of
// the smallest power of two that holds the colours. Larger images go
// through the quantiser. Both passes report progress once from 0 to 1000,
// can be cancelled and can fail without leaving a file; the legacy exports
// still refuse true colour.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "balance_test.h"
#include "filter/filter.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool Shell(const std::string& line) { return std::system((line + " 2>/dev/null").c_str()) == 0; }

// ImageMagick's decoding: r, g, b bytes, top row first.
std::vector<uint8_t> Decoded(const std::string& bmp) {
    const std::string raw = bmp + ".rgb";
    EXPECT_TRUE(Shell("convert '" + bmp + "' -alpha off -depth 8 'rgb:" + raw + "'")) << bmp;
    return ReadFileBytes(raw);
}

enum class Remake { None, TopDown, Os2 };

// A 24-bit bitmap with a 40-byte header made top-down (rows reversed) or
// given an OS/2 2.x header of 64 bytes (the fields after the bit count 0).
std::vector<uint8_t> Remade(const std::vector<uint8_t>& b, Remake how) {
    if (how == Remake::None) return b;
    const uint32_t offBits = U32(b, 10), width = U32(b, 18), height = U32(b, 22);
    const uint32_t stride = (width * 3 + 3) & ~3u;
    std::vector<uint8_t> pixels(b.begin() + offBits, b.begin() + offBits + stride * height);
    std::vector<uint8_t> out(b.begin(), b.begin() + 54);
    if (how == Remake::TopDown) {
        SetU32(out, 22, static_cast<uint32_t>(-static_cast<int32_t>(height)));
        std::vector<uint8_t> flipped;
        for (uint32_t r = height; r-- > 0;)
            flipped.insert(flipped.end(), pixels.begin() + r * stride, pixels.begin() + (r + 1) * stride);
        pixels = flipped;
    } else {
        SetU32(out, 14, 64);
        std::fill(out.begin() + 30, out.end(), 0);
        out.resize(14 + 64, 0);
    }
    SetU32(out, 10, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), pixels.begin(), pixels.end());
    SetU32(out, 2, static_cast<uint32_t>(out.size()));
    return out;
}

struct Made {
    const char* name;
    const char* make;       // a command with OUT for the file it writes
    unsigned fieldBits[3];  // of 16-bit pixels; {} for 8 bits a colour
    Remake remake = Remake::None;
};

void PrintTo(const Made& m, std::ostream* out) { *out << m.name; }

const char* const kPillow = "/usr/bin/python3 -c \"from PIL import Image; ";

const Made kMade[] = {
    {"ImageMagick24", "convert rose: -colors 60 -type TrueColor BMP3:OUT", {}},
    {"ImageMagick32Alpha", "convert rose: -colors 70 -alpha set -channel A -evaluate set 50% +channel BMP:OUT", {}},
    {"ImageMagick32Opaque", "convert rose: -colors 90 -type TrueColorAlpha BMP:OUT", {}},
    {"ImageMagick565", "convert rose: -colors 50 -type TrueColor -define bmp:subtype=RGB565 BMP:OUT", {5, 6, 5}},
    {"ImageMagick555", "convert rose: -colors 40 -type TrueColor -define bmp:subtype=RGB555 BMP:OUT", {5, 5, 5}},
    {"ImageMagickTwoColours", "convert -size 33x9 pattern:checkerboard -type TrueColor BMP3:OUT", {}},
    {"ImageMagick256Colours", "convert -size 256x3 gradient:red-blue -colors 256 -type TrueColor BMP3:OUT", {}},
    {"Pillow24", "", {}},
    {"Pillow32", "", {}},
    {"TopDown24", "convert rose: -colors 30 -type TrueColor BMP3:OUT", {}, Remake::TopDown},
    {"Os2v2_24", "convert rose: -colors 20 -type TrueColor BMP3:OUT", {}, Remake::Os2},
};

std::string Make(const Made& m) {
    const std::string path = ScratchPath(std::string(m.name) + ".bmp");
    std::string make = m.make;
    if (make.empty()) {
        // Pillow writes RGB as 24 bits and RGBA as 32, from a 100-colour image.
        const std::string seed = ScratchPath(std::string(m.name) + "-seed.bmp");
        EXPECT_TRUE(Shell("convert rose: -colors 100 -type TrueColor BMP3:'" + seed + "'"));
        const std::string mode = std::string(m.name) == "Pillow32" ? "RGBA" : "RGB";
        make = std::string(kPillow) + "Image.open('" + seed + "').convert('" + mode + "').save('OUT')\"";
    }
    make.replace(make.find("OUT"), 3, path);
    EXPECT_TRUE(Shell(make)) << make << " (ImageMagick and Pillow are test packages)";
    if (m.remake != Remake::None) {
        const std::vector<uint8_t> original = ReadFileBytes(path);
        WriteFileBytes(path + ".orig.bmp", original);
        WriteFileBytes(path, Remade(original, m.remake));
    }
    return path;
}

// Whether the GIF's colour is the reading of ImageMagick's: the same for 8
// bits; for a field of n < 8 bits, round(v x 255 / (2^n - 1)) of the v
// that ImageMagick puts in its value's top bits.
bool SameColour(uint8_t ours, uint8_t theirs, unsigned n) {
    if (n == 0 || n >= 8) return ours == theirs;
    const unsigned max = (1u << n) - 1, v = theirs >> (8 - n);
    return ours == (v * 510 + max) / (2 * max);
}

class ExactTest : public BalanceTest, public ::testing::WithParamInterface<Made> {};

TEST_P(ExactTest, EveryPixelKeepsItsColour) {
    const Made& m = GetParam();
    const std::string bmp = Make(m), gif = ScratchPath(std::string(m.name) + ".gif");
    const std::vector<uint8_t> expected = Decoded(m.remake == Remake::None ? bmp : bmp + ".orig.bmp");
    QtxOptions o{};
    o.size = sizeof o;
    ASSERT_EQ(QtxConvertFileEx(bmp.c_str(), gif.c_str(), &o), QTX_OK);
    const DecodedGif d = DecodeGif(ReadFileBytes(gif));
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(expected.size(), d.pixels.size() * 3);
    std::set<uint32_t> colours;
    for (size_t i = 0; i < expected.size(); i += 3)
        colours.insert(expected[i] << 16 | expected[i + 1] << 8 | expected[i + 2]);
    EXPECT_EQ(o.paletteKind, QTX_PALETTE_EXACT);
    EXPECT_EQ(o.paletteSize, colours.size());
    size_t table = 2;
    while (table < colours.size()) table *= 2;
    EXPECT_EQ(d.colorTable.size(), 3 * table);
    for (size_t p = 0; p < d.pixels.size(); ++p) {
        const size_t at = size_t{3} * d.pixels[p];
        ASSERT_LT(at, 3 * colours.size()) << "pixel " << p << " uses an entry past the palette";
        for (int c = 0; c < 3; ++c)
            ASSERT_TRUE(SameColour(d.colorTable[at + c], expected[3 * p + c], m.fieldBits[c]))
                << "pixel " << p << " colour " << c << ": " << int(d.colorTable[at + c]) << " for "
                << int(expected[3 * p + c]);
    }
}

INSTANTIATE_TEST_SUITE_P(Made, ExactTest, ::testing::ValuesIn(kMade),
                         [](const auto& info) { return std::string(info.param.name); });

// A palette asked to be smaller than the image's own colours is quantised
// to that size, even where the image's colours would fit a GIF.
TEST_F(BalanceTest, FewerColoursThanTheImageHoldsAreQuantised) {
    const std::string bmp = Make(kMade[0]), gif = ScratchPath("fewer.gif"); // 60 colours
    for (const uint16_t dither : {QTX_DITHER_FLOYD_STEINBERG, QTX_DITHER_NONE}) {
        QtxOptions o{};
        o.size = sizeof o;
        o.colors = 16;
        o.dither = dither;
        ASSERT_EQ(QtxConvertFileEx(bmp.c_str(), gif.c_str(), &o), QTX_OK);
        EXPECT_EQ(o.paletteKind, QTX_PALETTE_QUANTISED);
        EXPECT_LE(o.paletteSize, 16);
        const DecodedGif d = DecodeGif(ReadFileBytes(gif));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.colorTable.size(), 3u * 16);
        for (const uint8_t index : d.pixels) ASSERT_LT(index, o.paletteSize);
    }
}

// --- larger images, progress, cancels and failures

std::string Photo(const std::string& name, const char* size = "160x120") {
    const std::string path = ScratchPath(name + ".bmp");
    if (!fs::exists(path)) {
        EXPECT_TRUE(Shell(std::string("convert -seed 7 -size ") + size + " plasma:fractal -type TrueColor BMP3:'" +
                          path + "'"));
    }
    return path;
}

struct Reports {
    std::vector<uint16_t> values;
    uint16_t cancelAt = 0xFFFF; // the first value at or past it cancels
    int16_t answer = 77;
};

int16_t Note(uint16_t value, void* context) {
    auto* r = static_cast<Reports*>(context);
    r->values.push_back(value);
    return value >= r->cancelAt ? r->answer : 0;
}

TEST_F(BalanceTest, ProgressRunsOnceOverBothPasses) {
    const std::string bmp = Photo("progress"), gif = ScratchPath("progress.gif");
    Reports r;
    ASSERT_EQ(QtxConvertFile(bmp.c_str(), gif.c_str(), Note, &r), QTX_OK);
    ASSERT_FALSE(r.values.empty());
    EXPECT_TRUE(std::is_sorted(r.values.begin(), r.values.end()));
    EXPECT_EQ(std::adjacent_find(r.values.begin(), r.values.end()), r.values.end()) << "a value twice";
    EXPECT_EQ(r.values.back(), 1000);
    EXPECT_LT(r.values.front(), 20);
    const auto firstHalf = std::count_if(r.values.begin(), r.values.end(), [](uint16_t v) { return v < 500; });
    EXPECT_GT(firstHalf, 50) << "the histogram pass reports as it goes";
    EXPECT_GT(static_cast<long>(r.values.size()) - firstHalf, 50) << "so does the mapping pass";
}

struct CancelCase {
    const char* name;
    uint16_t at;
};

class CancelTest : public BalanceTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, LeavesNoFile) {
    const std::string bmp = Photo("cancel"), gif = ScratchPath(std::string("cancel-") + GetParam().name + ".gif");
    Reports r;
    r.cancelAt = GetParam().at;
    EXPECT_EQ(QtxConvertFile(bmp.c_str(), gif.c_str(), Note, &r), 77);
    EXPECT_FALSE(fs::exists(gif));
    EXPECT_LT(r.values.back(), 1000);
    EXPECT_GE(r.values.back(), GetParam().at);
}

INSTANTIATE_TEST_SUITE_P(Passes, CancelTest,
                         ::testing::Values(CancelCase{"InTheHistogramPass", 1}, CancelCase{"AtItsEnd", 500},
                                           CancelCase{"InTheMappingPass", 501}, CancelCase{"AtTheLastRow", 990}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full disk in the mapping pass (13), or at the close of a GIF that fits
// in the pages held (21): either way the system's reason.
TEST_F(BalanceTest, FullDiskFailsWithItsReason) {
    for (const char* size : {"40x30", "600x400"}) {
        QtxOptions o{};
        o.size = sizeof o;
        const int16_t code = QtxConvertFileEx(Photo(std::string("full-") + size, size).c_str(), "/dev/full", &o);
        EXPECT_TRUE(code == QTX_ERR_OUTPUT_WRITE || code == QTX_ERR_OUTPUT_CLOSE) << code;
        EXPECT_EQ(o.reason, ENOSPC) << size;
    }
}

// Every allocation of a conversion fails once in turn, in either pass: the
// conversion gives 64 (or, where the stream recovers, the same GIF), and
// leaves nothing behind.
TEST_F(BalanceTest, EveryAllocationMayFail) {
    const std::vector<uint8_t> bmp = ReadFileBytes(Photo("sweep", "40x30"));
    void* gif = nullptr;
    size_t length = 0;
    const uint64_t before = PlatformAllocationCount();
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_OK);
    const uint64_t count = PlatformAllocationCount() - before;
    const std::vector<uint8_t> clean(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
    QtxFreeMemory(gif);
    for (uint64_t k = 1; k <= count; ++k) {
        PlatformFailNthAllocation(k);
        const int16_t code = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr);
        PlatformResetFaults();
        if (code == QTX_OK) {
            EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length), clean);
        } else {
            EXPECT_EQ(code, QTX_ERR_NO_MEMORY) << "allocation " << k;
        }
        QtxFreeMemory(gif);
        ExpectBalanced("allocation " + std::to_string(k));
    }
}

struct Mapping {
    const char* name;
    uint16_t colors;
    uint16_t dither;
};

class SameBytesTest : public BalanceTest, public ::testing::WithParamInterface<Mapping> {};

// From a file or from memory, on the caller's thread or the encoder's, the
// same bytes.
TEST_P(SameBytesTest, FromFileAndMemoryOnAnyThreads) {
    const std::string bmp = Photo("same", "300x200"), gif = ScratchPath(std::string("same-") + GetParam().name + ".gif");
    QtxOptions o{};
    o.size = sizeof o;
    o.colors = GetParam().colors;
    o.dither = GetParam().dither;
    ASSERT_EQ(QtxConvertFileEx(bmp.c_str(), gif.c_str(), &o), QTX_OK);
    EXPECT_EQ(o.paletteKind, QTX_PALETTE_QUANTISED);
    EXPECT_LE(o.paletteSize, GetParam().colors);
    const std::vector<uint8_t> once = ReadFileBytes(gif);
    ASSERT_EQ(ConvertFileExOn(Threads::Pipeline, bmp.c_str(), gif.c_str(), &o), QTX_OK);
    EXPECT_EQ(ReadFileBytes(gif), once) << "on the encoder's threads";
    const std::vector<uint8_t> bytes = ReadFileBytes(bmp);
    void* memory = nullptr;
    size_t length = 0;
    ASSERT_EQ(QtxConvertMemoryEx(bytes.data(), bytes.size(), &memory, &length, &o), QTX_OK);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + length), once)
        << "from memory";
    QtxFreeMemory(memory);
    const DecodedGif d = DecodeGif(once);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 300);
    EXPECT_EQ(d.height, 200);
}

INSTANTIATE_TEST_SUITE_P(Mappings, SameBytesTest,
                         ::testing::Values(Mapping{"Dithered256", 256, QTX_DITHER_FLOYD_STEINBERG},
                                           Mapping{"Nearest256", 256, QTX_DITHER_NONE},
                                           Mapping{"Dithered16", 16, QTX_DITHER_FLOYD_STEINBERG},
                                           Mapping{"Nearest2", 2, QTX_DITHER_NONE}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exports' reader refuses with 351 every true colour it reads the
// headers of (40-byte ones without bit fields).
TEST_F(BalanceTest, LegacyExportsStillRefuseTrueColour) {
    const std::string seed = Photo("legacy", "30x20"), rgba = ScratchPath("legacy-32.bmp");
    ASSERT_TRUE(Shell(std::string(kPillow) + "Image.open('" + seed + "').convert('RGBA').save('" + rgba + "')\""));
    for (const std::string& path : {seed, rgba}) {
        const std::vector<uint8_t> bmp = ReadFileBytes(path);
        EXPECT_EQ(ConvertBytes(bmp, Medium::File, Medium::File).code, QTX_ERR_NO_PALETTE) << path;
        EXPECT_EQ(ConvertBytes(bmp, Medium::Memory, Medium::Memory).code, QTX_ERR_NO_PALETTE) << path;
        EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), nullptr, nullptr, nullptr, nullptr),
                  QTX_ERR_OUTPUT_DESIGNATOR);
    }
}

} // namespace
