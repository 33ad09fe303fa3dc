// The loader's decode-forward micro-benchmark and its switch.
#include "generate/forward_ubench.h"

#include <gtest/gtest.h>

#include "fixtures/dense_model.h"
#include "fixtures/moe_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "transformer/transformer.h"

namespace {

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

// The lines in order, the projection bench only for the expert model, and
// the model's own sequence state empty afterwards.
TEST(ForwardUbench, LogsTheForwardsThenTheBenchAndResetsTheCache) {
    auto dense = load([](const std::filesystem::path& p) { fixtures::writeDenseModel(p, fixtures::tinyLlamaSpec()); });
    auto moe = load([](const std::filesystem::path& p) { fixtures::writeMoeModel(p, fixtures::tinyQwen3MoeSpec()); });
    ASSERT_TRUE(dense && moe);
    for (auto* loaded : {dense.get(), moe.get()}) {
        const bool experts = loaded == moe.get();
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
}

}  // namespace
