// The run-length decoder on its own, over memory: the first bytes choose
// the format, the width, the row count and an offset at which the input
// fails; the rest are the compressed data. The rows are indexed, then
// decoded bottom row first into buffers of exactly the row's size (so that
// AddressSanitizer sees any write past the row), and must hold what a
// whole-image decoder with an (x, y) cursor makes of the same data.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dib/rle.h"
#include "fuzz_oracle.h"

using namespace qtx;

namespace {

struct Memory {
    const uint8_t* data;
    uint32_t size;
    uint32_t failAt; // reads that reach this offset fail; size or more: none
};

int32_t readMemory(void* context, uint32_t offset, uint8_t* into, int32_t count) {
    const auto* m = static_cast<const Memory*>(context);
    if (offset > m->size || static_cast<uint32_t>(count) > m->size - offset) return -1;
    if (offset + static_cast<uint32_t>(count) > m->failAt) return count / 2;
    std::memcpy(into, m->data + offset, static_cast<size_t>(count));
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6 || size > (1u << 20)) return 0;
    const bool rle8 = (data[0] & 1) == 0;
    const uint16_t width = static_cast<uint16_t>(1 + ((data[1] | data[2] << 8) % 2048));
    const uint16_t rows = static_cast<uint16_t>(1 + ((data[3] | data[4] << 8) % 512));
    const uint8_t failing = data[5];
    Memory memory{data + 6, static_cast<uint32_t>(size - 6), 0};
    memory.failAt = failing < 0xF0 ? memory.size : memory.size * (failing - 0xF0u) / 16u;
    const RleImage image{rle8 ? RleFormat::Rle8 : RleFormat::Rle4, width, rows};
    const RleInput input{readMemory, &memory, memory.size};

    std::unique_ptr<RleRowStart[]> index(new RleRowStart[rows]);
    const int indexed = RleIndexRows(image, input, index.get());
    if (indexed != 0 && indexed != -1 && indexed != kRleDataEndsEarly) FuzzFail("indexing returned %d", indexed);
    bool cutShort = false;
    const std::vector<uint8_t> expected = ReferenceRleDecode(memory.data, memory.size, width, rows, rle8, &cutShort);
    if (memory.failAt >= memory.size && (indexed == kRleDataEndsEarly) != cutShort)
        FuzzFail("indexing says the data %s cut short, the whole-image decoder does not", cutShort ? "are not" : "are");
    if (indexed == kRleDataEndsEarly) return 0;
    if (indexed != 0) {
        if (memory.failAt >= memory.size) FuzzFail("indexing failed over an input that does not fail");
        return 0;
    }
    for (uint16_t r = 0; r < rows; ++r) {
        const RleRowStart& s = index[r];
        if (s.offset != kRleNoData && (s.offset > memory.size || s.column > width))
            FuzzFail("row %u starts at offset %u, column %u", r, s.offset, s.column);
    }

    const uint32_t rowBytes = RleRowBytes(image);
    for (uint32_t k = 0; k < rows; ++k) {
        const uint32_t r = rows - 1 - k;
        std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes]);
        std::memset(row.get(), 0xA5, rowBytes);
        const int decoded = RleDecodeRow(image, input, index[r], row.get());
        if (decoded == -1) {
            if (memory.failAt >= memory.size) FuzzFail("row %u failed over an input that does not fail", r);
            continue;
        }
        if (decoded != 0) FuzzFail("decoding row %u returned %d", r, decoded);
        if (memory.failAt < memory.size) continue; // a failed read may have cut it short
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t got = rle8 ? row[x] : x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
            if (got != expected[size_t{r} * width + x])
                FuzzFail("row %u, column %u: %u, the whole-image decoder %u", r, x, got,
                         expected[size_t{r} * width + x]);
        }
    }
    return 0;
}
