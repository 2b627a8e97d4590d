/*
 * Drives the GIF encoder from an image in memory into a sink that counts the bytes, keeps them or
 * writes them to a file stream. The whole-image runs build a fresh Encoding, which holds the
 * encoder state, colours and read position, and pass its parts with a source and a sink to
 * GifEncodeImageThrough. The dictionary runs skip that and call the LZW compressor directly.
 * Sources answer -1 when the pixels are used up, sinks answer 0 for success, and the encoder's
 * status goes back to the caller.
 */
#include "bench_encoder.h"

#include "filter/filter.h"
#include "gif/gif.h"
#include "gif_runtime.h"
#include "stream/stream.h"

#include <cstring>

#include "qtxogif.h"

using namespace qtx;

namespace {

// The pixels in memory, as the source objects and the run-time source read them.
struct ArrayPixels {
    const uint8_t* next;
    const uint8_t* end;
};

struct ArraySourceObject {
    // Held by pointer, so copies of this object share one read position and the const call can
    // still advance it.
    ArrayPixels* pixels;
    // The 16-bit result keeps the end mark -1 apart from pixel value 255.
    int16_t operator()() const { return pixels->next < pixels->end ? *pixels->next++ : -1; }
};

int16_t ArraySource(void* context) {
    auto* p = static_cast<ArrayPixels*>(context);
    return p->next < p->end ? *p->next++ : -1;
}

// Only adds to the count, so whoever passes it must set the count to zero first.
struct CountingSinkObject {
    size_t* count;
    int16_t operator()(int16_t) const {
        ++*count;
        return 0;
    }
};

int16_t CountingSink(void* context, int16_t) {
    ++*static_cast<size_t*>(context);
    return 0;
}

struct CaptureSinkObject {
    std::vector<uint8_t>* out;
    int16_t operator()(int16_t value) const {
        out->push_back(static_cast<uint8_t>(value));
        return 0;
    }
};

// The pointer form of CaptureSinkObject; context must be the vector that receives the bytes.
int16_t CaptureSink(void* context, int16_t value) {
    static_cast<std::vector<uint8_t>*>(context)->push_back(static_cast<uint8_t>(value));
    return 0;
}

// Bytes gathered for one StreamWrite of many.
struct Gathered {
    Stream* stream;
    uint8_t bytes[256];
    int count;

    int16_t Flush() {
        const int32_t n = count;
        // Emptied before the write, so the buffer can be filled again whatever the result. With
        // nothing gathered StreamWrite is not called.
        count = 0;
        if (n == 0) return 0;
        return StreamWrite(bytes, 1, n, stream) == n ? 0 : QTX_ERR_OUTPUT_WRITE;
    }
};

struct GatheringSinkObject {
    Gathered* g;
    int16_t operator()(int16_t value) const {
        g->bytes[g->count++] = static_cast<uint8_t>(value);
        // The flush at 256 bytes leaves room for the next one. A write error therefore shows up
        // only at every 256th byte, and the caller must flush the remainder after the last.
        return g->count == static_cast<int>(sizeof g->bytes) ? g->Flush() : 0;
    }
};

// The image's rows as spans, top row first.
struct RowSpanSource {
    const BenchImage* image;
    int row = 0;
    int16_t Next(const uint8_t** pixels, size_t* count) {
        // Moves on one row per call; after the last row the outputs are left as they were.
        if (row >= image->height) return -1;
        *pixels = image->pixels.data() + static_cast<size_t>(row++) * image->width;
        *count = static_cast<size_t>(image->width);
        return 0;
    }
};

// The image as the conversion describes it to the encoder.
struct Encoding {
    GifEncoderState encoder{};
    GifColor colors[256]{};
    GifImage image{};
    ArrayPixels pixels{};

    explicit Encoding(const BenchImage& b) {
        // Entries past the palette's end stay zero, and more than 256 colours are cut off.
        for (size_t i = 0; i < b.palette.size() && i < 256; ++i)
            colors[i] = GifColor{b.palette[i].red, b.palette[i].green, b.palette[i].blue};
        // Colour table bits and pixel depth are separate: an 8-bit image with 32 palette entries
        // gives 5 and 8. The image refers to the colors array in this object, so the Encoding must
        // stay in place while it is used.
        image = GifImage{static_cast<uint16_t>(b.width), static_cast<uint16_t>(b.height), colors,
                         static_cast<int16_t>(BenchColorBits(b)), static_cast<uint16_t>(b.bitCount)};
        // Points into the BenchImage, which must outlive this object. One Encoding serves one run,
        // since reading uses the position up.
        pixels = ArrayPixels{b.pixels.data(), b.pixels.data() + b.PixelCount()};
    }
};

} // namespace

int16_t BenchEncodeCounting(const BenchImage& image, size_t* bytes) {
    Encoding e(image);
    *bytes = 0;
    return GifEncodeImageThrough(e.encoder, e.image, RowSpanSource{&image}, CountingSinkObject{bytes});
}

int16_t BenchEncodeCapture(const BenchImage& image, std::vector<uint8_t>& out) {
    Encoding e(image);
    out.clear();
    // The pixel-at-a-time source goes through PixelSpans to reach the same entry point that takes
    // whole rows in BenchEncodeCounting.
    return GifEncodeImageThrough(e.encoder, e.image, PixelSpans(ArraySourceObject{&e.pixels}, e.image.pixelBits), CaptureSinkObject{&out});
}

// The encoder behind run-time function pointers, out of line so that the
// pointers are not known where it runs.
[[gnu::noinline]] int16_t EncodeThroughPointers(GifEncoderState& encoder, const GifImage& image,
                                                GifRuntimeSource source, GifRuntimeSink sink) {
    return GifEncodeImageThrough(encoder, image, PixelSpans(source, image.pixelBits), sink);
}

int16_t BenchEncodeCountingPointers(const BenchImage& image, size_t* bytes) {
    Encoding e(image);
    *bytes = 0;
    return EncodeThroughPointers(e.encoder, e.image, GifRuntimeSource{ArraySource, &e.pixels},
                                 GifRuntimeSink{CountingSink, bytes});
}

int16_t BenchEncodeCapturePointers(const BenchImage& image, std::vector<uint8_t>& out) {
    Encoding e(image);
    out.clear();
    return EncodeThroughPointers(e.encoder, e.image, GifRuntimeSource{ArraySource, &e.pixels},
                                 GifRuntimeSink{CaptureSink, &out});
}

int16_t BenchEncodeToStream(const BenchImage& image, const std::string& path, bool gathered,
                            size_t* bytes) {
    Encoding e(image);
    StreamContext streams{};
    Stream* out = StreamOpen(&streams, path.c_str(), "wb+");
    // On this path *bytes is not written.
    if (!out) return QTX_ERR_OUTPUT_OPEN;
    int16_t status;
    if (gathered) {
        Gathered g{out, {}, 0};
        status = GifEncodeImageThrough(e.encoder, e.image, PixelSpans(ArraySourceObject{&e.pixels}, e.image.pixelBits), GatheringSinkObject{&g});
        // Sends the last 1 to 255 bytes, if there are some. After a failed encode they are dropped
        // and the first error is kept.
        if (status == 0) status = g.Flush();
    } else {
        status = GifEncodeImageThrough(e.encoder, e.image, PixelSpans(ArraySourceObject{&e.pixels}, e.image.pixelBits), OutputSink{out});
    }
    *bytes = static_cast<size_t>(out->length);
    // The close stands first in the condition so that it happens after a failed encode too; its
    // own error is reported only if there was none before. The length is read above, while the
    // stream is still open.
    if (StreamClose(out) != 0 && status == 0) status = QTX_ERR_OUTPUT_CLOSE;
    return status;
}

namespace {

template <class Dictionary>
int16_t EncodeWithDictionary(const BenchImage& image, size_t* bytes) {
    GifEncoderState st{};
    RowSpanSource spans{&image};
    *bytes = 0;
    // The dictionary's template argument has to suit this m, which is why the caller picks it by
    // bit depth.
    const int m = LzwMinimumCodeSize(image.bitCount);
    return lzw::CompressUsing<Dictionary>(st, m, spans, CountingSinkObject{bytes});
}

} // namespace

int16_t BenchEncodeDictionary(const BenchImage& image, bool direct, size_t* bytes) {
    if (!direct) return EncodeWithDictionary<lzw::HashDictionary<15>>(image, bytes);
    // A 1-bit image takes the size for m = 2. By 4096 x 2^m, the arrays hold 16384 codes for m =
    // 2, 65536 for 4 and 1048576 for 8.
    switch (image.bitCount) {
    case 1: return EncodeWithDictionary<lzw::DirectDictionary<2>>(image, bytes);
    case 4: return EncodeWithDictionary<lzw::DirectDictionary<4>>(image, bytes);
    default: return EncodeWithDictionary<lzw::DirectDictionary<8>>(image, bytes);
    }
}
