#pragma once
// Seeded bytes for the keel benchmarks' weights: splitmix64 words.
#include <cstdint>
#include <cstring>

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

}  // namespace keel_bench
