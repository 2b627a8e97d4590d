// The C API for modern hosts and the host services, used as a host uses them.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "qtxogif.h"
#include "scratch_dir.h"

extern "C" int QtxHeaderCheckFromC(void);

namespace {

std::vector<uint8_t> SampleBitmap(int32_t width = 50, int32_t height = 40) {
    BmpSpec s;
    s.width = width;
    s.height = height;
    s.pixels = PatternPixels(width, height, 8, 21);
    return BuildBmp(s);
}

struct Recorder {
    std::vector<uint16_t> values;
    int16_t answer = 0;
};

int16_t Record(uint16_t value, void* context) {
    auto* r = static_cast<Recorder*>(context);
    r->values.push_back(value);
    return r->answer;
}

TEST(CApi, HeaderWorksFromC) { EXPECT_EQ(QtxHeaderCheckFromC(), 1); }

TEST_F(BalanceTest, ConvertFileReportsFrom0To1000) {
    const std::string in = ScratchPath("api.bmp"), out = ScratchPath("api.gif"), ref = ScratchPath("api-ref.gif");
    WriteFileBytes(in, SampleBitmap(30, 4));
    Recorder r;
    ASSERT_EQ(QtxConvertFile(in.c_str(), out.c_str(), Record, &r), QTX_OK);
    // Row ends at 0 (not reported when the last report was 0), 250, 500, 750.
    ASSERT_FALSE(r.values.empty());
    EXPECT_EQ(r.values.back(), 1000);
    EXPECT_EQ(std::set<uint16_t>(r.values.begin(), r.values.end()).count(750), 1u);
    ASSERT_EQ(QTXSAVEGIF(in.c_str(), ref.c_str(), nullptr), QTX_OK);
    EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(ref));
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), nullptr, nullptr), QTX_OK);
}

TEST_F(BalanceTest, ConvertFileRefusesMissingNames) {
    const std::string in = ScratchPath("names.bmp");
    WriteFileBytes(in, SampleBitmap());
    EXPECT_EQ(QtxConvertFile(nullptr, "x.gif", nullptr, nullptr), QTX_ERR_INPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile("", "x.gif", nullptr, nullptr), QTX_ERR_INPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile(in.c_str(), nullptr, nullptr, nullptr), QTX_ERR_OUTPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile(in.c_str(), "", nullptr, nullptr), QTX_ERR_OUTPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertFile("/nonexistent.bmp", "", nullptr, nullptr), QTX_ERR_INPUT_OPEN) << "input first";
}

TEST_F(BalanceTest, ConvertFileCancelReturnsTheAnswer) {
    const std::string in = ScratchPath("cancel.bmp"), out = ScratchPath("cancel.gif");
    WriteFileBytes(in, SampleBitmap(10, 100));
    Recorder r;
    r.answer = 99;
    EXPECT_EQ(QtxConvertFile(in.c_str(), out.c_str(), Record, &r), 99);
    EXPECT_EQ(r.values.size(), 1u);
}

TEST_F(BalanceTest, ConvertMemoryGivesTheFileBytes) {
    const std::vector<uint8_t> bmp = SampleBitmap(321, 123);
    const std::string in = ScratchPath("mem.bmp"), out = ScratchPath("mem.gif");
    WriteFileBytes(in, bmp);
    ASSERT_EQ(QTXSAVEGIF(in.c_str(), out.c_str(), nullptr), QTX_OK);
    void* gif = nullptr;
    size_t length = 0;
    Recorder r;
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, Record, &r), QTX_OK);
    ASSERT_NE(gif, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(gif);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), ReadFileBytes(out));
    EXPECT_EQ(r.values.back(), 1000);
    QtxFreeMemory(gif);
    QtxFreeMemory(nullptr);
}

TEST_F(BalanceTest, ConvertMemoryFailures) {
    const std::vector<uint8_t> bmp = SampleBitmap();
    void* gif = reinterpret_cast<void*>(1);
    size_t length = 7;
    EXPECT_EQ(QtxConvertMemory(bmp.data(), 10, &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_READ);
    EXPECT_EQ(gif, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), 0, &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_READ);
    EXPECT_EQ(QtxConvertMemory(nullptr, 5, &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), nullptr, &length, nullptr, nullptr),
              QTX_ERR_OUTPUT_DESIGNATOR);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, nullptr, nullptr, nullptr), QTX_ERR_OUTPUT_DESIGNATOR);
    std::vector<uint8_t> cut = bmp;
    cut.resize(1078 + 50); // pixel data cut short
    EXPECT_EQ(QtxConvertMemory(cut.data(), cut.size(), &gif, &length, nullptr, nullptr), QTX_ERR_INPUT_SEEK);
    // No memory for the copy of the bitmap.
    PlatformFailNthAllocation(1);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_ERR_NO_MEMORY);
    PlatformResetFaults();
    Recorder r;
    r.answer = -1;
    BmpSpec tall;
    tall.width = 3;
    tall.height = 30;
    const std::vector<uint8_t> t = BuildBmp(tall);
    EXPECT_EQ(QtxConvertMemory(t.data(), t.size(), &gif, &length, Record, &r), -1);
    EXPECT_EQ(gif, nullptr);
}

// Standard mode allows memory blocks below 1,024,000 bytes: a bigger GIF
// cannot be written to memory.
TEST_F(BalanceTest, ConvertMemoryStopsAtTheBudget) {
    BmpSpec s;
    s.width = 1500;
    s.height = 1200;
    s.pixels = PatternPixels(1500, 1200, 8, 8);
    for (uint8_t& p : s.pixels) p = static_cast<uint8_t>(p * 97 + (&p - s.pixels.data()) * 13); // incompressible
    const std::vector<uint8_t> bmp = BuildBmp(s);
    void* gif = nullptr;
    size_t length = 0;
    ASSERT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_OK);
    ASSERT_GT(length, 1024000u);
    QtxFreeMemory(gif);
    PlatformSetStandardMode(true);
    EXPECT_EQ(QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr), QTX_ERR_OUTPUT_WRITE);
    EXPECT_EQ(gif, nullptr);
}

TEST(CApi, EveryCodeHasItsOwnMessage) {
    std::set<std::string> seen;
    for (int16_t code : {0, 3, 4, 7, 8, 10, 13, 14, 21, 64, 300, 350, 351}) {
        const std::string m = QtxResultMessage(code);
        EXPECT_FALSE(m.empty()) << code;
        EXPECT_NE(m.back(), '.') << code;
        EXPECT_TRUE(seen.insert(m).second) << code << ": " << m;
    }
    EXPECT_EQ(seen.count(QtxResultMessage(1234)), 0u) << "a cancel is told apart";
    EXPECT_STREQ(QtxResultMessage(1234), QtxResultMessage(-7));
}

TEST_F(BalanceTest, HostBlocks) {
    const uint16_t block = QtxBlockAlloc(1000);
    ASSERT_NE(block, 0);
    auto* p = static_cast<uint8_t*>(QtxBlockAddress(block));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_GE(QtxBlockSize(block), 1000u);
    const uint32_t far = QtxBlockFarPointer(block);
    EXPECT_EQ(far, static_cast<uint32_t>(block) << 16);
    EXPECT_EQ(QtxBlockFromFarPointer(far), block);
    EXPECT_EQ(QtxBlockFromFarPointer(far + 1), 0) << "only the start of a block";
    QtxBlockFree(block);
    EXPECT_EQ(QtxBlockAddress(block), nullptr);
    EXPECT_EQ(QtxBlockSize(block), 0u);
    EXPECT_EQ(QtxBlockFarPointer(block), 0u);
    EXPECT_EQ(QtxBlockFromFarPointer(far), 0);
    QtxBlockFree(block); // a second free is harmless
    EXPECT_EQ(QtxBlockAlloc(0), 0);
    PlatformFailNthAllocation(1);
    EXPECT_EQ(QtxBlockAlloc(10), 0);
}

TEST(CApi, ProgressRegistration) {
    Recorder r;
    const uint32_t address = QtxRegisterProgress(Record, &r);
    EXPECT_NE(address, 0u);
    const uint32_t second = QtxRegisterProgress(Record, &r);
    EXPECT_NE(second, address) << "each registration has its own address";
    QtxUnregisterProgress(second);
    EXPECT_EQ(QtxRegisterProgress(nullptr, &r), 0u);
    QtxUnregisterProgress(address);
    QtxUnregisterProgress(address);
    QtxUnregisterProgress(0);
}

} // namespace
