// The code packer on its own: codes of given widths in, sub-blocks out,
// against a packing done a bit at a time.
#include "gif_test_support.h"

#include <string>

namespace giftest {
namespace {

using Bytes = std::vector<uint8_t>;

struct Code {
    uint32_t value;
    int width;
};

// The codes' bits, least significant first, as whole bytes (the last one
// padded with zeros).
Bytes PackBitByBit(const std::vector<Code>& codes) {
    Bytes out;
    size_t bit = 0;
    for (const Code& c : codes) {
        for (int i = 0; i < c.width; ++i, ++bit) {
            if (bit % 8 == 0) out.push_back(0);
            out.back() |= static_cast<uint8_t>(((c.value >> i) & 1u) << (bit % 8));
        }
    }
    return out;
}

// Codes, `bits` bits in all, the last one 12 bits wide (or all of them when
// there are fewer): each begins before the last 12 bits.
std::vector<Code> CodesOf(int bits, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Code> codes;
    auto add = [&](int width) { codes.push_back(Code{static_cast<uint32_t>(random()) & ((1u << width) - 1), width}); };
    const int last = bits < 12 ? bits : 12;
    for (int head = bits - last; head > 0; head -= 12) add(head < 12 ? head : 12);
    add(last);
    return codes;
}

class PackerTest : public EncoderTest {
protected:
    static int16_t PutAll(LzwPacker<GifRuntimeSink>& packer, const std::vector<Code>& codes) {
        for (const Code& c : codes) {
            if (int16_t status = packer.Put(c.value, c.width)) return status;
        }
        return 0;
    }
    static GifRuntimeSink Sink() { return GifRuntimeSink{RecordingSink, nullptr}; }
};

TEST_F(PackerTest, ClearAndEndFromAnEmptyBuffer) {
    LzwPacker<GifRuntimeSink> packer(Sink());
    EXPECT_EQ(packer.Put(256, 9), 0);
    EXPECT_EQ(packer.Put(257, 9), 0);
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(packer.Finish(), 0);
    EXPECT_EQ(sink.bytes, (Bytes{0x03, 0x00, 0x03, 0x02, 0x00}));
}

// A code that begins with 2032 or more bits pending first sends the complete
// bytes as one sub-block (254 or 255 of them); below 2032 nothing goes out.
TEST_F(PackerTest, SubBlockWhenACodeBeginsAt2032BitsOrMore) {
    for (int bits = 2026; bits <= 2043; ++bits) {
        SCOPED_TRACE(bits);
        sink = SinkLog{};
        std::vector<Code> codes = CodesOf(bits, static_cast<uint32_t>(bits));
        LzwPacker<GifRuntimeSink> packer(Sink());
        ASSERT_EQ(PutAll(packer, codes), 0);
        ASSERT_TRUE(sink.bytes.empty());
        ASSERT_EQ(packer.Put(0x1FF, 9), 0);
        const Bytes all = PackBitByBit(codes);
        if (bits < 2032) {
            EXPECT_TRUE(sink.bytes.empty());
            continue;
        }
        const size_t size = bits < 2040 ? 254 : 255;
        Bytes expected{static_cast<uint8_t>(size)};
        expected.insert(expected.end(), all.begin(), all.begin() + static_cast<ptrdiff_t>(size));
        EXPECT_EQ(sink.bytes, expected);
        // The partly filled byte is carried to the next sub-block.
        codes.push_back(Code{0x1FF, 9});
        sink.bytes.clear();
        ASSERT_EQ(packer.Finish(), 0);
        const Bytes rest = PackBitByBit(codes);
        Bytes tail{static_cast<uint8_t>(rest.size() - size)};
        tail.insert(tail.end(), rest.begin() + static_cast<ptrdiff_t>(size), rest.end());
        tail.push_back(0);
        EXPECT_EQ(sink.bytes, tail);
    }
}

// The final flush: one sub-block of the pending bytes, or 255 and then 1.
struct FlushCase {
    int bits;
    std::vector<int> blocks;
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.bits << " bits"; }

class FlushTest : public PackerTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, WritesPendingBytesThenTerminator) {
    const FlushCase c = GetParam();
    const std::vector<Code> codes = CodesOf(c.bits, 3);
    LzwPacker<GifRuntimeSink> packer(Sink());
    ASSERT_EQ(PutAll(packer, codes), 0);
    EXPECT_EQ(packer.Finish(), 0);
    const Bytes pending = PackBitByBit(codes);
    Bytes expected;
    size_t from = 0;
    for (int size : c.blocks) {
        expected.push_back(static_cast<uint8_t>(size));
        expected.insert(expected.end(), pending.begin() + static_cast<ptrdiff_t>(from),
                        pending.begin() + static_cast<ptrdiff_t>(from + size));
        from += size;
    }
    expected.push_back(0);
    EXPECT_EQ(from, pending.size());
    EXPECT_EQ(sink.bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Offsets, FlushTest,
                         ::testing::Values(FlushCase{9, {2}}, FlushCase{16, {2}}, FlushCase{2040, {255}},
                                           FlushCase{2041, {255, 1}}, FlushCase{2043, {255, 1}}),
                         [](const ::testing::TestParamInfo<FlushCase>& info) {
                             return "Bits" + std::to_string(info.param.bits);
                         });

TEST_F(PackerTest, SinkFailingOnBlockSizeByteGetsNoDataByte) {
    LzwPacker<GifRuntimeSink> packer(Sink());
    ASSERT_EQ(PutAll(packer, CodesOf(2040, 4)), 0);
    sink.failAt = 1;
    sink.failCode = 13;
    EXPECT_EQ(packer.Put(1, 9), 13);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_TRUE(sink.bytes.empty());
}

// A sink with a Write of its own gets each sub-block, Block Size byte first,
// in one call; the last one carries the Block Terminator.
struct BlockSink {
    std::vector<Bytes>* writes;
    int16_t operator()(int16_t value) const {
        writes->push_back(Bytes{static_cast<uint8_t>(value)});
        return 0;
    }
    int16_t Write(const uint8_t* bytes, int count) const {
        writes->emplace_back(bytes, bytes + count);
        return 0;
    }
};

TEST_F(PackerTest, OneWriteASubBlock) {
    std::vector<Bytes> writes;
    LzwPacker<BlockSink> packer(BlockSink{&writes});
    const std::vector<Code> codes = CodesOf(3 * 2040 + 100, 5);
    for (const Code& c : codes) ASSERT_EQ(packer.Put(c.value, c.width), 0);
    ASSERT_EQ(packer.Finish(), 0);
    ASSERT_GE(writes.size(), 4u);
    Bytes joined;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Bytes& w = writes[i];
        const bool last = i + 1 == writes.size();
        ASSERT_EQ(w.size(), size_t{w[0]} + 1 + (last ? 1 : 0)) << "write " << i;
        if (last) {
            EXPECT_EQ(w.back(), 0);
        } else {
            EXPECT_TRUE(w[0] == 254 || w[0] == 255);
        }
        joined.insert(joined.end(), w.begin() + 1, w.begin() + 1 + w[0]);
    }
    EXPECT_EQ(joined, PackBitByBit(codes));
}

} // namespace
} // namespace giftest
