// The code packer on its own: one code at a time through the compressor's
// Put, and the final flush (Finish), from a buffer and bit offset that a test
// sets up.
#include "gif_test_support.h"

#include <string>

namespace giftest {
namespace {

using Bytes = std::vector<uint8_t>;

class PackerTest : public EncoderTest {
protected:
    void SetUp() override {
        EncoderTest::SetUp();
        bitOffset = 0;
        codeBits = 9;
        std::fill(std::begin(buffer), std::end(buffer), 0xA5); // stale bytes that whole-byte stores must overwrite
    }
    Bytes Buffer(size_t n) const { return Bytes(buffer, buffer + n); }

    // The packer as buffer and bitOffset leave it: the partly filled byte
    // goes back into the accumulator.
    lzw_detail::Packer Load() const {
        lzw_detail::Packer p{0, bitOffset & 7, bitOffset};
        p.acc = buffer[bitOffset >> 3] & ((1u << p.accBits) - 1);
        return p;
    }
    // One code of codeBits bits, as the compressor puts it; every bit of it
    // is in the buffer afterwards.
    int16_t PutCode(uint32_t code) {
        lzw_detail::Packer p = Load();
        const int16_t status = lzw_detail::Put(p, buffer, Sink(), code & ((1u << codeBits) - 1), codeBits);
        lzw_detail::StoreBytes(p, buffer);
        bitOffset = p.bitOffset;
        return status;
    }
    int16_t Flush() {
        lzw_detail::Packer p = Load();
        return lzw_detail::Finish(p, buffer, Sink());
    }
    static GifRuntimeSink Sink() { return GifRuntimeSink{RecordingSink, nullptr}; }

    uint8_t buffer[kGifCodeBufferBytes];
    int bitOffset = 0; // code bits held in buffer
    int codeBits = 9;
};

TEST_F(PackerTest, ClearAndEndFromAnEmptyBuffer) {
    EXPECT_EQ(PutCode(256), 0);
    EXPECT_EQ(PutCode(257), 0);
    EXPECT_EQ(bitOffset, 18);
    EXPECT_EQ(Buffer(3), (Bytes{0x00, 0x03, 0x02}));
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(Flush(), 0);
    EXPECT_EQ(sink.bytes, (Bytes{0x03, 0x00, 0x03, 0x02, 0x00}));
}

TEST_F(PackerTest, TwelveBitCodeAtShiftSevenTouchesThreeBytesOnly) {
    bitOffset = 7;
    buffer[0] = 0x55;
    codeBits = 12;
    EXPECT_EQ(PutCode(0xFFF), 0);
    EXPECT_EQ(bitOffset, 19);
    EXPECT_EQ(Buffer(4), (Bytes{0xD5, 0xFF, 0x07, 0xA5}));
}

// A code that begins with bitOffset at or beyond 2032 first sends the
// complete bytes as one sub-block and carries the partly filled byte.
struct SubBlockCase {
    int bitOffset;
    int expectedSize;
};

class SubBlockTest : public PackerTest, public ::testing::WithParamInterface<SubBlockCase> {};

TEST_P(SubBlockTest, SizeAndCarry) {
    const SubBlockCase c = GetParam();
    for (int i = 0; i < 256; ++i) buffer[i] = static_cast<uint8_t>(i);
    const int shift = c.bitOffset % 8;
    const uint8_t partial = static_cast<uint8_t>((c.bitOffset / 8) & ((1 << shift) - 1));
    buffer[c.bitOffset / 8] = partial;
    bitOffset = c.bitOffset;
    EXPECT_EQ(PutCode(0x1FF), 0);
    ASSERT_EQ(sink.bytes.size(), static_cast<size_t>(c.expectedSize) + 1);
    EXPECT_EQ(sink.bytes[0], c.expectedSize);
    for (int i = 0; i < c.expectedSize; ++i) ASSERT_EQ(sink.bytes[1 + i], i);
    EXPECT_EQ(bitOffset, shift + 9);
    EXPECT_EQ(buffer[0], static_cast<uint8_t>(partial | (0x1FF << shift)));
}

INSTANTIATE_TEST_SUITE_P(Offsets, SubBlockTest,
                         ::testing::Values(SubBlockCase{2032, 254}, SubBlockCase{2034, 254},
                                           SubBlockCase{2039, 254}, SubBlockCase{2040, 255},
                                           SubBlockCase{2043, 255}),
                         [](const ::testing::TestParamInfo<SubBlockCase>& info) {
                             return "BitOffset" + std::to_string(info.param.bitOffset);
                         });

TEST_F(PackerTest, NoSubBlockBelow2032Bits) {
    bitOffset = 2031;
    buffer[253] = 0;
    codeBits = 12;
    EXPECT_EQ(PutCode(0xABC), 0);
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(bitOffset, 2043);
}

// The final flush: one sub-block of the pending bytes, or 255 and then 1.
struct FlushCase {
    int bitOffset;
    std::vector<int> blocks;
};

class FlushTest : public PackerTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, WritesPendingBytesThenTerminator) {
    const FlushCase c = GetParam();
    for (int i = 0; i < 256; ++i) buffer[i] = static_cast<uint8_t>(i);
    const int shift = c.bitOffset % 8;
    if (shift) buffer[c.bitOffset / 8] &= static_cast<uint8_t>((1 << shift) - 1);
    bitOffset = c.bitOffset;
    const Bytes pending = Buffer((c.bitOffset + 7) / 8);
    EXPECT_EQ(Flush(), 0);
    Bytes expected;
    size_t from = 0;
    for (int size : c.blocks) {
        expected.push_back(static_cast<uint8_t>(size));
        expected.insert(expected.end(), pending.begin() + from, pending.begin() + from + size);
        from += size;
    }
    expected.push_back(0);
    EXPECT_EQ(sink.bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(Offsets, FlushTest,
                         ::testing::Values(FlushCase{9, {2}}, FlushCase{16, {2}},
                                           FlushCase{2040, {255}}, FlushCase{2041, {255, 1}},
                                           FlushCase{2043, {255, 1}}),
                         [](const ::testing::TestParamInfo<FlushCase>& info) {
                             return "BitOffset" + std::to_string(info.param.bitOffset);
                         });

TEST_F(PackerTest, SinkFailingOnBlockSizeByteGetsNoDataByte) {
    bitOffset = 2040;
    sink.failAt = 1;
    sink.failCode = 13;
    EXPECT_EQ(PutCode(1), 13);
    EXPECT_EQ(sink.calls, 1);
}

} // namespace
} // namespace giftest

namespace giftest {
namespace {

// Resetting empties the table through the code fields alone and sets the code
// values for m.
TEST_F(EncoderTest, ResetClearsOnlyTheCodeFields) {
    std::vector<uint8_t> block(kLzwTableBytes);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> before = block;
    testEncoder.table = reinterpret_cast<LzwEntry*>(block.data());
    LzwResetTable(testEncoder, 4);
    testEncoder.table = nullptr;
    for (size_t i = 0; i < block.size(); ++i) {
        const size_t field = i % kLzwSlotBytes;
        if (field == 2 || field == 3) {
            ASSERT_EQ(block[i], 0) << "byte " << i;
        } else {
            ASSERT_EQ(block[i], before[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(testEncoder.clearCode, 16);
    EXPECT_EQ(testEncoder.endCode, 17);
    EXPECT_EQ(testEncoder.nextCode, 18);
    EXPECT_EQ(testEncoder.codeBits, 5);
    EXPECT_EQ(testEncoder.codeLimit, 32);
}

} // namespace
} // namespace giftest
