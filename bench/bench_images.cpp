/*
 * Makes the benchmark pictures from formulas and seeded random numbers, and moves them through BMP
 * files and giflib. Generators start from Blank, which sets size, palette and zeroed pixels, and
 * then fill in the indices; WriteLargeBmpFile does the same a row at a time without holding the
 * picture. MakeBmpFile and ParseBmp are counterparts that agree on header offsets, row padding and
 * bottom-up order. The giflib pair encodes to memory and checks a GIF against the source pixels.
 * Random numbers are drawn in a fixed pixel order, so changing the number or order of draws
 * changes the pictures.
 */
#include "bench_images.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// splitmix64: small, fast and the same on every machine.
struct Random {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

constexpr double kTwoPi = 6.283185307179586;

// A smooth brightness field, 0..255, built from a few slow waves so that
// neighbouring pixels are close, like a photograph's.
struct SmoothField {
    // One table per direction, so a pixel costs three additions instead of three sines. The
    // diagonal is indexed by x + y and needs width + height entries.
    std::vector<double> across, down, diagonal;
    SmoothField(int width, int height) : across(width), down(height), diagonal(width + height) {
        // Periods relative to a 4096-pixel image, so every size looks alike.
        double scale = 4096.0 / width;
        for (int x = 0; x < width; ++x) across[x] = 55 * std::sin(x * scale * kTwoPi / 1500 + 0.7);
        for (int y = 0; y < height; ++y) down[y] = 45 * std::sin(y * scale * kTwoPi / 1100);
        for (int d = 0; d < width + height; ++d)
            diagonal[d] = 25 * std::sin(d * scale * kTwoPi / 700 + 1.9);
    }
    // The amplitudes 55, 45 and 25 add up to 125, so the result lies between 3 and 253.
    double At(int x, int y) const { return 128 + across[x] + down[y] + diagonal[x + y]; }
};

uint8_t Clamp(double v, int top) {
    // Rounds before limiting: with top = 15, 12.5 becomes 13 and 16.0 becomes 15.
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, top));
}

void RampPalette(BenchImage& image, int count) {
    image.palette.resize(count);
    for (int i = 0; i < count; ++i) {
        // Needs at least two colours because of the division. For two, v is 0 and 255, giving (0,
        // 32, 255) and (255, 223, 0).
        int v = i * 255 / (count - 1);
        image.palette[i] = {static_cast<uint8_t>(v), static_cast<uint8_t>((v * 3 / 4 + 32) & 0xFF),
                            static_cast<uint8_t>(255 - v)};
    }
}

BenchImage Blank(const std::string& name, int width, int height, int bitCount) {
    BenchImage image;
    image.name = name;
    image.width = width;
    image.height = height;
    image.bitCount = bitCount;
    // PixelCount uses width and height, so both must be set before this.
    image.pixels.resize(image.PixelCount());
    RampPalette(image, 1 << bitCount);
    return image;
}

// A smooth field with a little grain: the typical palettized photograph.
BenchImage Photo(const std::string& name, int size, int bitCount) {
    BenchImage image = Blank(name, size, size, bitCount);
    SmoothField field(size, size);
    Random random{0x5EED0000u + static_cast<uint64_t>(bitCount)};
    int top = (1 << bitCount) - 1;
    // Maps 256 brightness levels to the palette: for 4 bits the scale is 1/16, so level 253 with
    // grain 3 gives 16, which Clamp brings down to 15.
    double scale = (top + 1) / 256.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Drawn for 1-bit images as well, where it is not used; leaving it out there would
            // shift the sequence and change the picture.
            double grain = static_cast<int>(random.Next() % 7) - 3; // -3..3 levels of 256
            // A 1-bit pixel compares the field plus noise of -64..63 with 128, so brightness
            // becomes the density of ones: a field of 128 gives half ones, 160 gives three
            // quarters.
            double v = bitCount == 1 ? (field.At(x, y) + (static_cast<int>(random.Next() % 128) - 64)
                                        >= 128 ? 1 : 0)
                                     : (field.At(x, y) + grain) * scale;
            image.pixels[static_cast<size_t>(y) * size + x] = Clamp(v, top);
        }
    }
    return image;
}

// Large tiles of one colour with a round shape in every other tile and thin
// grid lines: drawings, screenshots, maps.
BenchImage Flat(int size) {
    BenchImage image = Blank("flat8", size, size, 8);
    constexpr int kTile = 512;
    Random random{0xF1A7};
    std::vector<uint8_t> tileColour(64), discColour(64);
    // Tile and disc colours are drawn in turn, so both tables depend on this order.
    for (int i = 0; i < 64; ++i) {
        tileColour[i] = static_cast<uint8_t>(random.Next());
        discColour[i] = static_cast<uint8_t>(random.Next());
    }
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // 4096 pixels make 8 tiles of 512 across, numbered 0 to 63 by row; the mask repeats
            // the colours in a larger image.
            int tx = x / kTile, ty = y / kTile, tile = (ty * 8 + tx) & 63;
            int dx = x % kTile - kTile / 2, dy = y % kTile - kTile / 2;
            uint8_t v = tileColour[tile];
            // Discs of radius 180 sit in the middle of tiles where tx + ty is even. The grid line
            // comes last and overrides either colour.
            if ((tx + ty) % 2 == 0 && dx * dx + dy * dy < 180 * 180) v = discColour[tile];
            if (x % kTile == 0 || y % kTile == 0) v = 0;
            image.pixels[static_cast<size_t>(y) * size + x] = v;
        }
    }
    return image;
}

BenchImage Noise(const std::string& name, int size) {
    BenchImage image = Blank(name, size, size, 8);
    Random random{0x4015E};
    // Uses the top byte of each number. The seed does not depend on the size, so a larger noise
    // image begins with the same values, laid out in longer rows.
    for (auto& p : image.pixels) p = static_cast<uint8_t>(random.Next() >> 56);
    return image;
}

// Writes low byte first over bytes that must already exist; the vector is not grown.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

struct MemoryWriter {
    std::vector<uint8_t>* out;
    size_t count;
};

int WriteToMemory(GifFileType* gif, const GifByteType* bytes, int length) {
    auto* writer = static_cast<MemoryWriter*>(gif->UserData);
    // A null out means that the bytes are only counted.
    if (writer->out) writer->out->insert(writer->out->end(), bytes, bytes + length);
    writer->count += static_cast<size_t>(length);
    // giflib takes a count other than length as a write error, so the full length is reported.
    return length;
}

struct MemoryReader {
    const std::vector<uint8_t>* in;
    size_t at;
};

int ReadFromMemory(GifFileType* gif, GifByteType* bytes, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    // Near the end fewer bytes are returned than asked for, down to 0. The position does not pass
    // the size, so the subtraction cannot wrap.
    size_t n = std::min(static_cast<size_t>(length), reader->in->size() - reader->at);
    std::memcpy(bytes, reader->in->data() + reader->at, n);
    reader->at += n;
    return static_cast<int>(n);
}

} // namespace

const std::vector<std::string>& BenchImageNames() {
    static const std::vector<std::string> names = {"photo8", "flat8", "noise8", "photo4", "bits1"};
    return names;
}

BenchImage MakeBenchImage(const std::string& name) {
    if (name == "photo8") return Photo(name, 4096, 8);
    if (name == "flat8") return Flat(4096);
    if (name == "noise8") return Noise(name, 2048);
    if (name == "noise8_4096") return Noise(name, 4096);
    if (name == "photo4") return Photo(name, 4096, 4);
    if (name == "bits1") return Photo(name, 8192, 1);
    // An unknown name gives an empty image with bitCount 0, which callers must not pass to
    // MakeBmpFile: it divides by bitCount.
    return {};
}

const std::vector<std::string>& LargeBenchImageNames() {
    static const std::vector<std::string> names = {"photo8_11000", "photo4_15000", "noise8_11000"};
    return names;
}

bool WriteLargeBmpFile(const std::string& path, const std::string& name) {
    // KIND_SIZE: photo8, photo4 or noise8, SIZE pixels square.
    const size_t cut = name.find('_');
    if (cut == std::string::npos) return false;
    const std::string kind = name.substr(0, cut);
    // Text without leading digits gives 0, which the range check below turns away. Digits followed
    // by other text count as the number.
    const int size = std::atoi(name.c_str() + cut + 1);
    const bool noise = kind == "noise8";
    const int bitCount = kind == "photo4" ? 4 : 8;
    if ((kind != "photo8" && kind != "photo4" && !noise) || size < 1 || size > 65535) return false;
    // The headers and palette, as MakeBmpFile writes them for a one-row image
    // with the real height put in afterwards.
    BenchImage head = Blank(name, size, 1, bitCount);
    std::vector<uint8_t> bytes = MakeBmpFile(head);
    const size_t stride = (static_cast<size_t>(size) * bitCount + 31) / 32 * 4;
    const size_t pixelOffset = bytes.size() - stride;
    bytes.resize(pixelOffset);
    // The three fields that depend on the height are file size, height and pixel bytes. The
    // largest case, 8 bits at 65535 square, has rows of 65536 bytes and a file of 4294902838
    // bytes, which still fits in 32 bits.
    Put32(bytes, 2, static_cast<uint32_t>(pixelOffset + stride * size));
    Put32(bytes, 22, static_cast<uint32_t>(size));
    Put32(bytes, 34, static_cast<uint32_t>(stride * size));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    SmoothField field(size, size);
    Random random{0x1A56E000u + static_cast<uint64_t>(bitCount)};
    const int top = (1 << bitCount) - 1;
    const double scale = (top + 1) / 256.0;
    std::vector<uint8_t> row(stride);
    // Bottom row first, as the file stores them.
    for (int y = size - 1; y >= 0 && ok; --y) {
        // Two 4-bit pixels are combined with OR below, so old nibbles must go first. This also
        // keeps the padding bytes zero.
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < size; ++x) {
            uint8_t v;
            if (noise) {
                v = static_cast<uint8_t>(random.Next() >> 56);
            } else {
                double grain = static_cast<int>(random.Next() % 7) - 3;
                v = Clamp((field.At(x, y) + grain) * scale, top);
            }
            // In a 4-bit row the even x takes the high nibble: pixels 3 and 10 make 0x3A.
            if (bitCount == 8) row[x] = v;
            else row[x / 2] |= static_cast<uint8_t>((x & 1) ? v : v << 4);
        }
        ok = std::fwrite(row.data(), 1, stride, f) == stride;
    }
    // fclose comes first so that the file is closed after a failed write too, and so that an error
    // while flushing counts.
    return std::fclose(f) == 0 && ok;
}

int BenchColorBits(const BenchImage& image) {
    if (image.bitCount != 8) return image.bitCount;
    size_t n = image.palette.size();
    // A palette length other than 32, 64 or 128 gives 8; 100 colours, for instance, are not
    // rounded up to 128.
    return n == 32 ? 5 : n == 64 ? 6 : n == 128 ? 7 : 8;
}

std::vector<uint8_t> MakeBmpFile(const BenchImage& image) {
    // Rounds the row's bits up to whole 32-bit words: 5 pixels of 4 bits are 20 bits, and (20 +
    // 31) / 32 * 4 is 4 bytes.
    const size_t stride = (static_cast<size_t>(image.width) * image.bitCount + 31) / 32 * 4;
    const size_t paletteBytes = image.palette.size() * 4;
    const size_t pixelOffset = 14 + 40 + paletteBytes;
    // Starts out zeroed, which supplies the header fields not set below, the fourth byte of each
    // palette entry and the row padding, and lets pixels be added with OR.
    std::vector<uint8_t> b(pixelOffset + stride * image.height);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(b.size()));
    Put32(b, 10, static_cast<uint32_t>(pixelOffset));
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(image.width));
    Put32(b, 22, static_cast<uint32_t>(image.height));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<uint32_t>(image.bitCount));
    Put32(b, 34, static_cast<uint32_t>(stride * image.height));
    Put32(b, 38, 2835);
    Put32(b, 42, 2835);
    Put32(b, 46, static_cast<uint32_t>(image.palette.size()));
    for (size_t i = 0; i < image.palette.size(); ++i) {
        b[54 + 4 * i] = image.palette[i].blue;
        b[54 + 4 * i + 1] = image.palette[i].green;
        b[54 + 4 * i + 2] = image.palette[i].red;
    }
    const int perByte = 8 / image.bitCount;
    for (int y = 0; y < image.height; ++y) {
        // Row 0 of the image lands in the last stored row.
        uint8_t* row = b.data() + pixelOffset + stride * (image.height - 1 - y);
        const uint8_t* src = image.pixels.data() + static_cast<size_t>(y) * image.width;
        for (int x = 0; x < image.width; ++x) {
            // The leftmost pixel takes the highest bits: at 1 bit, x = 0 shifts by 7 and x = 7 by
            // 0. An index must fit in bitCount bits or it would run into its neighbour.
            int shift = 8 - image.bitCount * (x % perByte + 1);
            row[x / perByte] |= static_cast<uint8_t>(src[x] << shift);
        }
    }
    return b;
}

bool BenchWriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

bool BenchReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes.clear();
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart. After an
    // error the bytes read so far stay in the vector.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool ParseBmp(const uint8_t* file, size_t available, size_t length, BmpView& view) {
    // 54 bytes are the 14-byte file header and the smallest accepted information header, so the
    // fixed offsets below are readable after this check. On a later failure view may be partly
    // filled.
    if (available < 54 || file[0] != 'B' || file[1] != 'M' || Get32(file + 14) < 40) return false;
    view.width = static_cast<int32_t>(Get32(file + 18));
    view.height = static_cast<int32_t>(Get32(file + 22));
    view.bitCount = static_cast<int>(Get16(file + 28));
    // Compressed bitmaps are refused, as are those with a negative height, which marks rows stored
    // top first.
    if (view.width <= 0 || view.height <= 0 || Get32(file + 30) != 0) return false;
    if (view.bitCount != 1 && view.bitCount != 4 && view.bitCount != 8) return false;
    size_t colours = Get32(file + 46);
    // A count of 0 stands for the full palette; one too large for the depth is treated the same
    // way.
    if (colours == 0 || colours > (1u << view.bitCount)) colours = 1u << view.bitCount;
    // Found from the header's own size, so information headers longer than 40 bytes work too.
    size_t paletteAt = 14 + Get32(file + 14);
    if (paletteAt + colours * 4 > available) return false;
    view.palette.resize(colours);
    for (size_t i = 0; i < colours; ++i) {
        const uint8_t* q = file + paletteAt + 4 * i;
        view.palette[i] = {q[2], q[1], q[0]};
    }
    view.stride = (static_cast<size_t>(view.width) * view.bitCount + 31) / 32 * 4;
    view.pixelOffset = Get32(file + 10);
    // Pixels need not be in memory, so they are checked against the file's length and not against
    // available.
    return view.pixelOffset + view.stride * view.height <= length;
}

void UnpackBmpRow(const BmpView& view, const uint8_t* in, uint8_t* out) {
    switch (view.bitCount) {
    case 8:
        std::memcpy(out, in, view.width);
        break;
    case 4:
        // The even x comes from the high nibble, the reverse of the packing in MakeBmpFile.
        for (int x = 0; x < view.width; ++x) out[x] = (x & 1) ? in[x / 2] & 0x0F : in[x / 2] >> 4;
        break;
    default:
        for (int x = 0; x < view.width; ++x) out[x] = (in[x / 8] >> (7 - x % 8)) & 1;
        break;
    }
}

size_t GiflibEncode(const BenchImage& image, std::vector<uint8_t>* out) {
    if (out) out->clear();
    MemoryWriter writer{out, 0};
    int error = 0;
    // giflib keeps the address of writer as UserData, so writer must live until the file is
    // closed.
    GifFileType* gif = EGifOpen(&writer, WriteToMemory, &error);
    if (!gif) return 0;
    const int colorBits = BenchColorBits(image);
    GifColorType colours[256] = {};
    for (size_t i = 0; i < image.palette.size() && i < 256; ++i)
        colours[i] = {image.palette[i].red, image.palette[i].green, image.palette[i].blue};
    // Takes the first 1 << colorBits entries, with black where the palette is shorter.
    ColorMapObject* map = GifMakeMapObject(1 << colorBits, colours);
    bool ok = map && EGifPutScreenDesc(gif, image.width, image.height, colorBits, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < image.height; ++y) {
        // EGifPutLine takes a row that is not const, hence the cast.
        auto* row = const_cast<GifPixelType*>(image.pixels.data() + static_cast<size_t>(y) * image.width);
        ok = EGifPutLine(gif, row, image.width) == GIF_OK;
    }
    GifFreeMapObject(map);
    // The close stands first so that it runs after a failure as well. It writes the GIF's end, so
    // the count is complete only afterwards.
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    return ok ? writer.count : 0;
}

bool GiflibDecodesTo(const std::vector<uint8_t>& bytes, const BenchImage& image) {
    MemoryReader reader{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
    if (!gif) return false;
    // The checks run from left to right: the sizes must match before memcmp may read PixelCount
    // bytes of the raster. Colours are not compared.
    bool ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1 &&
              gif->SavedImages[0].ImageDesc.Width == image.width &&
              gif->SavedImages[0].ImageDesc.Height == image.height &&
              std::memcmp(gif->SavedImages[0].RasterBits, image.pixels.data(), image.PixelCount()) == 0;
    DGifCloseFile(gif, &error);
    return ok;
}
