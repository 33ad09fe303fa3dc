#pragma once
// Random affine-quantized weights of the matrix-vector benchmarks.
#include <random>
#include <vector>

#include "mx/ops.h"

namespace bench {

struct QuantWeight {
    mx::array w, scales, biases;
    double bytes;  // of codes, scales and biases
};

// Random codes and group parameters in the packed layout, bfloat16 scales
// and biases (quantizing real values would take longer than the
// measurement).
inline QuantWeight random_weight(int n, int k, int bits, int group, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(n) * k * bits / 32);
    for (auto& w : words) w = static_cast<std::uint32_t>(gen());
    std::vector<float> sb(static_cast<std::size_t>(n) * (k / group));
    std::normal_distribution<float> dist(0.0f, 0.01f);
    for (auto& v : sb) v = dist(gen);
    mx::Shape gs{n, k / group};
    QuantWeight q{mx::array(words.data(), {n, k * bits / 32}), mx::astype(mx::array(sb.data(), gs), mx::bfloat16),
                  mx::astype(mx::array(sb.data(), gs), mx::bfloat16), 0.0};
    mx::eval({q.w, q.scales, q.biases});
    q.bytes = static_cast<double>(q.w.nbytes() + q.scales.nbytes() + q.biases.nbytes());
    return q;
}

}  // namespace bench
