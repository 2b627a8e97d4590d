// Every result code of the closed set, each reached by a real case. After
// each, nothing is left open and every block is released.
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "balance_test.h"
#include "bmp_builder.h"
#include "dib/dib.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

using namespace qtx;

namespace {

enum class Place { File, Missing, EmptyName, Null, NoFolder, DevFull };

struct CodeCase {
    const char* name;
    std::function<std::vector<uint8_t>()> bitmap;
    Place input;
    Place output;
    int16_t expected;
    bool rowBufferFault = false;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Good() {
    BmpSpec s;
    s.width = 20;
    s.height = 10;
    s.pixels = PatternPixels(20, 10, 8);
    return BuildBmp(s);
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

std::vector<uint8_t> With(std::function<void(BmpSpec&)> change) {
    BmpSpec s;
    s.width = 9;
    s.height = 5;
    s.pixels = PatternPixels(9, 5, 8);
    change(s);
    return BuildBmp(s);
}

const char kEmpty[2] = {0, 0};

const CodeCase kCases[] = {
    {"EmptyInputName", Good, Place::EmptyName, Place::File, QTX_ERR_INPUT_DESIGNATOR},
    {"NullInput", Good, Place::Null, Place::File, QTX_ERR_INPUT_DESIGNATOR},
    {"EmptyOutputName", Good, Place::File, Place::EmptyName, QTX_ERR_OUTPUT_DESIGNATOR},
    {"NullOutput", Good, Place::File, Place::Null, QTX_ERR_OUTPUT_DESIGNATOR},
    {"MissingInput", Good, Place::Missing, Place::File, QTX_ERR_INPUT_OPEN},
    {"OutputInMissingFolder", Good, Place::File, Place::NoFolder, QTX_ERR_OUTPUT_OPEN},
    {"TruncatedPixelData", [] { return Truncated(Good(), 1078 + 100); }, Place::File, Place::File,
     QTX_ERR_INPUT_SEEK},
    // 100 rows of 12 bytes counted back from bfOffBits end before the file's start.
    {"NegativeHeight", [] { return With([](BmpSpec& s) { s.height = -100; s.pixels.clear(); }); },
     Place::File, Place::File, QTX_ERR_INPUT_SEEK},
    {"TruncatedPalette", [] { return Truncated(Good(), 54 + 4 * 10); }, Place::File, Place::File,
     QTX_ERR_INPUT_READ},
    {"ZeroPlanes", [] { return With([](BmpSpec& s) { s.planes = 0; s.bfSize = 0; }); }, Place::File, Place::File,
     QTX_ERR_INPUT_READ},
    // Rows are fetched backwards from the end; with a small negative height
    // the end lies inside the file, and a row before its start cannot be had.
    {"RowBeforeStartOfFile", [] { return With([](BmpSpec& s) { s.height = -2; }); }, Place::File,
     Place::File, QTX_ERR_INPUT_READ},
    {"FullDisk", Good, Place::File, Place::DevFull, QTX_ERR_OUTPUT_CLOSE},
    {"NoRowBuffer", [] { return With([](BmpSpec& s) { s.width = 65000; s.height = 2; s.pixels.clear(); }); },
     Place::File, Place::File, QTX_ERR_NO_MEMORY, true},
    {"ZeroWidth", [] { return With([](BmpSpec& s) { s.width = 0; }); }, Place::File, Place::File,
     QTX_ERR_BAD_LAYOUT},
    {"NotBM", [] { return With([](BmpSpec& s) { s.bfType = 0x4142; }); }, Place::File, Place::File,
     QTX_ERR_UNSUPPORTED},
    {"TwoBitsPerPixel", [] { return With([](BmpSpec& s) { s.bitCount = 2; s.clrUsed = 4; }); }, Place::File, Place::File,
     QTX_ERR_UNSUPPORTED},
    {"TrueColourWithoutPalette", [] { return With([](BmpSpec& s) { s.bitCount = 24; }); }, Place::File,
     Place::File, QTX_ERR_NO_PALETTE},
    {"TrueColourWithPalette", [] { return With([](BmpSpec& s) { s.bitCount = 24; s.clrUsed = 4; }); },
     Place::File, Place::File, QTX_ERR_UNSUPPORTED},
};

class ResultCodeTest : public BalanceTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ResultCodeTest, EndsWithItsCodeAndReleasesEverything) {
    const CodeCase& c = GetParam();
    const std::string in = ScratchPath(std::string(c.name) + ".bmp");
    std::string out = ScratchPath(std::string(c.name) + ".gif");
    std::filesystem::remove(out);
    WriteFileBytes(in, c.bitmap());

    const void* input = in.c_str();
    if (c.input == Place::Missing) input = "/nonexistent/qtxogif/in.bmp";
    if (c.input == Place::EmptyName) input = kEmpty;
    if (c.input == Place::Null) input = nullptr;
    const void* output = out.c_str();
    if (c.output == Place::EmptyName) output = kEmpty;
    if (c.output == Place::Null) output = nullptr;
    if (c.output == Place::NoFolder) output = "/nonexistent/qtxogif/out.gif";
    if (c.output == Place::DevFull) output = "/dev/full";

    RecordingHost host(0, 1000);
    if (c.rowBufferFault) {
        // Room for the pages and names, not for a row buffer of 65,001 bytes.
        PlatformFailAllocationsAbove(PlatformLiveBytes() + 2 * 32767 + 20000);
    }
    EXPECT_EQ(QTXSAVEGIF(input, output, host.block), c.expected);
    PlatformResetFaults();
    EXPECT_TRUE(host.reports.empty() || host.reports.back() != 1000) << "no final report after a failure";
    if (c.output != Place::File || c.input != Place::File) {
        EXPECT_FALSE(std::filesystem::exists(out)) << "no output was opened";
    }
}

INSTANTIATE_TEST_SUITE_P(All, ResultCodeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Designators that name no block the host holds are refused at open: the
// input with 10, the output (after the input was opened and closed) with 14.
TEST_F(BalanceTest, BadDesignatorsAreRefused) {
    const std::vector<uint8_t> bmp = Good();
    const std::string in = ScratchPath("designators.bmp");
    WriteFileBytes(in, bmp);
    struct Case {
        const char* name;
        uint32_t farPointer; // 0: a real block of the bitmap's size
        uint32_t length;
        bool isInput;
        int16_t code;
    } cases[] = {
        {"UnknownSelector", 0x1237u << 16, 100, true, QTX_ERR_INPUT_OPEN},
        {"NotTheStartOfABlock", 1, 100, true, QTX_ERR_INPUT_OPEN},
        {"LongerThanItsBlock", 0, static_cast<uint32_t>(bmp.size()) + 1, true, QTX_ERR_INPUT_OPEN},
        {"OutputUnknownSelector", 0x1237u << 16, 0, false, QTX_ERR_OUTPUT_OPEN},
        {"OutputLongerThanItsBlock", 0, static_cast<uint32_t>(bmp.size()) + 1, false, QTX_ERR_OUTPUT_OPEN},
    };
    for (const Case& c : cases) {
        const uint16_t block = QtxBlockAlloc(static_cast<uint32_t>(bmp.size()));
        std::memcpy(QtxBlockAddress(block), bmp.data(), bmp.size());
        uint8_t d[QTX_DESIGNATOR_SIZE] = {0, 'm'};
        uint32_t far = QtxBlockFarPointer(block);
        if (c.farPointer == 1) far += 1;
        else if (c.farPointer) far = c.farPointer;
        PutLong(d + QTX_DESIGNATOR_DATA, far);
        PutLong(d + QTX_DESIGNATOR_LENGTH, c.length);
        const std::string out = ScratchPath("designators.gif");
        std::filesystem::remove(out);
        const int16_t code = c.isInput ? QTXSAVEGIF(d, out.c_str(), nullptr) : QTXSAVEGIF(in.c_str(), d, nullptr);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
        EXPECT_EQ(GetLong(d + QTX_DESIGNATOR_DATA), far) << c.name << ": the designator is left as it was";
        QtxBlockFree(block);
        ExpectBalanced(c.name);
    }
}

// A non-zero answer of the progress function stops the conversion at once
// and becomes its result; the image ends there and there is no final report.
TEST_F(BalanceTest, ProgressFunctionCancels) {
    BmpSpec s;
    s.width = 16;
    s.height = 50;
    s.pixels = PatternPixels(16, 50, 8);
    RecordingHost host(0, 100);
    host.cancelAt = 3;
    host.answer = 1234;
    SetLegacyLastProgress(0);
    ConversionResult r = ConvertBytes(BuildBmp(s), Medium::File, Medium::File, host.block);
    EXPECT_EQ(r.code, 1234);
    EXPECT_EQ(host.reports, (std::vector<uint16_t>{2, 4, 6}));
    DecodedGif d = DecodeGif(r.gif);
    EXPECT_FALSE(d.ok) << "the image data stops where the host said stop";
}

TEST_F(BalanceTest, CancelOnTheLastRowStillCancels) {
    BmpSpec s;
    s.width = 3;
    s.height = 2;
    RecordingHost host(0, 100);
    host.cancelAt = 1; // row 1 ends at 0, not reported after a 0; row 2 at 50
    host.answer = -5;
    SetLegacyLastProgress(0);
    EXPECT_EQ(ConvertBytes(BuildBmp(s), Medium::File, Medium::File, host.block).code, -5);
    EXPECT_EQ(host.reports, std::vector<uint16_t>{50});
}

} // namespace
