// The code packer: LZW codes, least significant bit first, into data
// sub-blocks. A sub-block goes out as soon as 254 complete bytes are pending
// when a code begins, so a code (at most 12 bits) never reaches beyond byte
// 255 and a sub-block holds 254 or 255 bytes; the last one holds what is left
// (255 and then 1 when 256 bytes are left). Each sub-block, its Block Size
// byte in front, goes to the sink in one write.
//
// Frozen for byte-exactness: the sub-block rule
// (tests/gif/gif_packer_test.cpp, lzw_differential_test.cpp).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "gif/callbacks.h"

namespace qtx {

static_assert(std::endian::native == std::endian::little, "the packer's word stores assume a little-endian host");

inline constexpr int kGifCodeBufferBytes = 256;
inline constexpr int kGifSubBlockTriggerBits = 254 * 8;
inline constexpr int kGifMaxSubBlockBytes = 255; // the Block Size byte counts 1..255

template <class Sink>
class LzwPacker {
public:
    explicit LzwPacker(Sink sink) : sink_(sink) {}

    // The bits in flight, for an encoder that keeps them in registers over a
    // run of codes (Take, PutTo, Spill, Keep) rather than in this object,
    // whose fields every byte store might alias.
    struct Bits {
        uint64_t acc;  // the bits of the partly filled byte, below bitOffset % 8
        unsigned bitOffset; // code bits in the block's data and in acc together
    };
    Bits Take() const { return Bits{acc_, static_cast<unsigned>(bitOffset_)}; }
    void Keep(Bits b) {
        acc_ = b.acc;
        bitOffset_ = static_cast<int>(b.bitOffset);
    }
    uint8_t* Data() { return data(); }
    // Whether a sub-block goes out before the next code (then Spill).
    static bool Due(Bits b) { return b.bitOffset >= unsigned{kGifSubBlockTriggerBits}; }
    // How many codes of `width` bits can be put, one after another, before
    // one finds the packer Due.
    static unsigned CodesBeforeDue(Bits b, int width) {
        const unsigned w = static_cast<unsigned>(width);
        return Due(b) ? 0 : (unsigned{kGifSubBlockTriggerBits} - b.bitOffset + w - 1) / w;
    }
    // Writes the complete bytes as a sub-block; the partly filled byte moves
    // to the front.
    int16_t Spill(Bits& b) {
        if (int16_t status = EmitSubBlock(static_cast<int>(b.bitOffset), static_cast<uint32_t>(b.acc))) return status;
        b.bitOffset &= 7;
        return 0;
    }

    // code must fit in width bits. Every byte a code completes is stored at
    // once, with no test: the bits below a byte boundary, fewer than 8, stay
    // in acc and are stored again with the next code's, so the stores need
    // no branch on how many bytes are complete. Not Due.
    static void PutTo(uint8_t* data, Bits& b, uint32_t code, int width) {
        const unsigned below = b.bitOffset & 7;
        const uint64_t acc = b.acc | uint64_t{code} << below; // at most 7 + 12 bits
        std::memcpy(data + (b.bitOffset >> 3), &acc, 4);
        b.bitOffset += static_cast<unsigned>(width);
        b.acc = acc >> ((below + static_cast<unsigned>(width)) & ~7u);
    }

    int16_t Put(uint32_t code, int width) {
        Bits b = Take();
        if (Due(b)) [[unlikely]] {
            if (int16_t status = Spill(b)) return status;
        }
        PutTo(data(), b, code, width);
        Keep(b);
        return 0;
    }

    // The end of the image: the pending string (when one is started), End of
    // Information, both at the width in force (no width test before them),
    // then the pending bytes and the Block Terminator.
    int16_t End(bool started, uint32_t pendingPrefix, uint32_t endCode, int width) {
        if (started) {
            if (int16_t status = Put(pendingPrefix, width)) return status;
        }
        if (int16_t status = Put(endCode, width)) return status;
        return Finish();
    }

    // After End of Information: the pending bytes and the Block Terminator.
    int16_t Finish() {
        const int pending = (bitOffset_ + 7) >> 3; // 1..256, every one stored
        if (pending > kGifMaxSubBlockBytes) {
            if (int16_t status = WriteSubBlock(kGifMaxSubBlockBytes, false)) return status;
            data()[0] = data()[kGifMaxSubBlockBytes];
            return WriteSubBlock(1, true);
        }
        return WriteSubBlock(pending, true);
    }

private:
    uint8_t* data() { return block_ + 1; }

    // count data bytes behind their Block Size byte, and the Block Terminator
    // after them when `last`.
    int16_t WriteSubBlock(int count, bool last) {
        block_[0] = static_cast<uint8_t>(count);
        if (last) data()[count] = 0;
        return SinkWrite(sink_, block_, count + 1 + (last ? 1 : 0));
    }

    // 254 or 255 complete bytes go out; the partly filled byte (zero when
    // there is none) moves to the front.
    [[gnu::noinline]] int16_t EmitSubBlock(int bitOffset, uint32_t acc) {
        if (int16_t status = WriteSubBlock(bitOffset >> 3, false)) return status;
        data()[0] = static_cast<uint8_t>(acc);
        return 0;
    }

    Sink sink_;
    uint64_t acc_ = 0;  // as Bits
    int bitOffset_ = 0;
    // Block Size byte, data, terminator, and room for a 4-byte store at the
    // last byte.
    uint8_t block_[1 + kGifCodeBufferBytes + 8] = {};
};

} // namespace qtx
