#pragma once
// Seeded random weights for the benches: every parameter drawn from a normal
// distribution (seeds 1, 2, … in parameter order), matrices scaled by one
// over the square root of their input width, stored in the bench's type and
// evaluated.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mx/nn.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace bench {

// A normal float32 array drawn with the key of `seed`, evaluated.
inline mx::array seededNormal(const mx::Shape& shape, std::uint64_t seed) {
    mx::array a = mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    mx::eval(a);
    return a;
}

inline void randomScaledWeights(mx::nn::Module& model, mx::Dtype dtype) {
    std::vector<std::pair<std::string, mx::array>> weights;
    std::uint64_t seed = 1;
    for (const auto& [path, value] : mx::nn::flatten(model.parameters())) {
        const float scale = value.ndim() == 2 ? 1.0f / std::sqrt(static_cast<float>(value.shape(1))) : 1.0f;
        mx::array w = mx::astype(mx::multiply(seededNormal(value.shape(), seed++), scale), dtype);
        mx::eval(w);
        weights.emplace_back(path, std::move(w));
    }
    model.update(mx::nn::unflatten(weights));
}

}  // namespace bench
