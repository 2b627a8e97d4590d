// A colour as one word, and the slot of a hash table it goes to: the tables
// of exact colours (the histogram's, the exact mapper's) and the nearest
// search's memory of recent colours all key and place colours so.
//
// Free: no result depends on the slots, only on the keys (tests/quant/).
#pragma once

#include <bit>
#include <cstdint>

namespace qtx {

// Red, green, blue (each 0 to 255) in 24 bits, red highest.
inline uint32_t ColourKey(uint32_t r, uint32_t g, uint32_t b) { return (r << 16) | (g << 8) | b; }
inline uint32_t ColourKey(const uint8_t* rgb) { return ColourKey(rgb[0], rgb[1], rgb[2]); }

// The slot of a key in a table of kSlots slots (a power of two): the high
// bits of its Fibonacci hash, which spread colours that differ in the low
// bits of a channel as well as those far apart.
template <uint32_t kSlots>
inline uint32_t ColourSlot(uint32_t key) {
    static_assert(std::has_single_bit(kSlots) && kSlots > 1);
    return (key * 0x9E3779B1u) >> (32 - std::countr_zero(kSlots));
}

} // namespace qtx
