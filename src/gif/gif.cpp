#include "gif/gif.h"

#include "conversion_state.h"

namespace qtx {

namespace {

inline constexpr uint8_t kGifSignature[6] = {'G', 'I', 'F', '8', '7', 'a'};
inline constexpr int16_t kGifImageSeparator = 0x2C;
inline constexpr int16_t kGifColorTableFlag = 0x80; // Logical Screen Descriptor packed byte
inline constexpr int16_t kGifInterlaceFlag = 0x40;  // Image Descriptor packed byte

// The stream carries dimensions as 16-bit numbers; larger ones wrap.
int16_t WriteWord(ByteSink byteSink, uint32_t value) {
    if (int16_t status = byteSink(static_cast<int16_t>(value & 0xFF))) return status;
    return byteSink(static_cast<int16_t>((value >> 8) & 0xFF));
}

uint32_t ImageWidth() { return static_cast<uint32_t>(conversionState.infoHeader.biWidth) & 0xFFFF; }
uint32_t ImageHeight() { return static_cast<uint32_t>(conversionState.infoHeader.biHeight) & 0xFFFF; }

bool ColorBitsValid(int16_t colorBits) { return colorBits >= 1 && colorBits <= 8; }

} // namespace

int16_t GifWriteHeader(ByteSink byteSink, int16_t colorBits, int16_t background) {
    // The palette has 256 entries; a larger table would read past it.
    if (!ColorBitsValid(colorBits)) return QTX_ERR_UNSUPPORTED;
    for (uint8_t c : kGifSignature) {
        if (int16_t status = byteSink(c)) return status;
    }
    if (int16_t status = WriteWord(byteSink, ImageWidth())) return status;
    if (int16_t status = WriteWord(byteSink, ImageHeight())) return status;
    // Color Resolution and Size of Global Color Table are both colorBits - 1.
    const int16_t packed =
        static_cast<int16_t>(kGifColorTableFlag | (colorBits - 1) << 4 | (colorBits - 1));
    if (int16_t status = byteSink(packed)) return status;
    if (int16_t status = byteSink(background)) return status;
    if (int16_t status = byteSink(0)) return status; // Pixel Aspect Ratio: none given
    return GifWriteColorTable(byteSink, colorBits);
}

int16_t GifWriteColorTable(ByteSink byteSink, int16_t colorBits) {
    if (!ColorBitsValid(colorBits)) return QTX_ERR_UNSUPPORTED;
    const int entries = 1 << colorBits;
    for (int i = 0; i < entries; ++i) {
        const RGBQUAD& color = conversionState.palette[i];
        if (int16_t status = byteSink(color.rgbRed)) return status;
        if (int16_t status = byteSink(color.rgbGreen)) return status;
        if (int16_t status = byteSink(color.rgbBlue)) return status;
    }
    return 0;
}

int16_t GifWriteImageDescriptor(ByteSink byteSink, int16_t left, int16_t top,
                                int16_t interlace) {
    if (int16_t status = byteSink(kGifImageSeparator)) return status;
    if (int16_t status = WriteWord(byteSink, static_cast<uint16_t>(left))) return status;
    if (int16_t status = WriteWord(byteSink, static_cast<uint16_t>(top))) return status;
    if (int16_t status = WriteWord(byteSink, ImageWidth())) return status;
    if (int16_t status = WriteWord(byteSink, ImageHeight())) return status;
    // Only the Interlace Flag may be set: any other bit would announce a
    // Local Color Table that does not follow.
    return byteSink(interlace ? kGifInterlaceFlag : 0);
}

int16_t GifEncodeImage(PixelSource pixelSource, ByteSink byteSink, int16_t colorBits,
                       int16_t interlace) {
    return GifEncodeImageThrough(GifRuntimeSource{pixelSource}, GifRuntimeSink{byteSink},
                                 colorBits, interlace);
}

} // namespace qtx
