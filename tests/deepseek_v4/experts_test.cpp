// The DeepSeek-V4 experts, the output head and one feed-forward sub-layer
// with its mixing, against the torch reference over the tiny folder.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "base/switches.h"
#include "deepseek_v4/experts.h"
#include "deepseek_v4/hyper_connections.h"
#include "deepseek_v4/output_head.h"
#include "dsv4_folder.h"
#include "every_isa.h"
#include "fixtures/output_capture.h"
#include "fixtures/torch_reference.h"
#include "mx/fast.h"
#include "mx/kernel_support.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/dsv4_binding.h"
#include "transformer/transformer.h"

namespace experts_test {

using deepseek_v4::Dsv4Model;
using dsv4_test::Dsv4Folder;

// Gives the values in row-major order as float32. The cast widens bfloat16 exactly, so nothing is
// lost before a comparison. The contiguous copy matters because a slice or a transposed view may
// have strides that reading straight through data() would ignore, and eval() must come first since
// arrays are lazy.
std::vector<float> floats(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// The integer twin of floats. Casting to int32 lets index arrays of different integer types be
// compared as plain vectors.
std::vector<int> ints(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::int32));
    c.eval();
    return std::vector<int>(c.data<int>(), c.data<int>() + c.size());
}

// The largest absolute difference, taken over the flattened values. Only the element counts must
// agree, not the shapes. A count mismatch records a failure and the loop then stops at the shorter
// side, so nothing is read out of range.
float worstGap(const mx::array& got, const mx::array& want) {
    const std::vector<float> a = floats(got), b = floats(want);
    EXPECT_EQ(a.size(), b.size());
    float worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Binds under whatever switches are in effect at the call, so a test that needs draft stages sets
// them first. A failure is recorded but does not stop the test; the null returned is why each
// caller asserts the pointer before using it.
std::shared_ptr<Dsv4Model> bind(const Dsv4Folder& folder) {
    auto model = transformer::bindDsv4Model(folder.config, folder.weights);
    EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().name + " " + model.error().detail);
    return model ? *model : nullptr;
}

// Runs one of the two routings behind a single signature, so a test can loop over both. ids holds
// one token id per row of x. On an error the failure is recorded and an empty Routing comes back.
deepseek_v4::Routing route(const Dsv4Model& m, std::size_t layer, const mx::array& x,
                           const std::vector<std::uint32_t>& ids, bool host) {
    auto r = host ? deepseek_v4::routeHost(m, layer, x, ids) : deepseek_v4::routeGpu(m, layer, x, ids);
    EXPECT_TRUE(r.has_value());
    return r ? *r : deepseek_v4::Routing{};
}

// sqrt(softplus(x · gate)) of every expert, [T, E].
std::vector<float> unbiasedScores(const Dsv4Model& m, std::size_t layer, const mx::array& x) {
    // logaddexp(z, 0) is ln(e^z + 1), which is softplus without overflow for large z. For z = 0 it
    // gives ln 2 = 0.693, whose root is 0.833. The gate bias is left out on purpose: these are the
    // values the weights must be built from. In the flat result expert e of token t sits at t * E
    // + e.
    return floats(mx::sqrt(mx::logaddexp(mx::matmul(x, m.layer_hosts[layer].gate_t), mx::array(0.0f))));
}

TEST(Dsv4Experts, Routing) {
    Dsv4Folder folder;
    auto m = bind(folder);
    ASSERT_TRUE(m);
    mx::random::seed(5);
    const mx::array x = mx::random::normal({5, 128});
    const std::vector<std::uint32_t> ids = {3, 70, 200, 9, 141};
    // Host and array routing choose the same experts in the same order with the same weights.
    for (std::size_t layer = 0; layer < 4; ++layer) {
        // Layer 0 picks by token id, so this loop covers both ways of choosing. Indices must match
        // in order as well as in content, since weight k belongs to index k.
        const deepseek_v4::Routing a = route(*m, layer, x, ids, false), h = route(*m, layer, x, ids, true);
        EXPECT_EQ(ints(a.indices), ints(h.indices)) << layer;
        EXPECT_LE(worstGap(a.weights, h.weights), 1e-6f) << layer;
        // Five tokens with two experts each; the two trailing ones are the weight layout that
        // combineExperts takes as well.
        EXPECT_EQ(a.weights.shape(), (mx::Shape{5, 2, 1, 1}));
    }
    // A hash layer takes the token's table row whatever the scores: (t, t + 3) mod 8.
    for (bool host : {false, true}) {
        // Token 70, for example, must give experts 70 mod 8 = 6 and 73 mod 8 = 1, in that order. x
        // is random, so a choice made from the scores would not follow this pattern.
        const std::vector<int> chosen = ints(route(*m, 0, x, ids, host).indices);
        for (std::size_t t = 0; t < ids.size(); ++t) {
            EXPECT_EQ(chosen[2 * t], static_cast<int>(ids[t] % 8)) << host;
            EXPECT_EQ(chosen[2 * t + 1], static_cast<int>((ids[t] + 3) % 8)) << host;
        }
    }
    // A large bias selects an expert without raising its weight; with all
    // scores and biases equal the lowest indices win.
    deepseek_v4::Dsv4LayerHost& host = m->layer_hosts[2];
    // The bias is held twice, as host values and as an array. Both copies are changed together,
    // because with only one changed the two routings could see different biases.
    std::vector<float> bias(8, 0.0f);
    bias[6] = 100.0f;
    std::copy(bias.begin(), bias.end(), host.gate_bias.begin());
    m->globals.blocks[2].gate_bias = mx::array(bias.data(), {8});
    // Taken after the bias was set, yet unaffected by it, so s can serve as the expected source of
    // the weights below.
    const std::vector<float> s = unbiasedScores(*m, 2, x);
    for (bool use_host : {false, true}) {
        const deepseek_v4::Routing r = route(*m, 2, x, ids, use_host);
        const std::vector<int> chosen = ints(r.indices);
        const std::vector<float> w = floats(r.weights);
        for (std::size_t t = 0; t < 5; ++t) {
            // The bias of 100 outweighs the scores, so expert 6 comes first for every token, even
            // where its own score is the smaller of the two.
            EXPECT_EQ(chosen[2 * t], 6) << use_host;
            // The second expert depends on the random scores, so it is read back from the result.
            // With scores 0.8 for expert 6 and 1.2 for the other, the weights must be 0.8 / 2.0 *
            // 1.5 = 0.6 and 0.9. Had the bias leaked into the weights, expert 6 would take nearly
            // all of the 1.5.
            const float other = s[t * 8 + static_cast<std::size_t>(chosen[2 * t + 1])];
            EXPECT_NEAR(w[2 * t], s[t * 8 + 6] / (s[t * 8 + 6] + other) * 1.5f, 1e-6f) << use_host;
            EXPECT_NEAR(w[2 * t] + w[2 * t + 1], 1.5f, 1e-6f) << use_host;
        }
    }
    // Both copies go back to zero before the tie check. A zero input then gives every expert the
    // same score, sqrt(ln 2), so only the tie rule decides and both tokens must get experts 0 and
    // 1.
    std::fill(host.gate_bias.begin(), host.gate_bias.end(), 0.0f);
    m->globals.blocks[2].gate_bias = mx::zeros({8});
    for (bool use_host : {false, true})
        EXPECT_EQ(ints(route(*m, 2, mx::zeros({2, 128}), {1, 2}, use_host).indices), (std::vector<int>{0, 1, 0, 1}))
            << use_host;
}

TEST(Dsv4Experts, EveryExpertChosenSumsToTheScalingFactor) {
    fixtures::Dsv4ModelShape shape = fixtures::tinyDsv4Shape();
    // As many experts chosen as there are, so selection can drop none and the normalisation runs
    // over the full set.
    shape.top_k = 8;
    Dsv4Folder folder(shape);
    auto m = bind(folder);
    ASSERT_TRUE(m);
    const mx::array x = mx::random::normal({3, 128});
    for (bool host : {false, true}) {
        const deepseek_v4::Routing r = route(*m, 1, x, {1, 2, 3}, host);
        std::vector<int> chosen = ints(r.indices);
        const std::vector<float> w = floats(r.weights);
        for (int t = 0; t < 3; ++t) {
            std::vector<int> row(chosen.begin() + 8 * t, chosen.begin() + 8 * t + 8);
            // The order within a row follows the random scores and is not checked here; sorting
            // leaves only the question whether each expert appears exactly once. The weights are
            // summed separately and need no matching order.
            std::sort(row.begin(), row.end());
            EXPECT_EQ(row, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7})) << host;
            EXPECT_NEAR(std::accumulate(w.begin() + 8 * t, w.begin() + 8 * t + 8, 0.0f), 1.5f, 1e-5f) << host;
        }
    }
}

TEST(Dsv4Experts, ClippedSwigluClipsTheGateFromAboveOnly) {
    // Each column is one case at limit 10: a gate far below -10, a gate above 10 with up below
    // -10, then up above 10 and up within range. Clipping the gate from below as well would turn
    // the first result from about -1.2e-7 into about -1.4e-3, far outside its tolerance.
    const mx::array gate = mx::array({-20.0f, 20.0f, 4.0f, 4.0f});
    const mx::array up = mx::array({3.0f, -20.0f, 20.0f, -2.0f});
    auto h = deepseek_v4::clippedSwigluG(gate, up, 10.0f);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->dtype(), mx::bfloat16);
    auto silu = [](float g) { return g / (1 + std::exp(-g)); };
    const std::vector<float> expected = {silu(-20) * 3, silu(10) * -10, silu(4) * 10, silu(4) * -2};
    const std::vector<float> got = floats(*h);
    // A bfloat16 carries 8 significant bits, so one step is at most 1/128 of the value. For 39.28
    // that allows 0.31, where the real step is 0.25. The small constant gives the near-zero first
    // case some room.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], expected[i], std::abs(expected[i]) / 128 + 1e-9) << i;
}

// clippedSwigluG as separate array operations.
mx::array plainSwiglu(const mx::array& gate, const mx::array& up, float limit) {
    // The gate gets only an upper bound while up is bounded on both sides. All the arithmetic
    // stays in float32 and is rounded to bfloat16 once at the end; rounding earlier would add
    // error that the one-step tolerance does not allow for.
    const mx::array g = mx::minimum(mx::astype(gate, mx::float32), mx::array(limit));
    const mx::array u = mx::minimum(mx::maximum(mx::astype(up, mx::float32), mx::array(-limit)), mx::array(limit));
    return mx::astype(mx::multiply(mx::multiply(g, mx::sigmoid(g)), u), mx::bfloat16);
}

TEST(Dsv4Experts, ClippedSwigluKernelMatchesThePlainChainOnAnyThreadCount) {
    mx::random::seed(31);
    struct Case {
        int rows, width;
        mx::Dtype type;
    };
    // Row widths none a multiple of a vector width, in both input types, and
    // enough narrow rows to split over threads; the values reach past the
    // limit on both sides.
    for (const Case c : {Case{1, 1, mx::float32}, Case{7, 5, mx::bfloat16}, Case{700, 33, mx::float32},
                         Case{6, 300, mx::bfloat16}, Case{2, 1029, mx::float32}}) {
        // A spread of 6 against a limit of 7 puts roughly a quarter of the values beyond the
        // limit, so clipped and unclipped elements mix within a row. The cast to the input type
        // happens here, so the kernel and the plain chain start from the same rounded values.
        const mx::array gate = mx::astype(mx::multiply(mx::random::normal({c.rows, c.width}), mx::array(6.0f)), c.type);
        const mx::array up = mx::astype(mx::multiply(mx::random::normal({c.rows, c.width}), mx::array(6.0f)), c.type);
        const std::vector<float> want = floats(plainSwiglu(gate, up, 7.0f));
        // Starts empty for each case and takes the result of the one-thread run. The later thread
        // counts must then equal it exactly, a stricter test than the tolerance against want.
        std::vector<float> first;
        for (int threads : {1, 4, 16}) {
            mx::cpu::set_thread_count(threads);
            const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.width) + " threads " +
                                     std::to_string(threads);
            auto h = deepseek_v4::clippedSwigluG(gate, up, 7.0f);
            ASSERT_TRUE(h.has_value()) << what;
            EXPECT_EQ(h->dtype(), mx::bfloat16) << what;
            EXPECT_EQ(h->shape(), (mx::Shape{c.rows, c.width})) << what;
            // Reading the values forces any pending evaluation, so the work is done under the
            // thread count set above and not under the next one.
            const std::vector<float> got = floats(*h);
            ASSERT_EQ(got.size(), want.size()) << what;
            // One bfloat16 step apart at most: the sigmoids may differ in
            // their last float bit.
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_NEAR(got[i], want[i], std::abs(want[i]) / 128 + 1e-30f) << what << " at " << i;
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << what << ": the bits depend on the thread count";
        }
        // The thread count is global to the runtime; zero gives back its default, so the next case
        // computes its inputs and expected values without the forced count.
        mx::cpu::set_thread_count(0);
    }
}

TEST(Dsv4Experts, CombinationMatchesTheWeightedSumOnAnyThreadCount) {
    mx::random::seed(32);
    struct Case {
        int tokens, k, width;
        mx::Dtype type;
    };
    // Widths no vector width fits, one expert and many, and enough tokens
    // to split over threads.
    for (const Case c : {Case{1, 1, 1, mx::float32}, Case{1, 6, 2050, mx::bfloat16}, Case{3, 2, 17, mx::float32},
                         Case{1000, 6, 33, mx::bfloat16}}) {
        const mx::array shared = mx::random::normal({c.tokens, c.width});
        const mx::array weights = mx::random::uniform({c.tokens, c.k, 1, 1});
        const mx::array rows = mx::astype(mx::random::normal({c.tokens, c.k, c.width}), c.type);
        // addmm adds the product of its last two arguments to the first: [T, 1, K] times [T, K, W]
        // gives one weighted sum per token, on top of the shared row. With shared 1, weights 0.5
        // and 0.25 and expert values 2 and 4, an element is 1 + 1 + 1 = 3.
        const mx::array plain = mx::reshape(
            mx::addmm(mx::reshape(shared, {c.tokens, 1, c.width}), mx::reshape(weights, {c.tokens, 1, c.k}),
                      mx::astype(rows, mx::float32)),
            {c.tokens, c.width});
        const std::vector<float> want = floats(plain);
        std::vector<float> first;
        for (int threads : {1, 3, 16}) {
            mx::cpu::set_thread_count(threads);
            const std::string what = std::to_string(c.tokens) + "x" + std::to_string(c.k) + "x" +
                                     std::to_string(c.width) + " threads " + std::to_string(threads);
            auto y = deepseek_v4::combineExperts(shared, weights, rows);
            ASSERT_TRUE(y.has_value()) << what;
            EXPECT_EQ(y->shape(), (mx::Shape{c.tokens, c.width})) << what;
            dsv4_test::expectNearAndAsFirst(floats(*y), want, 1e-5f, first, what);
        }
        mx::cpu::set_thread_count(0);
    }
    // Weights of another count than the rows are refused.
    EXPECT_FALSE(deepseek_v4::combineExperts(mx::zeros({1, 4}), mx::zeros({1, 3}), mx::zeros({1, 2, 4})));
}

TEST(Dsv4Experts, LayerOutputMatchesTheReference) {
    Dsv4Folder folder;
    auto m = bind(folder);
    ASSERT_TRUE(m);
    mx::random::seed(8);
    const mx::array x = mx::random::normal({4, 128});
    const std::vector<std::uint32_t> ids = {5, 17, 250, 64};
    for (std::size_t layer : {0u, 3u}) {
        auto together = deepseek_v4::moeGpuImpl(*m, layer, x, ids);
        ASSERT_TRUE(together.has_value()) << layer;
        EXPECT_EQ(together->shape(), (mx::Shape{4, 128}));
        // The sorted product of four tokens gives each token's own result.
        for (int t = 0; t < 4; ++t) {
            // ids and rows of x go in pairs, so the single row is passed with its own id. On hash
            // layer 0 a wrong id would pick other experts.
            const std::vector<std::uint32_t> one = {ids[t]};
            auto alone = deepseek_v4::moeGpuImpl(*m, layer, mx::slice(x, {t, 0}, {t + 1, 128}), one);
            ASSERT_TRUE(alone.has_value());
            EXPECT_LE(worstGap(*alone, mx::slice(*together, {t, 0}, {t + 1, 128})), 1e-6f) << layer << " " << t;
        }
        // Only the routing switch changes, and the scope ends with this loop pass, so the next
        // layer's first product runs under the original switches again.
        base::Switches s = base::switches();
        s.dsv4_moe_route_gpu = false;
        base::ScopedSwitches scoped(s);
        auto host_routed = deepseek_v4::moeGpuImpl(*m, layer, x, ids);
        ASSERT_TRUE(host_routed.has_value());
        EXPECT_LE(worstGap(*host_routed, *together), 1e-5f) << layer;
    }
    const mx::array id_array(std::vector<int>(ids.begin(), ids.end()), {4});
    const mx::SafetensorsFile ref = fixtures::runTorchReference(
        "deepseek_v4/dsv4_reference.py", "moe", folder.dir.path(), folder.dir.path().string(),
        {{"x", x}, {"ids", id_array}}, "3");
    // Layer 3 here must stay the same as the "3" handed to the reference, which names the layer to
    // run.
    auto got = deepseek_v4::moeGpuImpl(*m, 3, x, ids);
    ASSERT_TRUE(got.has_value());
    // Comparing the chosen experts on their own tells a routing error apart from an error in the
    // experts' arithmetic.
    EXPECT_EQ(ints(route(*m, 3, x, ids, false).indices), ints(fixtures::referenceOutput(ref, "indices")));
    EXPECT_LE(worstGap(*got, fixtures::referenceOutput(ref, "out")), 1e-3f);
}

TEST(Dsv4Experts, FeedForwardSubLayerMatchesTheReference) {
    Dsv4Folder folder;
    auto m = bind(folder);
    ASSERT_TRUE(m);
    mx::random::seed(9);
    const mx::array streams = mx::random::normal({2, 4, 128});
    const std::vector<std::uint32_t> ids = {40, 7};
    const std::size_t layer = 0;  // a hash layer
    const deepseek_v4::Dsv4LayerHost& host = m->layer_hosts[layer];
    // Four streams per token are collapsed to one row, which is normalised and sent through the
    // experts; hcPostBatch then mixes the result back into the original streams. It needs the same
    // pre result that did the collapsing, so pre has to outlive the expert step.
    auto pre = deepseek_v4::hcPreBatch(m->hc, streams, host.hc_ffn_rows, host.hc_ffn_scale, host.hc_ffn_base);
    ASSERT_TRUE(pre.has_value());
    const mx::array normed = mx::fast::rms_norm(pre->collapsed, host.ffn_norm_f32, m->hc.rms_eps);
    auto f = deepseek_v4::moeGpuImpl(*m, layer, normed, ids);
    ASSERT_TRUE(f.has_value());
    auto next = deepseek_v4::hcPostBatch(streams, *f, *pre);
    ASSERT_TRUE(next.has_value());
    const mx::array id_array(std::vector<int>(ids.begin(), ids.end()), {2});
    const mx::SafetensorsFile ref = fixtures::runTorchReference(
        "deepseek_v4/dsv4_reference.py", "ffn", folder.dir.path(), folder.dir.path().string(),
        {{"x", streams}, {"ids", id_array}}, "0");
    EXPECT_LE(worstGap(*next, fixtures::referenceOutput(ref, "new")), 1e-3f);
}

TEST(Dsv4Head, LogitsOfAZeroStateAndOfTheReference) {
    Dsv4Folder folder;
    auto m = bind(folder);
    ASSERT_TRUE(m);
    auto zero = deepseek_v4::headLogitsGpu(*m, mx::zeros({4, 128}));
    // The comparison is exact: with a zero state nothing along the head may add an offset, or some
    // logit would differ from zero.
    ASSERT_TRUE(zero.has_value());
    ASSERT_EQ(zero->size(), static_cast<std::size_t>(fixtures::dsv4VocabSize()));
    EXPECT_EQ(*zero, std::vector<float>(zero->size(), 0.0f));
    // Zero mixes give sigmoid(base) + ε; other rows follow the formula.
    auto pre = deepseek_v4::headPreWeightsGpu(*m, mx::array({0.0f, 0.0f, 0.0f, 0.0f, 1.0f, -2.0f, 0.5f, 3.0f}, {2, 4}),
                                              mx::array({0.0f, 5.0f}, {2, 1}));
    ASSERT_TRUE(pre.has_value());
    const std::vector<float> got = floats(*pre);
    const float mixes[] = {1.0f, -2.0f, 0.5f, 3.0f};
    // The second row passes 5 as its sum of squares over 4 x 128 = 512 values, so r = 1 /
    // sqrt(0.009766 + 1e-6), about 10.12. The first row's sum is zero, where the 1e-6 keeps the
    // root finite and the zero mixes leave just the base.
    const double r = 1 / std::sqrt(5.0 / 512 + 1e-6);
    for (int j = 0; j < 4; ++j) {
        // Each stream has its own base, while one scale serves all four.
        const float base = m->hc_head_base_host[j], scale = m->hc_head_scale_host[0];
        EXPECT_NEAR(got[j], 1 / (1 + std::exp(-base)) + 1e-6, 1e-6) << j;
        EXPECT_NEAR(got[4 + j], 1 / (1 + std::exp(-(mixes[j] * r * scale + base))) + 1e-6, 1e-6) << j;
    }
    mx::random::seed(10);
    const mx::array x = mx::random::normal({4, 128});
    auto logits = deepseek_v4::headLogitsGpu(*m, x);
    ASSERT_TRUE(logits.has_value());
    const mx::SafetensorsFile ref = fixtures::runTorchReference(
        "deepseek_v4/dsv4_reference.py", "head", folder.dir.path(), folder.dir.path().string(), {{"x", x}});
    const int vocab = fixtures::dsv4VocabSize();
    EXPECT_LE(worstGap(mx::array(logits->data(), {vocab}), fixtures::referenceOutput(ref, "logits")), 1e-2f);
}

TEST(Dsv4Teardown, ReleasesEveryArrayTheModelMade) {
    Dsv4Folder folder(fixtures::tinyDsparkShape());
    mx::clear_cache();
    // The baseline is read after the folder has loaded its weights and before the model exists, so
    // what the folder already holds does not count against the model.
    const std::size_t before = mx::get_active_memory();
    {
        base::Switches s = base::switches();
        s.dsv4_dspark = "1";
        base::ScopedSwitches scoped(s);
        auto model = transformer::Transformer::init(folder.config, folder.weights);
        ASSERT_TRUE(model.has_value()) << model.error().name << " " << model.error().detail;
        ASSERT_TRUE(model->dsv4);
        EXPECT_EQ(model->dsv4->n_stages, 2u);
        // Without this check the final equality would also hold for a model that had allocated
        // nothing.
        EXPECT_GT(mx::get_active_memory(), before);
    }
    // The model is destroyed at the end of the inner block, before this line. Equality is exact,
    // so a single array still referenced from elsewhere would show up here.
    EXPECT_EQ(mx::get_active_memory(), before);
}

}  // namespace experts_test

namespace experts_test {

TEST(Dsv4Experts, OnlyDraftStageLayersTrace) {
    Dsv4Folder folder(fixtures::tinyDsparkShape());
    base::Switches s = base::switches();
    s.dsv4_dspark = "1";
    s.dspark_trace = true;
    // Set before binding, because the draft stages exist only in a model bound with them on, and
    // kept to the end so that the trace switch also covers the calls below.
    base::ScopedSwitches scoped(s);
    auto m = bind(folder);
    ASSERT_TRUE(m);
    const mx::array x = mx::random::normal({2, 128});
    const std::vector<std::uint32_t> ids = {1, 2};
    // Layer 3 is the last ordinary layer and must stay silent even with tracing on; 4 and 5 are
    // the two draft stages, numbered on from it.
    for (std::size_t layer : {3u, 4u, 5u}) {
        fixtures::OutputCapture err(2);
        auto y = deepseek_v4::moeGpuImpl(*m, layer, x, ids);
        // y is not evaluated before the capture ends, so the lines have to be printed during the
        // call itself.
        const std::string log = err.finish();
        ASSERT_TRUE(y.has_value()) << layer;
        if (layer < 4) {
            EXPECT_EQ(log, "") << layer;
            continue;
        }
        const std::string li = "[dspark-trace] moe li=" + std::to_string(layer);
        // Position 0 means that nothing is printed ahead of the first line. The second line is
        // searched with its leading newline, and the count of two newlines rules out any further
        // line.
        EXPECT_EQ(log.find(li + " mem(pre)="), 0u) << log;
        EXPECT_NE(log.find("MB scores="), std::string::npos) << log;
        EXPECT_NE(log.find("\n" + li + " mem(mid)="), std::string::npos) << log;
        EXPECT_NE(log.find(" routed="), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    }
}

}  // namespace experts_test
