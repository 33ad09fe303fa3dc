// The loader's decode-forward micro-benchmark and its switch.
#include "generate/forward_ubench.h"

#include <gtest/gtest.h>

#include "fixtures/dense_model.h"
#include "fixtures/moe_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace forward_ubench_test {

TEST(ForwardUbench, CountIsADecimalAboveZero) {
    using generate::forwardUbenchCount;
    EXPECT_EQ(forwardUbenchCount(std::string("2")), 2u);
    EXPECT_EQ(forwardUbenchCount(std::string("40")), 40u);
    for (const char* off : {"0", "", "x", "2x", " 2", "-1"}) EXPECT_FALSE(forwardUbenchCount(std::string(off))) << off;
    EXPECT_FALSE(forwardUbenchCount(std::nullopt));
}

struct Loaded {
    fixtures::TempDir dir;
    weight_map::WeightMap map;
    transformer::Transformer model;
};

template <class Write>
std::unique_ptr<Loaded> load(Write write) {
    auto out = std::make_unique<Loaded>();
    write(out->dir.path());
    auto config = model::parseConfig(out->dir.path().string());
    auto map = model::loadWeightsOpt(out->dir.path().string(), false);
    if (!config || !map) return nullptr;
    out->map = std::move(*map);
    model::resolveWeightPrefix(*config, out->map);
    auto built = transformer::Transformer::init(*config, out->map);
    if (!built) return nullptr;
    out->model = std::move(*built);
    return out;
}

// Greedy tokens of a prompt and 6 steps on a cache of its own.
std::vector<int> greedy(transformer::Transformer& model) {
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    std::vector<kv::HybridState> states;
    std::uint64_t position = 0;
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    ctx.hybrid_states = &states;
    ctx.position = &position;
    std::vector<std::int32_t> ids = {5, 17, 40, 3};
    std::vector<int> out;
    mx::array tokens(ids, {1, 4});
    for (int i = 0; i < 7; ++i) {
        auto logits = model.forwardWith(ctx, tokens);
        EXPECT_TRUE(logits);
        if (!logits) return out;
        const int T = logits->shape(1), V = logits->shape(2);
        out.push_back(static_cast<int>(mx::argmax(mx::slice(*logits, {0, T - 1, 0}, {1, T, V})).item<std::uint32_t>()));
        tokens = mx::array(std::vector<std::int32_t>{out.back()}, {1, 1});
    }
    return out;
}

// The lines in order, the projection bench only for the expert models, the
// model's own sequence state empty afterwards and requests answered as by a
// fresh load.
TEST(ForwardUbench, LogsTheForwardsThenTheBenchAndResetsTheCache) {
    auto dense = load([](const std::filesystem::path& p) { fixtures::writeDenseModel(p, fixtures::tinyLlamaSpec()); });
    auto moe = load([](const std::filesystem::path& p) { fixtures::writeMoeModel(p, fixtures::tinyQwen3MoeSpec()); });
    auto laguna = load([](const std::filesystem::path& p) { fixtures::writeMoeModel(p, fixtures::tinyLagunaSpec()); });
    auto fresh = load([](const std::filesystem::path& p) { fixtures::writeMoeModel(p, fixtures::tinyLagunaSpec()); });
    ASSERT_TRUE(dense && moe && laguna && fresh);
    for (auto* loaded : {dense.get(), moe.get(), laguna.get()}) {
        const bool experts = loaded != dense.get();
        testing::internal::CaptureStderr();
        generate::runForwardUbench(loaded->model, 2);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::size_t forwards = log.find("[fwd-ubench] 2 decode forwards, eval-per-step: ");
        const std::size_t bare = log.find("[fwd-ubench] without lm_head: ");
        const std::size_t bench = log.find("[proj-bench] ladder over ");
        const std::size_t done = log.find("[fwd-ubench] done\n");
        ASSERT_NE(forwards, std::string::npos) << log;
        EXPECT_NE(log.find(" ms/forward (build ", forwards), std::string::npos) << log;
        EXPECT_NE(log.find(" ms GPU, ", forwards), std::string::npos) << log;
        ASSERT_NE(bare, std::string::npos) << log;
        EXPECT_NE(log.find(" ms/forward  => lm_head = ", bare), std::string::npos) << log;
        ASSERT_NE(done, std::string::npos) << log;
        EXPECT_LT(forwards, bare);
        if (experts) {
            EXPECT_LT(bare, bench) << log;
            EXPECT_LT(bench, done) << log;
        } else {
            EXPECT_EQ(bench, std::string::npos) << log;
        }
        EXPECT_EQ(loaded->model.kv_cache.offset, 0u);
        EXPECT_EQ(loaded->model.state_position, 0u);
        EXPECT_FALSE(loaded->model.return_hidden_states);
    }
    EXPECT_EQ(greedy(laguna->model), greedy(fresh->model));
}

}  // namespace forward_ubench_test
