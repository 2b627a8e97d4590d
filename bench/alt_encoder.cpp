/*
 * Turns a palettized image into a complete GIF held in one vector. AltEncode writes the header
 * first, then sends LZW codes to a Packer, which appends them to that same vector as
 * length-prefixed sub-blocks. A Table maps a known string plus one pixel to its code and is
 * emptied when the codes run out. Order matters: a clear code opens the stream, and Finish must
 * run once, after the end code, to push out the last bits.
 */
#include "alt_encoder.h"

#include <cstring>

namespace {

constexpr int kMaxCode = 4095;
constexpr int kSubBlockTriggerBits = 254 * 8;

// Codes LSB first into a sub-block buffer, 32 bits at a time; the same
// sub-block cut as the filter (254 or 255 bytes, decided when a code begins).
struct Packer {
    std::vector<uint8_t>& out;
    uint8_t buffer[264];
    uint64_t acc = 0;
    int accBits = 0;
    int bitOffset = 0; // bits in buffer and acc together

    explicit Packer(std::vector<uint8_t>& o) : out(o) {}

    // Moves the whole bytes left in acc to the buffer and returns how many the buffer then holds.
    // Up to 7 bits stay in acc, and bitOffset is left for the caller to adjust.
    int Drain() {
        int at = (bitOffset - accBits) >> 3;
        while (accBits >= 8) {
            buffer[at++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            accBits -= 8;
        }
        return at;
    }

    void Block(int count) {
        out.push_back(static_cast<uint8_t>(count));
        out.insert(out.end(), buffer, buffer + count);
    }

    void Put(uint32_t code, int width) {
        // The cut comes before a code is added, so bitOffset is at most 2031 + 12 = 2043 here:
        // 2032 to 2039 bits give a block of 254 bytes, 2040 to 2043 give 255.
        if (bitOffset >= kSubBlockTriggerBits) [[unlikely]] {
            Block(Drain());
            bitOffset = accBits; // the partly filled byte stays in acc
        }
        // At most 31 bits wait in acc and a code adds at most 12. The code must have no bits above
        // its width, or they would mix with the next one.
        acc |= static_cast<uint64_t>(code) << accBits;
        accBits += width;
        bitOffset += width;
        if (accBits >= 32) {
            uint32_t low = static_cast<uint32_t>(acc);
            // Copying the word puts its low byte first on a little-endian machine, which the
            // stream's bit order relies on.
            std::memcpy(buffer + ((bitOffset - accBits) >> 3), &low, 4);
            acc >>= 32;
            accBits -= 32;
        }
    }

    void Finish() {
        int at = Drain();
        if (accBits > 0) buffer[at] = static_cast<uint8_t>(acc);
        // Rounded up to bytes, 2041 to 2043 bits make 256, one more than a length byte can hold,
        // so the last byte then gets a block of its own.
        int pending = (bitOffset + 7) >> 3;
        if (pending <= 255) {
            Block(pending);
        } else {
            Block(255);
            buffer[0] = buffer[255];
            Block(1);
        }
        out.push_back(0);
    }
};

// Open addressing over 8192 words (32 KB, in L1): key (prefix << 8 | pixel)
// in the top 20 bits, code in the low 12; 0 is empty (no code is 0). At most
// 4090 strings, so the load stays at or below one half.
struct Table {
    static constexpr int kBits = 13;
    uint32_t slots[1 << kBits];

    void Clear() { std::memset(slots, 0, sizeof slots); }

    // Keeps the top 13 bits of the product, where the low key bits have been carried up: a slot
    // from 0 to 8191.
    static uint32_t Home(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kBits); }

    // The code of the string, or 0 with *at the empty slot for it.
    uint32_t Find(uint32_t key, uint32_t* at) const {
        uint32_t i = Home(key);
        for (;;) {
            uint32_t s = slots[i];
            if (s == 0) {
                *at = i;
                return 0;
            }
            if ((s >> 12) == key) return s & 0xFFF;
            // Linear probing, wrapping from 8191 to 0. The search for a new key ends only at an
            // empty slot, so the table must not fill up.
            i = (i + 1) & ((1u << kBits) - 1);
        }
    }
};

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Header(const BenchImage& image, std::vector<uint8_t>& out) {
    const int a = BenchColorBits(image);
    static const uint8_t kSignature[] = {'G', 'I', 'F', '8', '7', 'a'};
    out.insert(out.end(), kSignature, kSignature + 6);
    Put16(out, image.width & 0xFFFF);
    Put16(out, image.height & 0xFFFF);
    // For a = 8 this is 0xF7: the flag for a global colour table, then a - 1 twice.
    out.push_back(static_cast<uint8_t>(0x80 | (a - 1) << 4 | (a - 1)));
    out.push_back(0);
    out.push_back(0);
    for (int i = 0; i < (1 << a); ++i) {
        // Readers expect exactly 1 << a entries, so a short palette is filled up with black.
        BenchRgb c = i < static_cast<int>(image.palette.size()) ? image.palette[i] : BenchRgb{0, 0, 0};
        out.push_back(c.red);
        out.push_back(c.green);
        out.push_back(c.blue);
    }
    out.push_back(0x2C);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, image.width & 0xFFFF);
    Put16(out, image.height & 0xFFFF);
    out.push_back(0);
}

} // namespace

size_t AltEncode(const BenchImage& image, std::vector<uint8_t>& out) {
    out.clear();
    Header(image, out);
    const int m = image.bitCount == 1 ? 2 : image.bitCount;
    out.push_back(static_cast<uint8_t>(m));

    // Static keeps the 32 KB off the stack, but calls share it and must not overlap.
    static Table table;
    table.Clear();
    Packer packer(out);
    const uint32_t clearCode = 1u << m;
    // clearCode + 1 is the end code. For m = 8, clear is 256, the first string gets 258 and codes
    // start 9 bits wide.
    uint32_t nextCode = clearCode + 2;
    int codeBits = m + 1;
    uint32_t codeLimit = 1u << codeBits;
    packer.Put(clearCode, codeBits);

    const uint8_t* p = image.pixels.data();
    const uint8_t* end = p + image.PixelCount();
    if (p < end) {
        uint32_t prefix = *p++;
        for (; p < end; ++p) {
            const uint32_t pixel = *p;
            const uint32_t key = prefix << 8 | pixel;
            uint32_t at = 0;
            if (uint32_t code = table.Find(key, &at)) {
                prefix = code;
                continue;
            }
            packer.Put(prefix, codeBits);
            const uint32_t assigned = nextCode;
            if (assigned <= kMaxCode) {
                table.slots[at] = key << 12 | assigned;
                nextCode = assigned + 1;
            }
            // With 9-bit codes the limit is 512: once a string takes code 512, the next code has
            // 10 bits. At 12 bits the limit is 4096, which is not stored; reaching it sends a
            // 12-bit clear code and starts the table afresh.
            if (assigned == codeLimit) {
                if (codeBits < 12) {
                    ++codeBits;
                    codeLimit <<= 1;
                } else {
                    packer.Put(clearCode, codeBits);
                    table.Clear();
                    nextCode = clearCode + 2;
                    codeBits = m + 1;
                    codeLimit = 1u << codeBits;
                }
            }
            prefix = pixel;
        }
        // The string matched last has not been sent yet. Without pixels the stream is just the
        // clear and end codes.
        packer.Put(prefix, codeBits);
    }
    packer.Put(clearCode + 1, codeBits);
    packer.Finish();
    out.push_back(0x3B);
    return out.size();
}
