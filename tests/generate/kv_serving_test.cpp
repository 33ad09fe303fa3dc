// Slots' KV cache storage and attention mode: the server's and a request's
// choices, a quantized cache behind the scheduler, and the in-place reads.
#include "generate/kv_serving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/dense_model.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "engines/native/native_backend.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"

namespace kv_serving_test {

using generate::KvAttnMode;
using generate::KvRequest;
using generate::KvServing;
using kv_quant::Scheme;

const kv_quant::Options kAffine4{64, Scheme::affine, 4}, kTurbo4{64, Scheme::turboquant_4, 4}, kOff{};

TEST(KvServing, RequestOverridesAndAutoMode) {
    struct Case {
        const char* what;
        KvServing server;
        KvRequest request;
        std::size_t prompt;
        bool fused;
    };
    const Case cases[] = {
        {"auto below 8192 tokens", {kAffine4, KvAttnMode::automatic}, {}, 8191, false},
        {"auto from 8192 affine tokens", {kAffine4, KvAttnMode::automatic}, {}, 8192, true},
        {"auto with a turbo cache", {kTurbo4, KvAttnMode::automatic}, {}, 9000, false},
        {"auto with the request's affine cache", {kOff, KvAttnMode::automatic}, {kAffine4, {}}, 9000, true},
        {"auto with the request's dense cache", {kAffine4, KvAttnMode::automatic}, {kOff, {}}, 9000, false},
        {"dense", {kAffine4, KvAttnMode::dense}, {}, 9000, false},
        {"fused", {kOff, KvAttnMode::fused}, {}, 10, true},
        {"explicit over fused", {kAffine4, KvAttnMode::fused}, {{}, false}, 10, false},
        {"explicit over dense", {kAffine4, KvAttnMode::dense}, {{}, true}, 10, true},
    };
    for (const Case& c : cases) EXPECT_EQ(generate::fusedKvAttention(c.server, c.request, c.prompt), c.fused) << c.what;
    EXPECT_EQ(generate::slotKvOptions({kAffine4, KvAttnMode::automatic}, {}), kAffine4);
    EXPECT_EQ(generate::slotKvOptions({kAffine4, KvAttnMode::automatic}, {kTurbo4, {}}), kTurbo4);
}

class QuantizedSlots : public ::testing::Test {
protected:
    // A llama folder with head size 64 (one KV group) and 4 query heads per KV head.
    void SetUp() override {
        fixtures::writeDenseModel(dir_.path() / "wide", fixtures::tinyHeadDim64Model());
        fixtures::writeDenseModel(dir_.path() / "narrow", fixtures::tinyLlamaSpec());
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 4, 0));
        std::lock_guard lock(registry_->mutex);
        for (const char* name : {"wide", "narrow"})
            ASSERT_TRUE(registry_->registerStubWithArch(name, (dir_.path() / name).string(), std::nullopt, "llama"));
    }
    void TearDown() override { stop(); }

    void start(KvServing kv, const char* model) {
        scheduler::Config config;
        config.registry = registry_.get();
        config.maxConcurrent = 1;
        config.engines.push_back(std::make_shared<engines::native::NativeTextBackend>(kv));
        config.skipMemPreflight = true;
        scheduler_ = std::make_unique<scheduler::Scheduler>(config);
        ASSERT_TRUE(scheduler_->start({}));
        auto entry = scheduler_->ensureLoaded(model);
        ASSERT_TRUE(entry) << entry.error().name;
        entry_ = *entry;
    }
    void stop() {
        if (entry_) scheduler::Scheduler::release(*registry_, entry_);
        entry_ = nullptr;
        scheduler_.reset();
    }

    // Greedy tokens of one request, and its error text (or the refusal of
    // its submission) when it failed.
    std::pair<std::vector<std::uint32_t>, std::optional<std::string>> run(const std::vector<std::uint32_t>& prompt,
                                                                          std::uint32_t max_tokens,
                                                                          scheduler::KvOverride kv = {},
                                                                          std::vector<scheduler::LogprobEntry>* logprobs = nullptr) {
        scheduler::SubmitRequest request;
        request.kv = kv;
        request.entry = entry_;
        request.promptTokens = prompt;
        request.maxTokens = max_tokens;
        if (logprobs) request.topLogprobs = 2;
        auto slot = scheduler_->submit(request);
        if (!slot) return {{}, slot.error().name};
        std::vector<std::uint32_t> tokens;
        for (;;) {
            scheduler::WaitResult r = (*slot)->waitNextTimeout();
            if (r.kind == scheduler::WaitResult::Kind::token) tokens.push_back(r.token);
            else if (r.kind != scheduler::WaitResult::Kind::idle) break;
        }
        auto error = (*slot)->outcome().errorText;
        if (logprobs) *logprobs = (*slot)->takeLogprobs();
        scheduler_->complete(*slot);
        return {tokens, error};
    }

    fixtures::TempDir dir_;
    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::unique_ptr<scheduler::Scheduler> scheduler_;
    model_registry::LoadedModel* entry_ = nullptr;
};

// Two greedy runs over the same prompt whose attention sums run in another
// order: each step picks the same token with the same log-probability, up to
// the first step where the two best tokens are within `tie` of each other
// (there rounding may pick either, and the runs part). The logits are
// bfloat16, whose step is 1/16 to 1/8 at this model's logit sizes, so one
// rounding apart is that much apart.
void expectSameGreedyRun(const std::vector<std::uint32_t>& a, const std::vector<scheduler::LogprobEntry>& a_lp,
                         const std::vector<std::uint32_t>& b, const std::vector<scheduler::LogprobEntry>& b_lp) {
    constexpr float tie = 0.125f;
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a_lp.size(), a.size());
    ASSERT_EQ(b_lp.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(a_lp[i].logprob, b_lp[i].logprob, tie);
        if (a[i] == b[i]) continue;
        const auto& alternatives = a_lp[i].alternatives;
        auto other = std::find_if(alternatives.begin(), alternatives.end(),
                                  [&](const scheduler::LogprobEntry::Alternative& x) { return x.token == b[i]; });
        ASSERT_NE(other, alternatives.end()) << "token " << b[i] << " is not the runner-up of " << a[i];
        EXPECT_LE(a_lp[i].logprob - other->logprob, tie);
        return;
    }
}

// The fused read is asked for by the request ("kv_quant" 8 and "kv_attn_mode"
// "fused") on a server whose caches are dense and read densely: the override
// reaches the slot, and the in-place read decodes what the dense read does.
TEST_F(QuantizedSlots, FusedReadsOfA1100TokenPromptMatchDenseReads) {
    std::vector<std::uint32_t> prompt;
    for (std::uint32_t i = 0; i < 1100; ++i) prompt.push_back(3 + (i * 7) % 50);
    const kv_quant::Options kAffine8{64, Scheme::affine, 8};
    std::vector<scheduler::LogprobEntry> dense_lp, fused_lp;
    start({kAffine8, KvAttnMode::dense}, "wide");
    auto dense = run(prompt, 6, {}, &dense_lp);
    stop();
    ASSERT_FALSE(dense.second) << *dense.second;
    ASSERT_EQ(dense.first.size(), 6u);

    fixtures::OutputCapture capture(2);
    start({kOff, KvAttnMode::dense}, "wide");
    auto fused = run(prompt, 6, {kAffine8, true}, &fused_lp);
    stop();
    const std::string log = capture.finish();
    ASSERT_FALSE(fused.second) << *fused.second;
    expectSameGreedyRun(dense.first, dense_lp, fused.first, fused_lp);
    EXPECT_NE(log.find("[kv-attn] fused engaged: bits=8 gs=64 Hq=4 Hkv=1 Tq=1"), std::string::npos) << log;
    EXPECT_NE(log.find("[kv-attn] decode kernel engaged: bits=8 gs=64 DK=64 DV=64 Hq=4 Hkv=1 block=512 mask=0"),
              std::string::npos)
        << log;
}

// A head size the group does not divide refuses the request, whether the
// server's scheme or the request's own asks for the quantized cache; a
// request that keeps the dense cache is served.
TEST_F(QuantizedSlots, HeadSizeTheGroupDoesNotDivideFailsTheRequest) {
    start({kAffine4, KvAttnMode::automatic}, "narrow");
    auto r = run({5, 6, 7}, 4);
    EXPECT_TRUE(r.first.empty());
    EXPECT_EQ(r.second, "KVHeadDimNotGrouped");
    EXPECT_FALSE(run({5, 6, 7}, 4, {kOff, {}}).second);
    stop();

    start({kOff, KvAttnMode::automatic}, "narrow");
    EXPECT_EQ(run({5, 6, 7}, 4, {kAffine4, {}}).second, "KVHeadDimNotGrouped");
    EXPECT_EQ(run({5, 6, 7}, 4, {kTurbo4, {}}).second, "KVHeadDimNotGrouped");
    auto served = run({5, 6, 7}, 4);
    EXPECT_FALSE(served.second);
    EXPECT_FALSE(served.first.empty());
}

}  // namespace kv_serving_test
