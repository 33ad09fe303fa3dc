/*
 * Computes reference logits for small dense models in plain float and double loops, and drives the
 * real Transformer over the same weights so the two can be compared. loadDense writes a model
 * folder, reads it back and builds the model, while Reference reads the float weights that the
 * writer returned. Sequence feeds token chunks through the model with one cache, and relativeError
 * reduces the two sets of rows to a single number. Reference keeps no cache between calls: it runs
 * a whole sequence from position 0.
 */
#pragma once
// A plain float32 forward of the tiny dense fixture models, written from the
// model definition and independent of the array runtime, plus helpers that
// load a fixture folder into a Transformer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/dense_model.h"
#include "kv/kv_cache.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace dense_test {

using Vec = std::vector<float>;

// y[out] = m[out, in] · x, accumulated in double.
inline Vec linear(const Vec& m, const Vec& x) {
    // The output width comes from the matrix size, so x must not be empty and m must hold whole
    // rows of x.size() values.
    const std::size_t in = x.size(), out = m.size() / in;
    Vec y(out);
    for (std::size_t o = 0; o < out; ++o) {
        double acc = 0;
        for (std::size_t i = 0; i < in; ++i) acc += static_cast<double>(m[o * in + i]) * x[i];
        y[o] = static_cast<float>(acc);
    }
    return y;
}

// A fixed pseudo-random prompt of n ids below vocab.
inline std::vector<int> promptTokens(int n, int vocab) {
    std::vector<int> ids;
    // The ids depend only on i and vocab: with vocab 200 they begin 11, 48, 85. A longer prompt
    // therefore starts with the ids of a shorter one.
    for (int i = 0; i < n; ++i) ids.push_back((i * 37 + 11) % vocab);
    return ids;
}

// ids[begin, end) as a [1, end - begin] int32 array.
inline mx::array tokenArray(const std::vector<int>& ids, int begin, int end) {
    std::vector<std::int32_t> part(ids.begin() + begin, ids.begin() + end);
    return mx::array(part, {1, end - begin});
}

// Rows [L][width] of the first sequence of a [B, L, width] array, as floats.
inline std::vector<Vec> rows(const mx::array& a) {
    // The cast comes first because the buffer is read as raw floats below, and eval is needed
    // because arrays are lazy and have no data until then.
    mx::array f = mx::astype(a, mx::float32);
    f.eval();
    const int L = f.shape(1), W = f.shape(2);
    // The copy takes the buffer as packed rows: row t of the first sequence starts at t * W.
    const float* p = f.data<float>();
    std::vector<Vec> out(L);
    for (int t = 0; t < L; ++t) out[t].assign(p + t * W, p + (t + 1) * W);
    return out;
}

// Largest absolute difference relative to the reference's largest magnitude.
inline double relativeError(const std::vector<Vec>& got, const std::vector<Vec>& want) {
    // The small starting scale keeps the division defined when the reference is all zeros.
    double worst = 0, scale = 1e-6;
    // A missing row gives a huge error instead of an exception, so a failed forward that yielded
    // no rows also fails the caller's tolerance.
    if (got.size() != want.size()) return 1e30;
    for (std::size_t t = 0; t < want.size(); ++t) {
        if (got[t].size() != want[t].size()) return 1e30;
        for (std::size_t i = 0; i < want[t].size(); ++i) {
            worst = std::max(worst, std::abs(static_cast<double>(got[t][i]) - want[t][i]));
            scale = std::max(scale, std::abs(static_cast<double>(want[t][i])));
        }
    }
    return worst / scale;
}

// One sequence: its KV cache, recurrent state table and position.
struct Sequence {
    kv::KVCache cache;
    std::vector<kv::HybridState> states;
    std::uint64_t position = 0;
    // Points at the three members above, so a Sequence must stay where it was built: a copy's ctx
    // would still refer to the cache, states and position of the first object.
    transformer::ForwardCtx ctx;

    explicit Sequence(const transformer::Transformer& model)
        : cache(*kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {})) {
        ctx.cache = &cache;
        ctx.hybrid_states = &states;
        ctx.position = &position;
    }
    // The context carries over from call to call, so chunks must be passed in order and without
    // gaps. A failed forward is recorded as a test failure and returns no rows, which lets the
    // test carry on.
    std::vector<Vec> step(transformer::Transformer& model, const std::vector<int>& ids, int begin, int end) {
        auto logits = model.forwardWith(ctx, tokenArray(ids, begin, end));
        EXPECT_TRUE(logits) << (logits ? "" : logits.error().name + ": " + logits.error().detail);
        return logits ? rows(*logits) : std::vector<Vec>{};
    }
    // The sequence run in chunks of the given sizes, all rows of logits.
    std::vector<Vec> run(transformer::Transformer& model, const std::vector<int>& ids, const std::vector<int>& chunks) {
        std::vector<Vec> out;
        // Chunks {3, 1} run ids [0, 3) and then [3, 4). Their sum must not exceed ids.size().
        int at = 0;
        for (int n : chunks) {
            std::vector<Vec> part = step(model, ids, at, at + n);
            out.insert(out.end(), part.begin(), part.end());
            at += n;
        }
        return out;
    }
};

// Holds references, so the spec and the weights must outlive it. Weights are looked up by name
// with at(), which throws when a name is absent.
struct Reference {
    const fixtures::DenseModelSpec& desc;
    const fixtures::DenseWeights& w;

    bool gemma() const { return desc.model_type.starts_with("gemma3"); }
    bool qkNorm() const { return desc.model_type == "qwen3" || gemma(); }
    // With a pattern of 3, layers 2 and 5 are global and the others use the sliding window. Models
    // outside the gemma() family have no local layers.
    bool global(int layer) const {
        return !gemma() || layer % desc.sliding_window_pattern == desc.sliding_window_pattern - 1;
    }

    Vec linear(const std::string& name, const Vec& x) const { return dense_test::linear(w.at(name), x); }

    // Normalises the slice [start, start + n) and copies the rest unchanged; n = 0 means the whole
    // vector. The weight is indexed from 0 whatever the start, so all heads share one weight of
    // head size.
    Vec rmsNorm(const Vec& x, const std::string& name, std::size_t start = 0, std::size_t n = 0) const {
        const Vec& g = w.at(name);
        if (n == 0) n = x.size();
        Vec y = x;
        double ss = 0;
        for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[start + i]) * x[start + i];
        const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + desc.rms_norm_eps);
        // For gemma() models the stored weight is an offset from one: a stored 0 leaves the
        // normalised value unscaled.
        for (std::size_t i = 0; i < n; ++i)
            y[start + i] = static_cast<float>(x[start + i] * inv * (g[i] + (gemma() ? 1.0f : 0.0f)));
        return y;
    }

    // Rotates pairs (j, j + d/2) of every head in place.
    void rope(Vec& x, int heads, int pos, bool global_layer) const {
        const int d = desc.head_dim, half = d / 2;
        // Local layers of gemma() models have their own base and unscaled positions. Global ones
        // divide the position by the scaling factor: with a factor of 8, position 16 turns like
        // position 2.
        const double base = gemma() && !global_layer ? desc.rope_local_base_freq : desc.rope_theta;
        const double scale = gemma() && global_layer ? 1.0 / desc.rope_scaling_factor : 1.0;
        for (int h = 0; h < heads; ++h) {
            float* v = x.data() + h * d;
            for (int j = 0; j < half; ++j) {
                // With d = 8 and base 10000, pair 0 turns by pos and pair 1 by pos / 10. Position
                // 0 leaves the vector as it is.
                const double angle = scale * pos * std::pow(base, -2.0 * j / d);
                // Both values are read before either is written, since each result needs the two
                // old ones.
                const double a = v[j], b = v[j + half];
                v[j] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
                v[j + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
            }
        }
    }

    // The tanh approximation of GELU, which tends to x for large inputs and to 0 for very negative
    // ones.
    static float gelu(float x) {
        return 0.5f * x * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * x * x * x)));
    }

    // Logits [T, vocab] of a whole sequence run from position 0.
    std::vector<Vec> logits(const std::vector<int>& tokens) const {
        const int H = desc.hidden, D = desc.head_dim, Hq = desc.heads, Hkv = desc.kv_heads;
        const int T = static_cast<int>(tokens.size());
        const Vec& embed = w.at("model.embed_tokens.weight");
        std::vector<Vec> x(T);
        for (int t = 0; t < T; ++t) {
            // Token 2 with H = 64 takes embedding values [128, 192), so ids must be below the
            // vocabulary size. gemma() models then scale the row by the square root of H.
            x[t].assign(embed.begin() + tokens[t] * H, embed.begin() + (tokens[t] + 1) * H);
            if (gemma())
                for (float& v : x[t]) v *= std::sqrt(static_cast<float>(H));
        }
        // Kept for all layers through the whole pass, because the last layers may read the keys
        // and values of an earlier one.
        std::vector<std::vector<Vec>> keys(desc.layers), values(desc.layers);
        // Without a positive query scalar the head size is used: 256 gives a factor of 1/16.
        const double qscale =
            1.0 / std::sqrt(static_cast<double>(desc.query_pre_attn_scalar > 0 ? desc.query_pre_attn_scalar : D));
        for (int l = 0; l < desc.layers; ++l) {
            const std::string p = "model.layers." + std::to_string(l) + ".";
            const bool g = global(l);
            // With 6 layers of which 2 share, layers 4 and 5 compute queries but no keys or
            // values.
            const bool shared = l >= desc.layers - desc.kv_shared_layers;
            std::vector<Vec> q(T);
            std::vector<Vec>& k = keys[l];
            std::vector<Vec>& v = values[l];
            k.resize(T), v.resize(T);
            for (int t = 0; t < T; ++t) {
                Vec xn = rmsNorm(x[t], p + "input_layernorm.weight");
                q[t] = linear(p + "self_attn.q_proj.weight", xn);
                // Queries are normalised head by head before the rotation; keys below follow the
                // same order.
                if (qkNorm())
                    for (int h = 0; h < Hq; ++h) q[t] = rmsNorm(q[t], p + "self_attn.q_norm.weight", h * D, D);
                rope(q[t], Hq, t, g);
                if (shared) continue;
                k[t] = linear(p + "self_attn.k_proj.weight", xn);
                // Must run before k[t] is normalised and rotated: when values reuse the key
                // projection, they take its raw output.
                v[t] = desc.value_is_key ? k[t] : linear(p + "self_attn.v_proj.weight", xn);
                if (qkNorm())
                    for (int h = 0; h < Hkv; ++h) k[t] = rmsNorm(k[t], p + "self_attn.k_norm.weight", h * D, D);
                rope(k[t], Hkv, t, g);
            }
            if (shared) {
                // The nearest lower layer of the same kind that keeps its own keys.
                int source = desc.layers - desc.kv_shared_layers - 1;
                while (source > 0 && global(source) != g) --source;
                k = keys[source];
                v = values[source];
            }
            for (int t = 0; t < T; ++t) {
                Vec attn(Hq * D, 0.0f);
                for (int h = 0; h < Hq; ++h) {
                    // Query heads share key heads in equal groups: with 4 query and 2 key heads,
                    // heads 0 and 1 read key head 0. Hq must be a multiple of Hkv.
                    const int kh = h / (Hq / Hkv);
                    // The window counts the current position: with a window of 8, t = 10 sees
                    // positions 3 to 10. The loop below ends at t, which makes the attention
                    // causal.
                    const int first = g || !gemma() ? 0 : std::max(0, t - desc.sliding_window + 1);
                    std::vector<double> scores;
                    double mx = -1e300;
                    for (int s = first; s <= t; ++s) {
                        double dot = 0;
                        for (int j = 0; j < D; ++j) dot += static_cast<double>(q[t][h * D + j]) * k[s][kh * D + j];
                        scores.push_back(dot * qscale);
                        mx = std::max(mx, scores.back());
                    }
                    double sum = 0;
                    // Subtracting the maximum makes the largest exponential 1, so none overflows.
                    // The scores are replaced in place while they are summed.
                    for (double& s : scores) sum += (s = std::exp(s - mx));
                    for (int s = first; s <= t; ++s)
                        for (int j = 0; j < D; ++j)
                            attn[h * D + j] += static_cast<float>(scores[s - first] / sum * v[s][kh * D + j]);
                }
                Vec o = linear(p + "self_attn.o_proj.weight", attn);
                Vec h1(H), hn;
                // The weight named post_attention_layernorm has two roles: here it normalises the
                // attention output before the residual is added, in the other branch it normalises
                // the sum that enters the MLP.
                if (gemma()) {
                    Vec on = rmsNorm(o, p + "post_attention_layernorm.weight");
                    for (int i = 0; i < H; ++i) h1[i] = x[t][i] + on[i];
                    hn = rmsNorm(h1, p + "pre_feedforward_layernorm.weight");
                } else {
                    for (int i = 0; i < H; ++i) h1[i] = x[t][i] + o[i];
                    hn = rmsNorm(h1, p + "post_attention_layernorm.weight");
                }
                Vec gate = linear(p + "mlp.gate_proj.weight", hn), up = linear(p + "mlp.up_proj.weight", hn);
                for (std::size_t i = 0; i < gate.size(); ++i) {
                    // The second form is SiLU, x times sigmoid(x), written as one division.
                    const float a = gemma() ? gelu(gate[i]) : gate[i] / (1.0f + std::exp(-gate[i]));
                    gate[i] = a * up[i];
                }
                Vec m = linear(p + "mlp.down_proj.weight", gate);
                if (gemma()) m = rmsNorm(m, p + "post_feedforward_layernorm.weight");
                // The residual is taken from h1, not from its normalised copy hn.
                for (int i = 0; i < H; ++i) x[t][i] = h1[i] + m[i];
            }
        }
        std::vector<Vec> out(T);
        const std::string head = desc.tied ? "model.embed_tokens.weight" : "lm_head.weight";
        for (int t = 0; t < T; ++t) {
            // A tied model multiplies by the embedding matrix itself, whose rows are one per
            // token, so the result has one logit per vocabulary id.
            out[t] = linear(head, rmsNorm(x[t], "model.norm.weight"));
            if (desc.softcap > 0)
                for (float& v : out[t]) v = std::tanh(v / desc.softcap) * desc.softcap;
        }
        return out;
    }
};

// A fixture folder loaded into a Transformer (the weight map is kept alive
// beside the model, which borrows from it).
struct LoadedDense {
    fixtures::TempDir dir;
    fixtures::DenseWeights weights;
    model::ModelConfig config;
    weight_map::WeightMap map;
    // Declared last so that it is destroyed first, before the map it borrows from.
    transformer::Transformer model;
};

// A model folder's configuration and weight map as the server reads them
// (prefix resolved); nullopt when either fails.
struct FolderCheckpoint {
    model::ModelConfig config;
    weight_map::WeightMap map;
};
inline std::optional<FolderCheckpoint> readFolder(const std::filesystem::path& folder) {
    auto config = model::parseConfig(folder.string());
    if (!config) return std::nullopt;
    auto map = model::loadWeightsOpt(folder.string(), false);
    if (!map) return std::nullopt;
    FolderCheckpoint out{std::move(*config), std::move(*map)};
    model::resolveWeightPrefix(out.config, out.map);
    return out;
}

// `write(folder)` writes a model folder and returns its float weights; the
// folder is then loaded as the server would. Null when anything fails.
template <class Write>
std::unique_ptr<LoadedDense> loadWritten(Write write) {
    // Allocated on the heap so that the map keeps its address when the pointer is handed to the
    // caller.
    auto out = std::make_unique<LoadedDense>();
    out->weights = write(out->dir.path());
    auto checkpoint = readFolder(out->dir.path());
    if (!checkpoint) return nullptr;
    out->config = std::move(checkpoint->config);
    out->map = std::move(checkpoint->map);
    // Built from the members of out, after the moves above: a model built from the checkpoint's
    // map would borrow from a local that ends with this function.
    auto built = transformer::Transformer::init(out->config, out->map);
    if (!built) return nullptr;
    out->model = std::move(*built);
    return out;
}

inline std::unique_ptr<LoadedDense> loadDense(const fixtures::DenseModelSpec& desc) {
    return loadWritten([&](const std::filesystem::path& folder) { return fixtures::writeDenseModel(folder, desc); });
}

}  // namespace dense_test
