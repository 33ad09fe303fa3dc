/*
 * Derives one set of weights and inputs from seeds and offers them in two forms: as arrays in a
 * layer and model record, and as float vectors for a plain-loop computation of the same attention.
 * A test makes the weights once, passes them to both layerOf and reference, and compares the
 * layer's rows, read back by rowsOf, with the reference rows. The same AttnSpec has to go to every
 * helper, because the vectors carry no shape of their own.
 */
#pragma once
// Weights, a model record and a float reference for the gated full-attention
// layer tests.
#include <cmath>
#include <string>
#include <vector>

#include "array_checks.h"
#include "dense_reference.h"
#include "fixtures/safetensors_writer.h"
#include "mx/ops.h"
#include "transformer/gated_full_attention.h"

namespace gated_attention_test {

using dense_test::relativeError;
using Vec = std::vector<float>;

// Hq must be a multiple of Hkv, since each key head serves Hq / Hkv query heads. Hq * D need not
// equal hidden: the defaults give 256 against 64.
struct AttnSpec {
    int hidden = 64, Hq = 2, Hkv = 1, D = 128;
    float partial = 1.0f;
    bool gate = true;
    float theta = 10000.0f, eps = 1e-6f;
    // The number of leading features that rotate, cut down to an integer: partial 0.25 with D 128
    // gives 32, which is 16 pairs.
    int rotary() const { return static_cast<int>(partial * static_cast<float>(D)); }
};

// Float values ([out, in] projections), bf16-rounded.
struct AttnWeights {
    Vec q, k, v, o, q_norm, k_norm;
};

// The shift is added before rounding, so the returned floats are exact bf16 values and the later
// cast to bf16 loses nothing. The layer and the reference thus start from equal numbers.
inline Vec bf16Values(std::uint64_t seed, std::size_t n, float scale, float shift = 0.0f) {
    Vec v = fixtures::seededFloats(seed, n, scale);
    for (float& x : v) x = fixtures::bf16ToFloat(fixtures::floatToBF16(x + shift));
    return v;
}

// Projection scales are one over the root of the input width (0.125 for hidden 64), which keeps
// outputs near the size of the inputs. The norm weights scatter around 1.
inline AttnWeights makeWeights(const AttnSpec& s, std::uint64_t seed) {
    const float in_scale = 1.0f / std::sqrt(static_cast<float>(s.hidden));
    // A gated query projection has twice the rows, D for the query and D for the gate of each
    // head: 2 * 128 * 2 = 512 by default.
    const std::size_t q_out = static_cast<std::size_t>(s.Hq * s.D * (s.gate ? 2 : 1));
    return {bf16Values(seed, q_out * s.hidden, in_scale),
            bf16Values(seed + 1, static_cast<std::size_t>(s.Hkv * s.D * s.hidden), in_scale),
            bf16Values(seed + 2, static_cast<std::size_t>(s.Hkv * s.D * s.hidden), in_scale),
            bf16Values(seed + 3, static_cast<std::size_t>(s.hidden * s.Hq * s.D), 1.0f / std::sqrt(float(s.Hq * s.D))),
            bf16Values(seed + 4, static_cast<std::size_t>(s.D), 0.2f, 1.0f),
            bf16Values(seed + 5, static_cast<std::size_t>(s.D), 0.2f, 1.0f)};
}

inline transformer::Projection dense(const Vec& w, int out, int in) {
    return {mx::transpose(mx::astype(mx::array(w, {out, in}), mx::bfloat16), {1, 0}), {}, {}, {}};
}

inline transformer::MoeFullAttn layerOf(const AttnSpec& s, const AttnWeights& w) {
    transformer::MoeFullAttn l;
    l.q_proj = dense(w.q, s.Hq * s.D * (s.gate ? 2 : 1), s.hidden);
    l.k_proj = dense(w.k, s.Hkv * s.D, s.hidden);
    l.v_proj = dense(w.v, s.Hkv * s.D, s.hidden);
    l.o_proj = dense(w.o, s.hidden, s.Hq * s.D);
    l.q_norm = mx::astype(mx::array(w.q_norm, {s.D}), mx::bfloat16);
    l.k_norm = mx::astype(mx::array(w.k_norm, {s.D}), mx::bfloat16);
    return l;
}

// A model record of ten layers: the layers the tests use stay below the
// default first layer of 4-bit decode copies, so decode steps of one sequence
// use the 8-bit ones.
inline transformer::Transformer modelOf(const AttnSpec& s) {
    transformer::Transformer m;
    model::ModelConfig& c = m.config;
    c.num_hidden_layers = 10;
    c.num_attention_heads = static_cast<std::uint32_t>(s.Hq);
    c.num_key_value_heads = static_cast<std::uint32_t>(s.Hkv);
    c.head_dim = static_cast<std::uint32_t>(s.D);
    // Makes the layer's score scale 1/sqrt(D), the one the reference uses.
    c.query_pre_attn_scalar = static_cast<std::uint32_t>(s.D);
    c.partial_rotary_factor = s.partial;
    c.rope_theta = s.theta;
    c.rms_norm_eps = s.eps;
    c.attn_output_gate = s.gate;
    c.quant_bits = 0;
    // The same eps as rms_norm_eps above; the two have to change together.
    m.gelu_consts.eps = mx::array(s.eps, mx::float32);
    return m;
}

// Per-head norm and rotation of the first R features (pairs i, i + R/2).
inline void normRope(const AttnSpec& s, float* head, const Vec& weight, int pos) {
    // Divides by the root mean square, with eps inside the root, then applies the weight. This
    // comes before the rotation, which mixes features that have different weights.
    double ss = 0;
    for (int i = 0; i < s.D; ++i) ss += double(head[i]) * head[i];
    const double inv = 1.0 / std::sqrt(ss / s.D + s.eps);
    for (int i = 0; i < s.D; ++i) head[i] = static_cast<float>(head[i] * inv * weight[i]);
    const int R = s.rotary(), half = R / 2;
    // Position 0 leaves the head as it is. With theta 10000 and R 128, pair 32 turns by 10000^-0.5
    // = 0.01 radians per position. Features from R on are normalised but never turned.
    for (int i = 0; i < half; ++i) {
        const double angle = pos * std::pow(static_cast<double>(s.theta), -2.0 * i / R);
        // Both members are read before either is written, as each new value needs both old ones.
        const double a = head[i], b = head[i + half];
        head[i] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
        head[i + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
    }
}

// Outputs [T][hidden] of one sequence h [T][hidden] from position 0.
inline std::vector<Vec> reference(const AttnSpec& s, const AttnWeights& w, const std::vector<Vec>& h) {
    const int T = static_cast<int>(h.size()), D = s.D;
    std::vector<Vec> q(T), gate(T), k(T), v(T), out(T);
    for (int t = 0; t < T; ++t) {
        const Vec qo = dense_test::linear(w.q, h[t]);
        for (int hh = 0; hh < s.Hq; ++hh) {
            // Each head's query is followed directly by its gate. With D 128, head 1 has its query
            // at 256 to 383 and its gate at 384 to 511. Splitting them here leaves gate[t] in the
            // same order as attn below.
            const int stride = s.gate ? 2 * D : D;
            q[t].insert(q[t].end(), qo.begin() + hh * stride, qo.begin() + hh * stride + D);
            if (s.gate) gate[t].insert(gate[t].end(), qo.begin() + hh * stride + D, qo.begin() + (hh + 1) * stride);
        }
        k[t] = dense_test::linear(w.k, h[t]);
        v[t] = dense_test::linear(w.v, h[t]);
        for (int hh = 0; hh < s.Hq; ++hh) normRope(s, q[t].data() + hh * D, w.q_norm, t);
        for (int hh = 0; hh < s.Hkv; ++hh) normRope(s, k[t].data() + hh * D, w.k_norm, t);
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    for (int t = 0; t < T; ++t) {
        Vec attn(static_cast<std::size_t>(s.Hq * D), 0.0f);
        for (int hh = 0; hh < s.Hq; ++hh) {
            // Neighbouring query heads share a key head: with Hq 4 and Hkv 2, heads 0 to 3 map to
            // 0, 0, 1, 1.
            const int kh = hh / (s.Hq / s.Hkv);
            // Only positions up to t get a score, which is the causal mask.
            std::vector<double> p(static_cast<std::size_t>(t + 1));
            double mx = -1e300, sum = 0;
            for (int j = 0; j <= t; ++j) {
                double dot = 0;
                for (int d = 0; d < D; ++d) dot += double(q[t][hh * D + d]) * k[j][kh * D + d];
                mx = std::max(mx, p[j] = dot * scale);
            }
            // Taking off the maximum makes the largest exponent 0, so exp cannot overflow. The
            // scores are replaced in place, and sum must be complete before the division below.
            for (double& e : p) sum += (e = std::exp(e - mx));
            for (int j = 0; j <= t; ++j)
                for (int d = 0; d < D; ++d) attn[hh * D + d] += static_cast<float>(p[j] / sum * v[j][kh * D + d]);
        }
        // The sigmoid gate scales each feature before the output projection mixes the heads; a
        // gate value of 0 halves the feature.
        if (s.gate)
            for (std::size_t i = 0; i < attn.size(); ++i) attn[i] *= 1.0f / (1.0f + std::exp(-gate[t][i]));
        out[t] = dense_test::linear(w.o, attn);
    }
    return out;
}

// Rows [T][width] of sequence `batch` of a [B, T, width] array.
inline std::vector<Vec> rowsOf(const mx::array& a, int batch = 0) {
    return dense_test::rows(mx::slice(a, {batch, 0, 0}, {batch + 1, a.shape(1), a.shape(2)}));
}

// One sequence's hidden states h [T][hidden] (bf16-rounded) and as an array [B, T, hidden].
struct Inputs {
    std::vector<Vec> rows;
    mx::array batch;
};

inline Inputs inputsOf(const AttnSpec& s, int T, int B, std::uint64_t seed) {
    Inputs in;
    const Vec flat = bf16Values(seed, static_cast<std::size_t>(T * s.hidden), 1.0f);
    for (int t = 0; t < T; ++t) in.rows.emplace_back(flat.begin() + t * s.hidden, flat.begin() + (t + 1) * s.hidden);
    mx::array one = mx::astype(mx::array(flat, {1, T, s.hidden}), mx::bfloat16);
    // Every batch entry is a copy of one sequence, so a single reference run serves for all of
    // them.
    in.batch = B == 1 ? one : mx::concatenate(std::vector<mx::array>(static_cast<std::size_t>(B), one), 0);
    return in;
}

}  // namespace gated_attention_test
