// The test decoder itself must survive what giflib refuses without a message.
#include <gtest/gtest.h>

#include "conversion_state.h"
#include "gif/gif.h"
#include "gif_decode.h"

using namespace qtx;

namespace {

std::vector<uint8_t> written;
int16_t collect(int16_t value) {
    written.push_back(static_cast<uint8_t>(value));
    return 0;
}
int16_t noPixels() { return -1; }

TEST(GifDecodeSupport, AGifOfHeightZeroIsRefusedWithAMessage) {
    ConversionState saved = conversionState;
    conversionState.infoHeader.biWidth = 1;
    conversionState.infoHeader.biHeight = 0;
    conversionState.infoHeader.biBitCount = 8;
    written.clear();
    ASSERT_EQ(GifEncodeImage(noPixels, collect, 8, 0), 0);
    conversionState = saved;
    DecodedGif d = DecodeGif(written);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.error.empty());
}

} // namespace
