// The test decoder itself must survive what giflib refuses without a message.
#include <gtest/gtest.h>

#include "gif/gif.h"
#include "gif_decode.h"
#include "gif_runtime.h"

using namespace qtx;

namespace {

// An image of height zero is encoded into a shared byte vector, and the test decoder must refuse
// the resulting stream with an error text.
std::vector<uint8_t> written;
int16_t collect(void*, int16_t value) {
    written.push_back(static_cast<uint8_t>(value));
    return 0;
}
// -1 marks the end of the pixels, not a failure, so the encoder still returns 0 and completes the
// stream.
int16_t noPixels(void*) { return -1; }

TEST(GifDecodeSupport, AGifOfHeightZeroIsRefusedWithAMessage) {
    GifEncoderState encoder{};
    const GifColor colors[256] = {};
    const GifImage image{1, 0, colors, 8, 8};
    written.clear();
    ASSERT_EQ(GifEncodeImageThrough(encoder, image, PixelSpans(GifRuntimeSource{noPixels, nullptr}, image.pixelBits),
                                    GifRuntimeSink{collect, nullptr}), 0);
    DecodedGif d = DecodeGif(written);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.error.empty());
}

} // namespace
