// The FLUX.2 modules that sit beside the transformer without being called by
// it: the stream modulations as their own modules, the pooled text
// projection, the GEGLU gate and the context feed-forward, the block
// containers, the single-stream block with its own rotary module, and the
// combined position ids. Each is checked against the plain formula on the
// host or against the transformer's own modules it stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "flux2/zedu2_feed_forward.h"
#include "flux2/zedu2_modulation.h"
#include "flux2/zedu2_rope.h"
#include "flux2/zedu2_single_transformer_block.h"
#include "flux2/zedu2_timestep_embeddings.h"
#include "flux2/zedu2_transformer_block.h"
#include "flux2_test_models.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace transformer_companions_test {

using pictrel_test::countContaining;
using pictrel_test::logOf;
using pictrel_test::maxAbsDifference;
using pictrel_test::parameters;
using pictrel_test::values;
using zedu2_modulation::ModulationParams;
using zedu2_modulation::Zedu2Modulation;
using Modulations = std::vector<ModulationParams>;

// The explicit key makes the draw depend on the seed alone. It neither reads nor advances the
// global random state, so adding an input does not change the weights a module gets after
// mx::random::seed.
mx::array seededNormal(const mx::Shape& shape, int seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }
// The exact form through erf. The tanh approximation is off by more than the 1e-5 tolerance at
// many inputs, so a module using it would not match.
float gelu(float v) { return 0.5f * v * (1.0f + std::erf(v / std::sqrt(2.0f))); }

// x [N, in] by w [out, in] (plus b [out]) on the host, as rows of out values.
std::vector<std::vector<float>> hostLinear(const std::vector<float>& x, const std::vector<float>& w, int in,
                                           const std::vector<float>& b = {}) {
    // Both counts come from the flat lengths, so leading axes collapse into rows. An x of shape
    // [2, 3, 6] has 36 values and, with in = 6, gives n = 6 rows; a weight of 48 * 8 values with
    // in = 8 gives out = 48. Lengths that are no multiple of in would be cut off silently by the
    // division.
    const std::size_t out = w.size() / in, n = x.size() / in;
    std::vector<std::vector<float>> y(n, std::vector<float>(out, 0.0f));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            // Summing in double keeps the rounding of the reference well below the tolerances it
            // is compared with. An empty b means a layer without bias.
            double sum = b.empty() ? 0.0 : b[o];
            for (int i = 0; i < in; ++i) sum += double(x[r * in + i]) * w[o * in + i];
            y[r][o] = static_cast<float>(sum);
        }
    return y;
}

// Columns [begin, begin + width) of every row, flattened.
std::vector<float> hostColumns(const std::vector<std::vector<float>>& y, int begin, int width) {
    std::vector<float> out;
    // With rows of 24 columns, begin 8 and width 8 take columns 8 to 15 of row 0, then those of
    // row 1, which is the order of a flattened [rows, width] array. begin + width must stay within
    // the row, as nothing checks it here.
    for (const auto& row : y) out.insert(out.end(), row.begin() + begin, row.begin() + begin + width);
    return out;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance, const std::string& what) {
    // Unequal lengths stop the comparison before it indexes past the shorter vector. The assertion
    // returns from this helper only, so the calling test goes on to its next check.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
}

TEST(TransformerCompanions, StreamModulationsFollowThePlainFormula) {
    const int dim = 8, batch = 2;
    // Seeding before construction fixes the randomly drawn weights, which makes the run
    // repeatable.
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
    // The activation comes before the projection, so the reference is W · silu(temb). One
    // activated copy serves all three projections below.
    for (float& v : a) v = silu(v);
    // Set k of a projection: shift, scale, gate at columns 3Dk, 3Dk + D, 3Dk + 2D.
    auto expectSets = [&](const std::vector<zedu2_modulation::ModulationParams>& sets, const mx::array& w,
                          std::size_t count, const std::string& what) {
        ASSERT_EQ(sets.size(), count) << what;
        const auto y = hostLinear(a, values(w), dim);
        for (std::size_t k = 0; k < count; ++k) {
            // With dim = 8, set 1 starts at column 24: shift is 24 to 31, scale 32 to 39 and gate
            // 40 to 47, the end of the 48 columns of a two-set projection.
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
    // The flat form is compared for exact equality with the split sets, since only the arrangement
    // may differ. Index [b, 1, 2, j] has to be the gate of set 1, column 40 + j of the projection.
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
        // Only the last axis may change: [2, 3, 6] must come out as [2, 3, 5]. The host side sees
        // the same input as six rows, so values are compared in flattened order.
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
    // Activating just one half makes the order of the halves matter: swapping them gives act(up) ·
    // gate, a different product. The activation is a parameter because GEGLU is checked with gelu
    // and the context feed-forward with silu.
    for (const auto& row : proj)
        for (int j = 0; j < inner; ++j) h.push_back(act(row[j]) * row[inner + j]);
    return h;
}

// A parameter's host values, or none when the module has no such parameter.
std::vector<float> valuesOr(const std::map<std::string, mx::array>& p, const std::string& key) {
    // The empty vector is what hostLinear takes as "no bias", so callers can use one expression
    // for both kinds of layer.
    return p.count(key) ? values(p.at(key)) : std::vector<float>{};
}

TEST(TransformerCompanions, GegluGatesTheFirstHalfWithExactGelu) {
    const int dim = 6, inner = 5;
    for (bool bias : {false, true}) {
        mx::random::seed(bias ? 6 : 7);
        zedu2_feed_forward::GEGLU geglu(dim, inner, bias);
        const auto p = parameters(geglu);
        EXPECT_EQ(p.at("proj.weight").shape(), (mx::Shape{2 * inner, dim}));
        // Asking for no bias must leave the parameter out of the tree altogether, not keep one
        // filled with zeros.
        EXPECT_EQ(p.count("proj.bias"), bias ? 1u : 0u);
        // Doubling the normal draws spreads the inputs, so the gate is also tried further from
        // zero.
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
    // Without an inner width the perceptron is four times as wide as its input, 8 * 4 = 32. A
    // given width of 12 is used as it stands.
    for (const Case& c : {Case{std::nullopt, true, 32}, Case{12, false, 12}}) {
        const std::string what = "inner " + std::to_string(c.width) + (c.bias ? " with bias" : "");
        mx::random::seed(c.width);
        zedu2_feed_forward::Zedu2ContextFeedForward ff(dim, c.inner, c.bias);
        const auto p = parameters(ff);
        // Two linear layers, each with a weight and, when asked for, a bias: 4 or 2 parameters.
        EXPECT_EQ(p.size(), c.bias ? 4u : 2u) << what;
        EXPECT_EQ(p.at("feedForward.activation.proj.weight").shape(), (mx::Shape{2 * c.width, dim})) << what;
        EXPECT_EQ(p.at("feedForward.linearOut.weight").shape(), (mx::Shape{dim, c.width})) << what;
        const mx::array x = seededNormal({2, 3, dim}, 14);
        const auto proj = hostLinear(values(x), values(p.at("feedForward.activation.proj.weight")), dim,
                                     valuesOr(p, "feedForward.activation.proj.bias"));
        // The reference chains three steps: the projection to twice the hidden width, the gated
        // product that halves it again, and the projection back to dim.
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
    // In the first case the text rows count 0, 1 in the last column, then the 1 x 2 grid gives
    // columns 0 and 1 in the third, four rows in all. The other cases cover no text, a grid of
    // height zero that leaves text rows only, and a grid with both axes above one, where the
    // column runs fastest.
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

Modulations listOf(const Zedu2Modulation* modulation, const mx::array& temb) {
    // A null module becomes an empty list, the form in which a block is told to run without
    // modulation.
    return modulation ? (*modulation)(temb) : Modulations{};
}

TEST(TransformerCompanions, BlockContainersRefuseBadArguments) {
    struct Case {
        int blocks, dim;
        float ratio;
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The bad values are a negative block count, an infinite, undefined or negative ratio, and a
    // hidden width beyond int: 2^30 * 4 = 2^32, above the largest int of 2^31 - 1. A count of zero
    // is not among them; the container tests below build such containers.
    const std::vector<Case> bad = {{-1, 64, 3.0f}, {1, 64, inf}, {1, 64, nan}, {1, 64, -1.0f}, {1, 1 << 30, 4.0f}};
    for (const Case& c : bad) {
        const std::string what = std::to_string(c.blocks) + " blocks of " + std::to_string(c.dim) + " x " + std::to_string(c.ratio);
        const auto doubles = zedu2_transformer_block::Zedu2TransformerBlocks::create(c.blocks, c.dim, 2, 32, c.ratio);
        // Creation reports failure through its result, and error() may be read only once that
        // failure is established.
        ASSERT_FALSE(doubles.has_value()) << what;
        EXPECT_EQ(doubles.error().name, "invalidConfiguration") << what;
        const auto singles = zedu2_single_transformer_block::Zedu2SingleTransformerBlocks::create(c.blocks, c.dim, 2, 32, c.ratio);
        ASSERT_FALSE(singles.has_value()) << what;
        EXPECT_EQ(singles.error().name, "invalidConfiguration") << what;
    }
    // The first dereference opens the result, the second the pointer it holds. The hidden width is
    // 64 * 2.5 = 160.
    const auto keys = parameters(**zedu2_transformer_block::Zedu2TransformerBlocks::create(2, 64, 2, 32, 2.5f));
    EXPECT_EQ(keys.at("blocks.1.ff.linearOut.weight").shape(), (mx::Shape{64, 160}));
    EXPECT_EQ(keys.size(), 2u * 16);
    // The ratio is left out here, and the shape below shows its default of 3: 64 * 3 = 192 for
    // each MLP half.
    const auto singleKeys = parameters(**zedu2_single_transformer_block::Zedu2SingleTransformerBlocks::create(3, 64, 2, 32));
    EXPECT_EQ(singleKeys.at("blocks.2.attn.toQkvMlp.weight").shape(), (mx::Shape{3 * 64 + 2 * 192, 64}));
    EXPECT_EQ(singleKeys.size(), 3u * 4);
}

// Inputs of the block tests: 2 batch entries, 3 text and 4 image tokens of
// width 64 in 2 heads of 32, tables for text then a 2 × 2 grid.
struct BlockInputs {
    int dim = 64;
    mx::array x = seededNormal({2, 4, 64}, 1), c = seededNormal({2, 3, 64}, 2), temb = seededNormal({2, 64}, 3);
    // ids has to stay declared before tables, whose initializer reads it; members are initialized
    // in declaration order. It has 3 + 2 * 2 = 7 rows, one per token, text first.
    mx::array ids = zedu2_rope::generateCombinedPositionIDs(3, 2, 2);
    // The four axis widths add up to 32, the width of one head.
    zedu2_rope::RotaryTables tables = zedu2_rope::Zedu2RoPE({8, 8, 8, 8}, 2000.0f).computeEmbeddings(ids);
};

TEST(TransformerCompanions, DoubleStreamContainerRunsItsBlocksWithModulationPerBlock) {
    mx::random::seed(21);
    const BlockInputs in;
    auto blocks = zedu2_transformer_block::Zedu2TransformerBlocks::create(2, in.dim, 2, 32);
    ASSERT_TRUE(blocks.has_value());
    // Two sets per stream, as each stream of a double block modulates its attention and its
    // feed-forward separately.
    const Zedu2Modulation img(in.dim, 2), txt(in.dim, 2);
    struct Case {
        const Zedu2Modulation *img, *txt;
        std::size_t projections;  // modulation projections built: one per given module and block
    };
    // Holds the unmodulated image result for the later cases to be compared with. The case without
    // modules must therefore stay first in the list; the starting value is only a placeholder.
    mx::array plain = in.x;
    for (const Case& k : {Case{nullptr, nullptr, 0}, Case{&img, nullptr, 2}, Case{&img, &txt, 4}, Case{nullptr, &txt, 2}}) {
        const std::string what = std::string(k.img ? "img" : "-") + "/" + (k.txt ? "txt" : "-");
        // The same blocks run one after the other, text stream first in and out.
        mx::array x = in.x, c = in.c;
        // Each block takes the image stream first but returns text first, hence the order in
        // std::tie. The cast to a reference throws if a child is of another type, so a wrong block
        // cannot be skipped unnoticed.
        for (const auto& block : (*blocks)->child_list("blocks"))
            std::tie(c, x) = dynamic_cast<const zedu2_transformer_block::Zedu2TransformerBlock&>(*block)(
                x, c, in.tables, listOf(k.img, in.temb), listOf(k.txt, in.temb));
        std::pair<mx::array, mx::array> got{in.c, in.x};
        // Only the container's own run is logged. The projections made by listOf in the loop above
        // lie outside the capture and do not enter the count.
        const auto log = logOf([&] { got = (**blocks)(in.x, in.c, in.temb, in.tables, k.img, k.txt); });
        // Each block projects afresh: two blocks with both modules given make 4 log entries, with
        // one module 2.
        EXPECT_EQ(countContaining(log, "Modulation input shape"), k.projections) << what;
        EXPECT_LE(maxAbsDifference(got.first, c), 1e-6f) << what;
        EXPECT_LE(maxAbsDifference(got.second, x), 1e-6f) << what;
        if (!k.img && !k.txt) plain = got.second;
        // The lower bound shows that the image modulation really takes effect; agreement with the
        // loop alone would also hold if both sides ignored it.
        if (k.img) EXPECT_GT(maxAbsDifference(got.second, plain), 1e-3f) << what;
    }

    // No blocks: the inputs come back, text first.
    auto none = zedu2_transformer_block::Zedu2TransformerBlocks::create(0, in.dim, 2, 32);
    ASSERT_TRUE(none.has_value());
    // Even with modulations given, an empty container must hand back the very same arrays, which
    // the id comparisons verify. The streams go in image first and come out text first.
    const auto [c, x] = (**none)(in.x, in.c, in.temb, in.tables, &img, &txt);
    EXPECT_EQ(c.id(), in.c.id());
    EXPECT_EQ(x.id(), in.x.id());
}

TEST(TransformerCompanions, SingleStreamContainerReturnsTheImageStream) {
    mx::random::seed(22);
    const BlockInputs in;
    auto blocks = zedu2_single_transformer_block::Zedu2SingleTransformerBlocks::create(2, in.dim, 2, 32);
    ASSERT_TRUE(blocks.has_value());
    const Zedu2Modulation modulation(in.dim, 1);
    // The cast gives both list elements one type, without which the loop's initializer list could
    // not be deduced.
    for (const Zedu2Modulation* mod : {static_cast<const Zedu2Modulation*>(nullptr), &modulation}) {
        // Each block attends over text then image and returns the image rows.
        mx::array x = in.x;
        // Only the image stream is carried from block to block. Every block gets the original text
        // in.c again, and the container must do the same to match.
        for (const auto& block : (*blocks)->child_list("blocks"))
            x = dynamic_cast<const zedu2_single_transformer_block::Zedu2SingleTransformerBlock&>(*block)(
                x, in.c, in.tables, listOf(mod, in.temb));
        mx::array got = in.x;
        const auto log = logOf([&] { got = (**blocks)(in.x, in.c, in.temb, in.tables, mod); });
        EXPECT_EQ(countContaining(log, "Modulation input shape"), mod ? 2u : 0u);
        EXPECT_EQ(got.shape(), in.x.shape());
        EXPECT_LE(maxAbsDifference(got, x), 1e-6f) << (mod ? "modulated" : "plain");
        // Guards against a container that returns its input untouched.
        EXPECT_GT(maxAbsDifference(got, in.x), 1e-3f);
    }
    auto none = zedu2_single_transformer_block::Zedu2SingleTransformerBlocks::create(0, in.dim, 2, 32);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((**none)(in.x, in.c, in.temb, in.tables, &modulation).id(), in.x.id());
}

TEST(TransformerCompanions, SingleBlockWithItsOwnRopeEqualsTheFusedBlock) {
    const int dim = 64, mlp = 192;
    mx::random::seed(23);
    // A ratio of 3 makes the MLP 64 * 3 = 192 wide, the mlp above. The axis widths and the base
    // must equal those of the separate rotary module below, or the two blocks would rotate
    // differently.
    zedu2_single_transformer_block::Zedu2SingleTransformerBlockWithRoPE withRope(dim, 2, 32, 3.0f, {8, 8, 8, 8}, 2000.0f);
    // Distinct, uneven scales for the query and key norms make a norm that is skipped or swapped
    // show up in the result.
    withRope.update(mx::nn::unflatten({{"attn.normQ.weight", mx::add(mx::array(1.0f), seededNormal({32}, 30))},
                                       {"attn.normK.weight", mx::add(mx::array(1.0f), seededNormal({32}, 31))}}));
    const auto split = parameters(withRope);
    // Nine weights: query, key, value, MLP gate, MLP up, the two output projections and the two
    // norms.
    ASSERT_EQ(split.size(), 9u);  // the split attention's; the norm and the rotary module have none
    EXPECT_EQ(split.at("attn.mlpUp.weight").shape(), (mx::Shape{mlp, dim}));

    // The fused block carrying the same weights: projection rows q, k, v,
    // gate, up; output columns attention then MLP.
    zedu2_single_transformer_block::Zedu2SingleTransformerBlock fused(dim, 2, 32);
    // Weights are [out, in], so projections that share an input stack along axis 0, 3 * 64 + 2 *
    // 192 = 576 rows, and those whose outputs are summed join along axis 1, 64 + 192 = 256
    // columns. Another order would load without a shape error in places, as query, key and value
    // are equally large, yet compute something else.
    fused.update(mx::nn::unflatten(
        {{"attn.toQkvMlp.weight", mx::concatenate({split.at("attn.toQ.weight"), split.at("attn.toK.weight"),
                                                   split.at("attn.toV.weight"), split.at("attn.mlpGate.weight"),
                                                   split.at("attn.mlpUp.weight")}, 0)},
         {"attn.toOut.weight", mx::concatenate({split.at("attn.toAttnOut.weight"), split.at("attn.mlpDown.weight")}, 1)},
         {"attn.normQ.weight", split.at("attn.normQ.weight")},
         {"attn.normK.weight", split.at("attn.normK.weight")}}));

    const ModulationParams set{seededNormal({2, dim}, 32), seededNormal({2, dim}, 33), seededNormal({2, dim}, 34)};
    zedu2_rope::Zedu2RoPE rope({8, 8, 8, 8}, 2000.0f);
    // Zero text rows give a context of shape [2, 0, 64] and ids for the four image tokens only, so
    // the block must also work when there is nothing to cut off in front of the image rows.
    for (int text : {3, 0})
        for (const Modulations& mod : {Modulations{}, Modulations{set}}) {
            const std::string what = std::to_string(text) + " text rows, " + (mod.empty() ? "plain" : "modulated");
            const mx::array x = seededNormal({2, 4, dim}, 35), c = seededNormal({2, text, dim}, 36);
            const mx::array ids = zedu2_rope::generateCombinedPositionIDs(text, 2, 2);
            const mx::array got = withRope(x, c, ids, mod);
            EXPECT_EQ(got.shape(), x.shape()) << what;
            // The fused block gets its tables from outside while the other derives them from ids.
            // A small tolerance remains because one large matrix product and several small ones
            // may round differently.
            EXPECT_LE(maxAbsDifference(got, fused(x, c, rope(ids), mod)), 1e-5f) << what;
        }
}

}  // namespace transformer_companions_test
