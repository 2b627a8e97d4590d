// Writes the generated part of the fuzz seed corpus:
//   make_seeds BITMAP_DIR SCRIPT_DIR
// Bitmaps of every kind the conversion accepts (1, 4 and 8 bits; information
// and core headers; odd widths; the palette sizes that choose the colour
// table; noise that makes the LZW table reset; a top-down height), and a few
// byte strings for the stream script target, which reads any bytes as a
// script.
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

bool write(const std::string& path, const std::vector<uint8_t>& v) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(v.data(), 1, v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds BITMAP_DIR SCRIPT_DIR\n");
        return 2;
    }
    for (const Spec& s : kSpecs) {
        if (!write(std::string(argv[1]) + "/" + s.name + ".bmp", bitmap(s))) {
            std::perror(argv[1]);
            return 1;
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
