// LZW compressor and code packer: the Table Based Image Data of a GIF87a
// stream, from the LZW Minimum Code Size byte to the Block Terminator.
//
// The string table is a hash table of 5003 packed 5-byte slots in one global
// block, probed quadratically. Codes are packed least significant bit first
// into codeBuffer and go out as data sub-blocks of 254 or 255 bytes.
//
// The core is a template over its two callbacks so that a caller who knows
// them at compile time (the conversion driver) gets them inlined into the
// per-pixel loop; LzwCompress is the same core behind plain run-time
// pointers. A failing sink's code travels back up as a status: every writer
// returns 0 or the first non-zero code, and nothing more is written after it.
// All state lives in a GifEncoderState that the caller owns, so encodings on
// different threads, or one inside another, never meet.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gif/callbacks.h"
#include "qtxogif.h"

namespace qtx {

static_assert(std::endian::native == std::endian::little,
              "slot loads and code stores assume a little-endian host");

#if defined(__GNUC__)
#define LZW_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LZW_ALWAYS_INLINE inline
#endif

inline constexpr int kLzwTableSlots = 5003; // prime, so quadratic probing spreads the strings
inline constexpr int kLzwSlotBytes = 5;
inline constexpr uint32_t kLzwTableBytes = kLzwTableSlots * kLzwSlotBytes; // 25015
inline constexpr int kLzwMaxCodeBits = 12;  // GIF codes are at most 12 bits wide
inline constexpr int kLzwMaxCode = 4095;
// A lookup from slot h visits h + k*k (mod 5003) for k = 0, 1, ...; with 5003
// prime, k = 0..2501 reach 2502 distinct slots and later k only repeat them.
inline constexpr int kLzwReachableSlots = (kLzwTableSlots + 1) / 2;

// Codes are packed into this buffer; a sub-block goes out as soon as 254
// complete bytes are pending when a code begins, so a code (at most 12 bits)
// never reaches beyond byte 255.
inline constexpr int kGifCodeBufferBytes = 256;
inline constexpr int kGifSubBlockTriggerBits = 254 * 8;
inline constexpr int kGifMaxSubBlockBytes = 255; // the Block Size byte counts 1..255

#pragma pack(push, 1)
struct LzwEntry {
    int16_t prefix; // code of the string without its last pixel
    int16_t code;   // code assigned to the string; 0 marks an empty slot
    uint8_t suffix; // the string's last pixel
};
#pragma pack(pop)
static_assert(sizeof(LzwEntry) == kLzwSlotBytes);

// The encoder's state, one per encoding in progress; the caller owns it and
// may reuse it for the next encoding (every field is set afresh). While
// LzwCompress runs its hot values live in locals; the code values below are
// those that LzwResetTable last set. probeIndex and probeStep belong to one
// lookup and are recorded only when a lookup gives up (every reachable slot
// taken).
struct GifEncoderState {
    LzwEntry* table;    // the locked table block; null when none is held
    int16_t clearCode;  // 2^m
    int16_t endCode;    // 2^m + 1, End of Information
    int16_t nextCode;   // next code to assign
    int16_t codeBits;   // current code width, m + 1 to 12
    int16_t codeLimit;  // 2^codeBits
    int16_t probeIndex; // slot under examination
    int16_t probeStep;  // distance to the next slot of the probe sequence
    uint8_t codeBuffer[kGifCodeBufferBytes]; // packed codes, from bit 0 of byte 0
};

// Compresses the pixels of source into sink, for pixels of pixelBits bits.
// Returns 0, the first failing sink's code, 350 (pixelBits not 1..9), 64 (no
// table block), or the source's negative failure value. The table is
// released on every path.
int16_t LzwCompress(GifEncoderState& st, uint16_t pixelBits, GifRuntimeSource source, GifRuntimeSink sink);

// Empties the string table (only the code fields are cleared) and sets the
// code values for minimum code size m.
void LzwResetTable(GifEncoderState& st, int16_t m);

// The LZW Minimum Code Size for a bitmap bit count, or 0 for one that the
// compressor does not take.
constexpr int LzwMinimumCodeSize(int bitCount) {
    if (bitCount == 1) return 2; // GIF has no 1-bit code size
    return bitCount >= 2 && bitCount <= 9 ? bitCount : 0;
}

// Takes the table block (zero-filled, locked) into st.table. Returns 0, or 64
// when none can be had.
int16_t LzwAcquireTable(GifEncoderState& st);
// Unlocks and frees the table block if one is held; table becomes null.
void LzwReleaseTable(GifEncoderState& st);

namespace lzw_detail {

// The bit accumulator of the packer. Code bits collect in acc and go to the
// buffer four bytes at a time; bitOffset counts the code bits held in the
// buffer (from bit 0 of byte 0) and in acc together, and the bytes stored so
// far are bitOffset - accBits bits (whole bytes).
struct Packer {
    uint64_t acc;
    int accBits;
    int bitOffset;
};

template <class Sink>
int16_t WriteSubBlock(Sink sink, const uint8_t* bytes, int count) {
    if (int16_t status = sink(static_cast<int16_t>(count))) return status;
    for (int i = 0; i < count; ++i) {
        if (int16_t status = sink(bytes[i])) return status;
    }
    return 0;
}

// Moves the complete bytes of acc into the buffer; the partly filled byte is
// stored too but stays in acc, so the buffer holds every code bit.
LZW_ALWAYS_INLINE int StoreBytes(Packer& p, uint8_t* buffer) {
    int at = (p.bitOffset - p.accBits) >> 3;
    while (p.accBits >= 8) {
        buffer[at++] = static_cast<uint8_t>(p.acc);
        p.acc >>= 8;
        p.accBits -= 8;
    }
    if (p.accBits > 0) buffer[at] = static_cast<uint8_t>(p.acc);
    return at;
}

// 254 or 255 complete bytes are pending: they go out, and the partly filled
// byte (zero when there is none) moves to the front.
template <class Sink>
LZW_ALWAYS_INLINE int16_t EmitSubBlock(Packer& p, uint8_t* buffer, Sink sink) {
    int count = StoreBytes(p, buffer);
    if (int16_t status = WriteSubBlock(sink, buffer, count)) return status;
    buffer[0] = static_cast<uint8_t>(p.acc);
    p.bitOffset = p.accBits;
    return 0;
}

// code must fit in width bits.
template <class Sink>
LZW_ALWAYS_INLINE int16_t Put(Packer& p, uint8_t* buffer, Sink sink, uint32_t code, int width) {
    if (p.bitOffset >= kGifSubBlockTriggerBits) [[unlikely]] {
        if (int16_t status = EmitSubBlock(p, buffer, sink)) return status;
    }
    p.acc |= static_cast<uint64_t>(code) << p.accBits;
    p.accBits += width;
    p.bitOffset += width;
    if (p.accBits >= 32) {
        uint32_t low = static_cast<uint32_t>(p.acc);
        std::memcpy(buffer + ((p.bitOffset - p.accBits) >> 3), &low, 4);
        p.acc >>= 32;
        p.accBits -= 32;
    }
    return 0;
}

template <class Sink>
int16_t Finish(Packer& p, uint8_t* buffer, Sink sink) {
    StoreBytes(p, buffer);
    int pending = (p.bitOffset + 7) >> 3; // 1..256
    if (pending <= kGifMaxSubBlockBytes) {
        if (int16_t status = WriteSubBlock(sink, buffer, pending)) return status;
    } else {
        if (int16_t status = WriteSubBlock(sink, buffer, kGifMaxSubBlockBytes)) return status;
        buffer[0] = buffer[kGifMaxSubBlockBytes];
        if (int16_t status = WriteSubBlock(sink, buffer, 1)) return status;
    }
    return WriteSubBlock(sink, buffer, 0);
}

// Slot i of the table starts at byte 5 * i. Its first four bytes, read as
// one little-endian word, hold the prefix in the low half and the code in the
// high half, so the word is at most 0xFFFF exactly when the slot is empty.
LZW_ALWAYS_INLINE uint32_t LoadPrefixAndCode(const uint8_t* slot) {
    uint32_t word;
    std::memcpy(&word, slot, 4);
    return word;
}

// The probe holds its slot as a byte offset from the end of the table, from
// -kLzwTableBytes to -5, so that the add that advances it also tells whether
// it ran past the end.
//
// The first steps of a lookup are taken without a wrap test when the slot of
// the last of them still lies inside the table.
inline constexpr ptrdiff_t kLzwNearSteps = 16;
inline constexpr ptrdiff_t kLzwNearReach = kLzwNearSteps * kLzwNearSteps * kLzwSlotBytes;
static_assert(kLzwNearSteps < kLzwReachableSlots);

// The last step a lookup may take is a whole table long, so the slot it
// leaves always wraps: the probe limit is tested only where the slot wraps.
static_assert(2 * kLzwReachableSlots - 1 == kLzwTableSlots);

LZW_ALWAYS_INLINE void StoreSlot(uint8_t* slot, uint32_t prefix, uint32_t code, uint32_t suffix) {
    const uint32_t word = (prefix & 0xFFFFu) | (code << 16);
    std::memcpy(slot, &word, 4);
    slot[4] = static_cast<uint8_t>(suffix);
}

// Everything after the table is held: the code stream for minimum code size m.
// Kept out of line so that its registers are its own, whatever the caller.
template <class Source, class Sink>
[[gnu::noinline]] int16_t Run(GifEncoderState& st, Source source, Sink sink, int m) {
    uint8_t* const tableEnd = reinterpret_cast<uint8_t*>(st.table) + kLzwTableBytes;
    uint8_t* const buffer = st.codeBuffer;
    const uint32_t clearCode = 1u << m;
    uint32_t nextCode = clearCode + 2;
    int codeBits = m + 1;
    uint32_t codeMask = (1u << codeBits) - 1; // codeLimit - 1
    uint32_t prefix = 0;
    bool havePrefix = false;
    int16_t pixel = 0;
    int16_t status = 0;
    Packer packer{0, 0, 0};

    if ((status = sink(static_cast<int16_t>(m)))) return status;
    LzwResetTable(st, static_cast<int16_t>(m));
    if ((status = Put(packer, buffer, sink, clearCode, codeBits))) goto done;

    pixel = source();
    if (pixel >= 0) {
        prefix = static_cast<uint32_t>(pixel);
        havePrefix = true;
        for (;;) {
            pixel = source();
            if (pixel < 0) break;
            // The hash takes pixels below 256 and codes below 4096, so the
            // value lies below 8192 and one subtraction reduces it; the mask
            // keeps a pixel or code out of that range inside the table.
            uint32_t hashed = ((static_cast<uint32_t>(pixel) << 5) ^ prefix) & 8191u;
            hashed = hashed >= kLzwTableSlots ? hashed - kLzwTableSlots : hashed;
            // The probe walks byte offsets: slot index times 5, step times 5.
            ptrdiff_t at = static_cast<ptrdiff_t>(hashed * kLzwSlotBytes) - ptrdiff_t{kLzwTableBytes};
            const uint8_t suffix = static_cast<uint8_t>(pixel);
            uint32_t word = LoadPrefixAndCode(tableEnd + at);
            if (word > 0xFFFFu) { // taken: by this string or another
                const uint16_t key = static_cast<uint16_t>(prefix);
                if (static_cast<uint16_t>(word) == key && tableEnd[at + 4] == suffix) {
                    prefix = word >> 16; // the string is known: extend it
                    goto next;
                }
                ptrdiff_t stride = kLzwSlotBytes;
                // Most lookups end within the first few steps. When none of
                // those can wrap, their slots lie at fixed distances from the
                // first, and each costs a load and the two tests.
                if (at + kLzwNearReach < 0) [[likely]] {
#pragma GCC unroll 16
                    for (ptrdiff_t k = 1; k <= kLzwNearSteps; ++k) {
                        const ptrdiff_t near = at + k * k * kLzwSlotBytes;
                        word = LoadPrefixAndCode(tableEnd + near);
                        if (word <= 0xFFFFu) [[unlikely]] {
                            at = near;
                            goto miss; // empty: the string is new
                        }
                        if (static_cast<uint16_t>(word) == key && tableEnd[near + 4] == suffix) {
                            prefix = word >> 16;
                            goto next;
                        }
                    }
                    at += kLzwNearReach;
                    stride = (2 * kLzwNearSteps + 1) * kLzwSlotBytes;
                }
                for (;;) {
                    at += stride;
                    if (at >= 0) [[unlikely]] {
                        at -= kLzwTableBytes;
                        // Every slot this lookup can reach holds another
                        // string. The string is then new but gets no slot:
                        // its code is still written and its number still
                        // counted, because a decoder adds an entry for every
                        // code it reads; the encoder merely never finds that
                        // string again, which costs compression only.
                        if (stride == kLzwTableBytes) [[unlikely]] {
                            st.probeIndex = static_cast<int16_t>((at + kLzwTableBytes) / kLzwSlotBytes);
                            st.probeStep = static_cast<int16_t>(stride / kLzwSlotBytes);
                            goto missWithoutSlot;
                        }
                    }
                    stride += 2 * kLzwSlotBytes;
                    word = LoadPrefixAndCode(tableEnd + at);
                    if (word <= 0xFFFFu) break; // empty: the string is new
                    if (static_cast<uint16_t>(word) == key && tableEnd[at + 4] == suffix) {
                        prefix = word >> 16;
                        goto next;
                    }
                }
            }
        miss: {
                // A new string: write the one matched so far, and give the new
                // one the next code and the empty slot.
                if ((status = Put(packer, buffer, sink, prefix & codeMask, codeBits))) goto done;
                const uint32_t assigned = nextCode;
                // Codes below codeLimit fit the table and keep the width.
                if (assigned <= codeMask) [[likely]] {
                    StoreSlot(tableEnd + at, prefix, assigned, suffix);
                    nextCode = assigned + 1;
                    prefix = static_cast<uint32_t>(pixel);
                    continue;
                }
                if (codeBits < kLzwMaxCodeBits) StoreSlot(tableEnd + at, prefix, assigned, suffix);
                goto limit;
            }
        missWithoutSlot:
            if ((status = Put(packer, buffer, sink, prefix & codeMask, codeBits))) goto done;
            if (nextCode <= codeMask) {
                ++nextCode;
                prefix = static_cast<uint32_t>(pixel);
                continue;
            }
        limit:
            // nextCode == codeLimit: the code just assigned is the first that
            // needs another bit.
            if (codeBits < kLzwMaxCodeBits) {
                ++nextCode;
                ++codeBits;
                codeMask = codeMask * 2 + 1;
            } else {
                // Table full (code 4096 is not assigned): the Clear Code goes
                // out still 12 bits wide.
                if ((status = Put(packer, buffer, sink, clearCode, codeBits))) goto done;
                LzwResetTable(st, static_cast<int16_t>(m));
                nextCode = clearCode + 2;
                codeBits = m + 1;
                codeMask = (1u << codeBits) - 1;
            }
            prefix = static_cast<uint32_t>(pixel);
        next:;
        }
    }
    if (pixel != -1) {
        status = pixel; // the source failed; nothing more is written
        goto done;
    }
    if (havePrefix) {
        if ((status = Put(packer, buffer, sink, prefix & codeMask, codeBits))) goto done;
    }
    // No width test before End of Information: it goes out at the width in
    // force after the last assignment.
    if ((status = Put(packer, buffer, sink, clearCode + 1, codeBits))) goto done;
    status = Finish(packer, buffer, sink);

done:
    return status;
}

struct TableHold {
    GifEncoderState& st;
    ~TableHold() { LzwReleaseTable(st); }
};

} // namespace lzw_detail

// The compressor with its callbacks as functors (see gif/callbacks.h).
template <class Source, class Sink>
int16_t LzwCompressWith(GifEncoderState& st, uint16_t pixelBits, Source source, Sink sink) {
    const int m = LzwMinimumCodeSize(pixelBits);
    if (m == 0) return QTX_ERR_UNSUPPORTED;
    if (int16_t status = LzwAcquireTable(st)) return status;
    lzw_detail::TableHold hold{st};
    return lzw_detail::Run(st, source, sink, m);
}

} // namespace qtx
