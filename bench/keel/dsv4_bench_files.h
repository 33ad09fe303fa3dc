#pragma once
// The seeded byte-token prompts the DeepSeek-V4 benches of keel give both
// keel and llama.cpp.
#include <cstdint>
#include <vector>

namespace keel_bench {

// n token ids in 32 .. 121.
inline std::vector<std::int32_t> promptOf(std::size_t n) {
    std::vector<std::int32_t> ids;
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        ids.push_back(static_cast<std::int32_t>(32 + (x >> 16) % 90));
    }
    return ids;
}

}  // namespace keel_bench
