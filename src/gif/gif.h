// GIF87a encoder: one image, written through a sink, its pixels taken from a
// source (see gif/callbacks.h). It knows nothing of bitmaps: the
// caller describes the image in a GifImage and owns the encoder's state.
//
// Frozen for byte-exactness: the stream's layout
// (tests/gif/gif_stream_test.cpp, gif_decode_test.cpp).
#pragma once

#include <cstdint>

#include "gif/callbacks.h"
#include "gif/lzw.h"
#include "qtxogif.h"

namespace qtx {

inline constexpr uint8_t kGifSignature[6] = {'G', 'I', 'F', '8', '7', 'a'};
inline constexpr int16_t kGifTrailer = 0x3B;
inline constexpr int16_t kGifImageSeparator = 0x2C;
inline constexpr int16_t kGifColorTableFlag = 0x80; // Logical Screen Descriptor packed byte

struct GifColor {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// What the stream says about the image.
struct GifImage {
    uint16_t width;         // the stream carries dimensions as 16-bit numbers
    uint16_t height;
    const GifColor* colors; // the Global Color Table, 2^colorBits entries
    int16_t colorBits;      // 1..8, else 350 before anything is written
    uint16_t pixelBits;     // bits of a pixel index, 1..9 (the LZW minimum code size follows), else 350
};

namespace gif_detail {

inline bool ColorBitsValid(int16_t colorBits) { return colorBits >= 1 && colorBits <= 8; }

template <class Sink>
int16_t WriteWord(Sink& sink, uint16_t value) {
    if (int16_t status = sink(static_cast<int16_t>(value & 0xFF))) return status;
    return sink(static_cast<int16_t>((value >> 8) & 0xFF));
}

} // namespace gif_detail

// Red, green, blue of colour table entries 0 .. 2^colorBits - 1.
template <class Sink>
int16_t GifWriteColorTable(Sink& sink, const GifImage& image) {
    if (!gif_detail::ColorBitsValid(image.colorBits)) return QTX_ERR_UNSUPPORTED;
    const int entries = 1 << image.colorBits;
    for (int i = 0; i < entries; ++i) {
        const GifColor& color = image.colors[i];
        if (int16_t status = sink(color.red)) return status;
        if (int16_t status = sink(color.green)) return status;
        if (int16_t status = sink(color.blue)) return status;
    }
    return 0;
}

// "GIF87a" and the Logical Screen Descriptor, then the Global Color Table.
// colorBits outside 1..8 gives 350 and writes nothing.
template <class Sink>
int16_t GifWriteHeader(Sink& sink, const GifImage& image, int16_t background) {
    if (!gif_detail::ColorBitsValid(image.colorBits)) return QTX_ERR_UNSUPPORTED;
    for (uint8_t c : kGifSignature) {
        if (int16_t status = sink(c)) return status;
    }
    if (int16_t status = gif_detail::WriteWord(sink, image.width)) return status;
    if (int16_t status = gif_detail::WriteWord(sink, image.height)) return status;
    // Color Resolution and Size of Global Color Table are both colorBits - 1.
    const int16_t bits = static_cast<int16_t>(image.colorBits - 1);
    if (int16_t status = sink(static_cast<int16_t>(kGifColorTableFlag | bits << 4 | bits))) return status;
    if (int16_t status = sink(background)) return status;
    if (int16_t status = sink(0)) return status; // Pixel Aspect Ratio: none given
    return GifWriteColorTable(sink, image);
}

// The ten bytes of the Image Descriptor: no Local Color Table, and not
// interlaced (the rows go in the order the source gives them).
template <class Sink>
int16_t GifWriteImageDescriptor(Sink& sink, const GifImage& image, uint16_t left, uint16_t top) {
    if (int16_t status = sink(kGifImageSeparator)) return status;
    if (int16_t status = gif_detail::WriteWord(sink, left)) return status;
    if (int16_t status = gif_detail::WriteWord(sink, top)) return status;
    if (int16_t status = gif_detail::WriteWord(sink, image.width)) return status;
    if (int16_t status = gif_detail::WriteWord(sink, image.height)) return status;
    return sink(0); // the packed fields
}

// The head: what GifWriteHeader and GifWriteImageDescriptor write, gathered
// so that it goes to the sink in one write.
struct GifHeadBuffer {
    static constexpr int kMaxBytes = 6 + 7 + 3 * 256 + 10;
    uint8_t bytes[kMaxBytes];
    int count = 0;
    int16_t operator()(int16_t value) {
        bytes[count++] = static_cast<uint8_t>(value);
        return 0;
    }
};

// The most bytes GifEncodeImageThrough writes for an image of `pixels`
// pixels, so that an output can be sized once: the head, and LZW codes of
// at most 12 bits each, no more of them than the pixels, a Clear Code per
// table (which holds at least 4096 - 2^9 - 2 codes), the first Clear Code,
// the last string and End of Information; sub-blocks of at least 254 bytes
// (the last two may hold fewer), the minimum code size, the Block
// Terminator and the Trailer.
inline uint64_t GifStreamBound(uint64_t pixels) {
    const uint64_t codes = pixels + pixels / 1024 + 4;
    const uint64_t data = (codes * 12 + 7) / 8;
    return GifHeadBuffer::kMaxBytes + 1 + data + (data / 254 + 2) + 1 + 1;
}

// The whole stream: header, Logical Screen Descriptor, Global Color Table,
// Image Descriptor (the head, in one write), image data (a sub-block a
// write) and Trailer. Returns 0, the first failing sink's code, 64 (no
// memory for the tables), 350 (colorBits or pixelBits refused), or a failing
// source's negative value.
template <class Source, class Sink>
int16_t GifEncodeImageThrough(GifEncoderState& encoder, const GifImage& image, Source source, Sink sink) {
    GifHeadBuffer head;
    if (int16_t status = GifWriteHeader(head, image, 0)) return status; // 350 alone, nothing written
    GifWriteImageDescriptor(head, image, 0, 0);
    if (int16_t status = SinkWrite(sink, head.bytes, head.count)) return status;
    if (int16_t status = LzwCompressWith(encoder, image.pixelBits, source, sink)) return status;
    return sink(kGifTrailer);
}

} // namespace qtx
