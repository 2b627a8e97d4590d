// Writes the project's sample picture: a 640x480 bitmap of 8 bits per pixel,
// a lit sphere over a shaded sky and floor, in smooth ramps of colour.
//
//   make_sample OUTPUT.bmp
//
// Only integer arithmetic is used, so the bytes are the same on every
// machine and examples/sample.bmp can be checked against a fresh run.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kHorizon = 330;
constexpr int kSphereX = 380, kSphereY = 215, kSphereR = 150;
// Palette: 0-63 sky, 64-127 floor, 128-255 the sphere, each dark to light.
constexpr int kSky = 0, kFloor = 64, kSphere = 128;

struct Rgb {
    int r, g, b;
};

Rgb mix(Rgb a, Rgb b, int t, int scale) {
    return {a.r + (b.r - a.r) * t / scale, a.g + (b.g - a.g) * t / scale, a.b + (b.b - a.b) * t / scale};
}

std::vector<Rgb> palette() {
    std::vector<Rgb> p(256);
    for (int i = 0; i < 64; ++i) p[kSky + i] = mix({18, 32, 90}, {190, 220, 250}, i, 63);
    for (int i = 0; i < 64; ++i) p[kFloor + i] = mix({40, 28, 20}, {205, 180, 140}, i, 63);
    for (int i = 0; i < 96; ++i) p[kSphere + i] = mix({60, 8, 10}, {240, 120, 40}, i, 95);
    for (int i = 0; i < 32; ++i) p[kSphere + 96 + i] = mix({240, 120, 40}, {255, 248, 225}, i, 31);
    return p;
}

int isqrt(int v) {
    int r = 0;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Lambert shading with a light from the upper left and front, plus a small
// highlight; the surface normal comes from the point's offset from the centre.
int spherePixel(int dx, int dy) {
    const int r2 = kSphereR * kSphereR;
    const int dz = isqrt(r2 - dx * dx - dy * dy);
    // light direction (-5, -6, 8) / sqrt(125), scaled by 1024
    const int lambert = (-5 * dx - 6 * dy + 8 * dz) * 1024 / (kSphereR * 1118 / 100);
    const int diffuse = clamp(lambert, 0, 1024);
    int shade = 8 + diffuse * 88 / 900; // 8..96, then the highlight
    if (diffuse > 900) shade = 96 + (diffuse - 900) * 31 / 124;
    return kSphere + clamp(shade, 0, 127);
}

int backgroundPixel(int x, int y) {
    if (y < kHorizon) return kSky + 63 - y * 56 / kHorizon - (x * 7 / kWidth);
    // The floor lightens towards the viewer and darkens in the sphere's shadow.
    int shade = 20 + (y - kHorizon) * 40 / (kHeight - kHorizon);
    const int sx = (x - (kSphereX + 40)) * 100 / 190, sy = (y - 390) * 100 / 38;
    const int d2 = sx * sx + sy * sy;
    if (d2 < 10000) shade -= (10000 - d2) * 18 / 10000;
    return kFloor + clamp(shade, 0, 63);
}

int pixelAt(int x, int y) {
    const int dx = x - kSphereX, dy = y - kSphereY;
    if (dx * dx + dy * dy < kSphereR * kSphereR) return spherePixel(dx, dy);
    return backgroundPixel(x, y);
}

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::vector<uint8_t> bitmap() {
    const uint32_t offBits = 14 + 40 + 256 * 4;
    const uint32_t imageBytes = kWidth * kHeight; // 640 is a multiple of 4: no padding
    std::vector<uint8_t> out;
    put16(out, 0x4D42);
    put32(out, offBits + imageBytes);
    put32(out, 0);
    put32(out, offBits);
    put32(out, 40);
    put32(out, kWidth);
    put32(out, kHeight);
    put16(out, 1);
    put16(out, 8);
    put32(out, 0);
    put32(out, imageBytes);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 256);
    put32(out, 0);
    for (const Rgb& c : palette()) {
        out.push_back(static_cast<uint8_t>(c.b));
        out.push_back(static_cast<uint8_t>(c.g));
        out.push_back(static_cast<uint8_t>(c.r));
        out.push_back(0);
    }
    for (int y = kHeight - 1; y >= 0; --y) // bottom row first
        for (int x = 0; x < kWidth; ++x) out.push_back(static_cast<uint8_t>(pixelAt(x, y)));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample OUTPUT.bmp\n");
        return 2;
    }
    const std::vector<uint8_t> bytes = bitmap();
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
