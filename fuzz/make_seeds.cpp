// Writes the generated part of the fuzz seed corpus:
//   make_seeds BITMAP_DIR SCRIPT_DIR RLE_DIR
// Bitmaps of every kind the conversion accepts (1, 4 and 8 bits; information
// and core headers; odd widths; the palette sizes that choose the colour
// table; noise that makes the LZW table reset; a top-down height), bitmaps
// of the layouts only the modern entries read (V2 to V5 and OS/2 2.x
// headers, top-down rows at every depth, RLE8 and RLE4 with deltas, a gap
// before the pixels, a palette count past the bit count, 2 bits), a few
// byte strings for the stream script target, which reads any bytes as a
// script, and run-length data for the decoder's own target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Spec {
    const char* name;
    int width, height, bits;
    int paletteCount; // 0: the default for the bit count
    bool core;
    int pattern; // 0 gradient, 1 noise, 2 one colour
};

const Spec kSpecs[] = {
    {"pal1-1x1", 1, 1, 1, 0, false, 0},       {"pal1-9x3", 9, 3, 1, 0, false, 0},
    {"pal1-33x17", 33, 17, 1, 0, false, 1},   {"pal1-noise-256x64", 256, 64, 1, 0, false, 1},
    {"pal4-1x1", 1, 1, 4, 0, false, 0},       {"pal4-7x5", 7, 5, 4, 0, false, 0},
    {"pal4-31x9", 31, 9, 4, 3, false, 1},     {"pal4-noise-120x80", 120, 80, 4, 0, false, 1},
    {"pal8-1x1", 1, 1, 8, 0, false, 0},       {"pal8-33x2", 33, 2, 8, 0, false, 0},
    {"pal8-pal32", 16, 8, 8, 32, false, 1},   {"pal8-pal64", 16, 8, 8, 64, false, 1},
    {"pal8-pal128", 16, 8, 8, 128, false, 1}, {"pal8-pal100", 13, 4, 8, 100, false, 1},
    {"pal8-pal16", 10, 10, 8, 16, false, 0},  {"pal8-noise-80x60", 80, 60, 8, 0, false, 1},
    {"pal8-flat-64x64", 64, 64, 8, 0, false, 2}, {"core1-5x5", 5, 5, 1, 0, true, 0},
    {"core4-9x3", 9, 3, 4, 0, true, 1},       {"core8-17x4", 17, 4, 8, 0, true, 1},
    {"topdown8-4x-3", 4, -3, 8, 0, false, 0},
};

void put(std::vector<uint8_t>& v, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> bitmap(const Spec& s) {
    const int count = s.paletteCount ? s.paletteCount : 1 << s.bits;
    const int rows = s.height < 0 ? -s.height : s.height;
    const uint32_t stride = ((static_cast<uint32_t>(s.width) * s.bits + 31) / 32) * 4;
    const uint32_t headerBytes = s.core ? 12 : 40, entryBytes = s.core ? 3 : 4;
    const uint32_t offBits = 14 + headerBytes + entryBytes * count;
    std::vector<uint8_t> v;
    v.push_back('B');
    v.push_back('M');
    put(v, offBits + stride * rows, 4);
    put(v, 0, 4);
    put(v, offBits, 4);
    put(v, headerBytes, 4);
    if (s.core) {
        put(v, s.width, 2), put(v, rows, 2), put(v, 1, 2), put(v, s.bits, 2);
    } else {
        put(v, s.width, 4), put(v, static_cast<uint32_t>(s.height), 4), put(v, 1, 2), put(v, s.bits, 2);
        put(v, 0, 4), put(v, stride * rows, 4), put(v, 2835, 4), put(v, 2835, 4);
        put(v, s.paletteCount, 4), put(v, 0, 4);
    }
    for (int i = 0; i < count; ++i) {
        v.push_back(static_cast<uint8_t>(i * 7)), v.push_back(static_cast<uint8_t>(255 - i)),
            v.push_back(static_cast<uint8_t>(i * 3));
        if (!s.core) v.push_back(0);
    }
    uint32_t seed = 12345;
    const int maxIndex = (1 << s.bits) - 1;
    for (int y = 0; y < rows; ++y) {
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < s.width; ++x) {
            seed = seed * 1103515245u + 12345u;
            int p = s.pattern == 1 ? static_cast<int>(seed >> 16) : s.pattern == 2 ? 1 : x + y;
            p &= maxIndex;
            if (s.bits == 8) row[x] = static_cast<uint8_t>(p);
            else if (s.bits == 4) row[x / 2] |= static_cast<uint8_t>(x % 2 ? p : p << 4);
            else row[x / 8] |= static_cast<uint8_t>(p << (7 - x % 8));
        }
        v.insert(v.end(), row.begin(), row.end());
    }
    return v;
}

// Layouts only the modern entries read: any header size, compression and
// gap; the pixels are a gradient with flat stretches, so that the
// run-length coder makes runs, absolute runs and (with `delta`) a skip.
struct Layout {
    const char* name;
    uint32_t headerBytes; // 16 to 64 (OS/2 2.x), 40, 52, 56, 108 or 124
    int width, height, bits;
    uint32_t compression; // 0, 1 (RLE8) or 2 (RLE4)
    uint32_t clrUsed;
    uint32_t gap; // bytes between the palette and the pixels
    bool delta;
};

const Layout kLayouts[] = {
    {"v2-pal8-9x4", 52, 9, 4, 8, 0, 0, 0, false},       {"v3-pal4-13x3", 56, 13, 3, 4, 0, 0, 0, false},
    {"v4-pal1-17x5", 108, 17, 5, 1, 0, 0, 0, false},    {"v5-pal8-20x6", 124, 20, 6, 8, 0, 0, 0, false},
    {"v5-rle8-40x12", 124, 40, 12, 8, 1, 0, 0, true},   {"os2v2-64-pal8-7x3", 64, 7, 3, 8, 0, 0, 0, false},
    {"os2v2-16-pal4-9x3", 16, 9, 3, 4, 0, 0, 0, false}, {"os2v2-24-rle4-11x4", 24, 11, 4, 4, 2, 0, 0, false},
    {"topdown1-19x-5", 40, 19, -5, 1, 0, 0, 0, false},  {"topdown4-9x-4", 40, 9, -4, 4, 0, 0, 0, false},
    {"rle8-33x10", 40, 33, 10, 8, 1, 0, 0, false},      {"rle8-delta-30x9", 40, 30, 9, 8, 1, 0, 0, true},
    {"rle4-31x8", 40, 31, 8, 4, 2, 0, 0, false},        {"rle4-delta-28x7", 40, 28, 7, 4, 2, 0, 0, true},
    {"rle8-topdown-12x-6", 40, 12, -6, 8, 1, 0, 0, true}, {"gap-pal8-10x4", 40, 10, 4, 8, 0, 0, 16, false},
    {"bigpal-pal4-9x3", 40, 9, 3, 4, 0, 40, 0, false},  {"pal2-15x5", 40, 15, 5, 2, 0, 0, 0, false},
    {"pal2-topdown-6x-3", 40, 6, -3, 2, 0, 0, 0, false},
};

int layoutPixel(int x, int y, int bits) { return ((x / 3 + y) * 5 / 2) & ((1 << bits) - 1); }

// RLE8 or RLE4 data of a bitmap's pixels, stored rows bottom row first
// (top row first for a negative height); with `delta`, the middle of the
// second stored row and the whole third one are skipped.
std::vector<uint8_t> rleEncode(int width, int rows, bool topDown, bool rle8, bool delta, int bits) {
    std::vector<uint8_t> v;
    for (int r = 0; r < rows; ++r) {
        const int y = topDown ? r : rows - 1 - r;
        int x = 0;
        if (delta && r == 1 && width > 4 && rows > 3) {
            for (; x < width / 2;) { // a run, then the delta over the rest
                const int n = std::min(width / 2 - x, 255);
                v.push_back(static_cast<uint8_t>(n)), v.push_back(static_cast<uint8_t>(rle8 ? 7 : 0x7A));
                x += n;
            }
            v.push_back(0), v.push_back(2), v.push_back(static_cast<uint8_t>(width / 4)), v.push_back(2);
            r += 2;
            const int y2 = topDown ? r : rows - 1 - r;
            for (x = x + width / 4; x < width; ++x) v.push_back(1), v.push_back(static_cast<uint8_t>(layoutPixel(x, y2, bits)));
            v.push_back(0), v.push_back(0);
            continue;
        }
        while (x < width) {
            int same = 1;
            while (x + same < width && same < 255 && layoutPixel(x + same, y, bits) == layoutPixel(x, y, bits)) ++same;
            if (same >= 2 || width - x < 3) {
                const int p = layoutPixel(x, y, bits);
                v.push_back(static_cast<uint8_t>(same)), v.push_back(static_cast<uint8_t>(rle8 ? p : p << 4 | p));
                x += same;
                continue;
            }
            const int n = std::min(width - x, 9);
            v.push_back(0), v.push_back(static_cast<uint8_t>(n));
            const int bytes = rle8 ? n : (n + 1) / 2;
            for (int i = 0; i < bytes; ++i) {
                if (rle8) v.push_back(static_cast<uint8_t>(layoutPixel(x + i, y, bits)));
                else v.push_back(static_cast<uint8_t>(layoutPixel(x + 2 * i, y, bits) << 4 |
                                                      (2 * i + 1 < n ? layoutPixel(x + 2 * i + 1, y, bits) : 0)));
            }
            if (bytes % 2) v.push_back(0);
            x += n;
        }
        v.push_back(0), v.push_back(r + 1 == rows ? 1 : 0);
    }
    return v;
}

std::vector<uint8_t> layoutBitmap(const Layout& s) {
    const int rows = s.height < 0 ? -s.height : s.height;
    const uint32_t count = s.clrUsed ? s.clrUsed : 1u << s.bits;
    const uint32_t offBits = 14 + s.headerBytes + 4 * count + s.gap;
    std::vector<uint8_t> pixels;
    if (s.compression) {
        pixels = rleEncode(s.width, rows, s.height < 0, s.compression == 1, s.delta, s.bits);
    } else {
        const uint32_t stride = ((static_cast<uint32_t>(s.width) * s.bits + 31) / 32) * 4;
        for (int r = 0; r < rows; ++r) {
            const int y = s.height < 0 ? r : rows - 1 - r;
            std::vector<uint8_t> row(stride, 0);
            for (int x = 0; x < s.width; ++x) {
                const int bit = x * s.bits;
                row[bit / 8] |= static_cast<uint8_t>(layoutPixel(x, y, s.bits) << (8 - s.bits - bit % 8));
            }
            pixels.insert(pixels.end(), row.begin(), row.end());
        }
    }
    std::vector<uint8_t> v{'B', 'M'};
    put(v, offBits + static_cast<uint32_t>(pixels.size()), 4), put(v, 0, 4), put(v, offBits, 4);
    std::vector<uint8_t> h;
    put(h, s.headerBytes, 4), put(h, s.width, 4), put(h, static_cast<uint32_t>(s.height), 4), put(h, 1, 2);
    put(h, s.bits, 2), put(h, s.compression, 4), put(h, static_cast<uint32_t>(pixels.size()), 4);
    put(h, 2835, 4), put(h, 2835, 4), put(h, s.clrUsed, 4), put(h, 0, 4);
    h.resize(s.headerBytes, 0);
    if (s.headerBytes >= 108) h[56] = 'B', h[57] = 'G', h[58] = 'R', h[59] = 's'; // sRGB colour space
    v.insert(v.end(), h.begin(), h.end());
    for (uint32_t i = 0; i < count; ++i)
        v.push_back(static_cast<uint8_t>(i * 29)), v.push_back(static_cast<uint8_t>(200 - i)),
            v.push_back(static_cast<uint8_t>(i * 11)), v.push_back(0);
    v.resize(v.size() + s.gap, 0xEE);
    v.insert(v.end(), pixels.begin(), pixels.end());
    return v;
}

// The decoder target's input: format, width - 1, rows - 1, no failing read,
// then the data.
std::vector<uint8_t> rleSeed(int width, int rows, bool rle8, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> v{static_cast<uint8_t>(rle8 ? 0 : 1)};
    put(v, static_cast<uint32_t>(width - 1), 2), put(v, static_cast<uint32_t>(rows - 1), 2);
    v.push_back(0);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

bool write(const std::string& path, const std::vector<uint8_t>& v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(v.data(), 1, v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_seeds BITMAP_DIR SCRIPT_DIR RLE_DIR\n");
        return 2;
    }
    for (const Spec& s : kSpecs) {
        if (!write(std::string(argv[1]) + "/" + s.name + ".bmp", bitmap(s))) {
            std::perror(argv[1]);
            return 1;
        }
    }
    for (const Layout& s : kLayouts) {
        if (!write(std::string(argv[1]) + "/" + s.name + ".bmp", layoutBitmap(s))) {
            std::perror(argv[1]);
            return 1;
        }
    }
    // The decoder on its own: the run-length layouts' data, and hand-made
    // edge cases (runs and deltas past the row and the bitmap, an absolute
    // run cut by the end of the data, no end of bitmap).
    int n = 0;
    for (const Layout& s : kLayouts) {
        if (!s.compression) continue;
        const int rows = s.height < 0 ? -s.height : s.height;
        const std::vector<uint8_t> data = rleEncode(s.width, rows, s.height < 0, s.compression == 1, s.delta, s.bits);
        if (!write(std::string(argv[3]) + "/" + s.name, rleSeed(s.width, rows, s.compression == 1, data))) {
            std::perror(argv[3]);
            return 1;
        }
        ++n;
    }
    const std::vector<uint8_t> edges[] = {
        {0xFF, 0x05, 0x00, 0x00, 0x03, 0x09, 0x00, 0x01},                 // a run past the row
        {0x00, 0x02, 0xFF, 0x01, 0x02, 0x03, 0x00, 0x02, 0x00, 0xFF},      // deltas past the row and the bitmap
        {0x00, 0x06, 0x11, 0x22, 0x33},                                    // an absolute run cut short
        {0x00, 0x05, 0x12, 0x34, 0x56, 0x00, 0x00, 0x00, 0x04, 0x04},      // no end of bitmap
        {0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}, // odd absolute run, padded
    };
    for (const auto& data : edges) {
        for (bool rle8 : {true, false}) {
            if (!write(std::string(argv[3]) + "/edge-" + std::to_string(n++), rleSeed(4, 3, rle8, data))) {
                std::perror(argv[3]);
                return 1;
            }
        }
    }
    uint32_t seed = 99;
    for (int n : {16, 64, 256, 1024, 4096}) {
        std::vector<uint8_t> script(static_cast<size_t>(n));
        for (auto& b : script) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        if (!write(std::string(argv[2]) + "/script-" + std::to_string(n), script)) {
            std::perror(argv[2]);
            return 1;
        }
    }
    return 0;
}
