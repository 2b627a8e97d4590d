// The conversion as a host sees it: colour table sizes, progress reports,
// an input descriptor, the two exports, repeated conversions and long names.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "balance_test.h"
#include "bmp_builder.h"
#include "dib/dib.h"
#include "filter/file_conversion.h"
#include "filter/filter.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "param_names.h"
#include "qtxogif.h"
#include "scratch_dir.h"
#include "stream/stream.h"

using namespace qtx;

namespace {

// --- Global Color Table size ------------------------------------------------

struct TableCase {
    uint16_t bitCount;
    uint32_t paletteCount;
    int tableEntries;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.bitCount << " bits, " << c.paletteCount << " colours"; }

class ColorTableTest : public BalanceTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(ColorTableTest, SizeFollowsBitCountAndPaletteCount) {
    const TableCase& c = GetParam();
    BmpSpec s;
    s.width = 13;
    s.height = 4;
    s.bitCount = c.bitCount;
    s.clrUsed = c.paletteCount;
    const uint32_t distinct = std::min<uint32_t>(c.paletteCount, 1u << c.bitCount);
    s.pixels = PatternPixels(13, 4, 8);
    for (uint8_t& p : s.pixels) p = static_cast<uint8_t>(p % distinct);
    ConversionResult r = ConvertBytes(BuildBmp(s), Medium::File, Medium::File);
    ASSERT_EQ(r.code, QTX_OK);
    DecodedGif d = DecodeGif(r.gif);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.colorTable.size(), 3u * c.tableEntries);
    const auto palette = DefaultPalette(c.paletteCount);
    for (int i = 0; i < c.tableEntries; ++i) {
        for (int k = 0; k < 3; ++k) {
            // entries past the bitmap's own are zero, whatever came before
            const uint8_t want = static_cast<uint32_t>(i) < c.paletteCount ? palette[i][k] : 0;
            ASSERT_EQ(d.colorTable[3 * i + k], want) << "entry " << i;
        }
    }
    EXPECT_EQ(d.pixels, s.pixels);
}

INSTANTIATE_TEST_SUITE_P(All, ColorTableTest,
                         ::testing::Values(TableCase{1, 1, 2}, TableCase{1, 2, 2}, TableCase{1, 200, 2},
                                           TableCase{4, 5, 16}, TableCase{4, 16, 16}, TableCase{4, 40, 16},
                                           TableCase{8, 32, 32}, TableCase{8, 64, 64},
                                           TableCase{8, 128, 128}, TableCase{8, 2, 256},
                                           TableCase{8, 16, 256}, TableCase{8, 100, 256},
                                           TableCase{8, 256, 256}, TableCase{8, 300, 256}),
                         [](const auto& info) {
                             return "Bits" + std::to_string(info.param.bitCount) + "Colours" +
                                    std::to_string(info.param.paletteCount);
                         });

// A later bitmap with fewer colours gets zeros, not the earlier colours.
TEST_F(BalanceTest, NoColoursCarryOverBetweenConversions) {
    BmpSpec many;
    many.width = 4;
    many.height = 4;
    ASSERT_EQ(ConvertBytes(BuildBmp(many), Medium::File, Medium::File).code, QTX_OK);
    BmpSpec few = many;
    few.clrUsed = 3;
    ConversionResult r = ConvertBytes(BuildBmp(few), Medium::File, Medium::File);
    ASSERT_EQ(r.code, QTX_OK);
    DecodedGif d = DecodeGif(r.gif);
    ASSERT_EQ(d.colorTable.size(), 768u);
    for (size_t i = 9; i < d.colorTable.size(); ++i) ASSERT_EQ(d.colorTable[i], 0) << i;
}

// --- progress ---------------------------------------------------------------

struct ProgressCase {
    const char* name;
    int32_t height;
    uint16_t start, end;
    std::vector<uint16_t> reports; // with lastProgress 0 before, as after loading
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressTest : public BalanceTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, ReportsRowEndsThenTheEnd) {
    const ProgressCase& c = GetParam();
    BmpSpec s;
    s.width = 5;
    s.height = c.height;
    RecordingHost host(c.start, c.end);
    SetLegacyLastProgress(0);
    ASSERT_EQ(ConvertBytes(BuildBmp(s), Medium::File, Medium::File, host.block).code, QTX_OK);
    EXPECT_EQ(host.reports, c.reports);
}

std::vector<uint16_t> tenthRows() {
    std::vector<uint16_t> v;
    for (uint16_t i = 1; i < 100; ++i) v.push_back(i);
    v.push_back(100);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    All, ProgressTest,
    ::testing::Values(ProgressCase{"ThreeRows", 3, 0, 100, {33, 66, 100}},
                      ProgressCase{"Backwards", 2, 100, 0, {100, 32818, 0}},
                      ProgressCase{"OnePixelHigh", 1, 7, 9, {7, 9}},
                      ProgressCase{"SameValueAgainAtTheEnd", 2, 5, 5, {5, 5}},
                      ProgressCase{"EveryTenthRow", 1000, 0, 100, tenthRows()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BalanceTest, FirstReportIsSuppressedWhenItRepeatsTheLastConversion) {
    BmpSpec s;
    s.width = 2;
    s.height = 2;
    RecordingHost host(40, 60);
    SetLegacyLastProgress(0);
    ASSERT_EQ(ConvertBytes(BuildBmp(s), Medium::File, Medium::File, host.block).code, QTX_OK);
    EXPECT_EQ(host.reports, (std::vector<uint16_t>{40, 50, 60}));
    host.reports.clear();
    s.height = 1;
    ASSERT_EQ(ConvertBytes(BuildBmp(s), Medium::File, Medium::File, host.block).code, QTX_OK);
    EXPECT_EQ(host.reports, (std::vector<uint16_t>{40, 60})); // 50 was last: 40 differs
    host.reports.clear();
    RecordingHost again(40, 70);
    ASSERT_EQ(ConvertBytes(BuildBmp(s), Medium::File, Medium::File, again.block).code, QTX_OK);
    EXPECT_EQ(again.reports, std::vector<uint16_t>{70}); // 40 was the last row report
}

TEST_F(BalanceTest, NoReportsWithoutACallableProgressFunction) {
    BmpSpec s;
    s.width = 3;
    s.height = 4;
    const std::vector<uint8_t> bmp = BuildBmp(s);
    RecordingHost host(0, 100);
    SetLegacyLastProgress(77);
    EXPECT_EQ(ConvertBytes(bmp, Medium::File, Medium::File, nullptr).code, QTX_OK);
    for (uint32_t field : {0u, 0x12345678u, 0xFFFF0001u}) { // zero, or never issued by the platform
        host.setCallbackField(field);
        EXPECT_EQ(ConvertBytes(bmp, Medium::File, Medium::File, host.block).code, QTX_OK);
    }
    EXPECT_TRUE(host.reports.empty());
    EXPECT_TRUE(LegacyLastProgressIs(77)) << "no value is computed without a function to call";
    // A released address is not called either.
    host.setCallbackField(host.codeAddress);
    QtxUnregisterProgress(host.codeAddress);
    EXPECT_EQ(ConvertBytes(bmp, Medium::File, Medium::File, host.block).code, QTX_OK);
    EXPECT_TRUE(host.reports.empty());
}

TEST_F(BalanceTest, FailedConversionMakesNoFinalReport) {
    BmpSpec s;
    s.width = 4;
    s.height = 3;
    RecordingHost host(0, 100);
    SetLegacyLastProgress(0);
    const std::string in = ScratchPath("final.bmp");
    WriteFileBytes(in, BuildBmp(s));
    EXPECT_EQ(QTXSAVEGIF(in.c_str(), "/dev/full", host.block), QTX_ERR_OUTPUT_CLOSE);
    EXPECT_EQ(host.reports, (std::vector<uint16_t>{33, 66}));
}

// A full disk's reason reaches the caller whichever thread wrote the bytes:
// the caller's own, or the pipeline's coder. The modern calls stop at the
// first failed write (13).
TEST_F(BalanceTest, AFullDiskGivesItsReasonWhicheverThreadWrote) {
    BmpSpec s;
    s.width = 1200;
    s.height = 900;
    s.pixels.resize(size_t{1200} * 900);
    uint32_t x = 5;
    for (auto& p : s.pixels) p = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16); // a GIF of many pages
    const std::string in = ScratchPath("reason.bmp");
    WriteFileBytes(in, BuildBmp(s));
    for (const Threads threads : {Threads::One, Threads::Pipeline}) {
        SCOPED_TRACE(ThreadsName(threads));
        FileConversion c;
        c.inputPath = in.c_str();
        c.outputPath = "/dev/full";
        c.options = OptionsFor(threads);
        EXPECT_EQ(ConvertFiles(c), QTX_ERR_OUTPUT_WRITE);
        EXPECT_EQ(c.error, ENOSPC);
        QtxOptions o{};
        o.size = sizeof o;
        EXPECT_EQ(ConvertFileExOn(threads, in.c_str(), "/dev/full", &o), QTX_ERR_OUTPUT_WRITE);
        EXPECT_EQ(o.reason, ENOSPC);
    }
}

// --- an input descriptor ----------------------------------------------------

int16_t NotePeakBytes(uint16_t, void* context) {
    auto* most = static_cast<uint64_t*>(context);
    *most = std::max(*most, PlatformLiveBytes());
    return 0;
}

// A descriptor of a regular file (standard input redirected from one) is read
// in the pages of a stream, from its offset, as the same file by name is: the
// same bytes, and the library holds a few pages, not the file.
TEST_F(BalanceTest, ARegularFileGivenAsADescriptorIsReadInPlace) {
    BmpSpec s;
    s.width = 2000;
    s.height = 1500;
    s.pixels = PatternPixels(s.width, s.height, 8, 5);
    const std::vector<uint8_t> bmp = BuildBmp(s);
    std::vector<uint8_t> padded(7 + bmp.size(), 'x');
    std::copy(bmp.begin(), bmp.end(), padded.begin() + 7);
    const std::string in = ScratchPath("descriptor.bmp"), named = ScratchPath("descriptor-named.gif"),
                      out = ScratchPath("descriptor.gif");
    WriteFileBytes(in, padded);
    WriteFileBytes(named + ".bmp", bmp);
    ASSERT_EQ(QtxConvertFile((named + ".bmp").c_str(), named.c_str(), nullptr, nullptr), QTX_OK);

    const int fd = open(in.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    uint64_t most = 0;
    const uint64_t before = PlatformLiveBytes();
    FileConversion c;
    c.inputDescriptor = fd;
    c.outputPath = out.c_str();
    c.options.progress = NotePeakBytes;
    c.options.progressContext = &most;
    c.options.encodeOnOneThread = true;
    EXPECT_EQ(ConvertFiles(c), QTX_OK);
    // Each stream's resident pages; the row buffer and the compressor's
    // tables take less than a page besides.
    EXPECT_LE(most - before, (2u * kResidentPageBudget + 1) * kStreamPageSize) << "of " << bmp.size();
    EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(named));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(padded.size())) << "left at its end";
    EXPECT_EQ(close(fd), 0) << "the caller's descriptor stays open";
}

// --- the exports ------------------------------------------------------------

TEST_F(BalanceTest, BothExportsWriteTheSameBytesEveryTime) {
    BmpSpec s;
    s.width = 123;
    s.height = 77;
    s.bitCount = 4;
    s.pixels = PatternPixels(123, 77, 4, 9);
    const std::string in = ScratchPath("exports.bmp");
    WriteFileBytes(in, BuildBmp(s));
    const std::string a = ScratchPath("save.gif"), b = ScratchPath("export.gif"), c = ScratchPath("again.gif");
    EXPECT_EQ(QTXSAVEGIF(in.c_str(), a.c_str(), nullptr), QTX_OK);
    EXPECT_EQ(QTXEXPORTFILTER(in.c_str(), b.c_str(), nullptr), QTX_OK);
    EXPECT_EQ(QTXSAVEGIF(in.c_str(), c.c_str(), nullptr), QTX_OK);
    EXPECT_EQ(ReadFileBytes(a), ReadFileBytes(b));
    EXPECT_EQ(ReadFileBytes(a), ReadFileBytes(c));
    // A failure too comes back the same through both.
    EXPECT_EQ(QTXEXPORTFILTER("/nonexistent.bmp", b.c_str(), nullptr), QTX_ERR_INPUT_OPEN);
    DecodedGif d = DecodeGif(ReadFileBytes(a));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.pixels, s.pixels);
}

TEST_F(BalanceTest, AnExistingLongerOutputIsReplacedWhole) {
    BmpSpec s;
    s.width = 8;
    s.height = 8;
    const std::string in = ScratchPath("over.bmp"), out = ScratchPath("over.gif");
    WriteFileBytes(in, BuildBmp(s));
    WriteFileBytes(out, std::vector<uint8_t>(100000, 0xEE));
    ASSERT_EQ(QTXSAVEGIF(in.c_str(), out.c_str(), nullptr), QTX_OK);
    std::vector<uint8_t> gif = ReadFileBytes(out);
    ASSERT_FALSE(gif.empty());
    EXPECT_EQ(gif.back(), 0x3B) << "the file ends with the GIF's trailer";
    EXPECT_LT(gif.size(), 2000u);
}

class NameLengthTest : public BalanceTest, public ::testing::WithParamInterface<size_t> {};

// Names of any length work, for input and output alike.
TEST_P(NameLengthTest, InputAndOutputNamesOfThisLength) {
    const size_t length = GetParam();
    // Folders of at most 60 characters, so that no component passes the
    // system's own limit.
    std::string folder = ScratchPath("names");
    while (folder.size() + 70 < length) folder += "/" + std::string(59, 'd');
    std::filesystem::create_directories(folder);
    auto nameOf = [&](char fill, const char* ext) {
        std::string base = folder + "/";
        return base + std::string(length - base.size() - 4, fill) + ext;
    };
    const std::string in = nameOf('i', ".bmp"), out = nameOf('o', ".gif");
    ASSERT_EQ(in.size(), length);
    BmpSpec s;
    s.width = 3;
    s.height = 3;
    WriteFileBytes(in, BuildBmp(s));
    EXPECT_EQ(QTXSAVEGIF(in.c_str(), out.c_str(), nullptr), QTX_OK);
    EXPECT_TRUE(DecodeGif(ReadFileBytes(out)).ok);
}

INSTANTIATE_TEST_SUITE_P(All, NameLengthTest, ::testing::Values(79, 80, 81, 200, 1000), NamedByValue("length"));

TEST(Exports, LoadingAndUnloading) {
    EXPECT_EQ(WEP(0), 1);
    EXPECT_STREQ(QtxVersion(), QTX_PROJECT_VERSION);
}

} // namespace
