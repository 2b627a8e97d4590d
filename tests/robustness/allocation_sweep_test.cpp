// Every allocation of a conversion fails once, one run at a time: for k from 1
// to the number of allocations a clean run makes, the k-th allocation is
// refused. Each run must return the code that this allocation's failure
// dictates (or 0 where the page cache recovers by taking another page's
// block, with the very bytes of the clean run), and leave no block or record
// behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "balance_test.h"
#include "bmp_builder.h"
#include "gif_decode.h"
#include "host_helpers.h"
#include "platform/platform.h"
#include "qtxogif.h"
#include "scratch_dir.h"
#include "stream/stream.h"

using namespace qtx;

namespace {

enum class Via { Export, ConvertMemory };

struct SweepCase {
    const char* name;
    uint16_t bitCount;
    int32_t width, height;
    uint32_t clrUsed;
    bool noise; // noise makes the LZW table fill and reset; otherwise one colour
    Medium input, output;
    Via via = Via::Export;
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) { return os << c.name; }

std::vector<uint8_t> SweepBitmap(const SweepCase& c) {
    BmpSpec spec;
    spec.bitCount = c.bitCount;
    spec.width = c.width;
    spec.height = c.height;
    spec.clrUsed = c.clrUsed;
    spec.pixels.resize(static_cast<size_t>(c.width) * c.height, 1);
    uint32_t x = 7;
    if (c.noise)
        for (auto& p : spec.pixels) p = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16) & ((1u << c.bitCount) - 1);
    return BuildBmp(spec);
}

struct Outcome {
    int16_t code = 0;
    std::vector<uint8_t> gif;
    uint64_t allocations = 0; // made by the conversion call itself
};

// One conversion with the failAt-th allocation of the call refused (0: none).
// The host's own blocks and files are made before, and released after.
Outcome Convert(const SweepCase& c, const std::vector<uint8_t>& bmp, uint64_t failAt) {
    Outcome r;
    if (c.via == Via::ConvertMemory) {
        void* gif = nullptr;
        size_t length = 0;
        const uint64_t before = PlatformAllocationCount();
        if (failAt) PlatformFailNthAllocation(failAt);
        r.code = QtxConvertMemory(bmp.data(), bmp.size(), &gif, &length, nullptr, nullptr);
        PlatformResetFaults();
        r.allocations = PlatformAllocationCount() - before;
        if (gif) r.gif.assign(static_cast<uint8_t*>(gif), static_cast<uint8_t*>(gif) + length);
        QtxFreeMemory(gif);
        return r;
    }
    const std::string inPath = ScratchPath(std::string("sweep-") + c.name + ".bmp");
    const std::string outPath = ScratchPath(std::string("sweep-") + c.name + ".gif");
    std::filesystem::remove(outPath);
    if (c.input == Medium::File) WriteFileBytes(inPath, bmp);
    MemoryDesignator memoryIn(c.input == Medium::Memory ? bmp : std::vector<uint8_t>{});
    MemoryDesignator memoryOut;
    const void* in = c.input == Medium::File ? static_cast<const void*>(inPath.c_str()) : memoryIn.bytes;
    const void* out = c.output == Medium::File ? static_cast<const void*>(outPath.c_str()) : memoryOut.bytes;

    const uint64_t before = PlatformAllocationCount();
    if (failAt) PlatformFailNthAllocation(failAt);
    r.code = QTXSAVEGIF(in, out, nullptr);
    PlatformResetFaults();
    r.allocations = PlatformAllocationCount() - before;
    if (c.input == Medium::Memory) {
        EXPECT_EQ(memoryIn.length(), bmp.size()) << "input handed back";
    }
    r.gif = c.output == Medium::File ? ReadFileBytes(outPath) : memoryOut.contents();
    return r;
}

// A file or handle stream's page cache as a clean run sees it: the page
// array is allocated for 16 records and then doubles; a page's block is asked
// for only while fewer than the resident budget hold one.
struct CacheModel {
    int32_t capacity = 0, pages = 0, resident = 0;
    // Whether reaching page index enlarges the array.
    bool ArrayGrows(int32_t index) {
        if (index < pages) return false;
        pages = index + 1;
        if (pages <= capacity) return false;
        capacity = std::max({16, 2 * capacity, pages});
        return true;
    }
    // Whether a page without a block asks for a new one.
    bool AsksForBlock() {
        if (resident >= kResidentPageBudget) return false;
        ++resident;
        return true;
    }
};

// What each allocation of a clean run is for, in order, and the code its
// failure must give. The order follows the conversion: open the input and
// the output, read the headers, take the row buffer, load the top row, take
// the buffer the rows are unpacked into, write the GIF's header, take the LZW
// shadow and dictionary, then encode (stored rows read backwards through the
// input's pages, the GIF growing through the output's).
std::vector<int16_t> ExpectedCodes(const SweepCase& c, const std::vector<uint8_t>& bmp, size_t gifLength) {
    // QtxConvertMemory reads the bitmap where it lies and writes the GIF into
    // one buffer sized before the first byte: the records of its two streams,
    // the row buffer, the GIF's buffer (without it the buffer grows from the
    // first byte on, to the same bytes), the buffer the rows are unpacked
    // into, the LZW slot shadow and dictionary. Each failure gives 64.
    constexpr int16_t M = QTX_ERR_NO_MEMORY;
    if (c.via == Via::ConvertMemory) return {M, M, M, M, M, 0, M, M, M};
    std::vector<int16_t> codes;
    auto add = [&](int16_t code, size_t times = 1) { codes.insert(codes.end(), times, code); };
    const bool fileIn = c.input == Medium::File, fileOut = c.output == Medium::File;
    CacheModel in, out;

    add(QTX_ERR_INPUT_OPEN, 2);  // record; name copy (file) or page record (memory)
    add(QTX_ERR_OUTPUT_OPEN, 2);
    if (fileIn) {
        // Page array, page 0: the file header reads nothing.
        if (in.ArrayGrows(0)) add(QTX_ERR_INPUT_READ);
        if (in.AsksForBlock()) add(QTX_ERR_INPUT_READ);
    }
    add(QTX_ERR_NO_MEMORY); // row buffer

    // The top row is the last stored one. A read that gets no page delivers
    // nothing (8); a row cut short where a page is missing is no row either
    // (8). A block that cannot be had is taken from page 0.
    const int32_t stride = static_cast<int32_t>(BmpStride(c.width, c.bitCount));
    const int32_t end = static_cast<int32_t>(bmp.size());
    const int32_t firstPage = (end - stride) / kStreamPageSize, lastPage = (end - 1) / kStreamPageSize;
    if (fileIn && firstPage > 0) {
        for (int32_t page = firstPage; page <= lastPage; ++page) {
            if (in.ArrayGrows(page)) add(QTX_ERR_INPUT_READ);
            if (in.AsksForBlock()) add(0);
        }
    }

    add(QTX_ERR_NO_MEMORY); // the buffer the rows are unpacked into

    // The GIF's first byte: the output's page array and page 0, or its first
    // block. Nothing can be taken from another page, so the byte is lost (13).
    if (fileOut) {
        if (out.ArrayGrows(0)) add(QTX_ERR_OUTPUT_WRITE);
        if (out.AsksForBlock()) add(QTX_ERR_OUTPUT_WRITE);
    } else {
        add(QTX_ERR_OUTPUT_WRITE);
    }
    add(QTX_ERR_NO_MEMORY, 2); // LZW slot shadow; dictionary

    // Encoding. Input pages between page 0 and the top row's each get a block,
    // or take another's (0). The cases keep this apart from output growth,
    // whose order against the input's would depend on the pixels.
    std::vector<int16_t> inputPages;
    if (fileIn)
        for (int32_t page = firstPage - 1; page >= 1; --page)
            if (in.AsksForBlock()) inputPages.push_back(0);
    std::vector<int16_t> growth;
    if (fileOut) {
        // A page of 32,767 bytes at a time: the page array (the byte is lost)
        // and the page's block (taken from an earlier page, written back).
        for (int32_t page = 1; static_cast<size_t>(page) * kStreamPageSize < gifLength; ++page) {
            if (out.ArrayGrows(page)) growth.push_back(QTX_ERR_OUTPUT_WRITE);
            if (out.AsksForBlock()) growth.push_back(0);
        }
    } else {
        // The first block holds 32,767 bytes. A full block is replaced by one
        // of twice its size, or, when that cannot be had, by one just large
        // enough; only the first growth has no smaller size to fall back on.
        for (size_t block = 32767; block < gifLength; block = block * 2 + 1)
            growth.push_back(block == 32767 ? QTX_ERR_OUTPUT_WRITE : 0);
    }
    EXPECT_FALSE(!inputPages.empty() && !growth.empty()) << "case mixes input pages and output growth";
    codes.insert(codes.end(), inputPages.begin(), inputPages.end());
    codes.insert(codes.end(), growth.begin(), growth.end());
    return codes;
}

class AllocationSweep : public BalanceTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(AllocationSweep, EveryAllocationFailsWithItsCode) {
    const SweepCase& c = GetParam();
    const std::vector<uint8_t> bmp = SweepBitmap(c);
    const Outcome clean = Convert(c, bmp, 0);
    ASSERT_EQ(clean.code, 0);
    const DecodedGif decoded = DecodeGif(clean.gif);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ExpectBalanced("clean run");

    const std::vector<int16_t> expected = ExpectedCodes(c, bmp, clean.gif.size());
    std::vector<int16_t> got;
    for (uint64_t k = 1; k <= clean.allocations; ++k) {
        const Outcome r = Convert(c, bmp, k);
        got.push_back(r.code);
        ExpectBalanced("allocation " + std::to_string(k));
        if (r.code == 0) {
            EXPECT_EQ(r.gif, clean.gif) << "allocation " << k << " recovered with other bytes";
        }
    }
    EXPECT_EQ(got, expected) << "codes for allocations 1 to " << clean.allocations;
}

// 1, 4 and 8 bits; file and memory, in and out; an input of several pages
// (whose top row spans two pages); images whose LZW table resets many times
// and whose GIF needs more than one page or block.
const SweepCase kSweepCases[] = {
    {"pal1_file_to_file", 1, 64, 32, 0, true, Medium::File, Medium::File},
    {"pal1_memory_to_memory", 1, 33, 17, 0, true, Medium::Memory, Medium::Memory},
    {"pal4_memory_to_memory", 4, 63, 21, 0, true, Medium::Memory, Medium::Memory},
    {"pal4_file_to_memory", 4, 31, 9, 0, true, Medium::File, Medium::Memory},
    {"pal8_file_to_memory", 8, 40, 30, 0, true, Medium::File, Medium::Memory},
    {"pal8_memory_to_file", 8, 40, 30, 64, true, Medium::Memory, Medium::File},
    {"pages_file_to_file", 8, 400, 325, 0, false, Medium::File, Medium::File},
    {"pages_file_to_memory", 8, 400, 325, 0, false, Medium::File, Medium::Memory},
    {"pages_memory_to_memory", 8, 400, 325, 0, false, Medium::Memory, Medium::Memory},
    {"resets_file_to_file", 8, 200, 200, 0, true, Medium::File, Medium::File},
    {"resets_memory_to_memory", 8, 300, 300, 0, true, Medium::Memory, Medium::Memory},
    {"resets_memory_to_file", 8, 200, 200, 0, true, Medium::Memory, Medium::File},
    {"api_memory", 4, 50, 20, 0, true, Medium::Memory, Medium::Memory, Via::ConvertMemory},
    // More pages than the resident budget and the page array's first
    // allocation hold: the array doubles, and past the budget no block is
    // asked for, on the input read backwards and on the output written forwards.
    {"budget_file_to_memory", 8, 1000, 600, 0, false, Medium::File, Medium::Memory},
    {"budget_memory_to_file", 8, 800, 800, 0, true, Medium::Memory, Medium::File},
};

INSTANTIATE_TEST_SUITE_P(Conversions, AllocationSweep, ::testing::ValuesIn(kSweepCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
