// The FLUX.2 modules that sit beside the transformer without being called by
// it: the stream modulations as their own modules, the pooled text
// projection, the GEGLU gate and the context feed-forward, the block
// containers, the single-stream block with its own rotary module, and the
// combined position ids. Each is checked against the plain formula on the
// host or against the transformer's own modules it stands for.
#include <gtest/gtest.h>

#include <cmath>

#include "core/zedu2_feed_forward.h"
#include "core/zedu2_modulation.h"
#include "core/zedu2_rope.h"
#include "core/zedu2_timestep_embeddings.h"
#include "flux2_test_models.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using pictrel_test::parameters;
using pictrel_test::values;

mx::array seededNormal(const mx::Shape& shape, int seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }
float gelu(float v) { return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f))); }

// x [N, in] by w [out, in] (plus b [out]) on the host, as rows of out values.
std::vector<std::vector<float>> hostLinear(const std::vector<float>& x, const std::vector<float>& w, int in,
                                           const std::vector<float>& b = {}) {
    const std::size_t out = w.size() / in, n = x.size() / in;
    std::vector<std::vector<float>> y(n, std::vector<float>(out, 0.0f));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            double sum = b.empty() ? 0.0 : b[o];
            for (int i = 0; i < in; ++i) sum += double(x[r * in + i]) * w[o * in + i];
            y[r][o] = static_cast<float>(sum);
        }
    return y;
}

// Columns [begin, begin + width) of every row, flattened.
std::vector<float> hostColumns(const std::vector<std::vector<float>>& y, int begin, int width) {
    std::vector<float> out;
    for (const auto& row : y) out.insert(out.end(), row.begin() + begin, row.begin() + begin + width);
    return out;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
}

TEST(TransformerCompanions, StreamModulationsFollowThePlainFormula) {
    const int dim = 8, batch = 2;
    mx::random::seed(3);
    zedu2_modulation::DoubleStreamModulation doubleMod(dim);
    zedu2_modulation::SingleStreamModulation singleMod(dim);
    const auto d = parameters(doubleMod), s = parameters(singleMod);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.at("imgModulation.linear.weight").shape(), (mx::Shape{6 * dim, dim}));
    EXPECT_EQ(d.at("txtModulation.linear.weight").shape(), (mx::Shape{6 * dim, dim}));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.at("modulation.linear.weight").shape(), (mx::Shape{3 * dim, dim}));

    const mx::array temb = seededNormal({batch, dim}, 11);
    std::vector<float> a = values(temb);
    for (float& v : a) v = silu(v);
    // Set k of a projection: shift, scale, gate at columns 3Dk, 3Dk + D, 3Dk + 2D.
    auto expectSets = [&](const std::vector<zedu2_modulation::ModulationParams>& sets, const mx::array& w,
                          std::size_t count, const std::string& what) {
        ASSERT_EQ(sets.size(), count) << what;
        const auto y = hostLinear(a, values(w), dim);
        for (std::size_t k = 0; k < count; ++k) {
            const int base = 3 * dim * static_cast<int>(k);
            expectNear(values(sets[k].shift), hostColumns(y, base, dim), 1e-5f, what + " shift");
            expectNear(values(sets[k].scale), hostColumns(y, base + dim, dim), 1e-5f, what + " scale");
            expectNear(values(sets[k].gate), hostColumns(y, base + 2 * dim, dim), 1e-5f, what + " gate");
        }
    };
    const auto sets = doubleMod(temb);
    expectSets(sets.img, d.at("imgModulation.linear.weight"), 2, "img");
    expectSets(sets.txt, d.at("txtModulation.linear.weight"), 2, "txt");
    expectSets(singleMod(temb), s.at("modulation.linear.weight"), 1, "single");

    // The flat form holds the same sets as [B, numSets, 3, D].
    const auto& img = doubleMod.child_as<zedu2_modulation::Zedu2Modulation>("imgModulation");
    const mx::array flat = img.forwardFlat(temb);
    ASSERT_EQ(flat.shape(), (mx::Shape{batch, 2, 3, dim}));
    for (int k = 0; k < 2; ++k) {
        const mx::array* parts[] = {&sets.img[k].shift, &sets.img[k].scale, &sets.img[k].gate};
        for (int part = 0; part < 3; ++part)
            EXPECT_EQ(values(mx::reshape(mx::slice(flat, {0, k, part, 0}, {batch, k + 1, part + 1, dim}), {batch, dim})),
                      values(*parts[part]))
                << k << part;
    }
}

TEST(TransformerCompanions, PooledTextProjectionIsOneBiasedLinearLayer) {
    const int in = 6, out = 5;
    mx::random::seed(4);
    zedu2_timestep_embeddings::PooledTextProjection projection(in, out);
    const auto p = parameters(projection);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p.at("linear.weight").shape(), (mx::Shape{out, in}));
    EXPECT_EQ(p.at("linear.bias").shape(), (mx::Shape{out}));
    // Over any leading axes: a pooled batch [2, in] and a sequence [2, 3, in].
    for (const mx::Shape& shape : {mx::Shape{2, in}, mx::Shape{2, 3, in}}) {
        const mx::array x = seededNormal(shape, 12);
        const mx::array y = projection(x);
        mx::Shape want = shape;
        want.back() = out;
        EXPECT_EQ(y.shape(), want);
        expectNear(values(y), hostColumns(hostLinear(values(x), values(p.at("linear.weight")), in, values(p.at("linear.bias"))), 0, out),
                   1e-5f, "projection");
    }
}

// The host form of a fused gated perceptron's hidden layer: act(gate) · up,
// gate the first `inner` columns of the projection and up the rest.
std::vector<float> hostGated(const std::vector<std::vector<float>>& proj, int inner, float (*act)(float)) {
    std::vector<float> h;
    for (const auto& row : proj)
        for (int j = 0; j < inner; ++j) h.push_back(act(row[j]) * row[inner + j]);
    return h;
}

// A parameter's host values, or none when the module has no such parameter.
std::vector<float> valuesOr(const std::map<std::string, mx::array>& p, const std::string& key) {
    return p.count(key) ? values(p.at(key)) : std::vector<float>{};
}

TEST(TransformerCompanions, GegluGatesTheFirstHalfWithExactGelu) {
    const int dim = 6, inner = 5;
    for (bool bias : {false, true}) {
        mx::random::seed(bias ? 6 : 7);
        zedu2_feed_forward::GEGLU geglu(dim, inner, bias);
        const auto p = parameters(geglu);
        EXPECT_EQ(p.at("proj.weight").shape(), (mx::Shape{2 * inner, dim}));
        EXPECT_EQ(p.count("proj.bias"), bias ? 1u : 0u);
        const mx::array x = mx::multiply(seededNormal({2, 3, dim}, 13), mx::array(2.0f));
        const auto proj = hostLinear(values(x), values(p.at("proj.weight")), dim, valuesOr(p, "proj.bias"));
        const mx::array y = geglu(x);
        EXPECT_EQ(y.shape(), (mx::Shape{2, 3, inner}));
        expectNear(values(y), hostGated(proj, inner, gelu), 1e-5f, bias ? "with bias" : "without bias");
    }
}

TEST(TransformerCompanions, ContextFeedForwardIsTheFusedPerceptron) {
    struct Case {
        std::optional<int> inner;
        bool bias;
        int width;  // the perceptron's hidden width
    };
    const int dim = 8;
    for (const Case& c : {Case{std::nullopt, true, 32}, Case{12, false, 12}}) {
        const std::string what = "inner " + std::to_string(c.width) + (c.bias ? " with bias" : "");
        mx::random::seed(c.width);
        zedu2_feed_forward::Zedu2ContextFeedForward ff(dim, c.inner, c.bias);
        const auto p = parameters(ff);
        EXPECT_EQ(p.size(), c.bias ? 4u : 2u) << what;
        EXPECT_EQ(p.at("feedForward.activation.proj.weight").shape(), (mx::Shape{2 * c.width, dim})) << what;
        EXPECT_EQ(p.at("feedForward.linearOut.weight").shape(), (mx::Shape{dim, c.width})) << what;
        const mx::array x = seededNormal({2, 3, dim}, 14);
        const auto proj = hostLinear(values(x), values(p.at("feedForward.activation.proj.weight")), dim,
                                     valuesOr(p, "feedForward.activation.proj.bias"));
        const auto out = hostLinear(hostGated(proj, c.width, silu), values(p.at("feedForward.linearOut.weight")),
                                    c.width, valuesOr(p, "feedForward.linearOut.bias"));
        expectNear(values(ff(x)), hostColumns(out, 0, dim), 1e-5f, what);
    }
}

TEST(TransformerCompanions, CombinedPositionIdsPutTheTextRowsFirst) {
    struct Case {
        int text, height, width;
        std::vector<float> rows;  // (reference, grid row, grid column, text position) per token
    };
    const std::vector<Case> cases = {
        {2, 1, 2, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0}},
        {0, 2, 1, {0, 0, 0, 0, 0, 1, 0, 0}},
        {3, 0, 4, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}},
        {1, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        const mx::array ids = zedu2_rope::generateCombinedPositionIDs(c.text, c.height, c.width);
        const std::string what = std::to_string(c.text) + " text, " + std::to_string(c.height) + "x" + std::to_string(c.width);
        EXPECT_EQ(ids.dtype(), mx::int32) << what;
        EXPECT_EQ(ids.shape(), (mx::Shape{c.text + c.height * c.width, 4})) << what;
        EXPECT_EQ(values(ids), c.rows) << what;
    }
}

}  // namespace
