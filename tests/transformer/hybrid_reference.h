/*
 * Computes the logits of a whole token sequence with plain loops over float vectors, as the
 * expected values for the hybrid models. The tokens are embedded, then each layer normalises its
 * input, runs one mixer chosen by layer type or pattern letter, and adds the result back; lfm2
 * layers add a feed-forward step after that. A final norm and the output head give one row per
 * position. Nothing is kept between calls, so every call starts at position 0 and recomputes
 * everything. Weights are looked up by checkpoint name, and a loader beside the reference writes
 * and loads the matching model.
 */
#pragma once
// A plain float forward of the tiny hybrid fixture models ("lfm2",
// "nemotron_h"), written from the model definitions and independent of the
// array runtime.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dense_reference.h"
#include "fixtures/hybrid_model.h"

namespace hybrid_test {

using Vec = std::vector<float>;
using Seq = std::vector<Vec>;  // one vector per position

// For a large negative x the exponential overflows to infinity and the quotient becomes zero,
// which is also the function's limit.
inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
// Never negative, so it can serve as a time step; an input of 0 gives about 0.693.
inline float softplus(float x) { return std::log1p(std::exp(x)); }

struct Reference {
    // Both members are references, so the spec and the weights must outlive this object.
    const fixtures::HybridModelSpec& desc;
    const fixtures::DenseWeights& w;

    // The one switch between the two families: any other model type is treated as nemotron_h
    // throughout.
    bool lfm2() const { return desc.model_type == "lfm2"; }
    // nemotron_h attention has no position embedding unless the config names rope.
    bool rotary() const { return lfm2() || desc.position_embedding_type == "rope"; }
    const Vec& at(const std::string& name) const { return w.at(name); }

    Vec linear(const std::string& name, const Vec& x) const { return dense_test::linear(at(name), x); }

    // RMS norm of x[start, start + n) with an optional weight (empty name: none).
    void rmsNormInPlace(Vec& x, const std::string& name, std::size_t start, std::size_t n) const {
        // Summed in double, so the reference's own rounding stays well below what the tests
        // measure.
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[start + i]) * x[start + i];
        // The epsilon sits inside the root, so an all-zero window stays zero instead of dividing
        // by zero. For the values 3 and 4 the mean square is 12.5 and the factor about 0.283,
        // giving roughly 0.85 and 1.13.
        const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + desc.norm_eps);
        // The weight is indexed from the start of the window, not of x, so calls on several
        // windows with one name reuse the same weight entries.
        for (std::size_t i = 0; i < n; ++i)
            x[start + i] = static_cast<float>(x[start + i] * inv * (name.empty() ? 1.0f : at(name)[i]));
    }
    // Works on a copy, because callers still need the unnormalised vector for the residual sum.
    Vec rmsNorm(Vec x, const std::string& name) const {
        rmsNormInPlace(x, name, 0, x.size());
        return x;
    }

    // Causal depthwise convolution of a whole sequence (weight [C, K, 1]),
    // zero rows before the first position.
    Seq conv(const Seq& x, const std::string& weight, int K) const {
        const Vec& k = at(weight);
        const std::size_t C = x[0].size();
        Seq y(x.size(), Vec(C, 0.0f));
        for (std::size_t t = 0; t < x.size(); ++t)
            for (std::size_t c = 0; c < C; ++c) {
                double acc = 0;
                for (int j = 0; j < K; ++j) {
                    // Signed on purpose, as positions before the start come out negative and an
                    // unsigned value would wrap. With K = 3 and t = 1 the sources are -1, 0 and 1:
                    // the first is skipped, which equals a zero row, and the last tap meets the
                    // current input.
                    const long src = static_cast<long>(t) - (K - 1) + j;
                    if (src >= 0) acc += static_cast<double>(k[c * K + j]) * x[static_cast<std::size_t>(src)][c];
                }
                y[t][c] = static_cast<float>(acc);
            }
        return y;
    }

    // Rotates entry j of each head together with entry j + D/2, not with its neighbour. Position 0
    // leaves the vector unchanged, and the angle shrinks as j grows.
    void rope(Vec& x, int heads, int D, int pos) const {
        const int half = D / 2;
        for (int h = 0; h < heads; ++h) {
            float* v = x.data() + h * D;
            for (int j = 0; j < half; ++j) {
                const double angle = pos * std::pow(desc.rope_theta, -2.0 * j / D);
                const double a = v[j], b = v[j + half];
                v[j] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
                v[j + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
            }
        }
    }

    Seq attention(const Seq& h, const std::string& p) const {
        const int Hq = desc.heads, Hkv = desc.kv_heads;
        const int D = lfm2() ? desc.hidden / desc.heads : desc.head_dim;
        const std::string stem = p + (lfm2() ? "self_attn." : "mixer.");
        const std::size_t T = h.size();
        Seq q(T), k(T), v(T), out(T);
        for (std::size_t t = 0; t < T; ++t) {
            q[t] = linear(stem + "q_proj.weight", h[t]);
            k[t] = linear(stem + "k_proj.weight", h[t]);
            v[t] = linear(stem + "v_proj.weight", h[t]);
            if (lfm2()) {
                // Each head is normalised on its own with the same D weights, and before the
                // rotation. Values are neither normalised nor rotated.
                for (int i = 0; i < Hq; ++i) rmsNormInPlace(q[t], stem + "q_layernorm.weight", i * D, D);
                for (int i = 0; i < Hkv; ++i) rmsNormInPlace(k[t], stem + "k_layernorm.weight", i * D, D);
            }
            if (rotary()) {
                rope(q[t], Hq, D, static_cast<int>(t));
                rope(k[t], Hkv, D, static_cast<int>(t));
            }
        }
        const double scale = 1.0 / std::sqrt(static_cast<double>(D));
        for (std::size_t t = 0; t < T; ++t) {
            Vec attn(static_cast<std::size_t>(Hq * D), 0.0f);
            for (int hh = 0; hh < Hq; ++hh) {
                // Maps a query head to the key and value head it shares. With 4 query heads and 2
                // key heads, heads 0 and 1 use 0 and heads 2 and 3 use 1; the division needs Hkv
                // to divide Hq.
                const int kh = hh / (Hq / Hkv);
                // One score for each position up to and including t, which makes the attention
                // causal without a mask.
                std::vector<double> s(t + 1);
                double mx = -1e300;
                for (std::size_t j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (int d = 0; d < D; ++d) dot += static_cast<double>(q[t][hh * D + d]) * k[j][kh * D + d];
                    s[j] = dot * scale;
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                // Overwrites each score with its exponential while summing. Taking off the maximum
                // first makes the largest term exactly 1, so nothing overflows and the sum cannot
                // be zero.
                for (double& e : s) sum += (e = std::exp(e - mx));
                for (std::size_t j = 0; j <= t; ++j)
                    for (int d = 0; d < D; ++d) attn[hh * D + d] += static_cast<float>(s[j] / sum * v[j][kh * D + d]);
            }
            out[t] = linear(stem + (lfm2() ? "out_proj.weight" : "o_proj.weight"), attn);
        }
        return out;
    }

    // The projection gives three parts of C channels. The first and third are multiplied and go
    // through the convolution, and the middle one gates what comes out. Mixing up the parts would
    // still fit every shape, so the offsets 0, C and 2C have to be kept.
    Seq shortConv(const Seq& h, const std::string& p) const {
        const std::size_t C = static_cast<std::size_t>(desc.hidden), T = h.size();
        Seq u(T), bx(T);
        for (std::size_t t = 0; t < T; ++t) {
            u[t] = linear(p + "conv.in_proj.weight", h[t]);
            bx[t].resize(C);
            for (std::size_t c = 0; c < C; ++c) bx[t][c] = u[t][c] * u[t][2 * C + c];
        }
        Seq y = conv(bx, p + "conv.conv.weight", 3), out(T);
        for (std::size_t t = 0; t < T; ++t) {
            Vec g(C);
            for (std::size_t c = 0; c < C; ++c) g[c] = u[t][C + c] * y[t][c];
            out[t] = linear(p + "conv.out_proj.weight", g);
        }
        return out;
    }

    // Runs the state-space mixer step by step. The projection splits into a gate [0, D_in), the
    // convolution input of width W, and one raw time step per head at the end. After the
    // convolution the W channels hold x, then one block of N input weights per group, then one
    // block of N output weights per group.
    Seq mamba(const Seq& h, const std::string& p) const {
        const int H = desc.mamba_heads, P = desc.mamba_head_dim, G = desc.n_groups, N = desc.state_size;
        const int D_in = H * P, W = D_in + 2 * G * N;
        // Without a limit the bounds are zero and infinity, which leaves any softplus result as it
        // is.
        const double t_min = desc.time_step_limit ? desc.time_step_limit->first : 0.0;
        const double t_max = desc.time_step_limit ? desc.time_step_limit->second : std::numeric_limits<double>::infinity();
        const std::size_t T = h.size();
        Seq u(T), xbc(T);
        for (std::size_t t = 0; t < T; ++t) {
            u[t] = linear(p + "mixer.in_proj.weight", h[t]);
            xbc[t].assign(u[t].begin() + D_in, u[t].begin() + D_in + W);
        }
        xbc = conv(xbc, p + "mixer.conv1d.weight", desc.conv_kernel);
        for (Vec& row : xbc)
            for (int c = 0; c < W; ++c)
                row[c] = silu(row[c] + (desc.conv_bias ? at(p + "mixer.conv1d.bias")[c] : 0.0f));
        const Vec& a_log = at(p + "mixer.A_log");
        const Vec& d = at(p + "mixer.D");
        const Vec& dt_bias = at(p + "mixer.dt_bias");
        // One vector of N values per head and channel, zero at the start and carried from one
        // position to the next by the loop over t.
        std::vector<double> S(static_cast<std::size_t>(H * P * N), 0.0);
        Seq out(T);
        for (std::size_t t = 0; t < T; ++t) {
            Vec y(static_cast<std::size_t>(D_in));
            for (int hh = 0; hh < H; ++hh) {
                // Consecutive heads share a group's weights: with 4 heads and 2 groups, heads 0
                // and 1 read group 0 and heads 2 and 3 read group 1.
                const int g = hh / (H / G);
                double dt = softplus(u[t][D_in + W + hh] + dt_bias[hh]);
                dt = std::min(std::max(dt, t_min), t_max);
                // The rate is minus an exponential, so it is negative and the decay cannot exceed
                // 1. With A_log 0 and a time step of 0.05 it is about 0.951.
                const double decay = std::exp(-std::exp(static_cast<double>(a_log[hh])) * dt);
                for (int pp = 0; pp < P; ++pp) {
                    const double x = xbc[t][hh * P + pp];
                    double acc = 0;
                    for (int n = 0; n < N; ++n) {
                        double& s = S[(static_cast<std::size_t>(hh) * P + pp) * N + n];
                        // The state is updated before the output reads it, so position t already
                        // sees its own input.
                        s = s * decay + x * dt * xbc[t][D_in + g * N + n];
                        acc += s * xbc[t][D_in + G * N + g * N + n];
                    }
                    // D adds a direct path from x to the output, one factor per head.
                    y[hh * P + pp] = static_cast<float>(acc + x * d[hh]);
                }
            }
            for (int i = 0; i < D_in; ++i) y[i] *= silu(u[t][i]);
            // The gate is applied before this norm, and each group's D_in / G channels are scaled
            // separately. The weight spans the full D_in, so it is applied afterwards: passing its
            // name here would restart it at entry 0 for every group.
            for (int g = 0; g < G; ++g) rmsNormInPlace(y, "", g * (D_in / G), D_in / G);
            const Vec& nw = at(p + "mixer.norm.weight");
            for (int i = 0; i < D_in; ++i) y[i] *= nw[i];
            out[t] = linear(p + "mixer.out_proj.weight", y);
        }
        return out;
    }

    Seq reluSquared(const Seq& h, const std::string& p) const {
        Seq out(h.size());
        for (std::size_t t = 0; t < h.size(); ++t) {
            Vec up = linear(p + "mixer.up_proj.weight", h[t]);
            for (float& v : up) v = v > 0 ? v * v : 0.0f;
            out[t] = linear(p + "mixer.down_proj.weight", up);
        }
        return out;
    }

    // Normalises its own input, so callers pass the residual vector as it is. Without ffn_norm the
    // empty name drops just the scale and the norm still runs. The activated w1 output multiplies
    // the w3 output before w2 projects back.
    Vec feedForward(const Vec& x, const std::string& p) const {
        Vec h = rmsNorm(x, desc.ffn_norm ? p + "ffn_norm.weight" : "");
        Vec gate = linear(p + "feed_forward.w1.weight", h), up = linear(p + "feed_forward.w3.weight", h);
        for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = silu(gate[i]) * up[i];
        return linear(p + "feed_forward.w2.weight", gate);
    }

    // Logits [T, vocab] of a whole sequence from position 0.
    Seq logits(const std::vector<int>& tokens) const {
        const int Hd = desc.hidden;
        const std::string P = lfm2() ? "model" : "backbone";
        const Vec& embed = at(P + (lfm2() ? ".embed_tokens.weight" : ".embeddings.weight"));
        Seq x(tokens.size());
        for (std::size_t t = 0; t < tokens.size(); ++t)
            x[t].assign(embed.begin() + tokens[t] * Hd, embed.begin() + (tokens[t] + 1) * Hd);
        const int L = lfm2() ? static_cast<int>(desc.layer_types.size()) : static_cast<int>(desc.pattern.size());
        for (int l = 0; l < L; ++l) {
            const std::string p = P + ".layers." + std::to_string(l) + ".";
            // All positions are normalised before the mixer runs, since a mixer needs the whole
            // sequence to look back over.
            Seq h(x.size());
            for (std::size_t t = 0; t < x.size(); ++t)
                h[t] = rmsNorm(x[t], p + (lfm2() ? "operator_norm.weight" : "norm.weight"));
            Seq out;
            if (lfm2()) {
                out = desc.layer_types[static_cast<std::size_t>(l)] == "conv" ? shortConv(h, p) : attention(h, p);
            } else {
                const char kind = desc.pattern[static_cast<std::size_t>(l)];
                out = kind == 'M' ? mamba(h, p) : kind == '-' || kind == 'E' ? reluSquared(h, p) : attention(h, p);
            }
            for (std::size_t t = 0; t < x.size(); ++t) {
                for (int i = 0; i < Hd; ++i) x[t][i] += out[t][i];
                if (lfm2()) {
                    // Reads x after the mixer's output has been added, so this loop must finish
                    // that sum for position t first.
                    Vec f = feedForward(x[t], p);
                    for (int i = 0; i < Hd; ++i) x[t][i] += f[i];
                }
            }
        }
        Seq result(x.size());
        // For lfm2 the embedding matrix doubles as the output head; nemotron_h has a separate one.
        const std::string head = lfm2() ? "model.embed_tokens.weight" : "lm_head.weight";
        for (std::size_t t = 0; t < x.size(); ++t)
            result[t] = linear(head, rmsNorm(x[t], P + (lfm2() ? ".embedding_norm.weight" : ".norm_f.weight")));
        return result;
    }
};

// Loads the model under test from the same spec that the reference is given. The lambda holds desc
// by reference and writes the checkpoint into the folder it is handed. Tests check the returned
// pointer before use.
inline std::unique_ptr<dense_test::LoadedDense> loadHybrid(const fixtures::HybridModelSpec& desc) {
    return dense_test::loadWritten(
        [&](const std::filesystem::path& folder) { return fixtures::writeHybridModel(folder, desc); });
}

}  // namespace hybrid_test
