// Failing sinks and sources: the first failure's code comes back, nothing is
// offered to the sink after it, and the table block is always released.
#include "gif_test_support.h"

#include <string>

namespace giftest {
namespace {

using Bytes = std::vector<uint8_t>;

class FailureTest : public EncoderTest {
protected:
    // A 40 x 40 noise image: colour table, several sub-blocks, a short last one.
    void SetUp() override {
        EncoderTest::SetUp();
        SetImage(8, 40, 40);
        SetGrayPalette();
        pixels_ = Noise(40 * 40, 8, 3);
        int16_t result = -99;
        complete_ = Encode(pixels_, 8, &result);
        ASSERT_EQ(result, 0);
        ASSERT_GT(ParseImageData(complete_, HeaderBytes(8)).blockSizes.size(), 3u);
    }

    // Encodes again with a sink that fails at call k.
    int16_t EncodeFailingAt(long k, int16_t code) {
        sink = SinkLog{};
        sink.failAt = k;
        sink.failCode = code;
        source.next = 0;
        source.calls = 0;
        return EncodeWith(VectorSource, RecordingSink, 8);
    }

    // Positions of the Block Size bytes of the data sub-blocks.
    std::vector<size_t> BlockSizePositions() const {
        std::vector<size_t> at;
        size_t i = HeaderBytes(8) + 1;
        while (complete_[i] != 0) {
            at.push_back(i);
            i += complete_[i] + 1;
        }
        return at;
    }

    std::vector<int16_t> pixels_;
    Bytes complete_;
};

TEST_F(FailureTest, SinkFailingAtAnyByteStopsThereWithItsCode) {
    const size_t live = PlatformLiveBlocks();
    for (long k = 1; k <= static_cast<long>(complete_.size()); ++k) {
        const int16_t code = static_cast<int16_t>(k % 2 ? 13 : 1000 + k % 7);
        ASSERT_EQ(EncodeFailingAt(k, code), code) << "failing at byte " << k;
        ASSERT_EQ(sink.calls, k) << "failing at byte " << k;
        ASSERT_EQ(sink.bytes, Bytes(complete_.begin(), complete_.begin() + (k - 1)))
            << "failing at byte " << k;
        ASSERT_EQ(PlatformLiveBlocks(), live) << "failing at byte " << k;
        ASSERT_EQ(testEncoder.shadow, nullptr);
        ASSERT_EQ(testEncoder.dictionary, nullptr);
    }
}

TEST_F(FailureTest, SinkFailingOnBlockSizeByteGetsNoDataByteOfIt) {
    for (size_t at : BlockSizePositions()) {
        const long k = static_cast<long>(at) + 1;
        EXPECT_EQ(EncodeFailingAt(k, 13), 13);
        EXPECT_EQ(sink.calls, k) << "Block Size byte at " << at;
        EXPECT_EQ(sink.bytes.size(), at);
    }
}

TEST_F(FailureTest, SinkFailingOnlyOnTheTrailer) {
    const long k = static_cast<long>(complete_.size());
    EXPECT_EQ(EncodeFailingAt(k, 13), 13);
    EXPECT_EQ(sink.bytes, Bytes(complete_.begin(), complete_.end() - 1));
    EXPECT_EQ(complete_.back(), 0x3B);
}

// A source failing part-way: its value comes back, and the image data stop
// where they stood, without End of Information, Block Terminator or Trailer.
struct SourceFailureCase {
    long failAt;
    int16_t value;
};

void PrintTo(const SourceFailureCase& c, std::ostream* os) { *os << "fails at " << c.failAt << " with " << c.value; }

class SourceFailureTest : public FailureTest,
                          public ::testing::WithParamInterface<SourceFailureCase> {};

TEST_P(SourceFailureTest, ReturnsTheValueAndWritesNothingMore) {
    const SourceFailureCase c = GetParam();
    sink = SinkLog{};
    source.next = 0;
    source.calls = 0;
    source.failAt = c.failAt;
    source.failValue = c.value;
    EXPECT_EQ(EncodeWith(VectorSource, RecordingSink, 8), c.value);
    EXPECT_EQ(source.calls, c.failAt);
    EXPECT_EQ(testEncoder.shadow, nullptr);
    EXPECT_EQ(testEncoder.dictionary, nullptr);
    // Only whole sub-blocks that were due went out: the output is a prefix of
    // the complete stream that ends at a sub-block's end, and every sub-block
    // in it holds 254 or 255 bytes.
    ASSERT_LE(sink.bytes.size(), complete_.size());
    EXPECT_EQ(sink.bytes, Bytes(complete_.begin(), complete_.begin() + sink.bytes.size()));
    ImageData data = ParseImageData(sink.bytes, HeaderBytes(8));
    EXPECT_FALSE(data.terminated);
    size_t expectedEnd = HeaderBytes(8) + 1;
    for (int size : data.blockSizes) {
        EXPECT_TRUE(size == 254 || size == 255) << size;
        expectedEnd += 1 + size;
    }
    EXPECT_EQ(sink.bytes.size(), expectedEnd);
}

INSTANTIATE_TEST_SUITE_P(Calls, SourceFailureTest,
                         ::testing::Values(SourceFailureCase{1, -2}, SourceFailureCase{10, -2},
                                           SourceFailureCase{900, -5},
                                           SourceFailureCase{1600, -32768}),
                         [](const ::testing::TestParamInfo<SourceFailureCase>& info) {
                             return "Call" + std::to_string(info.param.failAt);
                         });

TEST_F(FailureTest, SourceFailingAtTenthCallLeavesOnlyTheMinimumCodeSize) {
    sink = SinkLog{};
    source.next = 0;
    source.calls = 0;
    source.failAt = 10;
    source.failValue = -2;
    EXPECT_EQ(EncodeWith(VectorSource, RecordingSink, 8), -2);
    EXPECT_EQ(sink.bytes, Bytes(complete_.begin(), complete_.begin() + HeaderBytes(8) + 1));
}

} // namespace
} // namespace giftest
