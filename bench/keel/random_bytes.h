#pragma once
// Seeded bytes for the keel benchmarks' weights: splitmix64 words, and the
// small block scales that keep random expert blocks' products finite.
#include <cstdint>
#include <cstring>

#include "keel/keel_gguf.h"

namespace keel_bench {

inline void fillRandom(std::uint8_t* p, std::size_t n) {
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(p + i, &z, 8);
    }
}

// Every block of n bytes of a Q4_K, Q2_K or IQ2_XXS expert tensor gets the
// scale 2^-10 (and the same minimum where the type has one).
inline void setExpertScales(std::uint32_t type, std::uint8_t* p, std::uint64_t n) {
    const std::uint16_t d = 0x1400;
    const std::uint64_t block = type == KEEL_TYPE_Q4_K ? 144 : type == KEEL_TYPE_Q2_K ? 84 : 66;
    const std::uint64_t at = type == KEEL_TYPE_Q2_K ? 80 : 0;
    for (std::uint64_t b = 0; b + block <= n; b += block) {
        std::memcpy(p + b + at, &d, 2);
        if (type != KEEL_TYPE_IQ2_XXS) std::memcpy(p + b + at + 2, &d, 2);
    }
}

}  // namespace keel_bench
