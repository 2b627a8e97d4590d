/*
 * Carries bytes between memory, files and giflib, and reads BMP headers and rows. ParseBmp fills a
 * BmpView that UnpackBmpRow then relies on for width and depth, so it must have succeeded first.
 * For giflib, a small writer or reader struct travels through UserData to a callback that appends
 * to, or consumes, a byte vector. Failures come back as false or a count of 0, with files and
 * giflib handles closed on the way out.
 */
#include "bench_io.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

uint32_t Get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// Puts the bytes together one by one, so neither alignment nor the machine's byte order matters.
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

struct MemoryWriter {
    std::vector<uint8_t>* out;
    // Kept apart from the vector's size, because the vector may be absent.
    size_t count;
};

int WriteToMemory(GifFileType* gif, const GifByteType* bytes, int length) {
    auto* writer = static_cast<MemoryWriter*>(gif->UserData);
    if (writer->out) writer->out->insert(writer->out->end(), bytes, bytes + length);
    writer->count += static_cast<size_t>(length);
    return length;
}

struct MemoryReader {
    const std::vector<uint8_t>* in;
    size_t at;
};

int ReadFromMemory(GifFileType* gif, GifByteType* bytes, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    // Limits the request to what is left; a truncated GIF therefore ends in a short read instead
    // of running past the vector.
    size_t n = std::min(static_cast<size_t>(length), reader->in->size() - reader->at);
    std::memcpy(bytes, reader->in->data() + reader->at, n);
    reader->at += n;
    return static_cast<int>(n);
}

} // namespace

bool BenchWriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered data may fail to reach the disk only at the close, so its result counts as well.
    return std::fclose(f) == 0 && ok;
}

bool BenchReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // Cleared only once the file is open; if it cannot be opened, the old contents remain.
    bytes.clear();
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool ParseBmp(const uint8_t* file, size_t available, size_t length, BmpView& view) {
    // The length test must come first, as the others read the bytes it vouches for.
    if (available < 54 || file[0] != 'B' || file[1] != 'M' || Get32(file + 14) < 40) return false;
    view.width = static_cast<int32_t>(Get32(file + 18));
    view.height = static_cast<int32_t>(Get32(file + 22));
    view.bitCount = static_cast<int>(Get16(file + 28));
    if (view.width <= 0 || view.height <= 0 || Get32(file + 30) != 0) return false;
    if (view.bitCount != 1 && view.bitCount != 4 && view.bitCount != 8) return false;
    size_t colours = Get32(file + 46);
    // For 4 bits, counts of 0 and 300 both become 16, while 10 stays 10.
    if (colours == 0 || colours > (1u << view.bitCount)) colours = 1u << view.bitCount;
    size_t paletteAt = 14 + Get32(file + 14);
    // The whole palette must lie within the available bytes, at four bytes per colour.
    if (paletteAt + colours * 4 > available) return false;
    view.palette.resize(colours);
    for (size_t i = 0; i < colours; ++i) {
        const uint8_t* q = file + paletteAt + 4 * i;
        // The file stores blue, green, red and a fourth byte, which is ignored.
        view.palette[i] = {q[2], q[1], q[0]};
    }
    view.stride = (static_cast<size_t>(view.width) * view.bitCount + 31) / 32 * 4;
    view.pixelOffset = Get32(file + 10);
    // The last row must end within the file, padding included.
    return view.pixelOffset + view.stride * view.height <= length;
}

void UnpackBmpRow(const BmpView& view, const uint8_t* in, uint8_t* out) {
    switch (view.bitCount) {
    case 8:
        // Copies width bytes and not the stride, so padding does not reach out.
        std::memcpy(out, in, view.width);
        break;
    case 4:
        for (int x = 0; x < view.width; ++x) out[x] = (x & 1) ? in[x / 2] & 0x0F : in[x / 2] >> 4;
        break;
    default:
        // The highest bit is the leftmost pixel: 0xA0 unpacks to 1, 0, 1, 0, 0, 0, 0, 0.
        for (int x = 0; x < view.width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1;
        break;
    }
}

size_t GiflibEncode(const BenchImage& image, std::vector<uint8_t>* out) {
    if (out) out->clear();
    MemoryWriter writer{out, 0};
    int error = 0;
    GifFileType* gif = EGifOpen(&writer, WriteToMemory, &error);
    if (!gif) return 0;
    const int colorBits = BenchColorBits(image);
    GifColorType colours[256] = {};
    for (size_t i = 0; i < image.palette.size() && i < 256; ++i)
        colours[i] = {image.palette[i].red, image.palette[i].green, image.palette[i].blue};
    // The map size must be a power of two for giflib, which the shift provides; 5 bits give 32
    // entries.
    ColorMapObject* map = GifMakeMapObject(1 << colorBits, colours);
    bool ok = map && EGifPutScreenDesc(gif, image.width, image.height, colorBits, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
    // Stops at the first row that fails, or does not start if the headers failed; cleanup below
    // runs in each case.
    for (int y = 0; ok && y < image.height; ++y) {
        auto* row = const_cast<GifPixelType*>(image.pixels.data() + static_cast<size_t>(y) * image.width);
        ok = EGifPutLine(gif, row, image.width) == GIF_OK;
    }
    GifFreeMapObject(map);
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    // Bytes written before a failure may still be in out, so the result decides whether they are
    // usable.
    return ok ? writer.count : 0;
}

bool GiflibDecodesTo(const std::vector<uint8_t>& bytes, const BenchImage& image) {
    MemoryReader reader{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
    if (!gif) return false;
    // DGifSlurp decodes the whole file into SavedImages; a second image makes the test fail even
    // if the first one matches.
    bool ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1 &&
              gif->SavedImages[0].ImageDesc.Width == image.width &&
              gif->SavedImages[0].ImageDesc.Height == image.height &&
              std::memcmp(gif->SavedImages[0].RasterBits, image.pixels.data(), image.PixelCount()) == 0;
    DGifCloseFile(gif, &error);
    return ok;
}
