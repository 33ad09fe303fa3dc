// The recorded decode step against the plain one: 256 greedy steps of every
// fixture family give the same tokens and the same logits bits, across the
// cache's growth past 256 positions and sliding windows, while the replayed
// steps build (almost) no graph nodes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/switches.h"
#include "dense_reference.h"
#include "fixtures/hybrid_model.h"
#include "fixtures/moe_model.h"
#include "fixtures/switches.h"
#include "mx/ops.h"
#include "transformer/traced_decode.h"

namespace traced_decode_test {

using Loaded = std::unique_ptr<dense_test::LoadedDense>;

struct Family {
    std::string name;
    std::function<Loaded()> load;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

Loaded dense(fixtures::DenseModelSpec spec) { return dense_test::loadDense(spec); }
Loaded experts(fixtures::MoeModelSpec spec) {
    return dense_test::loadWritten([&](const std::filesystem::path& f) { return fixtures::writeMoeModel(f, spec); });
}
Loaded hybrid(fixtures::HybridModelSpec spec) {
    return dense_test::loadWritten([&](const std::filesystem::path& f) { return fixtures::writeHybridModel(f, spec); });
}
template <class Spec>
Spec quantized(Spec s) {
    s.quant_bits = 4;
    return s;
}

std::vector<Family> families() {
    fixtures::DenseModelSpec shared = fixtures::tinyLlamaSpec();
    shared.layers = 4;
    shared.kv_shared_layers = 2;
    return {
        {"llama", [] { return dense(fixtures::tinyLlamaSpec()); }},
        {"llama_q4", [] { return dense(quantized(fixtures::tinyLlamaSpec())); }},
        {"qwen3", [] { return dense(fixtures::tinyQwen3Spec(false)); }},
        {"gemma3_sliding_softcap", [] { return dense(fixtures::tinyGemma3Spec()); }},
        {"head_dim_256", [] { return dense(fixtures::tinyHeadDim256Spec()); }},
        {"head_dim_64_q4", [] { return dense(fixtures::tinyHeadDim64Model(4)); }},
        {"shared_kv", [shared] { return dense(shared); }},
        {"qwen3_moe", [] { return experts(fixtures::tinyQwen3MoeSpec()); }},
        {"qwen3_moe_q4", [] { return experts(quantized(fixtures::tinyQwen3MoeSpec())); }},
        {"qwen3_5_moe", [] { return experts(fixtures::tinyQwen35MoeSpec()); }},
        {"hy_v3", [] { return experts(fixtures::tinyHyV3Spec()); }},
        {"gemma4_moe", [] { return experts(fixtures::tinyGemma4MoeSpec()); }},
        {"laguna", [] { return experts(fixtures::tinyLagunaSpec()); }},
        {"laguna_q4", [] { return experts(quantized(fixtures::tinyLagunaSpec())); }},
        {"lfm2", [] { return hybrid(fixtures::tinyLfm2Spec()); }},
        {"nemotron_h_q4", [] { return hybrid(quantized(fixtures::tinyNemotronHSpec())); }},
    };
}

// One greedy run: a 5-token prompt, then `steps` one-token steps; every
// step's logits as bits, and the graph nodes the decode steps built. With
// `prune` the steps ask for the pruned LM head, as a greedy request's do,
// with pruning switched on or off by `pruning`.
struct GreedyRun {
    std::vector<std::vector<double>> logits;
    std::vector<int> tokens;
    std::uint64_t decode_nodes = 0;
};

struct GreedyOptions {
    int steps = 256;
    bool prune = false, pruning = false;
};

GreedyRun greedy(transformer::Transformer& model, bool traced, GreedyOptions options = {}) {
    base::Switches switches = fixtures::switchesWith("VANTOR_TRACED_DECODE", traced ? nullptr : "0");
    if (options.prune) switches.lmhead_prune = options.pruning;
    const base::ScopedSwitches mode(switches);
    dense_test::Sequence seq(model);
    seq.ctx.prune_lm_head = options.prune;
    GreedyRun run;
    std::vector<int> ids = {3, 17, 29, 41, 8};
    auto step = [&](const mx::array& tokens) {
        auto logits = model.forwardWith(seq.ctx, tokens);
        EXPECT_TRUE(logits) << (logits ? "" : logits.error().name + " " + logits.error().detail);
        if (!logits) return false;
        const int T = logits->shape(1), V = logits->shape(2);
        const mx::array last = mx::slice(*logits, {0, T - 1, 0}, {1, T, V});
        const auto row = dense_test::rows(last).at(0);
        run.logits.emplace_back(row.begin(), row.end());
        run.tokens.push_back(static_cast<int>(mx::argmax(last).item<std::uint32_t>()));
        return true;
    };
    if (!step(dense_test::tokenArray(ids, 0, 5))) return run;
    const std::uint64_t before = mx::recorded_node_count();
    for (int i = 0; i < options.steps; ++i)
        if (!step(mx::array(std::vector<std::int32_t>{run.tokens.back()}, {1, 1}))) break;
    run.decode_nodes = mx::recorded_node_count() - before;
    return run;
}

class TracedDecode : public ::testing::TestWithParam<Family> {};

TEST_P(TracedDecode, GivesThePlainStepsTokensAndLogits) {
    Loaded loaded = GetParam().load();
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    const GreedyRun plain = greedy(model, false);
    const GreedyRun traced = greedy(model, true);
    ASSERT_EQ(plain.tokens.size(), 257u);
    EXPECT_EQ(traced.tokens, plain.tokens);
    ASSERT_EQ(traced.logits.size(), plain.logits.size());
    for (std::size_t i = 0; i < plain.logits.size(); ++i)
        ASSERT_EQ(traced.logits[i], plain.logits[i]) << "step " << i;
    // A replay builds no node of the forward: what remains is the test's own
    // slicing and argmax, and the steps that were recorded.
    EXPECT_LT(traced.decode_nodes * 5, plain.decode_nodes) << traced.decode_nodes << " vs " << plain.decode_nodes;
}

INSTANTIATE_TEST_SUITE_P(Families, TracedDecode, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });

// Steps the recording does not serve run the plain forward.
TEST(TracedDecodeApplies, OnlyToOneTokenStepsOfADenseCacheAtItsPosition) {
    Loaded loaded = dense(fixtures::tinyHeadDim64Model());
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    const mx::array one = mx::array(std::vector<std::int32_t>{5}, {1, 1});
    EXPECT_FALSE(transformer::tracedDecodeApplies(model, ctx, one)) << "nothing prefilled";
    ASSERT_TRUE(model.forwardWith(ctx, mx::array(std::vector<std::int32_t>{1, 2, 3}, {1, 3})));
    EXPECT_TRUE(transformer::tracedDecodeApplies(model, ctx, one));
    EXPECT_FALSE(transformer::tracedDecodeApplies(model, ctx, mx::array(std::vector<std::int32_t>{1, 2}, {1, 2})));
    EXPECT_FALSE(transformer::tracedDecodeApplies(model, ctx, mx::array(std::vector<std::int32_t>{1, 2}, {2, 1})));
    mx::array hidden;
    ctx.last_hidden_out = &hidden;
    EXPECT_FALSE(transformer::tracedDecodeApplies(model, ctx, one));
    ctx.last_hidden_out = nullptr;
    for (bool* asked : {&ctx.hidden_states_only, &ctx.prompt_encoding}) {
        *asked = true;
        EXPECT_FALSE(transformer::tracedDecodeApplies(model, ctx, one));
        *asked = false;
    }
    // A greedy step asks for the pruned head, which this head (outside the
    // pruning geometry) never takes.
    ctx.prune_lm_head = true;
    EXPECT_TRUE(transformer::tracedDecodeApplies(model, ctx, one));
    ctx.prune_lm_head = false;
    {
        const base::ScopedSwitches off(fixtures::switchesWith("VANTOR_TRACED_DECODE", "0"));
        EXPECT_FALSE(transformer::tracedDecodeApplies(model, ctx, one));
    }
    auto quantized = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers,
                                                            {64, kv_quant::Scheme::affine, 8});
    transformer::ForwardCtx qctx;
    qctx.cache = &quantized;
    ASSERT_TRUE(model.forwardWith(qctx, mx::array(std::vector<std::int32_t>{1, 2, 3}, {1, 3})));
    EXPECT_FALSE(transformer::tracedDecodeApplies(model, qctx, one));

    // Inkling makes its attention mask on the host from the positions.
    Loaded inkling = experts(fixtures::tinyInklingSpec());
    ASSERT_TRUE(inkling);
    dense_test::Sequence iseq(inkling->model);
    ASSERT_TRUE(inkling->model.forwardWith(iseq.ctx, mx::array(std::vector<std::int32_t>{1, 2, 3}, {1, 3})));
    EXPECT_FALSE(transformer::tracedDecodeApplies(inkling->model, iseq.ctx, one));
}

// Greedy steps ask for the pruned head. Where pruning cannot take the head
// (switched off, as by default, or a head it does not take) they are
// replayed, with the plain steps' logits; a bf16 head in the pruning geometry
// with pruning on keeps the plain forward, whose pruned head chooses on the
// host.
TEST(TracedDecode, ReplaysGreedyStepsUnlessTheHeadIsPruned) {
    fixtures::DenseModelSpec prunable = fixtures::tinyLlamaSpec();
    prunable.hidden = 1024, prunable.vocab = 288, prunable.layers = 1;
    const struct {
        const char* name;
        fixtures::DenseModelSpec fixture;
        bool pruning, replayed;
    } cases[] = {
        {"4-bit head", quantized(fixtures::tinyLlamaSpec()), true, true},
        {"bf16 head outside the pruning geometry", fixtures::tinyLlamaSpec(), true, true},
        {"bf16 head in the geometry, pruning off", prunable, false, true},
        {"bf16 head that pruning takes", prunable, true, false},
    };
    for (const auto& c : cases) {
        Loaded loaded = dense(c.fixture);
        ASSERT_TRUE(loaded) << c.name;
        const GreedyOptions options{24, true, c.pruning};
        const GreedyRun plain = greedy(loaded->model, false, options);
        const GreedyRun traced = greedy(loaded->model, true, options);
        ASSERT_EQ(plain.tokens.size(), 25u) << c.name;
        EXPECT_EQ(traced.tokens, plain.tokens) << c.name;
        EXPECT_EQ(traced.logits, plain.logits) << c.name;
        EXPECT_EQ(traced.decode_nodes * 5 < plain.decode_nodes, c.replayed)
            << c.name << ": " << traced.decode_nodes << " vs " << plain.decode_nodes;
    }
}

// The step that records writes the cache rows into the storage the
// sequence holds, as the replays do, instead of copying every layer's
// storage first; the rows written are those of the plain step.
TEST(TracedDecode, TheRecordingStepWritesTheCacheInPlace) {
    Loaded loaded = dense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    auto storage = [](const dense_test::Sequence& seq) {
        std::vector<const void*> at;
        for (const kv::KVEntry& e : seq.cache.layers)
            for (const mx::array* a : {&e.k, &e.v})
                at.push_back(a->itemsize() == 2 ? static_cast<const void*>(a->data<std::uint16_t>()) : a->data<float>());
        return at;
    };
    // The step's cache rows of the last layer, and whether every layer's
    // storage is still the buffer it was before the step.
    struct Step {
        std::vector<dense_test::Vec> rows;
        bool in_place;
    };
    auto run = [&](bool traced) {
        const base::ScopedSwitches mode(fixtures::switchesWith("VANTOR_TRACED_DECODE", traced ? nullptr : "0"));
        dense_test::Sequence seq(model);
        seq.step(model, {3, 17, 29, 41, 8}, 0, 5);
        const std::vector<const void*> before = storage(seq);
        seq.step(model, {5}, 0, 1);
        const mx::array& k = seq.cache.layers.back().k;
        const mx::array written = mx::slice(k, {0, 0, 0, 0}, {1, k.shape(1), 6, k.shape(3)});
        return Step{dense_test::rows(mx::reshape(written, {1, -1, k.shape(3)})), storage(seq) == before};
    };
    const Step traced = run(true);
    EXPECT_TRUE(traced.in_place) << "the recording step copied the cache storage";
    EXPECT_EQ(traced.rows, run(false).rows);
}

// A recorded step holds the paths its forward chose under the switches of its
// recording: replaced switches record the step again, and the new recording
// is then replayed.
TEST(TracedDecode, RecordsAgainUnderOtherSwitches) {
    Loaded loaded = experts(quantized(fixtures::tinyQwen3MoeSpec()));
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    dense_test::Sequence seq(model);
    ASSERT_TRUE(model.forwardWith(seq.ctx, mx::array(std::vector<std::int32_t>{1, 2, 3}, {1, 3})));
    auto stepNodes = [&] {
        const std::uint64_t before = mx::recorded_node_count();
        EXPECT_TRUE(model.forwardWith(seq.ctx, mx::array(std::vector<std::int32_t>{4}, {1, 1})));
        return mx::recorded_node_count() - before;
    };
    const std::uint64_t recording = stepNodes();
    EXPECT_LT(stepNodes() * 5, recording) << "replayed";
    const base::ScopedSwitches unsorted(fixtures::switchesWith("VANTOR_MOE_GATHER_DECODE", "1"));
    EXPECT_GT(stepNodes() * 5, recording) << "recorded again with the gathered products";
    EXPECT_LT(stepNodes() * 5, recording) << "the new recording replayed";
}

}  // namespace traced_decode_test
