/*
 * Turns a token sequence into logits with scalar loops over named weights. `logits` embeds the
 * tokens, then for each layer normalises the inputs, runs `attention` or `linearAttention` over
 * the whole sequence and adds the feed-forward part position by position; for gemma4 that last
 * step is `gemmaTail`. Layers from `first_k_dense` on go through `experts`, which asks `topK` for
 * the expert ids and mixes their `gatedMlp` outputs. The model type picks the variant at each
 * step. A run changes only `min_margin`, which `topK` lowers and the caller resets before a new
 * sequence.
 */
#pragma once
// A plain float forward of the tiny mixture-of-experts fixture models
// ("qwen3_moe", "qwen3_5_moe", "hy_v3", "gemma4", "laguna"), written from the model
// definitions and independent of the array runtime. It also reports the
// smallest relative margin by which any routing decision was taken, so a
// test can tell that bf16 activations cannot have picked other experts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "gdn_reference.h"

namespace moe_test {

using Vec = std::vector<float>;

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
inline float silu(float x) { return x * sigmoid(x); }
// The tanh approximation of gelu; the erf form would give slightly different MLP outputs for
// gemma4.
inline float gelu(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * x * x * x))); }
// Passes a value through bfloat16 and back to pick up that format's rounding: 1.001 comes back as
// 1.0, since the next bfloat16 above 1 is 1.0078125.
inline float bf16(float v) { return fixtures::bf16ToFloat(fixtures::floatToBF16(v)); }

// Holds the spec and the weights by reference, so both must outlive it. A model type that matches
// none of the predicates below takes the fall-through path: full attention, silu, softmax routing
// and an optional gated shared expert.
struct Reference {
    const fixtures::MoeModelSpec& d;
    const fixtures::DenseWeights& w;
    int layers = -1;  // how many leading layers run (-1: all)
    // Mutable so that the const forward can record it. It only goes down, so a value left from an
    // earlier sequence would mask the margin of the next. It stays infinite when no routing step
    // had to leave an expert out.
    mutable double min_margin = std::numeric_limits<double>::infinity();

    bool gemma() const { return d.model_type == "gemma4"; }
    bool qwen35() const { return d.model_type == "qwen3_5_moe"; }
    bool hy() const { return d.model_type == "hy_v3"; }
    bool laguna() const { return d.model_type == "laguna"; }
    std::string prefix() const { return fixtures::moeWeightPrefix(d); }
    std::string layer(int i) const { return prefix() + ".layers." + std::to_string(i) + "."; }
    const Vec& at(const std::string& name) const { return w.at(name); }

    Vec linear(const std::string& name, const Vec& x) const { return dense_test::linear(at(name), x); }

    // RMS norm of x[start, start + n) with the named weight (none: no weight).
    Vec norm(const Vec& x, const std::string& name, std::size_t start = 0, std::size_t n = 0) const {
        // A zero n stands for the whole vector and goes with start 0; with a later start the range
        // would run past the end.
        if (n == 0) n = x.size();
        // Starting from a copy leaves features outside the range untouched. The attention code
        // relies on this when it normalises one head at a time in a vector that holds all heads.
        Vec y = x;
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i) ss += double(x[start + i]) * x[start + i];
        const double inv = 1.0 / std::sqrt(ss / double(n) + d.rms_norm_eps);
        // The weight is indexed from 0 whatever `start` is, so all heads share one weight of head
        // length. A name missing from the weights gives the unweighted norm, not an error.
        const Vec* g = name.empty() || !w.has(name) ? nullptr : &at(name);
        for (std::size_t i = 0; i < n; ++i) y[start + i] = static_cast<float>(x[start + i] * inv * (g ? (*g)[i] : 1.0f));
        return y;
    }

    // Rotates the first `rotary` features of each head, pairs (i, i + rotary/2),
    // pair i by pos × inv_freq[i] (base^(-2i/rotary) when none is given).
    static void rope(float* head, int rotary, int pos, double base, const std::vector<double>* inv_freq = nullptr) {
        // With rotary 4 and base 10000 the pairs are (0, 2) and (1, 3), turned by pos and pos /
        // 100 radians. Position 0 leaves the head unchanged.
        const int half = rotary / 2;
        for (int i = 0; i < half; ++i) {
            const double angle = pos * (inv_freq ? (*inv_freq)[i] : std::pow(base, -2.0 * i / rotary));
            const double a = head[i], b = head[i + half];
            head[i] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
            head[i + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
        }
    }

    // True for the last layer of each group of `sliding_window_pattern` layers: with a pattern of
    // 6, layers 5, 11 and so on. Both gemma4 and laguna choose their global layers this way.
    bool gemmaGlobal(int i) const { return i % d.sliding_window_pattern == d.sliding_window_pattern - 1; }

    // YaRN inverse frequencies of `rotary` rotated features: between
    // interpolation (÷ factor) and extrapolation by a linear ramp.
    std::vector<double> yarnInvFreq(int rotary) const {
        const double b = d.rope_theta, f = d.yarn_factor, m = d.yarn_original_max, pi2 = 2 * 3.14159265358979323846;
        // The ramp's ends are pair indices. With rotary 64, base 10000 and an original length of
        // 4096, low is trunc(10.47) = 10 and high is trunc(22.51) = 22: pairs up to 10 keep their
        // frequency, pairs from 22 on are divided by the factor, and pair 16 is an even mix of
        // both.
        const double low = std::max(0.0, std::trunc(rotary * std::log(m / (pi2 * 32.0)) / (2 * std::log(b))));
        const double high = std::min(rotary - 1.0, std::trunc(rotary * std::log(m / (pi2 * 1.0)) / (2 * std::log(b))));
        // Equal ends would divide by zero below; the tiny range turns the ramp into a step
        // instead.
        const double range = high == low ? 0.001 : high - low;
        std::vector<double> inv(static_cast<std::size_t>(rotary / 2));
        for (int j = 0; j < rotary / 2; ++j) {
            const double p = std::pow(b, 2.0 * j / rotary), r = std::clamp((j - low) / range, 0.0, 1.0);
            inv[j] = (1 - r) / p + r / (p * f);
        }
        return inv;
    }

    // Laguna: per-layer query heads, plain rotary with the local base on
    // local layers (window sliding_window), YaRN with its scale on q and k on
    // global layers, and the per-head softplus gate.
    std::vector<Vec> lagunaAttention(int i, const std::vector<Vec>& h) const {
        const int T = static_cast<int>(h.size()), D = d.head_dim, Hkv = d.kv_heads;
        // The per-layer list may be shorter than the model or hold 0 for a layer; both fall back
        // to the common head count.
        const int nh = i < static_cast<int>(d.heads_per_layer.size()) && d.heads_per_layer[i] != 0 ? d.heads_per_layer[i]
                                                                                                   : d.heads;
        const bool global = gemmaGlobal(i);
        // Features from `rotary` up to D carry no position: with partial_rotary 0.5 and D 32, only
        // the first 16 of each head turn.
        const int rotary = static_cast<int>(d.partial_rotary * D);
        const std::vector<double> inv = yarnInvFreq(rotary);
        const bool yarn = global && d.yarn;
        // A factor of 4 gives 0.1 · ln 4 + 1 ≈ 1.139. As q and k are both scaled, the rotated part
        // of their dot product grows by the square, about 1.296.
        const double mscale = d.yarn_factor > 1 ? 0.1 * std::log(d.yarn_factor) + 1 : 1.0;
        const double base = global ? d.rope_theta : d.rope_local_base_freq;
        const std::string a = layer(i) + "self_attn.";
        std::vector<Vec> q(T), k(T), v(T), out(T);
        for (int t = 0; t < T; ++t) {
            q[t] = linear(a + "q_proj.weight", h[t]);
            k[t] = linear(a + "k_proj.weight", h[t]);
            v[t] = linear(a + "v_proj.weight", h[t]);
            auto rotate = [&](Vec& x, int heads, const std::string& norm_name) {
                for (int hh = 0; hh < heads; ++hh) {
                    // The norm has to come before the rotation and the scale: normalising
                    // afterwards would largely cancel `mscale`.
                    x = norm(x, a + norm_name, hh * D, D);
                    rope(x.data() + hh * D, rotary, t, base, yarn ? &inv : nullptr);
                    if (yarn)
                        for (int j = 0; j < rotary; ++j) x[hh * D + j] *= static_cast<float>(mscale);
                }
            };
            rotate(q[t], nh, "q_norm.weight");
            rotate(k[t], Hkv, "k_norm.weight");
        }
        for (int t = 0; t < T; ++t) {
            // The window counts the current position: with a window of 4, position 10 sees 7 to
            // 10. No position sees a later one.
            const int first = global ? 0 : std::max(0, t - d.sliding_window + 1);
            const Vec g = linear(a + "g_proj.weight", h[t]);
            Vec o(static_cast<std::size_t>(nh * D), 0.0f);
            for (int hh = 0; hh < nh; ++hh) {
                // Consecutive query heads share a key/value head: with 8 query and 2 key/value
                // heads, heads 0 to 3 read 0 and 4 to 7 read 1. nh must be a multiple of Hkv for
                // the index to stay in range.
                const int kh = hh / (nh / Hkv);
                std::vector<double> p;
                double mx = -1e300, sum = 0;
                for (int s = first; s <= t; ++s) {
                    double dot = 0;
                    for (int j = 0; j < D; ++j) dot += double(q[t][hh * D + j]) * k[s][kh * D + j];
                    p.push_back(dot / std::sqrt(double(D)));
                    mx = std::max(mx, p.back());
                }
                // Subtracting the maximum first keeps exp from overflowing and makes the largest
                // term 1, so the sum is never zero. The scores are overwritten with unnormalised
                // weights; the division by `sum` happens where they are used.
                for (double& e : p) sum += (e = std::exp(e - mx));
                // One softplus value per head, taken from the querying position's input. A
                // projection of 0 gives ln 2 ≈ 0.693, so the gate does not start at 1 and can
                // exceed it.
                const double gate = std::log1p(std::exp(double(g[hh])));
                for (int s = first; s <= t; ++s)
                    for (int j = 0; j < D; ++j)
                        o[hh * D + j] += static_cast<float>(p[s - first] / sum * v[s][kh * D + j] * gate);
            }
            out[t] = linear(a + "o_proj.weight", o);
        }
        return out;
    }

    // Attention over the whole sequence of one full-attention layer.
    std::vector<Vec> attention(int i, const std::vector<Vec>& h) const {
        if (laguna()) return lagunaAttention(i, h);
        const int T = static_cast<int>(h.size()), Hq = d.heads;
        const bool global = !gemma() || gemmaGlobal(i);
        // Global gemma4 layers have their own head size, and their own key/value head count unless
        // that is 0, which falls back to `kv_heads`.
        const int D = gemma() && global ? d.global_head_dim : d.head_dim;
        const int Hkv = gemma() && global && d.global_kv_heads != 0 ? d.global_kv_heads : d.kv_heads;
        const int rotary = qwen35() ? static_cast<int>(d.partial_rotary * D) : D;
        const double base = gemma() && !global ? d.rope_local_base_freq : d.rope_theta;
        const std::string a = layer(i) + "self_attn.";
        std::vector<Vec> q(T), gate(T), k(T), v(T), out(T);
        for (int t = 0; t < T; ++t) {
            const Vec qo = linear(a + "q_proj.weight", h[t]);
            for (int hh = 0; hh < Hq; ++hh) {
                // For qwen3_5_moe each head's projection holds D query features followed by D gate
                // features. With D 4, head 1 has its query at 8 to 11 and its gate at 12 to 15.
                // The gate is neither normalised nor rotated.
                const int stride = qwen35() ? 2 * D : D;
                q[t].insert(q[t].end(), qo.begin() + hh * stride, qo.begin() + hh * stride + D);
                if (qwen35()) gate[t].insert(gate[t].end(), qo.begin() + hh * stride + D, qo.begin() + (hh + 1) * stride);
            }
            k[t] = linear(a + "k_proj.weight", h[t]);
            // With shared keys the values come from the raw key projection, before the key norm
            // and the rotation are applied to k.
            v[t] = linear(a + (d.values_share_keys ? "k_proj.weight" : "v_proj.weight"), h[t]);
            for (int hh = 0; hh < Hq; ++hh) {
                q[t] = norm(q[t], a + "q_norm.weight", hh * D, D);
                rope(q[t].data() + hh * D, rotary, t, base);
            }
            for (int hh = 0; hh < Hkv; ++hh) {
                k[t] = norm(k[t], a + "k_norm.weight", hh * D, D);
                rope(k[t].data() + hh * D, rotary, t, base);
                // The empty name selects the unweighted norm, so gemma4 values are scaled to unit
                // RMS per head. Values are not rotated.
                if (gemma()) v[t] = norm(v[t], "", hh * D, D);
            }
        }
        // For gemma4 the dot product of the normalised q and k is used as it is, without the usual
        // division by the root of the head size.
        const double scale = gemma() ? 1.0 : 1.0 / std::sqrt(double(D));
        for (int t = 0; t < T; ++t) {
            const int first = gemma() && !global ? std::max(0, t - d.sliding_window + 1) : 0;
            Vec o(static_cast<std::size_t>(Hq * D), 0.0f);
            for (int hh = 0; hh < Hq; ++hh) {
                const int kh = hh / (Hq / Hkv);
                std::vector<double> p;
                double mx = -1e300, sum = 0;
                for (int s = first; s <= t; ++s) {
                    double dot = 0;
                    for (int j = 0; j < D; ++j) dot += double(q[t][hh * D + j]) * k[s][kh * D + j];
                    p.push_back(dot * scale);
                    mx = std::max(mx, p.back());
                }
                for (double& e : p) sum += (e = std::exp(e - mx));
                for (int s = first; s <= t; ++s)
                    for (int j = 0; j < D; ++j) o[hh * D + j] += static_cast<float>(p[s - first] / sum * v[s][kh * D + j]);
            }
            // This gate works on each feature, unlike laguna's one value per head, and must act
            // before `o_proj` mixes the heads.
            if (qwen35())
                for (std::size_t j = 0; j < o.size(); ++j) o[j] *= sigmoid(gate[t][j]);
            out[t] = linear(a + "o_proj.weight", o);
        }
        return out;
    }

    // Collects one layer's weights and sizes for the gated-delta reference, which does the
    // computing. `logits` calls it only for the qwen3_5_moe layers that are not full attention.
    std::vector<Vec> linearAttention(int i, const std::vector<Vec>& h) const {
        const std::string a = layer(i) + "linear_attn.";
        gdn_test::LayerWeights l;
        l.hidden = d.hidden, l.Hk = d.linear_key_heads, l.Hv = d.linear_value_heads;
        l.Dk = d.linear_key_dim, l.Dv = d.linear_value_dim, l.K = d.conv_kernel;
        l.w_qkv = at(a + "in_proj_qkv.weight"), l.w_z = at(a + "in_proj_z.weight");
        l.w_a = at(a + "in_proj_a.weight"), l.w_b = at(a + "in_proj_b.weight");
        l.conv = at(a + "conv1d.weight"), l.a_log = at(a + "A_log"), l.dt_bias = at(a + "dt_bias");
        l.norm = at(a + "norm.weight"), l.w_out = at(a + "out_proj.weight");
        return gdn_test::referenceLayer(l, h, static_cast<float>(d.rms_norm_eps));
    }

    float act(float x) const { return gemma() ? gelu(x) : silu(x); }

    // down(act(gate x) · up x) with [out, in] matrices at the given offsets
    // (act: the model's activation unless given).
    Vec gatedMlp(const float* gate, const float* up, const float* down, int I, const Vec& x,
                 float (*activation)(float) = nullptr) const {
        // The matrices are row-major, gate and up I × H and down H × I. Only pointers arrive, so
        // the caller must make sure that this many floats follow each of them.
        const int H = d.hidden;
        Vec a(static_cast<std::size_t>(I));
        for (int r = 0; r < I; ++r) {
            double g = 0, u = 0;
            for (int c = 0; c < H; ++c) g += double(gate[r * H + c]) * x[c], u += double(up[r * H + c]) * x[c];
            // Both sums are taken in double and rounded to float once, before the activation and
            // the product.
            a[r] = (activation ? activation(static_cast<float>(g)) : act(static_cast<float>(g))) * static_cast<float>(u);
        }
        Vec y(static_cast<std::size_t>(H));
        for (int r = 0; r < H; ++r) {
            double s = 0;
            for (int c = 0; c < I; ++c) s += double(down[r * I + c]) * a[c];
            y[r] = static_cast<float>(s);
        }
        return y;
    }
    Vec denseMlp(const std::string& stem, const Vec& x, int I) const {
        return gatedMlp(at(stem + "gate_proj.weight").data(), at(stem + "up_proj.weight").data(),
                        at(stem + "down_proj.weight").data(), I, x);
    }

    // Expert ids ordered by key (ties to the lower id); records the margin
    // between the last chosen and the first left-out key, relative to the
    // spread of the keys.
    std::vector<int> topK(const Vec& keys) const {
        // Keys are indexed by expert id, so there must be `d.experts` of them, and `top_k` must
        // not exceed that count: the resize below would otherwise pad the list with id 0.
        std::vector<int> ids(keys.size());
        std::iota(ids.begin(), ids.end(), 0);
        std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return keys[a] > keys[b]; });
        ids.resize(static_cast<std::size_t>(d.top_k));
        // With every expert chosen there is no left-out key to compare with, so such a layer does
        // not touch the margin.
        if (d.top_k < d.experts) {
            std::vector<float> rest;
            for (int e = 0; e < d.experts; ++e)
                if (std::find(ids.begin(), ids.end(), e) == ids.end()) rest.push_back(keys[e]);
            const auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
            // The ids are sorted by falling key, so the last one has the smallest chosen key. Keys
            // {3, 1, 2, 0} with top_k 2 choose ids 0 and 2; the gap is 2 - 1 = 1, the spread 3 and
            // the margin 1/3. A tie at the cut gives 0.
            const double gap = double(keys[ids.back()]) - *std::max_element(rest.begin(), rest.end());
            min_margin = std::min(min_margin, gap / std::max(1e-9, double(*hi - *lo)));
        }
        return ids;
    }

    // The expert block with router input r and expert input x.
    Vec experts(int i, const Vec& r, const Vec& x) const {
        const std::string l = layer(i);
        const int E = d.experts, H = d.hidden, I = d.moe_intermediate;
        Vec logits;
        if (gemma()) {
            // The gemma4 router normalises its own input, so callers pass it unnormalised.
            Vec scaled = r;
            const Vec& rs = at(l + "router.scale");
            double ss = 0;
            for (float v : r) ss += double(v) * v;
            const double inv = 1.0 / std::sqrt(ss / H + d.rms_norm_eps);
            // The constant is rounded to bfloat16, and so is its product with each scale entry;
            // the rest of the router input stays in higher precision.
            const float c = bf16(1.0f / std::sqrt(float(H)));
            for (int j = 0; j < H; ++j) scaled[j] = static_cast<float>(r[j] * inv * bf16(rs[j] * c));
            logits = linear(l + "router.proj.weight", scaled);
        } else {
            logits = linear(l + (hy() ? "mlp.router.gate.weight" : "mlp.gate.weight"), r);
        }
        std::vector<int> ids;
        Vec weights;
        if (hy() || laguna()) {
            const Vec& bias = at(l + (hy() ? "mlp.expert_bias" : "mlp.gate.e_score_correction_bias"));
            Vec keys(E), s(E);
            // The bias steers only the choice of experts. A logit of 0 with bias 0.3 competes with
            // key 0.8 but is weighted by its sigmoid, 0.5.
            for (int e = 0; e < E; ++e) keys[e] = (s[e] = sigmoid(logits[e])) + bias[e];
            ids = topK(keys);
            double total = 0;
            for (int e : ids) total += s[e];
            for (int e : ids) {
                double wv = s[e];
                // Chosen scores of 0.6 and 0.2 become 0.75 and 0.25. A single chosen expert is not
                // normalised, as dividing by itself would turn its score into 1.
                if (d.norm_topk && d.top_k >= 2) wv /= total;
                weights.push_back(static_cast<float>(wv * d.routed_scaling));
            }
        } else {
            // The softmax runs over the chosen logits only, which equals a softmax over all
            // experts renormalised to the chosen ones. The overall maximum is always among those
            // chosen, so `total` is at least 1.
            ids = topK(logits);
            const float mx = *std::max_element(logits.begin(), logits.end());
            double total = 0;
            for (int e : ids) total += std::exp(double(logits[e]) - mx);
            for (int e : ids) weights.push_back(static_cast<float>(std::exp(double(logits[e]) - mx) / total));
            // Applied after the softmax, so gemma4 weights need not sum to 1.
            if (gemma())
                for (std::size_t s = 0; s < ids.size(); ++s) weights[s] *= at(l + "router.per_expert_scale")[ids[s]];
        }
        Vec y(static_cast<std::size_t>(H), 0.0f);
        for (std::size_t s = 0; s < ids.size(); ++s) {
            const int e = ids[s];
            Vec out;
            if (gemma()) {
                const float* gu = at(l + "experts.gate_up_proj.weight").data() + std::size_t(e) * 2 * I * H;
                out = gatedMlp(gu, gu + I * H, at(l + "experts.down_proj.weight").data() + std::size_t(e) * H * I, I, x);
            } else {
                const std::string stem = l + (hy() ? "mlp.experts." : "mlp.switch_mlp.");
                out = gatedMlp(at(stem + "gate_proj.weight").data() + std::size_t(e) * I * H,
                               at(stem + "up_proj.weight").data() + std::size_t(e) * I * H,
                               at(stem + "down_proj.weight").data() + std::size_t(e) * H * I, I, x);
            }
            for (int j = 0; j < H; ++j) y[j] += weights[s] * out[j];
        }
        // The shared expert is added at full strength here, outside the routing weights and
        // `routed_scaling`; hy_v3 runs it whatever `shared_expert` says.
        if (hy() || (laguna() && d.shared_expert)) {
            const Vec s = denseMlp(l + (hy() ? "mlp.shared_mlp." : "mlp.shared_expert."), x, d.shared_intermediate);
            for (int j = 0; j < H; ++j) y[j] += s[j];
        } else if (!gemma() && !laguna() && d.shared_expert) {
            const Vec s = denseMlp(l + "mlp.shared_expert.", x, d.shared_intermediate);
            // The gate projection yields a single number, so one sigmoid scales the whole shared
            // output.
            const float g = sigmoid(linear(l + "mlp.shared_expert_gate.weight", x)[0]);
            for (int j = 0; j < H; ++j) y[j] += g * s[j];
        }
        return y;
    }

    // Finishes a gemma4 layer for one position from the layer input x and the attention output a.
    // The normalised attention output joins the residual first; a dense branch and an expert
    // branch then both read that sum through norms of their own, and their normalised outputs are
    // added and normalised once more.
    Vec gemmaTail(int i, const Vec& x, const Vec& a) const {
        const std::string l = layer(i);
        const int H = d.hidden;
        Vec h = norm(a, l + "post_attention_layernorm.weight");
        for (int j = 0; j < H; ++j) h[j] += x[j];
        const Vec dense = denseMlp(l + "mlp.", norm(h, l + "pre_feedforward_layernorm.weight"), d.intermediate);
        const Vec s = norm(dense, l + "post_feedforward_layernorm_1.weight");
        const Vec z = norm(h, l + "pre_feedforward_layernorm_2.weight");
        // The router gets h itself while the experts get z.
        const Vec e = i >= d.first_k_dense ? experts(i, h, z) : denseMlp(l + "mlp.", z, d.intermediate);
        const Vec e2 = norm(e, l + "post_feedforward_layernorm_2.weight");
        Vec sum(H);
        for (int j = 0; j < H; ++j) sum[j] = s[j] + e2[j];
        const Vec n = norm(sum, l + "post_feedforward_layernorm.weight");
        const float scalar = at(l + "layer_scalar")[0];
        Vec out(H);
        // The layer scalar multiplies the residual as well, not just what this layer adds.
        for (int j = 0; j < H; ++j) out[j] = (h[j] + n[j]) * scalar;
        return out;
    }

    // Logits [T][vocab] of a whole sequence from position 0.
    std::vector<Vec> logits(const std::vector<int>& tokens) const {
        const int T = static_cast<int>(tokens.size()), H = d.hidden;
        const Vec& embed = at("model.embed_tokens.weight");
        std::vector<Vec> x(T);
        for (int t = 0; t < T; ++t) {
            // Copies row `tokens[t]` of the embedding, so each id must lie in the vocabulary. For
            // gemma4 the row is then multiplied by the root of the width, 8 for a width of 64.
            x[t].assign(embed.begin() + tokens[t] * H, embed.begin() + (tokens[t] + 1) * H);
            if (gemma())
                for (float& v : x[t]) v *= std::sqrt(static_cast<float>(H));
        }
        // A count of 0 skips the layers and sends the embeddings straight to the final norm and
        // the output projection.
        const int count = layers < 0 ? d.layers : layers;
        for (int i = 0; i < count; ++i) {
            const std::string l = layer(i);
            std::vector<Vec> h(T);
            for (int t = 0; t < T; ++t) h[t] = norm(x[t], l + "input_layernorm.weight");
            // With an interval of 4, layers 3, 7, 11 use full attention and those between use
            // linear attention.
            const bool linear = qwen35() && (i + 1) % d.full_attention_interval != 0;
            // Attention reads the normalised inputs of the whole sequence, so it has to finish
            // before the loop below starts to overwrite x.
            const std::vector<Vec> a = linear ? linearAttention(i, h) : attention(i, h);
            for (int t = 0; t < T; ++t) {
                if (gemma()) {
                    x[t] = gemmaTail(i, x[t], a[t]);
                    continue;
                }
                for (int j = 0; j < H; ++j) x[t][j] += a[t][j];
                const Vec h2 = norm(x[t], l + "post_attention_layernorm.weight");
                // Router and experts share one normalised input here, unlike in gemma4.
                const Vec m = i >= d.first_k_dense ? experts(i, h2, h2) : denseMlp(l + "mlp.", h2, d.intermediate);
                for (int j = 0; j < H; ++j) x[t][j] += m[j];
            }
        }
        std::vector<Vec> out(T);
        for (int t = 0; t < T; ++t) {
            // gemma4 reuses the embedding matrix as its output projection; the other models have a
            // separate head.
            out[t] = linear(gemma() ? "model.embed_tokens.weight" : "lm_head.weight", norm(x[t], "model.norm.weight"));
            // Squeezes logits smoothly into the range ±softcap: with a cap of 30, a raw 30 becomes
            // 30 · tanh(1) ≈ 22.8. The order of the logits is kept.
            if (gemma())
                for (float& v : out[t]) v = static_cast<float>(std::tanh(v / d.softcap) * d.softcap);
        }
        return out;
    }
};

}  // namespace moe_test
