/*
 * Each tower function turns one planar image into a list of token vectors, going from pixels
 * through patch embedding and position information to a projection into the output width. Tensors
 * are looked up by name through Ref, and the towers with transformer blocks share attention and
 * rotateHalf. Nothing is kept between calls. relativeError then walks the vectors in order beside
 * the flat runtime output, so a reference must emit its tokens in the same order as the tower it
 * stands for.
 */
#pragma once
// Plain double-precision references of the four vision towers, written from
// their definitions over the fixture's float weights and independent of the
// array runtime, plus helpers to load a tower and compare its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/safetensors_writer.h"
#include "fixtures/vision_models.h"
#include "mx/ops.h"

namespace tower_ref {

using Vec = std::vector<double>;

// A planar image: 3 planes of height × width values.
struct Planes {
    int height = 0, width = 0;
    std::vector<float> values;
    // Values are ordered by channel, then row, then column. The cast widens the product before it
    // could overflow int.
    double at(int c, int y, int x) const { return values[(static_cast<std::size_t>(c) * height + y) * width + x]; }
};

// Seeded values m / 256 (exact in bf16), in [0, 1) or, shifted, in [−1, 1).
inline Planes seededPlanes(int height, int width, std::uint64_t seed, bool signed_range) {
    Planes p{height, width, {}};
    std::vector<float> r = fixtures::seededFloats(seed, static_cast<std::size_t>(3) * height * width, 1.0f);
    for (float v : r) {
        // Maps v from [−1, 1) onto steps of 1/256: v = 0.5 gives floor(192) / 256 = 0.75, and the
        // signed form turns that into 0.5.
        const float m = std::floor((v + 1.0f) * 128.0f) / 256.0f;
        p.values.push_back(signed_range ? 2.0f * m - 1.0f : m);
    }
    return p;
}

// Holds the weights by reference, so they must outlive it.
struct Ref {
    const fixtures::TowerWeights& w;

    const std::vector<float>& at(const std::string& name) const { return w.at(name); }

    // W [out, in] · x (+ bias when given and present).
    Vec linear(const std::string& weight, const Vec& x, const std::string& bias = "") const {
        const std::vector<float>& m = at(weight);
        // The matrix is stored row by row without its shape, so the output size follows from the
        // length of x: 12 values and 3 inputs give 4 outputs. An x of the wrong length would
        // change the result's size as well as its values.
        const std::size_t in = x.size(), out = m.size() / in;
        Vec y(out, 0.0);
        for (std::size_t o = 0; o < out; ++o) {
            double acc = 0;
            for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(m[o * in + i]) * x[i];
            y[o] = acc;
        }
        if (!bias.empty() && w.has(bias))
            for (std::size_t o = 0; o < out; ++o) y[o] += at(bias)[o];
        return y;
    }

    // Normalises n values from start and copies the rest unchanged; n = 0 means the whole vector.
    // The weight is indexed from the start of the slice, so heads normalised one by one share the
    // same weights. A null weight means a plain division by the root mean square.
    static Vec rmsNorm(const Vec& x, const std::vector<float>* weight, double eps, std::size_t start = 0,
                       std::size_t n = 0) {
        if (n == 0) n = x.size();
        Vec y = x;
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i) ss += x[start + i] * x[start + i];
        // eps sits inside the root, so an all-zero slice gives zeros instead of a division by
        // zero.
        const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
        for (std::size_t i = 0; i < n; ++i) y[start + i] = x[start + i] * inv * (weight ? (*weight)[i] : 1.0);
        return y;
    }

    // Uses the population variance, divided by the count and not the count less one. For {1, 3}
    // the mean is 2 and the variance 1, so about {−1, 1} goes into the weight and bias.
    Vec layerNorm(const Vec& x, const std::string& weight, const std::string& bias, double eps) const {
        double mean = 0, var = 0;
        for (double v : x) mean += v;
        mean /= static_cast<double>(x.size());
        for (double v : x) var += (v - mean) * (v - mean);
        var /= static_cast<double>(x.size());
        const double inv = 1.0 / std::sqrt(var + eps);
        Vec y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) * inv * at(weight)[i] + at(bias)[i];
        return y;
    }
};

// The tanh approximation, with √(2/π) as its leading constant. It differs from the exact erf form
// below by about 1.5e-4 at x = 1, so each layer must use the form its tower defines.
inline double geluTanh(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845834732056 * (x + 0.044715 * x * x * x))); }
inline double geluErf(double x) { return 0.5 * x * (1.0 + std::erf(x * 0.7071067811865476)); }

// softmax(q·k · scale) v per head over the keys `sees` admits; vectors [heads · d].
template <class Sees>
std::vector<Vec> attention(const std::vector<Vec>& q, const std::vector<Vec>& k, const std::vector<Vec>& v, int heads,
                           double scale, Sees sees) {
    const std::size_t T = q.size(), d = q[0].size() / heads;
    std::vector<Vec> out(T, Vec(q[0].size(), 0.0));
    // Reused for every query and head. Entries that sees rejects may hold old values, so each loop
    // below tests sees before reading one.
    std::vector<double> s(T);
    for (std::size_t t = 0; t < T; ++t)
        for (int h = 0; h < heads; ++h) {
            // Subtracting the largest score makes the largest exponential exactly 1, which
            // prevents overflow and keeps sum at 1 or more. This needs at least one admitted key
            // per query; in the windowed case a token admits itself.
            double top = -1e300, sum = 0;
            for (std::size_t u = 0; u < T; ++u) {
                if (!sees(t, u)) continue;
                double dot = 0;
                for (std::size_t j = 0; j < d; ++j) dot += q[t][h * d + j] * k[u][h * d + j];
                s[u] = dot * scale;
                top = std::max(top, s[u]);
            }
            // Replaces each admitted score by its exponential while summing, so the next loop
            // reads weights, not scores.
            for (std::size_t u = 0; u < T; ++u) sum += sees(t, u) ? (s[u] = std::exp(s[u] - top)) : 0.0;
            for (std::size_t u = 0; u < T; ++u)
                if (sees(t, u))
                    for (std::size_t j = 0; j < d; ++j) out[t][h * d + j] += s[u] / sum * v[u][h * d + j];
        }
    return out;
}

// Rotates pairs (i, i + half) of each head vector of x by the angles of `angles` (one per pair).
inline void rotateHalf(Vec& x, std::size_t start, std::size_t d, const std::vector<double>& angles) {
    const std::size_t half = d / 2;
    for (std::size_t i = 0; i < half; ++i) {
        // Both old values are saved first because each result needs the pair. A quarter turn takes
        // (1, 0) to (0, 1).
        const double a = x[start + i], b = x[start + half + i];
        x[start + i] = a * std::cos(angles[i]) - b * std::sin(angles[i]);
        x[start + half + i] = b * std::cos(angles[i]) + a * std::sin(angles[i]);
    }
}

// ---- SigLIP-style tower: [M][text_hidden] ----
inline std::vector<Vec> siglip(const fixtures::SiglipTowerSpec& s, const fixtures::TowerWeights& w, const Planes& img) {
    const Ref r{w};
    const int p = s.patch, k = s.pooling, Hp = img.height / p, Wp = img.width / p, N = Hp * Wp;
    const int H = s.hidden, d = s.head_dim, half = d / 2, quarter = d / 4;
    const double eps = 1e-6;
    // The table stacks two halves of position_size rows each: a patch adds row col from the first
    // and row position_size + row from the second.
    const std::vector<float>& table = r.at("vision_tower.patch_embedder.position_embedding_table");
    std::vector<Vec> h(N);
    for (int i = 0; i < N; ++i) {
        const int row = i / Wp, col = i % Wp;
        Vec patch;
        // Pixels are flattened by y, x, then channel, and 2v − 1 moves the [0, 1) input to [−1,
        // 1). The input projection depends on this order.
        for (int y = 0; y < p; ++y)
            for (int x = 0; x < p; ++x)
                for (int c = 0; c < 3; ++c) patch.push_back(2.0 * img.at(c, row * p + y, col * p + x) - 1.0);
        h[i] = r.linear("vision_tower.patch_embedder.input_proj.weight", patch);
        for (int j = 0; j < H; ++j)
            h[i][j] += table[static_cast<std::size_t>(col) * H + j] + table[(static_cast<std::size_t>(s.position_size) + row) * H + j];
    }
    // Clamps the input, multiplies, then clamps the output, with each limit read from the first
    // element of its own tensor. The limits are looked up just when s.clipped is set, so other
    // fixtures need not contain them.
    auto clipped = [&](const std::string& stem, Vec x) {
        if (s.clipped)
            for (double& v : x) v = std::min<double>(std::max<double>(v, r.at(stem + ".input_min")[0]), r.at(stem + ".input_max")[0]);
        Vec y = r.linear(stem + ".linear.weight", x);
        if (s.clipped)
            for (double& v : y) v = std::min<double>(std::max<double>(v, r.at(stem + ".output_min")[0]), r.at(stem + ".output_max")[0]);
        return y;
    };
    // Splits each head in two: the first half turns by the column and the second by the row. With
    // Wp = 3, patch 5 has column 2 and row 1. Passing half as the length makes rotateHalf pair j
    // with j + quarter inside one axis's part.
    auto rope = [&](Vec& x, int i) {
        const double pos[2] = {static_cast<double>(i % Wp), static_cast<double>(i / Wp)};
        for (int head = 0; head < s.heads; ++head)
            for (int a = 0; a < 2; ++a) {
                std::vector<double> angles(quarter);
                for (int j = 0; j < quarter; ++j) angles[j] = pos[a] / std::pow(s.rope_theta, j * 2.0 / half);
                rotateHalf(x, static_cast<std::size_t>(head) * d + a * half, half, angles);
            }
    };
    for (int l = 0; l < s.layers; ++l) {
        const std::string pre = "vision_tower.encoder.layers." + std::to_string(l) + ".";
        std::vector<Vec> q(N), kk(N), v(N);
        for (int i = 0; i < N; ++i) {
            const Vec n = Ref::rmsNorm(h[i], &r.at(pre + "input_layernorm.weight"), eps);
            q[i] = clipped(pre + "self_attn.q_proj", n);
            kk[i] = clipped(pre + "self_attn.k_proj", n);
            v[i] = clipped(pre + "self_attn.v_proj", n);
            // Queries and keys are normalised per head with learned weights, values without any.
            // This comes before the rotation, as the weights apply to unrotated components.
            for (int head = 0; head < s.heads; ++head) {
                q[i] = Ref::rmsNorm(q[i], &r.at(pre + "self_attn.q_norm.weight"), eps, head * d, d);
                kk[i] = Ref::rmsNorm(kk[i], &r.at(pre + "self_attn.k_norm.weight"), eps, head * d, d);
                v[i] = Ref::rmsNorm(v[i], nullptr, eps, head * d, d);
            }
            rope(q[i], i);
            rope(kk[i], i);
        }
        // The scale is 1.0 because q and k are already normalised per head; the other two
        // attention towers use 1/√d.
        const auto o = attention(q, kk, v, s.heads, 1.0, [](std::size_t, std::size_t) { return true; });
        for (int i = 0; i < N; ++i) {
            // Here the sublayer's output is normalised too, before it joins the residual. The
            // feed-forward part below does the same, starting from the updated h.
            const Vec a = Ref::rmsNorm(clipped(pre + "self_attn.o_proj", o[i]), &r.at(pre + "post_attention_layernorm.weight"), eps);
            for (int j = 0; j < H; ++j) h[i][j] += a[j];
            const Vec n = Ref::rmsNorm(h[i], &r.at(pre + "pre_feedforward_layernorm.weight"), eps);
            Vec g = clipped(pre + "mlp.gate_proj", n);
            const Vec u = clipped(pre + "mlp.up_proj", n);
            // A gated layer: the activated gate multiplies the up projection element by element.
            for (std::size_t j = 0; j < g.size(); ++j) g[j] = geluTanh(g[j]) * u[j];
            const Vec m = Ref::rmsNorm(clipped(pre + "mlp.down_proj", g), &r.at(pre + "post_feedforward_layernorm.weight"), eps);
            for (int j = 0; j < H; ++j) h[i][j] += m[j];
        }
    }
    // Rounds up so that leftover patches get their own cell: 5 rows with k = 3 give 2.
    const int Ho = (Hp + k - 1) / k, Wo = (Wp + k - 1) / k;
    std::vector<Vec> pooled(static_cast<std::size_t>(Ho) * Wo, Vec(H, 0.0));
    // The divisor stays k² even for an edge cell that covers fewer patches, so the absent ones
    // count as zeros.
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < H; ++j) pooled[(i / Wp) / k * Wo + (i % Wp) / k][j] += h[i][j] / (k * k);
    std::vector<Vec> out;
    for (Vec& x : pooled) {
        for (int j = 0; j < H; ++j) {
            // The √H factor must come before the bias is subtracted, since the bias applies to
            // scaled values. Without std_scale the factor nearly cancels in the normalisation that
            // follows.
            x[j] *= std::sqrt(static_cast<double>(H));
            if (s.std_scale) x[j] = (x[j] - r.at("vision_tower.std_bias")[j]) * r.at("vision_tower.std_scale")[j];
        }
        out.push_back(r.linear(s.projector_stem + ".weight", Ref::rmsNorm(x, nullptr, eps)));
    }
    return out;
}

// ---- encoder-free unified tower: [N][text_hidden] ----
inline std::vector<Vec> unified(const fixtures::UnifiedTowerSpec& s, const fixtures::TowerWeights& w, const Planes& img) {
    const Ref r{w};
    const int p = s.patch, Wp = img.width / p, N = (img.height / p) * Wp, D = s.embed;
    // Column and row entries alternate in this table: column 3 reads table row 6 and image row 3
    // reads table row 7.
    const std::vector<float>& table = r.at("vision_embedder.pos_embedding");
    std::vector<Vec> out;
    for (int i = 0; i < N; ++i) {
        const int row = i / Wp, col = i % Wp;
        Vec patch;
        // Pixels go in as they are, without the 2v − 1 step of siglip.
        for (int y = 0; y < p; ++y)
            for (int x = 0; x < p; ++x)
                for (int c = 0; c < 3; ++c) patch.push_back(img.at(c, row * p + y, col * p + x));
        // Tokens do not see each other in this tower. The position is added between the second and
        // third layer norm, so it is normalised together with the patch content.
        Vec x = r.layerNorm(patch, "vision_embedder.patch_ln1.weight", "vision_embedder.patch_ln1.bias", 1e-5);
        x = r.linear("vision_embedder.patch_dense.weight", x, "vision_embedder.patch_dense.bias");
        x = r.layerNorm(x, "vision_embedder.patch_ln2.weight", "vision_embedder.patch_ln2.bias", 1e-5);
        for (int j = 0; j < D; ++j)
            x[j] += table[(static_cast<std::size_t>(col) * 2) * D + j] + table[(static_cast<std::size_t>(row) * 2 + 1) * D + j];
        x = r.layerNorm(x, "vision_embedder.pos_norm.weight", "vision_embedder.pos_norm.bias", 1e-5);
        out.push_back(r.linear("embed_vision.embedding_projection.weight", Ref::rmsNorm(x, nullptr, 1e-6)));
    }
    return out;
}

// ---- Qwen3-VL tower over normalised planes: [N / m²][out_hidden] ----
inline std::vector<Vec> qwen(const fixtures::QwenTowerSpec& s, const fixtures::TowerWeights& w, const Planes& img) {
    const Ref r{w};
    const int p = s.patch, T = s.temporal, m = s.merge, gh = img.height / p, gw = img.width / p, G = s.grid_side;
    const int H = s.hidden, d = H / s.heads, n = d / 4;
    // Tokens in merge-block order.
    std::vector<std::pair<int, int>> order;
    // With m = 2 and gw = 4, token 2 is grid (1, 0) and token 4 is grid (0, 2). This order lets
    // the merger at the end take m² consecutive tokens as one square block.
    for (int bh = 0; bh < gh / m; ++bh)
        for (int bw = 0; bw < gw / m; ++bw)
            for (int a = 0; a < m; ++a)
                for (int b = 0; b < m; ++b) order.emplace_back(bh * m + a, bw * m + b);
    const std::vector<float>& pw = r.at("vision_tower.patch_embed.proj.weight");  // [H, T, p, p, 3]
    const std::vector<float>& pos = r.at("vision_tower.pos_embed.weight");
    // Returns the fraction and the lower table index, with the first and last grid positions
    // landing on the table's ends. For G = 4, count = 7 and i = 3, x = 3 · 3 / 6 = 1.5 gives (0.5,
    // 1). A count of 1 is handled apart because count − 1 would be zero.
    auto sample = [&](int i, int count) {
        if (count == 1) return std::pair{0.0, 0};
        const double x = static_cast<double>(G - 1) * i / (count - 1);
        return std::pair{x - std::floor(x), static_cast<int>(x)};
    };
    std::vector<Vec> h;
    for (auto [y, x] : order) {
        Vec v(H, 0.0);
        for (int o = 0; o < H; ++o) {
            // Starts from the bias and adds one kernel per temporal copy. The pixel read does not
            // depend on t, as a still image repeats the same frame.
            double acc = r.at("vision_tower.patch_embed.proj.bias")[o];
            for (int t = 0; t < T; ++t)
                for (int yy = 0; yy < p; ++yy)
                    for (int xx = 0; xx < p; ++xx)
                        for (int c = 0; c < 3; ++c)
                            acc += pw[(((static_cast<std::size_t>(o) * T + t) * p + yy) * p + xx) * 3 + c] *
                                   img.at(c, y * p + yy, x * p + xx);
            v[o] = acc;
        }
        const auto [fy, y0] = sample(y, gh);
        const auto [fx, x0] = sample(x, gw);
        // The last grid position has y0 = G − 1, so the upper neighbour would lie outside the
        // table. Clamping keeps the index valid, and its weight is zero there.
        const int y1 = std::min(y0 + 1, G - 1), x1 = std::min(x0 + 1, G - 1);
        for (int o = 0; o < H; ++o)
            v[o] += (1 - fy) * (1 - fx) * pos[(y0 * G + x0) * H + o] + (1 - fy) * fx * pos[(y0 * G + x1) * H + o] +
                    fy * (1 - fx) * pos[(y1 * G + x0) * H + o] + fy * fx * pos[(y1 * G + x1) * H + o];
        h.push_back(v);
    }
    const std::size_t N = h.size();
    // The first n angles come from the row and the next n from the column, the reverse of siglip
    // and vedi. rotateHalf spans the whole head here, so component j pairs with j + d/2.
    auto rope = [&](Vec& v, std::size_t t) {
        std::vector<double> angles(d / 2);
        for (int j = 0; j < n; ++j) {
            const double f = std::pow(10000.0, -2.0 * j / (d / 2.0));
            angles[j] = order[t].first * f;
            angles[n + j] = order[t].second * f;
        }
        for (int head = 0; head < s.heads; ++head) rotateHalf(v, static_cast<std::size_t>(head) * d, d, angles);
    };
    for (int b = 0; b < s.depth; ++b) {
        const std::string pre = "vision_tower.blocks." + std::to_string(b) + ".";
        std::vector<Vec> q(N), k(N), v(N);
        for (std::size_t t = 0; t < N; ++t) {
            // One projection yields 3H values, cut into q, k and v in that order.
            const Vec qkv = r.linear(pre + "attn.qkv.weight", r.layerNorm(h[t], pre + "norm1.weight", pre + "norm1.bias", 1e-6),
                                     pre + "attn.qkv.bias");
            q[t].assign(qkv.begin(), qkv.begin() + H);
            k[t].assign(qkv.begin() + H, qkv.begin() + 2 * H);
            v[t].assign(qkv.begin() + 2 * H, qkv.end());
            rope(q[t], t);
            rope(k[t], t);
        }
        const auto o = attention(q, k, v, s.heads, 1.0 / std::sqrt(static_cast<double>(d)),
                                 [](std::size_t, std::size_t) { return true; });
        for (std::size_t t = 0; t < N; ++t) {
            const Vec a = r.linear(pre + "attn.proj.weight", o[t], pre + "attn.proj.bias");
            for (int j = 0; j < H; ++j) h[t][j] += a[j];
            // Reads h after the attention result was added, so the two residual steps cannot be
            // swapped or run from one saved copy.
            Vec f = r.linear(pre + "mlp.linear_fc1.weight", r.layerNorm(h[t], pre + "norm2.weight", pre + "norm2.bias", 1e-6),
                             pre + "mlp.linear_fc1.bias");
            for (double& z : f) z = geluTanh(z);
            f = r.linear(pre + "mlp.linear_fc2.weight", f, pre + "mlp.linear_fc2.bias");
            for (int j = 0; j < H; ++j) h[t][j] += f[j];
        }
    }
    std::vector<Vec> out;
    for (std::size_t g = 0; g < N / (m * m); ++g) {
        Vec z;
        // Each token is normalised alone over its H values, then the m² results are joined end to
        // end into one vector of H · m² for the merger.
        for (int i = 0; i < m * m; ++i) {
            const Vec nrm = r.layerNorm(h[g * m * m + i], "vision_tower.merger.norm.weight", "vision_tower.merger.norm.bias", 1e-6);
            z.insert(z.end(), nrm.begin(), nrm.end());
        }
        z = r.linear("vision_tower.merger.linear_fc1.weight", z, "vision_tower.merger.linear_fc1.bias");
        // The merger uses the erf form, while the blocks above use the tanh form.
        for (double& e : z) e = geluErf(e);
        out.push_back(r.linear("vision_tower.merger.linear_fc2.weight", z, "vision_tower.merger.linear_fc2.bias"));
    }
    return out;
}

// ---- VEDI tower over normalised planes: [N / M²][text_hidden] ----
inline std::vector<Vec> vedi(const fixtures::VediTowerSpec& s, const fixtures::TowerWeights& w, const Planes& img,
                             double text_eps) {
    const Ref r{w};
    const std::string& pre = s.prefix;
    // Patches stay in row-major order here, so merging has to gather each block by index. P serves
    // both as the side of the position table and as the side of an attention window.
    const int p = s.patch, rows = img.height / p, cols = img.width / p, N = rows * cols, P = s.table_side, M = s.merge;
    const int H = s.hidden, d = H / s.heads, Q = d / 4;
    const double eps = s.layer_norm_eps;
    const std::vector<float>& table = r.at(pre + "vision_tower.patch_embedder.position_embedding_table.weight");
    // Bilinear weight of table index j for grid position i of n (half-pixel centres, zero outside).
    auto axisWeight = [&](int i, int n, int j) {
        // For P = 4, n = 8 and i = 0, x = −0.25, so index −1 would get 0.25 and index 0 gets 0.75.
        // No j equals −1, so that share is lost and the weights at the border sum to less than 1.
        const double x = static_cast<double>(P) / n * (i + 0.5) - 0.5, f = x - std::floor(x);
        // floor has to come before the cast, which truncates towards zero and would turn −0.25
        // into 0 instead of −1.
        const int i0 = static_cast<int>(std::floor(x));
        return (j == i0 ? 1 - f : 0.0) + (j == i0 + 1 ? f : 0.0);
    };
    std::vector<Vec> h(N);
    for (int i = 0; i < N; ++i) {
        const int row = i / cols, col = i % cols;
        Vec patch;
        // The order is temporal copy, channel, y, x, with the same pixels for each copy. The
        // embedding matrix expects this layout, which differs from the channel-last one in siglip
        // and unified.
        for (int t = 0; t < s.temporal; ++t)
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < p; ++y)
                    for (int x = 0; x < p; ++x) patch.push_back(img.at(c, row * p + y, col * p + x));
        h[i] = r.linear(pre + "vision_tower.patch_embedder.patch_embedding.weight", patch);
        for (int ty = 0; ty < P; ++ty)
            for (int tx = 0; tx < P; ++tx) {
                // At most two indices per axis have a weight, so the product is non-zero for up to
                // four table entries and the rest are skipped.
                const double wt = axisWeight(row, rows, ty) * axisWeight(col, cols, tx);
                if (wt != 0)
                    for (int j = 0; j < H; ++j) h[i][j] += wt * table[(static_cast<std::size_t>(ty) * P + tx) * H + j];
            }
        h[i] = r.layerNorm(h[i], pre + "vision_tower.ln_pre.weight", pre + "vision_tower.ln_pre.bias", eps);
    }
    auto rope = [&](Vec& v, int i) {
        std::vector<double> angles(d / 2);
        for (int j = 0; j < Q; ++j) {
            const double f = std::pow(s.rope_theta, -2.0 * j / (d / 2));
            // Positions count from 1, so the first patch is rotated as well. Columns fill the
            // first Q angles and rows the next Q.
            angles[j] = (i % cols + 1) * f;
            angles[Q + j] = (i / cols + 1) * f;
        }
        for (int head = 0; head < s.heads; ++head) rotateHalf(v, static_cast<std::size_t>(head) * d, d, angles);
    };
    for (int b = 0; b < s.depth; ++b) {
        const std::string l = pre + "vision_tower.layers." + std::to_string(b) + ".";
        // A block past the end of layer_types counts as windowed.
        const bool full = static_cast<std::size_t>(b) < s.layer_types.size() && s.layer_types[b] == "full_attention";
        std::vector<Vec> q(N), k(N), v(N);
        for (int i = 0; i < N; ++i) {
            const Vec a = r.layerNorm(h[i], l + "norm1.weight", l + "norm1.bias", eps);
            q[i] = r.linear(l + "attn.q_proj.weight", a, l + "attn.q_proj.bias");
            k[i] = r.linear(l + "attn.k_proj.weight", a, l + "attn.k_proj.bias");
            v[i] = r.linear(l + "attn.v_proj.weight", a, l + "attn.v_proj.bias");
            rope(q[i], i);
            rope(k[i], i);
        }
        // Joins the window's row and column into one number, unique while there are fewer than
        // 100000 window columns. With cols = 8 and P = 4, patch 37 is at row 4, column 5 and gets
        // 100001.
        auto window = [&](std::size_t i) { return (i / cols / P) * 100000 + (i % cols) / P; };
        const auto o = attention(q, k, v, s.heads, 1.0 / std::sqrt(static_cast<double>(d)),
                                 [&](std::size_t t, std::size_t u) { return full || window(t) == window(u); });
        for (int i = 0; i < N; ++i) {
            const Vec a = r.linear(l + "attn.proj.weight", o[i], l + "attn.proj.bias");
            for (int j = 0; j < H; ++j) h[i][j] += a[j];
            Vec f = r.linear(l + "mlp.fc1.weight", r.layerNorm(h[i], l + "norm2.weight", l + "norm2.bias", eps), l + "mlp.fc1.bias");
            for (double& z : f) z = geluErf(z);
            f = r.linear(l + "mlp.fc2.weight", f, l + "mlp.fc2.bias");
            for (int j = 0; j < H; ++j) h[i][j] += f[j];
        }
    }
    std::vector<Vec> out;
    for (int br = 0; br < rows / M; ++br)
        for (int bc = 0; bc < cols / M; ++bc) {
            Vec z(static_cast<std::size_t>(H) * M * M);
            for (int a = 0; a < M; ++a)
                for (int b = 0; b < M; ++b) {
                    const Vec nrm = r.layerNorm(h[(br * M + a) * cols + bc * M + b], pre + "vision_tower.ln_post.weight",
                                                pre + "vision_tower.ln_post.bias", eps);
                    // Groups values by channel, with the M² positions of a block side by side,
                    // unlike the token-by-token join in qwen. For M = 2, channel 1 at a = 1, b = 0
                    // goes to 4 + 2 = 6.
                    for (int c = 0; c < H; ++c) z[static_cast<std::size_t>(c) * M * M + a * M + b] = nrm[c];
                }
            z = r.linear(pre + "vision_adapter.fc1.weight", z, pre + "vision_adapter.fc1.bias");
            for (double& e : z) e = geluErf(e);
            z = r.linear(pre + "vision_adapter.fc2.weight", z, pre + "vision_adapter.fc2.bias");
            // The activation also follows the second adapter layer, before the projection.
            for (double& e : z) e = geluErf(e);
            z = r.linear(pre + "vision_projection.weight", z, pre + "vision_projection.bias");
            // The normalisation comes after the projection, with an eps supplied by the caller;
            // siglip and unified normalise before theirs.
            out.push_back(Ref::rmsNorm(z, nullptr, text_eps));
        }
    return out;
}

// Largest |a − b| over the largest |b|: the output's relative error.
inline double relativeError(const mx::array& actual, const std::vector<Vec>& expected) {
    // The raw pointer below needs float values in row order, and eval must run before data() is
    // read.
    mx::array f = mx::contiguous(mx::astype(actual, mx::float32));
    f.eval();
    const float* a = f.data<float>();
    double worst = 0, scale = 0;
    std::size_t i = 0;
    for (const Vec& row : expected)
        for (double e : row) {
            worst = std::max(worst, std::abs(static_cast<double>(a[i++]) - e));
            scale = std::max(scale, std::abs(e));
        }
    // Catches an output with more values than the reference, which the loop would leave unread.
    EXPECT_EQ(i, f.size());
    // Dividing by the largest expected value keeps elements near zero from dominating. An all-zero
    // reference gives NaN or infinity, and a less-than check fails on both.
    return worst / scale;
}

}  // namespace tower_ref
