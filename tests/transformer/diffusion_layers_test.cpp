// The layers of a diffusion model: the canvas attention against a float
// reference (the canvas sees the cached context, on local layers only the
// last W − 1 positions once W are cached, and every canvas position; the
// cache is only read), and the encoder's layer scalars of prompt encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "array_checks.h"
#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "kv/kv_cache.h"
#include "mx/ops.h"
#include "transformer/diffusion_attention.h"
#include "transformer/moe_layers.h"

namespace diffusion_layers_test {

using Vec = std::vector<float>;

// The head size, key/value head count and rotary base of one layer, which differ between local and
// global layers.
struct Geometry {
    int D, Hkv;
    double base;
};

// GoogleTest makes a new fixture for each test and runs SetUp again, so a test may change the
// model's config or layer weights without affecting the next one.
class DiffusionLayers : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is written from desc_, the same spec that the reference reads its sizes from.
        // A fatal failure here keeps the test body from running.
        loaded_ = dense_test::loadWritten(
            [&](const std::filesystem::path& folder) { return fixtures::writeMoeModel(folder, desc_); });
        ASSERT_TRUE(loaded_);
    }

    transformer::Transformer& model() { return loaded_->model; }
    // Returns the float weight that the writer handed back, not the one the model loaded; at()
    // throws on a wrong suffix.
    const Vec& at(int layer, const std::string& suffix) const {
        return loaded_->weights.at("model.decoder.layers." + std::to_string(layer) + ".self_attn." + suffix);
    }
    Geometry geometry(int layer) const {
        const bool global = layer % desc_.sliding_window_pattern == desc_.sliding_window_pattern - 1;
        return global ? Geometry{desc_.global_head_dim, desc_.global_kv_heads, desc_.rope_theta}
                      : Geometry{desc_.head_dim, desc_.kv_heads, desc_.rope_local_base_freq};
    }

    // A cache holding the keys and values of an n-token context.
    std::unique_ptr<kv::KVCache> contextCache(int n) {
        auto cache = std::make_unique<kv::KVCache>(*kv::KVCache::initWithConfigAndHeadDim(desc_.layers, {}));
        // With no context the forward is skipped and the entries stay empty, which reference()
        // recognises by a length of 0.
        if (n == 0) return cache;
        // The context, states and position live only for this one forward. The cache is what the
        // caller keeps.
        transformer::ForwardCtx ctx;
        std::vector<kv::HybridState> states;
        std::uint64_t position = 0;
        ctx.cache = cache.get();
        ctx.hybrid_states = &states;
        ctx.position = &position;
        // The same ids come out for the same n, so a context can be rebuilt exactly.
        const std::vector<int> ids = dense_test::promptTokens(n, 200);
        EXPECT_TRUE(model().forwardWith(ctx, dense_test::tokenArray(ids, 0, n)));
        return cache;
    }

    // Rows [positions][Hkv·D] of the keys or values stored for a layer.
    static std::vector<Vec> cachedRows(const mx::array& buffer, std::uint64_t len) {
        // The buffer is laid out by head, then position, with room for cap positions, of which
        // only the first len are read. With cap = 256 and D = 8, head 1 at position 3 starts at
        // (256 + 3) * 8 = 2072.
        const std::vector<float> all = blockcheck::toFloats(buffer);
        const int H = buffer.shape(1), cap = buffer.shape(2), D = buffer.shape(3);
        std::vector<Vec> rows(len, Vec(static_cast<std::size_t>(H * D)));
        for (std::uint64_t p = 0; p < len; ++p)
            for (int h = 0; h < H; ++h)
                for (int d = 0; d < D; ++d) rows[p][h * D + d] = all[(h * cap + p) * D + d];
        return rows;
    }

    // Works in place on one head. A null weight means a plain normalisation, and a given weight
    // multiplies as stored, with no added one.
    static void rmsNorm(float* v, int n, const Vec* weight, double eps) {
        double ss = 0;
        for (int i = 0; i < n; ++i) ss += double(v[i]) * v[i];
        const double inv = 1.0 / std::sqrt(ss / n + eps);
        for (int i = 0; i < n; ++i) v[i] = static_cast<float>(v[i] * inv * (weight ? (*weight)[i] : 1.0f));
    }
    // Rotates one head in place, pairing i with i + D/2 as the dense reference does.
    static void rope(float* head, int D, int pos, double base) {
        for (int i = 0; i < D / 2; ++i) {
            const double angle = pos * std::pow(base, -2.0 * i / D);
            const double a = head[i], b = head[i + D / 2];
            head[i] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
            head[i + D / 2] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
        }
    }

    // The attention output rows of canvas x (at positions offset ..) over the
    // context rows [first, cached) and the whole canvas.
    std::vector<Vec> reference(int layer, const std::vector<Vec>& x, int offset, const kv::KVEntry& entry,
                               std::uint64_t first) const {
        const Geometry g = geometry(layer);
        const int T = static_cast<int>(x.size()), H = desc_.heads;
        // A layer with the global head size takes its values from the key projection, so v_proj is
        // not looked up for it.
        const bool values_are_keys = g.D == desc_.global_head_dim;
        const double eps = desc_.rms_norm_eps;
        std::vector<Vec> keys, values;
        // An empty entry's buffers are not read, so the canvas then attends to itself alone.
        if (entry.len != 0) {
            keys = cachedRows(entry.k, entry.len);
            values = cachedRows(entry.v, entry.len);
            // Cached rows are used as stored: they get no further normalisation or rotation here.
            // first must not exceed the cached length.
            keys.erase(keys.begin(), keys.begin() + static_cast<long>(first));
            values.erase(values.begin(), values.begin() + static_cast<long>(first));
        }
        std::vector<Vec> q(T);
        for (int t = 0; t < T; ++t) {
            q[t] = dense_test::linear(at(layer, "q_proj.weight"), x[t]);
            Vec k = dense_test::linear(at(layer, "k_proj.weight"), x[t]);
            // Projected from the input again instead of copied from k, since k is normalised and
            // rotated in place below and values must not be rotated.
            Vec v = dense_test::linear(at(layer, values_are_keys ? "k_proj.weight" : "v_proj.weight"), x[t]);
            for (int h = 0; h < H; ++h) {
                rmsNorm(q[t].data() + h * g.D, g.D, &at(layer, "q_norm.weight"), eps);
                // The canvas continues the context's positions: after 5 context tokens, canvas row
                // 0 is rotated as position 5.
                rope(q[t].data() + h * g.D, g.D, offset + t, g.base);
            }
            for (int h = 0; h < g.Hkv; ++h) {
                rmsNorm(k.data() + h * g.D, g.D, &at(layer, "k_norm.weight"), eps);
                rope(k.data() + h * g.D, g.D, offset + t, g.base);
                // Values are normalised too, but without a learned weight and without rotation.
                rmsNorm(v.data() + h * g.D, g.D, nullptr, eps);
            }
            // Canvas rows go after the kept context, so one list covers everything the canvas can
            // see.
            keys.push_back(k);
            values.push_back(v);
        }
        std::vector<Vec> out(T);
        // Starts only after all canvas keys and values are in the list, because a canvas row also
        // attends to the rows after it.
        for (int t = 0; t < T; ++t) {
            Vec o(static_cast<std::size_t>(H * g.D), 0.0f);
            for (int h = 0; h < H; ++h) {
                // Maps a query head to its group's key head: with 4 query and 2 key heads, heads 2
                // and 3 use key head 1.
                const int kh = h / (H / g.Hkv);
                std::vector<double> p(keys.size());
                double top = -1e300, sum = 0;
                for (std::size_t s = 0; s < keys.size(); ++s) {
                    double dot = 0;
                    // The product is used as the score directly, with no scale by head size and no
                    // mask. Dropping the early context rows has already applied the window.
                    for (int d = 0; d < g.D; ++d) dot += double(q[t][h * g.D + d]) * keys[s][kh * g.D + d];
                    top = std::max(top, p[s] = dot);
                }
                // The softmax is shifted by the top score so that the exponentials stay at or
                // below 1.
                for (double& e : p) sum += (e = std::exp(e - top));
                for (std::size_t s = 0; s < keys.size(); ++s)
                    for (int d = 0; d < g.D; ++d) o[h * g.D + d] += static_cast<float>(p[s] / sum * values[s][kh * g.D + d]);
            }
            out[t] = dense_test::linear(at(layer, "o_proj.weight"), o);
        }
        return out;
    }

    fixtures::MoeModelSpec desc_ = fixtures::tinyDiffusionGemmaSpec();
    std::unique_ptr<dense_test::LoadedDense> loaded_;
};

TEST_F(DiffusionLayers, SeesTheKeptContextAndTheWholeCanvas) {
    struct Case {
        int layer, context, canvas, window;
        // For a local layer that has reached the window this is context − (W − 1): 20 − 7 = 13 and
        // 8 − 7 = 1.
        std::uint64_t first_kept;  // first context position the canvas sees
    };
    // The fixture's window W is 8; layer 2 is global.
    const Case cases[] = {
        {0, 0, 16, 8, 0},    // no context: the canvas attends to itself
        {0, 5, 16, 8, 0},    // shorter than W: all of it
        {0, 8, 16, 8, 1},    // exactly W: the last W − 1
        {1, 20, 12, 8, 13},  // longer: the last W − 1
        {2, 20, 16, 8, 0},   // a global layer keeps everything
        {0, 20, 16, 1, 0},   // W = 1 keeps the whole context
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("layer " + std::to_string(c.layer) + ", context " + std::to_string(c.context) + ", W " +
                     std::to_string(c.window));
        // Set before the context is run, so the cache is filled and the canvas attended under the
        // same window.
        model().config.sliding_window = static_cast<std::uint32_t>(c.window);
        auto cache = contextCache(c.context);
        transformer::ForwardCtx ctx;
        ctx.cache = cache.get();
        // The seed depends on the case, so a failing case can be repeated with the same input.
        const mx::array x = blockcheck::randn({1, c.canvas, desc_.hidden}, mx::bfloat16, 40 + c.layer + c.context);
        const transformer::MoeFullAttn& attn = model().moe->layers[c.layer].attn;
        auto out = transformer::diffusionDecoderAttn(model(), ctx, x, attn, c.layer, c.context);
        ASSERT_TRUE(out) << out.error().describe();
        EXPECT_EQ(out->shape(), (mx::Shape{1, c.canvas, desc_.hidden}));
        // The reference starts from the same bfloat16 input and the same cached context as the
        // layer, so the difference left to measure is that of the attention arithmetic. It reads
        // the cache after the call and so relies on the layer leaving it unchanged.
        const std::vector<Vec> want =
            reference(c.layer, dense_test::rows(x), c.context, cache->layers[c.layer], c.first_kept);
        // The error is relative to the largest reference value; the margin leaves room for
        // bfloat16 rounding against sums kept in double.
        EXPECT_LT(dense_test::relativeError(dense_test::rows(*out), want), 0.03);
    }
}

// Runs the same canvas twice on every layer, as repeated rounds over one prompt would.
TEST_F(DiffusionLayers, RepeatsARoundWithoutTouchingTheCache) {
    auto cache = contextCache(12);
    transformer::ForwardCtx ctx;
    ctx.cache = cache.get();
    const mx::array x = blockcheck::randn({1, 24, desc_.hidden}, mx::bfloat16, 9);
    for (int layer = 0; layer < desc_.layers; ++layer) {
        SCOPED_TRACE(layer);
        const transformer::MoeFullAttn& attn = model().moe->layers[layer].attn;
        auto first = transformer::diffusionDecoderAttn(model(), ctx, x, attn, layer, 12);
        auto second = transformer::diffusionDecoderAttn(model(), ctx, x, attn, layer, 12);
        ASSERT_TRUE(first && second);
        // Exact equality is the point: had the first call stored its canvas, the second would
        // attend to more rows and differ.
        EXPECT_EQ(blockcheck::maxAbsDiff(*first, *second), 0.0);
        // Appending the canvas would have made this 12 + 24 = 36.
        EXPECT_EQ(cache->layers[layer].len, 12u);
    }
    EXPECT_EQ(cache->offset, 12u);
}

// Encoding a prompt multiplies each layer's output by the encoder's scalar:
// the same pass with those scalars in the decoder's place gives the same bits.
TEST_F(DiffusionLayers, PromptEncodingTakesTheEncoderLayerScalars) {
    const std::vector<int> ids = dense_test::promptTokens(9, 200);
    // Builds a new cache, state table and position for each pass, so the passes differ only in the
    // flag and in the layer scalars at the time of the call.
    auto hidden = [&](bool encoding) {
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(desc_.layers, {});
        transformer::ForwardCtx ctx;
        std::vector<kv::HybridState> states;
        std::uint64_t position = 0;
        ctx.cache = &cache;
        ctx.hybrid_states = &states;
        ctx.position = &position;
        // Compares hidden states, where the layer scalars act, without going through the logits.
        ctx.hidden_states_only = true;
        ctx.prompt_encoding = encoding;
        auto out = model().forwardWith(ctx, dense_test::tokenArray(ids, 0, 9));
        EXPECT_TRUE(out);
        return out ? blockcheck::toFloats(*out) : std::vector<float>{};
    };
    // Both passes must run before the loop below overwrites the decoder's scalars.
    const std::vector<float> encoded = hidden(true), decoded = hidden(false);
    // Shows that the flag has an effect at all; without this the final comparison could hold with
    // the flag ignored. It also fails if both passes returned nothing.
    EXPECT_NE(encoded, decoded);
    for (transformer::MoeLayer& layer : model().moe->layers) {
        ASSERT_TRUE(layer.canvas_layer_scalar.valid());
        // Changes the loaded model itself, so from here on the decoder pass uses the encoder's
        // scalars.
        layer.layer_scalar = layer.canvas_layer_scalar;
    }
    EXPECT_EQ(hidden(false), encoded);
}

}  // namespace diffusion_layers_test
