#pragma once
// Random 4-bit checkpoints of model shapes for the transformer benchmarks:
// affine codes with group parameters that keep activations of unit scale,
// and random token ids.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"
#include "video/ltx_video.h"

namespace bench {

constexpr int kGroup = 64;

// Random 4-bit codes (affine, group kGroup) of an [n, k] projection, values
// symmetric around zero and about 1/sqrt(k) wide.
inline void addQuantized(ltx_video::Component& map, const std::string& base, int n, int k, std::uint64_t seed) {
    mx::array key = mx::random::key(seed);
    mx::array words = mx::random::bits({n, k / 8}, 4, key);
    const float step = 0.35f / std::sqrt(static_cast<float>(k));
    mx::array scales = mx::astype(
        mx::random::uniform(mx::array(0.8f * step), mx::array(1.2f * step), {n, k / kGroup}, mx::float32,
                            mx::random::split(key).second),
        mx::bfloat16);
    mx::array biases = mx::multiply(scales, mx::array(-7.5f, mx::bfloat16));
    mx::eval({words, scales, biases});
    map.map.emplace(base + ".weight", words);
    map.map.emplace(base + ".scales", scales);
    map.map.emplace(base + ".biases", biases);
}

inline std::vector<std::int32_t> randomTokens(int n, int vocab, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::int32_t> ids(n);
    for (auto& id : ids) id = static_cast<std::int32_t>(gen() % static_cast<unsigned>(vocab));
    return ids;
}

}  // namespace bench
