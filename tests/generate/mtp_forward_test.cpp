// The head's forward pass against a plain float reference, and its cache,
// rotary and output-head rules.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/switches.h"
#include "fixtures/moe_model.h"
#include "mtp_pair.h"
#include "fixtures/mtp_head.h"
#include "fixtures/temp_dir.h"
#include "generate/mtp.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "transformer/quantized_products.h"
#include "transformer/transformer.h"

namespace mtp_forward_test {

namespace fs = std::filesystem;
using Vec = std::vector<float>;

using mtptest::Pair;

// Widens to float32 first so that the data can be read as host floats, and evaluates before
// touching the pointer, because arrays are lazy. The values are copied out while f still owns
// them.
Vec hostValues(const mx::array& a) {
    const mx::array f = mx::astype(a, mx::float32);
    mx::eval(f);
    return Vec(f.data<float>(), f.data<float>() + f.size());
}

float maxAbs(const Vec& v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::abs(x));
    return m;
}

// The tolerance is relative to the largest reference value but never tighter than absolute: with a
// peak of 4 and 0.03 the limit is 0.12, with a peak of 0.2 it stays 0.03. A size mismatch ends
// this helper, not the calling test.
void expectClose(const Vec& got, const Vec& want, float tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    const float scale = std::max(maxAbs(want), 1.0f);
    float worst = 0.0f;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, tolerance * scale) << what;
}

// ---- float reference of the native dense head ------------------------------

struct Reference {
    // These are references, so the pair that owns the spec and both weight maps must outlive the
    // object.
    const fixtures::MoeModelSpec& s;
    const fixtures::DenseWeights& trunk;
    const fixtures::DenseWeights& head;

    // Looks up a head tensor by its name without the prefix; a name that is not there throws
    // instead of yielding zeros.
    const Vec& w(const std::string& suffix) const { return head.at("mtp." + suffix); }

    // Normalizes n values starting at offset, so one function serves whole vectors, a single
    // attention head and a row of the embedding table. For {3, 4} the mean square is 12.5, the
    // factor about 0.283 and the result about {0.85, 1.13} before the weight is applied.
    Vec rmsNorm(const Vec& x, std::size_t offset, int n, const Vec& weight) const {
        double sq = 0.0;
        for (int i = 0; i < n; ++i) sq += double(x[offset + i]) * x[offset + i];
        const float inv = static_cast<float>(1.0 / std::sqrt(sq / n + s.rms_norm_eps));
        Vec out(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = x[offset + i] * inv * weight[static_cast<std::size_t>(i)];
        return out;
    }
    // y = W x for W [rows, cols] as stored.
    static Vec apply(const Vec& W, const Vec& x) {
        // The shape is not stored with the values: the input length gives the columns and the rest
        // follows, so six weights and three inputs mean two rows.
        const std::size_t cols = x.size(), rows = W.size() / cols;
        Vec y(rows, 0.0f);
        for (std::size_t r = 0; r < rows; ++r) {
            double acc = 0.0;
            for (std::size_t c = 0; c < cols; ++c) acc += double(W[r * cols + c]) * x[c];
            y[r] = static_cast<float>(acc);
        }
        return y;
    }
    // Rotates in place the leading part of one head and leaves the rest alone. Element i is paired
    // with i + h, not with its neighbour: with head_dim 16 and a rotary share of 0.25, r is 4 and
    // the pairs are (0, 2) and (1, 3). At position 0 the angle is zero and nothing changes.
    void rope(Vec& v, std::size_t offset, int position) const {
        const int r = static_cast<int>(s.partial_rotary * static_cast<float>(s.head_dim)), h = r / 2;
        for (int i = 0; i < h; ++i) {
            const double angle = position * std::pow(s.rope_theta, -2.0 * i / r);
            const float a = v[offset + i], b = v[offset + i + h];
            v[offset + i] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
            v[offset + i + h] = static_cast<float>(b * std::cos(angle) + a * std::sin(angle));
        }
    }

    struct Out {
        std::vector<Vec> hidden;  // per position
        Vec logits;               // of the last position
    };

    // Works in two loops: the first projects each token into query, key, value and gate, the
    // second attends over those stored vectors and runs the feed-forward part. Positions count
    // from 0, so the result corresponds to a head run that starts with an empty cache.
    Out run(const std::vector<int>& tokens, const std::vector<Vec>& hidden) const {
        const int H = s.hidden, D = s.head_dim, nh = s.heads, nkv = s.kv_heads, L = static_cast<int>(tokens.size());
        const Vec& embed = trunk.at("model.embed_tokens.weight");
        std::vector<Vec> xs, qs, ks, vs, gates;
        for (int i = 0; i < L; ++i) {
            // The normalized embedding comes first and the normalized hidden state is appended to
            // it; the fc weight's columns depend on that order.
            Vec e = rmsNorm(embed, static_cast<std::size_t>(tokens[i]) * H, H, w("pre_fc_norm_embedding.weight"));
            const Vec h = rmsNorm(hidden[i], 0, H, w("pre_fc_norm_hidden.weight"));
            e.insert(e.end(), h.begin(), h.end());
            const Vec x = apply(w("fc.weight"), e);
            const Vec xn = rmsNorm(x, 0, H, w("layers.0.input_layernorm.weight"));
            // The query projection yields 2·D values per head, D for the query and then D for its
            // gate. With D = 4, head 1 has its query at 8 to 11 and its gate at 12 to 15.
            const Vec qg = apply(w("layers.0.self_attn.q_proj.weight"), xn);
            Vec q(static_cast<std::size_t>(nh * D)), g(static_cast<std::size_t>(nh * D));
            for (int hq = 0; hq < nh; ++hq) {
                for (int d = 0; d < D; ++d) {
                    q[static_cast<std::size_t>(hq * D + d)] = qg[static_cast<std::size_t>(hq * 2 * D + d)];
                    g[static_cast<std::size_t>(hq * D + d)] = qg[static_cast<std::size_t>(hq * 2 * D + D + d)];
                }
                // Normalize first, rotate second: the norm has a weight per element, so swapping
                // the two steps would give different values.
                const Vec n = rmsNorm(q, static_cast<std::size_t>(hq * D), D, w("layers.0.self_attn.q_norm.weight"));
                std::copy(n.begin(), n.end(), q.begin() + hq * D);
                rope(q, static_cast<std::size_t>(hq * D), i);
            }
            // Keys get the same norm-then-rotate treatment per key head, while the values pushed
            // below are neither normalized nor rotated.
            Vec k = apply(w("layers.0.self_attn.k_proj.weight"), xn);
            for (int hk = 0; hk < nkv; ++hk) {
                const Vec n = rmsNorm(k, static_cast<std::size_t>(hk * D), D, w("layers.0.self_attn.k_norm.weight"));
                std::copy(n.begin(), n.end(), k.begin() + hk * D);
                rope(k, static_cast<std::size_t>(hk * D), i);
            }
            // The vector from before the input norm is kept, because the residual sum in the
            // second loop starts from it.
            xs.push_back(x);
            qs.push_back(q);
            ks.push_back(k);
            vs.push_back(apply(w("layers.0.self_attn.v_proj.weight"), xn));
            gates.push_back(g);
        }
        Out out;
        const float scale = 1.0f / std::sqrt(static_cast<float>(D));
        for (int i = 0; i < L; ++i) {
            Vec o(static_cast<std::size_t>(nh * D), 0.0f);
            for (int hq = 0; hq < nh; ++hq) {
                // Several query heads share one key/value head: with 4 and 2, heads 0 and 1 read
                // key head 0, heads 2 and 3 read key head 1. This needs nh to be a multiple of
                // nkv.
                const int hk = hq / (nh / nkv);
                std::vector<double> p;
                double top = -1e30;
                // Stopping at j = i makes the attention causal, which is why a later token cannot
                // change an earlier position's result.
                for (int j = 0; j <= i; ++j) {
                    double dot = 0.0;
                    for (int d = 0; d < D; ++d) dot += double(qs[i][hq * D + d]) * ks[j][hk * D + d];
                    p.push_back(dot * scale);
                    top = std::max(top, p.back());
                }
                double sum = 0.0;
                // Subtracting the largest score keeps the exponentials at or below 1 without
                // changing their ratios. The loop overwrites p with the unnormalized weights; the
                // division by sum happens below.
                for (double& v : p) sum += (v = std::exp(v - top));
                for (int j = 0; j <= i; ++j)
                    for (int d = 0; d < D; ++d) o[hq * D + d] += static_cast<float>(p[j] / sum) * vs[j][hk * D + d];
            }
            // The gate passes through a sigmoid and scales the attention output element by element
            // before the output projection; a gate value of 0 halves its element.
            for (std::size_t d = 0; d < o.size(); ++d) o[d] *= 1.0f / (1.0f + std::exp(-gates[i][d]));
            const Vec attn = apply(w("layers.0.self_attn.o_proj.weight"), o);
            Vec h1 = xs[i];
            for (int d = 0; d < H; ++d) h1[d] += attn[d];
            const Vec yn = rmsNorm(h1, 0, H, w("layers.0.post_attention_layernorm.weight"));
            const Vec g = apply(w("layers.0.mlp.gate_proj.weight"), yn), u = apply(w("layers.0.mlp.up_proj.weight"), yn);
            Vec a(g.size());
            // The gate branch is g · sigmoid(g), multiplied by the up projection.
            for (std::size_t d = 0; d < g.size(); ++d) a[d] = g[d] / (1.0f + std::exp(-g[d])) * u[d];
            const Vec m = apply(w("layers.0.mlp.down_proj.weight"), a);
            for (int d = 0; d < H; ++d) h1[d] += m[d];
            // What is stored is already past the final norm, so the output head below is applied
            // to it directly.
            out.hidden.push_back(rmsNorm(h1, 0, H, w("norm.weight")));
        }
        // The output head is taken from the trunk's weights, not from the head's.
        out.logits = apply(trunk.at("lm_head.weight"), out.hidden.back());
        return out;
    }
};

// Packs the positions as [1, L, H]. The list must not be empty and its vectors must share one
// length, since the shape is read from the first. The bfloat16 rounding here is part of why
// comparisons with the reference allow 0.03.
mx::array rows(const std::vector<Vec>& hidden) {
    Vec flat;
    for (const Vec& h : hidden) flat.insert(flat.end(), h.begin(), h.end());
    return mx::astype(mx::array(flat, {1, static_cast<int>(hidden.size()), static_cast<int>(hidden[0].size())}),
                      mx::bfloat16);
}

// Position i uses seed + i, so four positions from seed 90 take seeds 90 to 93.
std::vector<Vec> randomHidden(int L, int H, std::uint64_t seed) {
    std::vector<Vec> out;
    for (int i = 0; i < L; ++i) out.push_back(fixtures::seededFloats(seed + i, static_cast<std::size_t>(H), 1.5f));
    return out;
}

// Token ids go in as a flat [L] array without the batch axis that the hidden states carry.
mx::array ids(std::vector<std::int32_t> t) { return mx::array(t, {static_cast<int>(t.size())}); }

TEST(MtpForward, NativeHeadMatchesAFloatReference) {
    Pair pair(fixtures::tinyQwen35Spec(), {});
    const std::vector<int> tokens = {17, 203, 64, 5};
    const std::vector<Vec> hidden = randomHidden(4, pair.spec.hidden, 90);
    const Reference::Out want = Reference{pair.spec, pair.trunkValues, pair.headValues}.run(tokens, hidden);

    // History of three positions, then one drafting step at position 3.
    kv::KVCache cache = pair.headCache();
    // The offset 0 matches the empty cache, and false asks for no logits, which is why the logits
    // are then expected to be unset.
    auto history = mtp::forwardWithMrope(*pair.head, *pair.trunk, cache, ids({17, 203, 64}),
                                         rows({hidden[0], hidden[1], hidden[2]}), 0, false, nullptr);
    ASSERT_TRUE(history) << history.error().detail;
    EXPECT_FALSE(history->logits.valid());
    EXPECT_EQ(history->hidden.shape(), (mx::Shape{1, 3, pair.spec.hidden}));
    const Vec got = hostValues(history->hidden);
    for (int i = 0; i < 3; ++i)
        expectClose(Vec(got.begin() + i * pair.spec.hidden, got.begin() + (i + 1) * pair.spec.hidden), want.hidden[i],
                    0.03f, "history position " + std::to_string(i));
    EXPECT_EQ(cache.layers[0].len, 3u);

    // The offset equals the three positions already cached; the new query attends to their keys as
    // well as its own.
    auto draft = mtp::forwardWithMrope(*pair.head, *pair.trunk, cache, ids({5}), rows({hidden[3]}), 3, true, nullptr);
    ASSERT_TRUE(draft);
    EXPECT_EQ(cache.layers[0].len, 4u);
    expectClose(hostValues(draft->hidden), want.hidden[3], 0.03f, "drafting hidden");
    expectClose(hostValues(draft->logits), want.logits, 0.03f, "drafting logits");
}

// One pass over four positions and the same positions split three and one
// agree on the last position (cache appends and rotary offsets line up).
TEST(MtpForward, SplitRunsAgreeForEveryFamily) {
    struct Case {
        const char* name;
        fixtures::MoeModelSpec trunk;
        fixtures::MtpHeadSpec head;
    };
    const std::vector<Case> cases = {{"native-moe", fixtures::tinyQwen35MoeSpec(), {.moe = true}},
                                     {"hy3", fixtures::tinyHyV3Spec(), {.hy3 = true}},
                                     {"native-q4", fixtures::tinyQwen35Spec(), {.quant_bits = 4}}};
    for (const Case& c : cases) {
        Pair pair(c.trunk, c.head);
        const int H = pair.spec.hidden;
        const std::vector<Vec> hidden = randomHidden(4, H, 40);
        // A pass appends to the cache it is given, so the two ways of running need separate ones.
        kv::KVCache whole = pair.headCache(), split = pair.headCache();
        auto all = mtp::forwardWithMrope(*pair.head, *pair.trunk, whole, ids({9, 31, 77, 120}), rows(hidden), 0, true,
                                         nullptr);
        ASSERT_TRUE(all) << c.name << ": " << all.error().detail;
        // Four positions went in, but when logits are asked for only the last position comes back.
        EXPECT_EQ(all->hidden.shape(), (mx::Shape{1, 1, H})) << c.name;
        EXPECT_EQ(all->logits.shape(), (mx::Shape{1, 1, pair.trunk->lm_head.shape(0)})) << c.name;
        ASSERT_TRUE(mtp::forwardWithMrope(*pair.head, *pair.trunk, split, ids({9, 31, 77}),
                                          rows({hidden[0], hidden[1], hidden[2]}), 0, false, nullptr));
        auto last = mtp::forwardWithMrope(*pair.head, *pair.trunk, split, ids({120}), rows({hidden[3]}), 3, true, nullptr);
        ASSERT_TRUE(last) << c.name;
        expectClose(hostValues(last->hidden), hostValues(all->hidden), 0.03f, c.name);
        expectClose(hostValues(last->logits), hostValues(all->logits), 0.03f, c.name);
        // A wrong rotary offset for the last step shows.
        kv::KVCache shifted = pair.headCache();
        ASSERT_TRUE(mtp::forwardWithMrope(*pair.head, *pair.trunk, shifted, ids({9, 31, 77}),
                                          rows({hidden[0], hidden[1], hidden[2]}), 0, false, nullptr));
        // Same history, but the last token is rotated at 40 instead of 3. If this did not move the
        // result, the agreement above would say nothing about offsets.
        auto off = mtp::forwardWithMrope(*pair.head, *pair.trunk, shifted, ids({120}), rows({hidden[3]}), 40, true, nullptr);
        ASSERT_TRUE(off);
        const Vec a = hostValues(off->hidden), b = hostValues(all->hidden);
        float diff = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::abs(a[i] - b[i]));
        EXPECT_GT(diff, 0.01f) << c.name;
    }
}

// A table of 10 positions entered at offset 8: position 1 (index 9) is read
// from the table, position 2 (index 10) rotates at 8 + 2 + the delta.
TEST(MtpForward, MultimodalPositionsInsideAndPastTheTable) {
    Pair pair(fixtures::tinyQwen35Spec(), {});
    const int H = pair.spec.hidden;
    transformer::MropePositions table;
    table.n = 10;
    table.first = 8;
    table.text_offset = 5;
    // Thirty entries are three axes of ten. With zeros throughout, a read from the table equals a
    // rotation at position 0, which no plain run at position 1 would produce.
    table.ids.assign(30, 0);  // every row at position 0
    const std::vector<Vec> hidden = randomHidden(3, H, 70);
    // Builds a new cache for each call, so a probe never sees keys left by another one. The table
    // is handed only to the last step; the history is always rotated plainly.
    auto probe = [&](std::uint32_t position, const transformer::MropePositions* mrope) {
        kv::KVCache cache = pair.headCache();
        // Two keys of history, so the query's rotation changes the attention.
        EXPECT_TRUE(mtp::forwardWithMrope(*pair.head, *pair.trunk, cache, ids({40, 41}), rows({hidden[0], hidden[1]}), 0,
                                          false, nullptr));
        auto step = mtp::forwardWithMrope(*pair.head, *pair.trunk, cache, ids({42}), rows({hidden[2]}), position, true, mrope);
        EXPECT_TRUE(step);
        return hostValues(step->hidden);
    };
    auto differ = [](const Vec& a, const Vec& b) {
        float d = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
        return d;
    };
    const Vec inTable = probe(1, &table), pastTable = probe(2, &table);
    // The result must match plain position 0, the table's content, and the next check shows that
    // it differs from plain position 1.
    EXPECT_LT(differ(inTable, probe(0, nullptr)), 1e-6f);
    EXPECT_GT(differ(inTable, probe(1, nullptr)), 1e-3f);
    // Past the table the position is 8 + 2 + 5 = 15, so the plain run at 15 is the one to match.
    EXPECT_LT(differ(pastTable, probe(15, nullptr)), 1e-6f);
    EXPECT_GT(differ(pastTable, probe(2, nullptr)), 1e-3f);
}

TEST(MtpForward, LogitsComeFromTheDraftHeadOrTheTrunkHead) {
    fixtures::MoeModelSpec spec = fixtures::tinyQwen35Spec();
    spec.quant_bits = 4;
    // Without the setting a 4-bit trunk head gets a 3-bit draft head; with "5" none is built and
    // the trunk's own head must serve.
    for (const std::optional<std::string>& bits : {std::optional<std::string>(), std::optional<std::string>("5")}) {
        base::Switches sw = base::switches();
        sw.mtp_draft_head_bits = bits;
        // Has to be in force before the pair is built, because whether a draft head exists is
        // settled by then.
        const base::ScopedSwitches scoped(sw);
        Pair pair(spec, {});
        ASSERT_EQ(pair.head->draftHead.has_value(), !bits);
        kv::KVCache cache = pair.headCache();
        auto step = mtp::forwardWithMrope(*pair.head, *pair.trunk, cache, ids({12}), rows(randomHidden(1, spec.hidden, 3)),
                                          0, true, nullptr);
        ASSERT_TRUE(step);
        const transformer::Transformer& t = *pair.trunk;
        // Starts from the step's own hidden state, so just the final multiplication is compared
        // and the tolerance can be far tighter than 0.03. The draft head is 3-bit in groups of 64,
        // the trunk's 4-bit in the spec's group size.
        const mx::array want =
            pair.head->draftHead
                ? mx::quantized_matmul(step->hidden, pair.head->draftHead->weight, pair.head->draftHead->scales,
                                       pair.head->draftHead->biases, true, 64, 3, "affine")
                : mx::quantized_matmul(step->hidden, t.lm_head, t.lm_head_scales, t.lm_head_biases, true,
                                       spec.group_size, 4, "affine");
        expectClose(hostValues(step->logits), hostValues(want), 1e-3f, bits.value_or("draft head"));
    }
}

}  // namespace mtp_forward_test
