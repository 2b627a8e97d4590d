/*
 * Turns GIF bytes held in memory into plain fields that a test can compare, and moves whole files
 * to and from byte vectors. DecodeGif gives giflib a reader over the caller's vector, lets
 * DGifSlurp parse the stream, then copies out the screen, the global colour table and the first
 * image before closing the handle. A failed open or parse returns early with only the error text
 * set.
 */
#include "gif_decode.h"

#include <cstring>
#include <fstream>
#include <gif_lib.h>
#include <iterator>
#include <string>

namespace {
// giflib has no message for some failures (a GIF of height 0, for one).
std::string errorText(int code) {
    const char* text = GifErrorString(code);
    return text ? text : "giflib error " + std::to_string(code);
}

struct MemoryReader {
    const std::vector<uint8_t>* bytes;
    size_t at;
};

int readFromMemory(GifFileType* gif, GifByteType* out, int count) {
    auto* r = static_cast<MemoryReader*>(gif->UserData);
    // Clamped to the bytes left: with 10 bytes, at 8 and count 5, it copies 2. At the end it
    // returns 0, which giflib takes as a failed read.
    size_t n = std::min<size_t>(static_cast<size_t>(count), r->bytes->size() - r->at);
    std::memcpy(out, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
}
} // namespace

DecodedGif DecodeGif(const std::vector<uint8_t>& bytes) {
    DecodedGif d;
    MemoryReader reader{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, readFromMemory, &error);
    if (!gif) {
        d.error = errorText(error);
        return d;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        d.error = errorText(gif->Error);
        // The error code is read before this call, which frees gif.
        DGifCloseFile(gif, &error);
        return d;
    }
    d.screenWidth = gif->SWidth;
    d.screenHeight = gif->SHeight;
    d.colorResolution = gif->SColorResolution;
    if (gif->SColorMap) {
        for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
            const GifColorType& c = gif->SColorMap->Colors[i];
            d.colorTable.insert(d.colorTable.end(), {c.Red, c.Green, c.Blue});
        }
    }
    d.imageCount = gif->ImageCount;
    if (gif->ImageCount > 0) {
        const SavedImage& image = gif->SavedImages[0];
        d.width = image.ImageDesc.Width;
        d.height = image.ImageDesc.Height;
        d.interlace = image.ImageDesc.Interlace;
        size_t n = static_cast<size_t>(d.width) * static_cast<size_t>(d.height);
        // A copy, one byte per pixel, because DGifCloseFile frees the saved images.
        if (image.RasterBits) d.pixels.assign(image.RasterBits, image.RasterBits + n);
    }
    d.ok = true;
    DGifCloseFile(gif, &error);
    return d;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
