#include "bench_encoder.h"

#include "conversion_state.h"
#include "gif/gif.h"

#include <cstring>

namespace {

const uint8_t* gNext = nullptr;
const uint8_t* gEnd = nullptr;
size_t gCount = 0;
std::vector<uint8_t>* gCapture = nullptr;

int16_t ArraySource() { return gNext < gEnd ? *gNext++ : -1; }

int16_t CountingSink(int16_t) {
    ++gCount;
    return 0;
}

int16_t CaptureSink(int16_t value) {
    gCapture->push_back(static_cast<uint8_t>(value));
    return 0;
}

void SetUp(const BenchImage& image) {
    ConversionState& cs = conversionState;
    std::memset(&cs.infoHeader, 0, sizeof cs.infoHeader);
    cs.infoHeader.biSize = 40;
    cs.infoHeader.biWidth = image.width;
    cs.infoHeader.biHeight = image.height;
    cs.infoHeader.biPlanes = 1;
    cs.infoHeader.biBitCount = static_cast<uint16_t>(image.bitCount);
    std::memset(cs.palette, 0, sizeof cs.palette);
    for (size_t i = 0; i < image.palette.size() && i < 256; ++i)
        cs.palette[i] = {image.palette[i].blue, image.palette[i].green, image.palette[i].red, 0};
    cs.paletteCount = static_cast<uint16_t>(image.palette.size());
    gNext = image.pixels.data();
    gEnd = gNext + image.PixelCount();
    gCount = 0;
}

int16_t ColorBits(const BenchImage& image) { return static_cast<int16_t>(BenchColorBits(image)); }

} // namespace

int16_t BenchEncodeCounting(const BenchImage& image, size_t* bytes) {
    SetUp(image);
    int16_t status = GifEncodeImageWith<ArraySource, CountingSink>(ColorBits(image), 0);
    *bytes = gCount;
    return status;
}

int16_t BenchEncodeCapture(const BenchImage& image, std::vector<uint8_t>& out) {
    SetUp(image);
    out.clear();
    gCapture = &out;
    return GifEncodeImageWith<ArraySource, CaptureSink>(ColorBits(image), 0);
}

int16_t BenchEncodeCountingPointers(const BenchImage& image, size_t* bytes) {
    SetUp(image);
    int16_t status = GifEncodeImage(ArraySource, CountingSink, ColorBits(image), 0);
    *bytes = gCount;
    return status;
}

int16_t BenchEncodeCapturePointers(const BenchImage& image, std::vector<uint8_t>& out) {
    SetUp(image);
    out.clear();
    gCapture = &out;
    return GifEncodeImage(ArraySource, CaptureSink, ColorBits(image), 0);
}
