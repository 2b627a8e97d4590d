#include "bench_encoder.h"

#include "conversion_state.h"
#include "filter/filter.h"
#include "gif/gif.h"
#include "stream/stream.h"

#include <cstring>

#include "qtxogif.h"

using namespace qtx;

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

// Bytes gathered for one StreamWrite of many.
uint8_t gGathered[256];
int gGatheredCount = 0;

int16_t FlushGathered() {
    int32_t n = gGatheredCount;
    gGatheredCount = 0;
    if (n == 0) return 0;
    return StreamWrite(gGathered, 1, n, conversionState.outputStream) == n ? 0 : 13;
}

int16_t GatheringSink(int16_t value) {
    gGathered[gGatheredCount++] = static_cast<uint8_t>(value);
    return gGatheredCount == static_cast<int>(sizeof gGathered) ? FlushGathered() : 0;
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

int16_t BenchEncodeToStream(const BenchImage& image, const std::string& path, bool gathered,
                            size_t* bytes) {
    SetUp(image);
    StreamContext streams{};
    Stream* out = StreamOpen(&streams, path.c_str(), "wb+");
    if (!out) return QTX_ERR_OUTPUT_OPEN;
    conversionState.outputStream = out;
    int16_t status;
    if (gathered) {
        gGatheredCount = 0;
        status = GifEncodeImageWith<ArraySource, GatheringSink>(ColorBits(image), 0);
        if (status == 0) status = FlushGathered();
    } else {
        status = GifEncodeImageWith<ArraySource, StreamByteSink>(ColorBits(image), 0);
    }
    *bytes = static_cast<size_t>(out->length);
    if (StreamClose(out) != 0 && status == 0) status = QTX_ERR_OUTPUT_CLOSE;
    conversionState.outputStream = nullptr;
    return status;
}
