#pragma once
// Plain float references for the quantized KV tests: seeded arrays, packed
// rows unpacked by hand, and attention written as loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kv/kv_cache.h"
#include "kv/kv_quant.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace kvref {

inline mx::array randn(const mx::Shape& shape, mx::Dtype t, std::uint64_t seed) {
    return mx::random::normal(shape, t, 0.0f, 1.0f, mx::random::key(seed));
}

inline std::vector<float> floats(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

inline std::vector<std::uint32_t> words(const mx::array& a) {
    mx::array c = mx::contiguous(a);
    c.eval();
    return {c.data<std::uint32_t>(), c.data<std::uint32_t>() + c.size()};
}

// Packed rows [..., D * bits / 32] with scales and biases [..., D / group]
// back to floats [..., D].
inline std::vector<float> unpack(const mx::array& packed, const mx::array& scales, const mx::array& biases, int bits,
                                 int group) {
    const auto w = words(packed);
    const auto s = floats(scales), b = floats(biases);
    const int per_row = packed.shape(-1), d = per_row * 32 / bits, vpw = 32 / bits;
    const std::size_t rows = w.size() / per_row;
    std::vector<float> out(rows * d);
    for (std::size_t r = 0; r < rows; ++r)
        for (int e = 0; e < d; ++e) {
            const std::uint32_t code = (w[r * per_row + e / vpw] >> ((e % vpw) * bits)) & ((1u << bits) - 1u);
            const std::size_t g = r * (d / group) + e / group;
            out[r * d + e] = static_cast<float>(code) * s[g] + b[g];
        }
    return out;
}

// Attention of q [Hq, L, D] over k [Hkv, Tk, D] and v [Hkv, Tk, Dv] (one
// sequence), query head h reading key head h / (Hq / Hkv). mask(h, r, j) is
// added to the logits. Returns [Hq, L, Dv].
template <class Mask>
std::vector<float> attention(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             int Hq, int Hkv, int L, int Tk, int D, int Dv, float scale, Mask mask) {
    std::vector<float> out(static_cast<std::size_t>(Hq) * L * Dv, 0.0f);
    const int rep = Hq / Hkv;
    std::vector<double> p(Tk);
    for (int h = 0; h < Hq; ++h)
        for (int r = 0; r < L; ++r) {
            const int kh = h / rep;
            double top = -std::numeric_limits<double>::infinity();
            for (int j = 0; j < Tk; ++j) {
                double acc = 0.0;
                for (int e = 0; e < D; ++e)
                    acc += double(q[(h * L + r) * D + e]) * k[(static_cast<std::size_t>(kh) * Tk + j) * D + e];
                p[j] = acc * scale + mask(h, r, j);
                top = std::max(top, p[j]);
            }
            double sum = 0.0;
            for (int j = 0; j < Tk; ++j) sum += (p[j] = std::exp(p[j] - top));
            for (int j = 0; j < Tk; ++j)
                for (int e = 0; e < Dv; ++e)
                    out[(h * L + r) * Dv + e] +=
                        static_cast<float>(p[j] / sum * v[(static_cast<std::size_t>(kh) * Tk + j) * Dv + e]);
        }
    return out;
}

inline double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) return std::numeric_limits<double>::infinity();
        worst = std::max(worst, std::abs(double(a[i]) - b[i]));
    }
    return worst;
}

// Quantized keys and values [1, Hkv, Tk, D] of seeded bfloat16 rows, as an
// affine cache's view carries them.
struct PackedKV {
    kv::QuantizedKV k, v;
    kv::DenseKVView view(int bits, int group) const {
        kv::DenseKVView out;
        out.k_packed = k.w;
        out.k_scales = k.scales;
        out.k_biases = k.biases;
        out.v_packed = v.w;
        out.v_scales = v.scales;
        out.v_biases = v.biases;
        out.group_size = static_cast<std::uint32_t>(group);
        out.bits = static_cast<std::uint8_t>(bits);
        out.quantized = true;
        return out;
    }
};

// The scales and biases take the dtype of the quantized rows.
inline PackedKV packedKV(int Hkv, int Tk, int D, int bits, int group, std::uint64_t seed,
                         mx::Dtype dtype = mx::bfloat16) {
    auto k = kv::quantizeAffine(randn({1, Hkv, Tk, D}, dtype, seed), group, bits);
    auto v = kv::quantizeAffine(randn({1, Hkv, Tk, D}, dtype, seed + 1), group, bits);
    EXPECT_TRUE(k && v);
    return {*k, *v};
}

}  // namespace kvref
