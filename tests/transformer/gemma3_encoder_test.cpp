/*
 * Runs small written models through the bidirectional encoder and compares the hidden states with
 * a plain float computation. loadEncoder supplies a model together with the weights it was written
 * from, encode gives the model's rows, referenceHidden computes the same rows from those weights,
 * and relativeError reduces the two to one number. Where no reference is needed, the encoder is
 * compared with itself: on a repeated call, after a changed token, and with a padded batch against
 * separate runs. The last test expects named errors instead of output.
 */
#include "transformer/gemma3_encoder.h"

#include <gtest/gtest.h>

#include "dense_reference.h"
#include "fixtures/gemma3_encoder_model.h"
#include "mx/ops.h"

namespace gemma3_encoder_test {

using dense_test::Vec;

// The result holds the model, its loaded config and the written weights, so the reference and the
// model work from the same numbers. Tests assert that it is not null before they use it.
std::unique_ptr<dense_test::LoadedDense> loadEncoder(const fixtures::DenseModelSpec& desc) {
    return dense_test::loadWritten(
        [&](const std::filesystem::path& folder) { return fixtures::writeGemma3EncoderModel(folder, desc); });
}

// Final-normed hidden states [T][hidden] of a bidirectional pass in float:
// every position sees every other one, sliding layers only those closer
// than the window on either side.
std::vector<Vec> referenceHidden(const fixtures::DenseModelSpec& desc, const fixtures::DenseWeights& w,
                                 const std::vector<int>& tokens) {
    const dense_test::Reference ref{desc, w};
    const int H = desc.hidden, D = desc.head_dim, Hq = desc.heads, Hkv = desc.kv_heads;
    const int T = static_cast<int>(tokens.size());
    const Vec& embed = w.at("model.embed_tokens.weight");
    std::vector<Vec> x(T);
    for (int t = 0; t < T; ++t) {
        x[t].assign(embed.begin() + tokens[t] * H, embed.begin() + (tokens[t] + 1) * H);
        for (float& v : x[t]) v *= std::sqrt(static_cast<float>(H));
    }
    // The score scale comes from query_pre_attn_scalar, not from the head dimension, so the two
    // may differ in a spec.
    const double qscale = 1.0 / std::sqrt(static_cast<double>(desc.query_pre_attn_scalar));
    for (int l = 0; l < desc.layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        // Selects two things for the layer: whether the window applies, and which rotary variant
        // rope uses.
        const bool global = ref.global(l);
        std::vector<Vec> q(T), k(T), v(T);
        for (int t = 0; t < T; ++t) {
            const Vec xn = ref.rmsNorm(x[t], p + "input_layernorm.weight");
            q[t] = ref.linear(p + "self_attn.q_proj.weight", xn);
            k[t] = ref.linear(p + "self_attn.k_proj.weight", xn);
            // The copy must be taken here, before the key norm and rotation below, because the
            // shared values are the raw projected keys.
            v[t] = desc.value_is_key ? k[t] : ref.linear(p + "self_attn.v_proj.weight", xn);
            // Each call normalizes one head's D features, starting at h * D. Rotation has to
            // follow the norm, and uses the token's index as its position.
            for (int h = 0; h < Hq; ++h) q[t] = ref.rmsNorm(q[t], p + "self_attn.q_norm.weight", h * D, D);
            for (int h = 0; h < Hkv; ++h) k[t] = ref.rmsNorm(k[t], p + "self_attn.k_norm.weight", h * D, D);
            ref.rope(q[t], Hq, t, global);
            ref.rope(k[t], Hkv, t, global);
        }
        std::vector<Vec> next(T);
        for (int t = 0; t < T; ++t) {
            Vec attn(Hq * D, 0.0f);
            for (int h = 0; h < Hq; ++h) {
                // Query heads share key heads in consecutive groups: with Hq 4 and Hkv 2, heads 0
                // and 1 read key head 0, and heads 2 and 3 read key head 1.
                const int kh = h / (Hq / Hkv);
                std::vector<double> weights(T, 0.0);
                double top = -1e300, sum = 0;
                for (int s = 0; s < T; ++s) {
                    // The window is strict on both sides: with a window of 8, position 10 sees
                    // positions 3 through 17. Skipped positions must not take part in top.
                    if (!global && std::abs(s - t) >= desc.sliding_window) continue;
                    double dot = 0;
                    for (int j = 0; j < D; ++j) dot += static_cast<double>(q[t][h * D + j]) * k[s][kh * D + j];
                    weights[s] = dot * qscale;
                    top = std::max(top, weights[s]);
                }
                for (int s = 0; s < T; ++s) {
                    // Visibility is tested again because a skipped position still holds 0 in
                    // weights, which would otherwise count as a real score. Subtracting top makes
                    // the largest exponential 1, so exp cannot overflow and sum is at least 1.
                    const bool seen = global || std::abs(s - t) < desc.sliding_window;
                    weights[s] = seen ? std::exp(weights[s] - top) : 0.0;
                    sum += weights[s];
                }
                for (int s = 0; s < T; ++s)
                    for (int j = 0; j < D; ++j)
                        attn[h * D + j] += static_cast<float>(weights[s] / sum * v[s][kh * D + j]);
            }
            // The attention output is normalized before it joins the residual, and the
            // feed-forward output below likewise. Leaving out either norm changes the scale of
            // what is added to x.
            const Vec o =
                ref.rmsNorm(ref.linear(p + "self_attn.o_proj.weight", attn), p + "post_attention_layernorm.weight");
            Vec h1(H);
            for (int i = 0; i < H; ++i) h1[i] = x[t][i] + o[i];
            const Vec hn = ref.rmsNorm(h1, p + "pre_feedforward_layernorm.weight");
            Vec gate = ref.linear(p + "mlp.gate_proj.weight", hn);
            const Vec up = ref.linear(p + "mlp.up_proj.weight", hn);
            for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = dense_test::Reference::gelu(gate[i]) * up[i];
            const Vec m =
                ref.rmsNorm(ref.linear(p + "mlp.down_proj.weight", gate), p + "post_feedforward_layernorm.weight");
            next[t].resize(H);
            for (int i = 0; i < H; ++i) next[t][i] = h1[i] + m[i];
        }
        x = std::move(next);
    }
    for (Vec& row : x) row = ref.rmsNorm(row, "model.norm.weight");
    return x;
}

// Repeatable ids in [0, vocab) for a salt that is not negative. With a large vocabulary the first
// three are 11, 48 and 85; salt 3 makes them 14, 51 and 88.
std::vector<int> someTokens(int n, int vocab, int salt = 0) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) ids.push_back((i * 37 + 11 + salt) % vocab);
    return ids;
}

// Rows [B·T][hidden] of a [B, T, hidden] result.
std::vector<Vec> hostRows(const mx::array& hidden) {
    // The copy below walks a raw float pointer row by row, so the result must be float32, packed
    // in row order and evaluated before data is read.
    mx::array f = mx::contiguous(mx::astype(hidden, mx::float32));
    mx::eval(f);
    const int rows = f.shape(0) * f.shape(1), H = f.shape(2);
    std::vector<Vec> out(rows);
    for (int r = 0; r < rows; ++r) out[r].assign(f.data<float>() + r * H, f.data<float>() + (r + 1) * H);
    return out;
}

// Runs one sequence as a batch of one, with a new context per call. A failed pass is recorded as a
// test failure and gives an empty vector, so check the size before indexing rows.
std::vector<Vec> encode(transformer::Transformer& model, const std::vector<int>& ids) {
    std::vector<std::int32_t> part(ids.begin(), ids.end());
    transformer::ForwardCtx ctx;
    // Through the model's forward dispatch, which sends bidirectional models here.
    auto hidden = model.forwardWith(ctx, mx::array(part, {1, static_cast<int>(ids.size())}));
    EXPECT_TRUE(hidden) << (hidden ? "" : hidden.error().name + ": " + hidden.error().detail);
    return hidden ? hostRows(*hidden) : std::vector<Vec>{};
}

// Largest absolute difference over rows [first, first + n) relative to the
// reference's largest magnitude there.
double relativeError(const std::vector<Vec>& got, const std::vector<Vec>& want, std::size_t first = 0,
                     std::size_t n = 0) {
    // An n of 0 stands for the full row count of want, so a first other than 0 needs an explicit
    // n. Both inputs must hold rows up to first + n.
    if (n == 0) n = want.size();
    // The floor on scale avoids a division by zero when the reference rows are all zero.
    double worst = 0, scale = 1e-6;
    for (std::size_t t = first; t < first + n; ++t)
        for (std::size_t i = 0; i < want[t].size(); ++i) {
            worst = std::max(worst, std::abs(static_cast<double>(got[t][i]) - want[t][i]));
            scale = std::max(scale, std::abs(static_cast<double>(want[t][i])));
        }
    return worst / scale;
}

fixtures::DenseModelSpec valuesAreKeys() {
    // Every layer global, so every layer takes its values from the keys.
    fixtures::DenseModelSpec desc = fixtures::tinyGemma3EncoderSpec();
    desc.layers = 4;
    desc.sliding_window_pattern = 1;
    // referenceHidden then copies the keys and does not look up a v_proj weight.
    desc.value_is_key = true;
    return desc;
}

// A window applied one-sided, off by one, or not at all is off by far more
// than bf16 rounding over twelve layers.
TEST(Gemma3EncoderTest, HiddenStatesMatchBidirectionalFloatReference) {
    // With as many tokens as the window is wide, the farthest pair is one step inside it: 8 tokens
    // are at most 7 apart, so nothing is hidden. A window one too narrow would show there.
    struct Case {
        const char* name;
        fixtures::DenseModelSpec desc;
        int T;
    } cases[] = {
        {"window shorter than the input", fixtures::tinyGemma3EncoderSpec(), 20},
        {"window equal to the input", fixtures::tinyGemma3EncoderSpec(), 8},
        {"window longer than the input", fixtures::tinyGemma3EncoderSpec(), 5},
        {"values are the raw keys", valuesAreKeys(), 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = loadEncoder(c.desc);
        ASSERT_TRUE(loaded);
        // The forward dispatch in encode depends on this property, so the comparison means nothing
        // without it.
        ASSERT_TRUE(loaded->config.bidirectional_attention);
        const std::vector<int> ids = someTokens(c.T, static_cast<int>(loaded->config.vocab_size));
        const std::vector<Vec> got = encode(loaded->model, ids);
        const std::vector<Vec> want = referenceHidden(c.desc, loaded->weights, ids);
        // relativeError indexes got by the rows and columns of want, so both sizes are settled
        // first.
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(got[0].size(), static_cast<std::size_t>(c.desc.hidden));
        EXPECT_LT(relativeError(got, want), 0.06);
        // Nothing is cached: a second call starts again at position 0.
        EXPECT_EQ(loaded->model.kv_cache.offset, 0u);
        EXPECT_LT(relativeError(encode(loaded->model, ids), got), 1e-6);
    }
}

// Only row 0 is compared, eleven positions before the changed token. Under causal attention that
// row could not depend on the last token, and the error would be about 0.
TEST(Gemma3EncoderTest, LaterTokenChangesEarlierPositions) {
    const fixtures::DenseModelSpec desc = fixtures::tinyGemma3EncoderSpec();
    auto loaded = loadEncoder(desc);
    ASSERT_TRUE(loaded);
    const int vocab = static_cast<int>(loaded->config.vocab_size);
    std::vector<int> ids = someTokens(12, vocab);
    const std::vector<Vec> before = encode(loaded->model, ids);
    ids.back() = (ids.back() + 5) % vocab;
    const std::vector<Vec> after = encode(loaded->model, ids);
    ASSERT_EQ(before.size(), after.size());
    EXPECT_GT(relativeError(after, before, 0, 1), 0.05);
}

// A padded row sees only its own tokens: its leading positions equal the
// same input run alone, through both the summed window and padding mask
// (sliding layers) and the padding mask alone (global layers).
TEST(Gemma3EncoderTest, PaddingMaskHidesPaddedPositions) {
    const fixtures::DenseModelSpec desc = fixtures::tinyGemma3EncoderSpec();
    auto loaded = loadEncoder(desc);
    ASSERT_TRUE(loaded);
    const int vocab = static_cast<int>(loaded->config.vocab_size), T = 20, short_len = 11;
    // The salt gives the short row different ids from the full one, so rows mixed up between the
    // two sequences would not match.
    const std::vector<int> full = someTokens(T, vocab), shorter = someTokens(short_len, vocab, 3);
    std::vector<std::int32_t> ids(full.begin(), full.end());
    ids.insert(ids.end(), shorter.begin(), shorter.end());
    // 20 + 11 ids become 40: the last nine are padding with token 0.
    ids.resize(2 * T, 0);
    std::vector<float> mask(2 * T, 0.0f);
    // Added to the attention scores, minus infinity leaves a position no weight. Entries 31 to 39
    // are set, the padding of the second row; the first row's entries stay 0 and hide nothing.
    for (int c = short_len; c < T; ++c) mask[T + c] = -INFINITY;
    transformer::ForwardCtx ctx;
    // The two middle dimensions of 1 broadcast over heads and querying positions, so the mask
    // hides padding as a source only. Padded positions still produce output rows, which the checks
    // below leave out.
    ctx.encoder_mask = mx::astype(mx::array(mask, {2, 1, 1, T}), mx::bfloat16);
    ctx.use_encoder_mask = true;
    auto hidden = transformer::forwardGemma3EncoderWith(loaded->model, ctx, mx::array(ids, {2, T}));
    ASSERT_TRUE(hidden) << hidden.error().name;
    const std::vector<Vec> rows = hostRows(*hidden);
    EXPECT_LT(relativeError(rows, encode(loaded->model, full), 0, T), 0.01);
    std::vector<Vec> alone = encode(loaded->model, shorter);
    // relativeError uses one index for both sides. After the insert, rows 20 to 30 of alone are
    // the short input's positions 0 to 10, matching the second batch row.
    alone.insert(alone.begin(), rows.begin(), rows.begin() + T);  // align with the second batch row
    EXPECT_LT(relativeError(rows, alone, T, short_len), 0.01);
}

// Loading succeeds in each case; the error has to come from the forward pass. The bad-token cases
// pair one valid id with one invalid id, so a single bad id must fail the call, at either end of
// the range.
TEST(Gemma3EncoderTest, UnsupportedLayersAndBadTokensFail) {
    fixtures::DenseModelSpec shared = fixtures::tinyGemma3EncoderSpec();
    shared.layers = 4;
    shared.kv_shared_layers = 2;
    fixtures::DenseModelSpec plain = fixtures::tinyLlamaSpec();  // no sandwich norms
    struct Case {
        const char* name;
        fixtures::DenseModelSpec desc;
        std::vector<std::int32_t> ids;
        const char* error;
    } cases[] = {
        {"layer reusing keys and values", shared, {1, 2, 3}, "UnsupportedEncoderArch"},
        {"no sandwich norms", plain, {1, 2, 3}, "UnsupportedEncoderArch"},
        {"id past the vocabulary", fixtures::tinyGemma3EncoderSpec(), {1, 1 << 20}, "InvalidTokenId"},
        {"negative id", fixtures::tinyGemma3EncoderSpec(), {-1, 2}, "InvalidTokenId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = loadEncoder(c.desc);
        ASSERT_TRUE(loaded);
        transformer::ForwardCtx ctx;
        // Called directly, so the encoder's own checks are reached whichever path the model's
        // dispatch would choose.
        auto hidden = transformer::forwardGemma3EncoderWith(loaded->model, ctx,
                                                            mx::array(c.ids, {1, static_cast<int>(c.ids.size())}));
        ASSERT_FALSE(hidden);
        EXPECT_EQ(hidden.error().name, c.error);
    }
}

}  // namespace gemma3_encoder_test
