// The compressor as first written, kept as the reference for the encoder:
// one 5003-slot table of (prefix, code, suffix), home slot
// ((pixel << 5) ^ prefix) mod 5003, quadratic probing h + k*k, a lookup that
// finds neither its string nor an empty slot among the 2502 it can reach
// gives up (the code is written and counted, nothing is stored), a reset that
// clears only the code fields, and the packer that writes a sub-block as soon
// as 254 complete bytes are pending when a code begins.
//
// It takes its pixels one at a time and hands its bytes one at a time, so a
// test can stop either side at any call. Slow and plain on purpose.
#pragma once

#include <cstdint>
#include <vector>

namespace lzworacle {

struct Slot {
    int prefix = 0;
    int code = 0; // 0: empty
    int suffix = 0;
};

struct Counters {
    long giveUps = 0;  // lookups that found no slot
    long resets = 0;   // Clear Codes written because the table was full
    long codes = 0;    // codes written, Clear Codes and End of Information included
};

// Returns 0, the first non-zero sink result, or the source's negative failure
// value (anything below -1). pixels must be below 2^m and below 256.
template <class Source, class Sink>
int Compress(int m, Source&& source, Sink&& sink, Counters* counters = nullptr) {
    constexpr int kSlots = 5003;
    Counters local;
    Counters& count = counters ? *counters : local;
    std::vector<Slot> table(kSlots);
    uint8_t buffer[256] = {};
    int bitOffset = 0;
    const int clearCode = 1 << m;
    int nextCode = 0, codeBits = 0, codeLimit = 0;

    auto reset = [&] {
        nextCode = clearCode + 2;
        codeBits = m + 1;
        codeLimit = 1 << codeBits;
        for (Slot& s : table) s.code = 0;
    };
    auto subBlock = [&](int n) -> int {
        if (int r = sink(static_cast<uint8_t>(n))) return r;
        for (int i = 0; i < n; ++i) {
            if (int r = sink(buffer[i])) return r;
        }
        return 0;
    };
    auto put = [&](int code) -> int {
        ++count.codes;
        int index = bitOffset / 8, shift = bitOffset % 8;
        if (index >= 254) {
            if (int r = subBlock(index)) return r;
            buffer[0] = buffer[index];
            bitOffset = shift;
            index = 0;
        }
        const uint32_t v = static_cast<uint32_t>(code) << shift;
        buffer[index] = static_cast<uint8_t>(shift ? (buffer[index] | v) : v);
        buffer[index + 1] = static_cast<uint8_t>(v >> 8);
        if (shift) buffer[index + 2] = static_cast<uint8_t>(v >> 16);
        bitOffset += codeBits;
        return 0;
    };

    if (int r = sink(static_cast<uint8_t>(m))) return r;
    bitOffset = 0;
    reset();
    if (int r = put(clearCode)) return r;
    int pixel = source();
    if (pixel < -1) return pixel;
    if (pixel >= 0) {
        int prefix = pixel;
        for (;;) {
            pixel = source();
            if (pixel == -1) break;
            if (pixel < 0) return pixel;
            int index = ((pixel << 5) ^ prefix) % kSlots;
            int step = 1;
            bool found = false, gaveUp = false;
            for (;;) {
                const Slot& s = table[index];
                if (s.code == 0) break;
                if (s.prefix == prefix && s.suffix == (pixel & 0xFF)) {
                    found = true;
                    break;
                }
                if (step >= kSlots) { // slots h + k*k, k = 0..2501: all taken
                    gaveUp = true;
                    break;
                }
                index += step;
                step += 2;
                if (index >= kSlots) index -= kSlots;
            }
            if (found) {
                prefix = table[index].code;
                continue;
            }
            if (gaveUp) ++count.giveUps;
            if (int r = put(prefix)) return r;
            const int t = nextCode;
            if (t <= 4095) {
                if (!gaveUp) table[index] = Slot{prefix, t, pixel & 0xFF};
                nextCode = t + 1;
            }
            if (t == codeLimit) {
                if (codeBits < 12) {
                    ++codeBits;
                    codeLimit *= 2;
                } else {
                    if (int r = put(clearCode)) return r;
                    ++count.resets;
                    reset();
                }
            }
            prefix = pixel;
        }
        if (int r = put(prefix)) return r;
    }
    if (int r = put(clearCode + 1)) return r;
    const int pending = (bitOffset + 7) / 8;
    if (pending <= 255) {
        if (int r = subBlock(pending)) return r;
    } else {
        if (int r = subBlock(255)) return r;
        buffer[0] = buffer[255];
        if (int r = subBlock(1)) return r;
    }
    return subBlock(0);
}

// The whole image data of a pixel vector.
inline std::vector<uint8_t> CompressAll(int m, const std::vector<uint8_t>& pixels,
                                        Counters* counters = nullptr) {
    std::vector<uint8_t> out;
    size_t next = 0;
    Compress(
        m, [&] { return next < pixels.size() ? int{pixels[next++]} : -1; },
        [&](uint8_t b) {
            out.push_back(b);
            return 0;
        },
        counters);
    return out;
}

} // namespace lzworacle
