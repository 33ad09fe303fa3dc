/*
 * Computes the logits that the Inkling layer tests take as the expected result. logits() embeds
 * the tokens, then in each layer runs attention followed by either experts or a dense MLP, and
 * passes both outputs through sconv() before adding them to the running rows. Each call works on
 * the whole sequence with no carried state, so prefill, chunked and single-token runs can all be
 * held against the same numbers. Weights are looked up by name and sizes come from the spec d.
 */
#pragma once
// A plain float forward of the tiny "inkling_mm_model" fixture, written from
// the model definition: short causal convolutions (with their own residual)
// over keys, values, the attention output and the MLP output; relative
// logits for distances below E; a window on local layers; the log query
// scaling of global layers; experts by sigmoid score plus bias, weighted
// with the shared experts in one normalisation (GeGLU experts, SiLU dense
// MLP times its global scale).
#include <string>
#include <vector>

#include "moe_reference.h"

namespace moe_test {

// Adds no fields or constructors, so a test can brace-initialise it through its base with a spec
// and the loaded weights.
struct InklingReference : Reference {
    // An empty local_layers list makes every layer global.
    bool isLocal(int i) const {
        for (int l : d.local_layers)
            if (l == i) return true;
        return false;
    }

    // y[t] = Σ_k w[c, k] · x[t - K + 1 + k] + x[t], zeros before the sequence.
    std::vector<Vec> sconv(const std::vector<Vec>& x, const std::string& name) const {
        const Vec& w = at(name);
        const int T = static_cast<int>(x.size()), C = static_cast<int>(x[0].size()), K = d.sconv_kernel;
        // Starting from a copy of x supplies the residual; the sums below read x, not y, so
        // filtered rows never feed into later ones.
        std::vector<Vec> y = x;
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < C; ++c)
                for (int k = 0; k < K; ++k) {
                    // The last tap falls on the current row. With K = 3 and t = 1 the taps reach
                    // rows -1, 0 and 1, and row -1 is skipped as zero.
                    const int s = t - K + 1 + k;
                    if (s >= 0) y[t][c] += w[c * K + k] * x[s][c];
                }
        return y;
    }

    std::vector<Vec> attention(int i, const std::vector<Vec>& h) const {
        const int T = static_cast<int>(h.size()), H = d.heads, Hkv = d.kv_heads, D = d.head_dim;
        const int E = d.rel_extent, R = d.d_rel;
        const bool local = isLocal(i);
        const std::string a = layer(i) + "attn.";
        std::vector<Vec> q(T), k(T), v(T), r(T);
        for (int t = 0; t < T; ++t) {
            q[t] = linear(a + "wq_du.weight", h[t]);
            k[t] = linear(a + "wk_dv.weight", h[t]);
            v[t] = linear(a + "wv_dv.weight", h[t]);
            r[t] = linear(a + "wr_du.weight", h[t]);
        }
        // Keys and values are convolved across tokens before the per-head norm; swapping the two
        // steps would change the result. Queries and the r rows are not convolved.
        k = sconv(k, a + "k_sconv.weight");
        v = sconv(v, a + "v_sconv.weight");
        for (int t = 0; t < T; ++t) {
            for (int hh = 0; hh < H; ++hh) q[t] = norm(q[t], a + "q_norm.weight", hh * D, D);
            for (int hh = 0; hh < Hkv; ++hh) k[t] = norm(k[t], a + "k_norm.weight", hh * D, D);
        }
        const Vec& rel = at(a + "rel_logits_proj.proj");  // [R, E]
        std::vector<Vec> out(T);
        for (int t = 0; t < T; ++t) {
            // The scale depends on the absolute position. With a floor of 4, rows t = 0 to 3 keep
            // scale 1, and t = 9 gets 1 + log_alpha · ln(2.5). A floor of 0 is caught before the
            // division.
            const double scale = local || d.log_floor == 0
                                     ? 1.0
                                     : 1.0 + d.log_alpha * std::log(std::max((t + 1.0) / d.log_floor, 1.0));
            Vec o(static_cast<std::size_t>(H * D), 0.0f);
            for (int hh = 0; hh < H; ++hh) {
                // Consecutive query heads share a key/value head: with H = 4 and Hkv = 2, heads 0
                // and 1 use 0, heads 2 and 3 use 1. H must be a multiple of Hkv.
                const int kh = hh / (H / Hkv);
                std::vector<double> p;
                std::vector<int> keys;
                double mx = -1e300, sum = 0;
                for (int s = 0; s <= t; ++s) {
                    const int dist = t - s;
                    // With a window of 4, t = 9 attends to rows 6 to 9. Skipped rows leave p
                    // shorter than t + 1, so keys records which row each score belongs to.
                    if (local && dist >= d.sliding_window) continue;
                    double dot = 0, bias = 0;
                    for (int j = 0; j < D; ++j) dot += double(q[t][hh * D + j]) * k[s][kh * D + j];
                    if (dist < E)
                        for (int j = 0; j < R; ++j) bias += double(r[t][hh * R + j]) * rel[j * E + dist];
                    // The dot product is divided by D, not its square root, and the log scale
                    // multiplies the relative bias too.
                    p.push_back(scale * (dot / D + bias));
                    keys.push_back(s);
                    mx = std::max(mx, p.back());
                }
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow.
                for (double& e : p) sum += (e = std::exp(e - mx));
                for (std::size_t n = 0; n < keys.size(); ++n)
                    for (int j = 0; j < D; ++j) o[hh * D + j] += static_cast<float>(p[n] / sum * v[keys[n]][kh * D + j]);
            }
            out[t] = linear(a + "wo_ud.weight", o);
        }
        return out;
    }

    Vec experts(int i, const Vec& x) const {
        const std::string l = layer(i);
        const int E = d.experts, S = d.shared_experts, H = d.hidden, I = d.moe_intermediate;
        // The first E logits belong to the selectable experts, the next S to the shared ones,
        // which always run.
        const Vec logits = linear(l + "mlp.gate.weight", x);
        const Vec& bias = at(l + "mlp.gate.bias");
        Vec keys(E);
        // The bias is added after the sigmoid and affects selection only; the weights below use
        // the plain sigmoid.
        for (int e = 0; e < E; ++e) keys[e] = sigmoid(logits[e]) + bias[e];
        const std::vector<int> ids = topK(keys);
        const float scale = d.routed_scaling * at(l + "mlp.gate.global_scale")[0];
        // Chosen and shared experts share one denominator, so their weights sum to scale: sigmoids
        // 0.8, 0.4 and 0.8 with scale 5 give 2, 1 and 2.
        double total = 0;
        for (int e : ids) total += sigmoid(logits[e]);
        for (int s = 0; s < S; ++s) total += sigmoid(logits[E + s]);
        Vec y(static_cast<std::size_t>(H), 0.0f);
        auto add = [&](const std::string& stem, int e, float logit) {
            const float w = static_cast<float>(sigmoid(logit) / total * scale);
            // Experts are stacked in one tensor per projection, so expert e starts e · I · H
            // floats in.
            const Vec out = gatedMlp(at(stem + "gate_proj.weight").data() + std::size_t(e) * I * H,
                                     at(stem + "up_proj.weight").data() + std::size_t(e) * I * H,
                                     at(stem + "down_proj.weight").data() + std::size_t(e) * H * I, I, x, gelu);
            for (int j = 0; j < H; ++j) y[j] += w * out[j];
        };
        for (int e : ids) add(l + "mlp.experts.", e, logits[e]);
        for (int s = 0; s < S; ++s) add(l + "mlp.shared_experts.", s, logits[E + s]);
        return y;
    }

    std::vector<Vec> logits(const std::vector<int>& tokens) const {
        const int T = static_cast<int>(tokens.size()), H = d.hidden;
        const std::string P = prefix();
        const Vec& embed = at(P + ".embed.weight");
        std::vector<Vec> x(T);
        for (int t = 0; t < T; ++t)
            x[t] = norm(Vec(embed.begin() + tokens[t] * H, embed.begin() + (tokens[t] + 1) * H), P + ".embed_norm.weight");
        for (int i = 0; i < d.layers; ++i) {
            const std::string l = layer(i);
            std::vector<Vec> h(T), m(T);
            for (int t = 0; t < T; ++t) h[t] = norm(x[t], l + "attn_norm.weight");
            const std::vector<Vec> a = sconv(attention(i, h), l + "attn_sconv.weight");
            for (int t = 0; t < T; ++t) {
                for (int j = 0; j < H; ++j) x[t][j] += a[t][j];
                const Vec h2 = norm(x[t], l + "mlp_norm.weight");
                if (i >= d.first_k_dense) {
                    m[t] = experts(i, h2);
                } else {
                    m[t] = gatedMlp(at(l + "mlp.gate_proj.weight").data(), at(l + "mlp.up_proj.weight").data(),
                                    at(l + "mlp.down_proj.weight").data(), d.intermediate, h2, silu);
                    for (float& e : m[t]) e *= at(l + "mlp.global_scale")[0];
                }
            }
            // The convolution needs the MLP rows of earlier tokens, so m is filled for the whole
            // sequence before any of it is added to x.
            m = sconv(m, l + "mlp_sconv.weight");
            for (int t = 0; t < T; ++t)
                for (int j = 0; j < H; ++j) x[t][j] += m[t][j];
        }
        std::vector<Vec> out(T);
        for (int t = 0; t < T; ++t) {
            Vec n = norm(x[t], P + ".norm.weight");
            for (float& e : n) e /= d.mup_multiplier;
            out[t] = linear(P + ".unembed.weight", n);
            // Cuts the row to the first unpadded_vocab logits; 0 keeps the full width.
            if (d.unpadded_vocab != 0) out[t].resize(static_cast<std::size_t>(d.unpadded_vocab));
        }
        return out;
    }
};

}  // namespace moe_test
