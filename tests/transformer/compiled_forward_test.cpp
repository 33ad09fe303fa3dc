// The compiled forward over the model's own cache, the decode ladder and the
// projection bench.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/switches.h"
#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "fixtures/switches.h"
#include "mx/ops.h"

namespace compiled_forward_test {

using dense_test::rows;
using dense_test::tokenArray;

// Shares the loading path of the dense tests and replaces only the step that writes the folder.
std::unique_ptr<dense_test::LoadedDense> loadMoe(const fixtures::MoeModelSpec& desc) {
    return dense_test::loadWritten([&](const std::filesystem::path& folder) { return fixtures::writeMoeModel(folder, desc); });
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(DecodeLadder, DispatchesAfterEveryStrideOfOneTokenStepsOnly) {
    // A default-constructed model without weights is enough, since the stride is the only setting
    // this test gives ladderStep.
    transformer::Transformer model;
    auto dispatched = [&](std::uint32_t stride, int L) {
        model.decode_async_ladder = stride;
        std::vector<std::uint32_t> layers;
        for (std::uint32_t i = 0; i < 30; ++i) {
            // The sum is lazy and nothing has asked for it yet, so it is unavailable unless
            // ladderStep starts its evaluation. A new array for each layer keeps one dispatch from
            // making a later layer look dispatched.
            mx::array h = mx::add(mx::ones({1, L, 4}), mx::array(1.0f));
            model.ladderStep(h, i, L);
            if (h.is_available()) layers.push_back(i);
        }
        return layers;
    };
    // One capture spans all the calls below, which lets the last check show that the line is
    // printed once per model, not once per pass or per stride.
    testing::internal::CaptureStderr();
    // Layer i dispatches when i + 1 is a multiple of the stride: 8, 16 and 24 give layers 7, 15
    // and 23, and the next would be 31, beyond the 30 layers.
    EXPECT_EQ(dispatched(8, 1), (std::vector<std::uint32_t>{7, 15, 23}));
    EXPECT_EQ(dispatched(8, 1), (std::vector<std::uint32_t>{7, 15, 23}));
    EXPECT_EQ(dispatched(12, 1), (std::vector<std::uint32_t>{11, 23}));
    // Five positions make this a prefill, which never dispatches, whatever the stride; a stride of
    // 0 turns the ladder off for single tokens too.
    EXPECT_TRUE(dispatched(8, 5).empty());
    EXPECT_TRUE(dispatched(0, 1).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[decode] async-eval ladder engaged: stride=8\n");
}

// 30 layers with the ladder on "auto": decode steps dispatch (the line once),
// prefill never, and the logits are those of the model without it.
TEST(DecodeLadder, ThirtyLayersKeepTheirLogits) {
    fixtures::DenseModelSpec desc = fixtures::tinyLlamaSpec();
    desc.layers = 30;
    auto plain = dense_test::loadDense(desc);
    std::unique_ptr<dense_test::LoadedDense> laddered;
    {
        // The switch is in force only inside this block, while the model loads. The runs below
        // happen after it ends, so the ladder has to work from the stride stored in the model.
        const base::ScopedSwitches on(fixtures::switchesWith("VANTOR_DECODE_ASYNC_LADDER", "auto"));
        laddered = dense_test::loadDense(desc);
    }
    ASSERT_TRUE(plain && laddered);
    ASSERT_EQ(plain->model.decode_async_ladder, 0u);
    ASSERT_EQ(laddered->model.decode_async_ladder, 8u);
    const std::vector<int> ids = {3, 17, 29, 41, 8, 12, 5};
    // Each run has its own new cache, so the two models see the same positions. The first five ids
    // go in as a prefill and the last two one at a time, giving seven rows to compare.
    auto run = [&](transformer::Transformer& model, std::string& log) {
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
        transformer::ForwardCtx ctx;
        ctx.cache = &cache;
        std::vector<dense_test::Vec> out;
        testing::internal::CaptureStderr();
        auto prefill = model.forwardWith(ctx, tokenArray(ids, 0, 5));
        // The first capture closes here so that the prefill's output can be checked apart from
        // that of the decode steps; gtest allows only one stderr capture at a time.
        const std::string after_prefill = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(prefill);
        EXPECT_EQ(after_prefill.find("[decode]"), std::string::npos) << after_prefill;
        for (auto& row : rows(*prefill)) out.push_back(row);
        testing::internal::CaptureStderr();
        for (int t = 5; t < 7; ++t) {
            auto step = model.forwardWith(ctx, tokenArray(ids, t, t + 1));
            EXPECT_TRUE(step);
            for (auto& row : rows(*step)) out.push_back(row);
        }
        log = testing::internal::GetCapturedStderr();
        return out;
    };
    std::string plain_log, ladder_log;
    const auto want = run(plain->model, plain_log);
    // Equality is exact because the ladder may change when layers are evaluated, never what they
    // compute.
    EXPECT_EQ(run(laddered->model, ladder_log), want);
    EXPECT_EQ(count(ladder_log, "[decode] async-eval ladder engaged: stride=8\n"), 1u) << ladder_log;
    EXPECT_EQ(plain_log.find("[decode]"), std::string::npos) << plain_log;
}

TEST(CompiledForward, RunsOnTheModelsOwnCache) {
    auto loaded = dense_test::loadDense(fixtures::tinyQwen3Spec(false));
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    testing::internal::CaptureStderr();
    model.compileForward();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Forward pass compiled (Metal kernel fusion enabled)\n");
    ASSERT_TRUE(model.compiled_closures.decode_forward);

    const std::vector<int> ids = {4, 9, 33, 2};
    // The reference runs use a separate cache, so the model's own one is still empty when the
    // compiled forward starts at position 0.
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    const auto want_prefill = rows(*model.forwardWith(ctx, tokenArray(ids, 0, 3)));
    const auto want_step = rows(*model.forwardWith(ctx, tokenArray(ids, 3, 4)));

    // The closure takes only tokens; its cache state lives in the model. The two calls must
    // therefore come in this order, and together they advance kv_cache by 3 + 1 = 4.
    const mx::Closure& forward = *model.compiled_closures.decode_forward;
    EXPECT_EQ(rows(forward({tokenArray(ids, 0, 3)}).at(0)), want_prefill);
    EXPECT_EQ(rows(forward({tokenArray(ids, 3, 4)}).at(0)), want_step);
    EXPECT_EQ(model.kv_cache.offset, 4u);

    std::vector<mx::array> outputs;
    // The callback reports failure through its return code: 2 when it gets no input arrays, -1
    // when the token array has no positions.
    EXPECT_EQ(transformer::Transformer::forwardClosureCallback(outputs, {}, model), 2);
    EXPECT_EQ(transformer::Transformer::forwardClosureCallback(outputs, {mx::zeros({1, 0}, mx::int32)}, model), -1);
}

// The bench lines of a mixture-of-experts model: eligible dense-bf16 layers,
// or none (quantized queries), or layers whose query width is not heads x
// head_dim (the gated queries of qwen3_5_moe).
TEST(ProjectionBench, RungsOfDenseBf16AttentionLayers) {
    // Three outcomes are possible: a ladder line with its rungs, a declined line, or neither. The
    // 4-bit models are the last kind, with a null ladder and declined false.
    struct Case {
        const char* name;
        fixtures::MoeModelSpec spec;
        const char* ladder;  // the ladder line, or null
        bool declined;
    };
    auto quantized = [](fixtures::MoeModelSpec s) {
        s.quant_bits = 4;
        return s;
    };
    // qwen3_moe: four layers of q, k, v and o of 64x64, 64x32, 64x32, 64x64;
    // Laguna: a layer of 4 heads and one of 2 (its per-layer count), head size 128.
    const Case cases[] = {
        {"qwen3_moe bf16", fixtures::tinyQwen3MoeSpec(),
         "[proj-bench] ladder over 4 dense-bf16 attention layers (0.000 GB/pass)\n", false},
        {"qwen3_moe 4-bit", quantized(fixtures::tinyQwen3MoeSpec()), nullptr, false},
        {"qwen3_5_moe bf16", fixtures::tinyQwen35MoeSpec(), nullptr, true},
        {"laguna bf16", fixtures::tinyLagunaSpec(),
         "[proj-bench] ladder over 2 dense-bf16 attention layers (0.000 GB/pass)\n", false},
        {"laguna 4-bit", quantized(fixtures::tinyLagunaSpec()), nullptr, false},
    };
    // Timings differ from run to run, so the pattern only fixes their form. The first group
    // captures the rung's name, which is compared further down.
    const std::regex rung(R"(\[proj-bench\] (\S+) +interleaved [0-9.]+ ms \([0-9.]+ GB/s\) \| hoisted [0-9.]+ ms )"
                          R"(\([0-9.]+ GB/s\) \| [0-9]+ ops)");
    for (const Case& c : cases) {
        auto loaded = loadMoe(c.spec);
        ASSERT_TRUE(loaded) << c.name;
        transformer::Transformer& model = loaded->model;
        transformer::ForwardCtx ctx;
        ctx.cache = &model.kv_cache;
        testing::internal::CaptureStderr();
        model.diagProjBench(ctx);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("[proj-bench] declined one or more layers") != std::string::npos, c.declined) << c.name << log;
        EXPECT_EQ(count(log, "[proj-bench] ladder over "), c.ladder ? 1u : 0u) << c.name << log;
        if (c.ladder) EXPECT_EQ(count(log, c.ladder), 1u) << c.name << log;
        std::vector<std::string> names;
        // The default-constructed iterator marks the end. The iterator refers to log and rung
        // without copying them, so both must stay alive through the loop.
        for (std::sregex_iterator it(log.begin(), log.end(), rung), end; it != end; ++it) {
            const std::string line = it->str();
            // Names are padded to 12 columns after the prefix, so the word starts at the same
            // column on each line: "rope" is followed by eight spaces of padding and then the
            // separator.
            EXPECT_EQ(line.find(" interleaved"), std::string("[proj-bench] ").size() + 12) << line;
            names.push_back((*it)[1]);
        }
        const std::vector<std::string> all = {"matmul_only", "reshape", "qk_norm", "transpose", "rope", "sdpa",
                                              "gate", "norms", "mlp", "yarn_rope", "real_attn"};
        // Compares names and order together, so a rung that is missing, repeated or out of turn
        // fails, as does one printed for a model without a ladder.
        EXPECT_EQ(names, c.ladder ? all : std::vector<std::string>{}) << c.name << log;
    }
}

TEST(ProjectionBench, ADenseModelReturnsAtOnce) {
    auto loaded = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(loaded);
    transformer::ForwardCtx ctx;
    ctx.cache = &loaded->model.kv_cache;
    testing::internal::CaptureStderr();
    loaded->model.diagProjBench(ctx);
    // No output at all, not even a declined line, and the cache handed over in ctx is left as it
    // was.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loaded->model.kv_cache.offset, 0u);
}

}  // namespace compiled_forward_test
