// The expert block: which routed path a call takes, that the paths agree,
// and that decode through each of them picks the same tokens.
#include <gtest/gtest.h>

#include <memory>

#include "array_checks.h"
#include "base/switches.h"
#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "fixtures/switches.h"
#include "kv/kv_cache.h"
#include "mx/ops.h"
#include "transformer/moe_block.h"
#include "transformer/moe_layers.h"

namespace moe_block_test {

using transformer::MoePath;
using transformer::MoeRun;

// Writes the spec's checkpoint into the folder that loadWritten supplies and loads it back. The
// callers assert the returned pointer before they touch the model, because the accessors below
// dereference it unchecked.
std::unique_ptr<dense_test::LoadedDense> loadMoe(const fixtures::MoeModelSpec& desc) {
    return dense_test::loadWritten([&](const std::filesystem::path& folder) { return fixtures::writeMoeModel(folder, desc); });
}

// Takes the spec by value, so the caller's copy keeps its own bit width and one fixture can serve
// both the 4-bit and the bf16 block.
fixtures::MoeModelSpec quantized(fixtures::MoeModelSpec d) {
    d.quant_bits = 4;
    return d;
}

// Switches as the environment would give them, several at once.
base::Switches switchesFrom(std::initializer_list<std::pair<const char*, const char*>> values) {
    // Capturing the initializer_list copies only its view and not the pairs, so the pairs must
    // stay alive while the lambda is being called.
    return base::readSwitches([values](const char* name) -> const char* {
        // Names are compared as text and the first match wins. A switch set to "" returns a
        // non-null pointer, which keeps it distinct from one that is not set.
        for (const auto& [n, v] : values)
            if (std::string_view(n) == name) return v;
        return nullptr;
    });
}

// Holds one loaded model and calls the expert block of its layer 0 directly, without attention or
// a cache. The model must have loaded before experts() or run() is used.
struct Block {
    std::unique_ptr<dense_test::LoadedDense> loaded;
    const transformer::MoeExperts& experts() const { return loaded->model.moe->layers[0].moe; }

    // One call on x [B, T, hidden]: the output and what ran.
    std::pair<mx::array, MoeRun> run(int B, int T, std::uint64_t seed = 1) {
        // The width comes from the loaded config, so the input fits any fixture. A fixed seed
        // gives the same input on each call.
        const int H = static_cast<int>(loaded->config.hidden_size);
        const mx::array x = mx::astype(blockcheck::randn({B, T, H}, mx::float32, seed), mx::bfloat16);
        MoeRun ran;
        auto y = transformer::moeMLP2(loaded->model, x, x, experts(), &ran);
        // EXPECT_TRUE lets the run go on after an error, so a failed call returns an empty array
        // and the caller has to check valid() before reading a shape.
        EXPECT_TRUE(y) << (y ? "" : y.error().name + " " + y.error().detail);
        return {y ? *y : mx::array(), ran};
    }
};

TEST(MoeBlock, PathByTokenCountQuantizationAndSwitches) {
    Block q4{loadMoe(quantized(fixtures::tinyQwen3MoeSpec()))};
    Block bf16{loadMoe(fixtures::tinyQwen3MoeSpec())};
    Block gelu{loadMoe(quantized(fixtures::tinyGemma4MoeSpec()))};
    ASSERT_TRUE(q4.loaded && bf16.loaded && gelu.loaded);
    struct Case {
        const char* what;
        Block* block;
        int k, B, T;
        std::initializer_list<std::pair<const char*, const char*>> switches;
        MoePath path;
    };
    // N is B·T. With k 1, 63 tokens give N·k 63 and stay unsorted, while 64 give 64 and sort. The
    // product alone does not decide: two tokens with k 2 give only 4 and still sort. The remaining
    // rows hold one token and vary only the weights and the switches.
    const Case cases[] = {
        {"N·k 63", &q4, 1, 63, 1, {}, MoePath::unsorted},
        {"N·k 64", &q4, 1, 64, 1, {}, MoePath::sorted},
        {"prefill of two", &q4, 2, 1, 2, {}, MoePath::sorted},
        {"one token", &q4, 2, 1, 1, {}, MoePath::kernels},
        {"gather decode", &q4, 2, 1, 1, {{"VANTOR_MOE_GATHER_DECODE", ""}}, MoePath::unsorted},
        {"gate+up fusion off", &q4, 2, 1, 1, {{"VANTOR_MOE_GATEUP_FUSED", "0"}}, MoePath::unsorted},
        {"gate+up off, batched", &q4, 2, 1, 1,
         {{"VANTOR_MOE_GATEUP_FUSED", "0"}, {"VANTOR_MOE_BATCHED_DECODE", "1"}}, MoePath::kernels},
        {"kernels off, batched", &q4, 2, 1, 1,
         {{"VANTOR_MOE_GATHER_QMV_OFF", "1"}, {"VANTOR_MOE_BATCHED_DECODE", "1"}}, MoePath::batched},
        {"bf16 one token", &bf16, 2, 1, 1, {}, MoePath::unsorted},
        {"bf16 batched", &bf16, 2, 1, 1, {{"VANTOR_MOE_BATCHED_DECODE", "1"}}, MoePath::unsorted},
        {"GELU one token", &gelu, 2, 1, 1, {}, MoePath::unsorted},
        {"GELU batched", &gelu, 2, 1, 1, {{"VANTOR_MOE_BATCHED_DECODE", "1"}}, MoePath::kernels},
        {"GELU batched, kernels off", &gelu, 2, 1, 1,
         {{"VANTOR_MOE_BATCHED_DECODE", "1"}, {"VANTOR_MOE_GATHER_QMV_OFF", "1"}}, MoePath::batched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Constructed anew for each row, so a case runs under its own list and not under the
        // switches of the row before.
        const base::ScopedSwitches switches(switchesFrom(c.switches));
        // k is written into the shared model's config and stays there, so each row has to set it.
        // The last GELU row leaves it at 2 for the check after the loop.
        c.block->loaded->model.config.num_experts_per_tok = static_cast<std::uint32_t>(c.k);
        auto [y, ran] = c.block->run(c.B, c.T);
        EXPECT_EQ(ran.path, c.path);
        ASSERT_TRUE(y.valid());
        EXPECT_EQ(y.shape(), (mx::Shape{c.B, c.T, 64}));
        // Arrays are lazy: without eval the path would be chosen and its graph built, but its
        // kernels might never run.
        y.eval();
    }
    // The GELU model has no fused gate+up: its gate and up go through two
    // gathered products, the down product through down+reduce.
    const base::ScopedSwitches batched(switchesFrom({{"VANTOR_MOE_BATCHED_DECODE", "1"}}));
    const MoeRun ran = gelu.run(1, 1).second;
    EXPECT_TRUE(ran.gate_up_gather);
    EXPECT_FALSE(ran.gate_up_fused);
    EXPECT_TRUE(ran.down_reduce);
}

// One token through S (as the first of two rows), U, K and B: equal within
// bf16 rounding.
TEST(MoeBlock, PathsAgree) {
    Block q4{loadMoe(quantized(fixtures::tinyQwen3MoeSpec()))};
    ASSERT_TRUE(q4.loaded);
    const int H = 64;
    const mx::array x1 = mx::astype(blockcheck::randn({1, 1, H}, mx::float32, 3), mx::bfloat16);
    // The same token twice makes T 2, which selects the sorted path. Row 0 can then be compared
    // with the one-token calls, since the block treats each token by itself.
    const mx::array x2 = mx::concatenate({x1, x1}, 1);
    auto call = [&](const mx::array& x, std::initializer_list<std::pair<const char*, const char*>> sw, MoePath want) {
        const base::ScopedSwitches switches(switchesFrom(sw));
        MoeRun ran;
        auto y = transformer::moeMLP2(q4.loaded->model, x, x, q4.experts(), &ran);
        EXPECT_TRUE(y);
        // Without this check a switch that had no effect would let a path be compared with itself,
        // and the test would still pass.
        EXPECT_EQ(ran.path, want);
        return y ? mx::slice(*y, {0, 0, 0}, {1, 1, H}) : mx::array();
    };
    const mx::array k = call(x1, {}, MoePath::kernels);
    const mx::array s = call(x2, {}, MoePath::sorted);
    const mx::array u = call(x1, {{"VANTOR_MOE_GATHER_DECODE", ""}}, MoePath::unsorted);
    const mx::array b = call(x1, {{"VANTOR_MOE_BATCHED_DECODE", ""}, {"VANTOR_MOE_GATHER_QMV_OFF", ""}}, MoePath::batched);
    // The largest absolute value of the sorted output, so the limit below is relative: with a
    // scale of 5, differences under 0.1 would pass.
    const double scale = blockcheck::maxAbsDiff(s, mx::zeros_like(s));
    for (const mx::array* other : {&s, &u, &b}) EXPECT_LT(blockcheck::maxAbsDiff(k, *other) / scale, 2e-2);
}

// Greedy decode of the 4-bit fixture gives the same tokens whichever path
// single-token steps take.
TEST(MoeBlock, GreedyTokensAgreeAcrossPaths) {
    auto loaded = loadMoe(quantized(fixtures::tinyQwen3MoeSpec()));
    ASSERT_TRUE(loaded);
    const std::vector<int> prompt = dense_test::promptTokens(6, static_cast<int>(loaded->config.vocab_size));
    auto greedy = [&](std::initializer_list<std::pair<const char*, const char*>> sw) {
        const base::ScopedSwitches switches(switchesFrom(sw));
        // Cache, states and position are created per run, so each decode starts at position 0 and
        // nothing carries over from the run before.
        auto cache = kv::KVCache::initWithConfigAndHeadDim(loaded->config.num_hidden_layers, {});
        std::vector<kv::HybridState> states;
        std::uint64_t position = 0;
        transformer::ForwardCtx ctx{.cache = &*cache, .hybrid_states = &states, .position = &position};
        std::vector<int> out;
        mx::array tokens = dense_test::tokenArray(prompt, 0, static_cast<int>(prompt.size()));
        // Step 0 feeds the whole six-token prompt and yields the first token. The other seven
        // steps feed one token each, and those are the steps whose path the switches change.
        for (int step = 0; step < 8; ++step) {
            auto logits = loaded->model.forwardWith(ctx, tokens);
            EXPECT_TRUE(logits);
            if (!logits) return out;
            const int T = logits->shape(1);
            // Keeps only the logits of the last position: after the prompt T is 6 and row 5 is
            // taken, later T is 1 and it is row 0.
            const mx::array last = mx::slice(*logits, {0, T - 1, 0}, {1, T, logits->shape(2)});
            const int next = mx::argmax(mx::reshape(last, {-1})).item<std::uint32_t>();
            out.push_back(next);
            tokens = mx::array({next}, {1, 1});
        }
        return out;
    };
    // With no switches set, one-token steps of this fixture take the kernel path, which serves as
    // the reference for the other three runs.
    const std::vector<int> kernels = greedy({});
    EXPECT_EQ(greedy({{"VANTOR_MOE_GATHER_DECODE", ""}}), kernels);
    EXPECT_EQ(greedy({{"VANTOR_MOE_BATCHED_DECODE", ""}, {"VANTOR_MOE_GATHER_QMV_OFF", ""}}), kernels);
    // Batched decode keeps the kernel path even with the fused gate+up off, so this run covers the
    // kernels with gate and up computed apart.
    EXPECT_EQ(greedy({{"VANTOR_MOE_GATEUP_FUSED", "0"}, {"VANTOR_MOE_BATCHED_DECODE", ""}}), kernels);
}

// The kernel path's "[moe]" lines are written once per process.
TEST(MoeBlock, KernelLinesOncePerProcess) {
    Block q4{loadMoe(quantized(fixtures::tinyQwen3MoeSpec()))};
    ASSERT_TRUE(q4.loaded);
    auto logged = [&] {
        testing::internal::CaptureStderr();
        // The eval belongs inside the capture, so that output written while the graph runs is
        // caught too.
        q4.run(1, 1).first.eval();
        return testing::internal::GetCapturedStderr();
    };
    // Declarators are initialized from left to right, so first really is the earlier call.
    const std::string first = logged(), second = logged();
    for (const char* line : {"[moe] fused router kernel engaged", "[moe] fused gate+up+SwiGLU kernel engaged",
                             "[moe] gather-qmv kernel engaged", "[moe] fused down+reduce kernel engaged"}) {
        EXPECT_EQ(second.find(line), std::string::npos) << line;
        // Another test in the same process may already have caused the line, so its absence from
        // the first log is accepted. If it is there, a search from one character further on must
        // find no second copy.
        const std::size_t at = first.find(line);
        if (at != std::string::npos) EXPECT_EQ(first.find(line, at + 1), std::string::npos) << line;
    }
}

// A generic layer with shared-expert weights but no gate adds nothing for them.
TEST(MoeBlock, SharedExpertNeedsItsGate) {
    auto d = fixtures::tinyQwen3MoeSpec();
    d.shared_expert = true;
    Block block{loadMoe(d)};
    ASSERT_TRUE(block.loaded);
    // Works on a copy, so block.experts() keeps its gate for the third call.
    transformer::MoeExperts ungated = block.experts();
    ungated.shared_expert_gate = {};
    transformer::MoeExperts routed_only = ungated;
    routed_only.shared_gate = routed_only.shared_up = routed_only.shared_down = {};
    const mx::array x = mx::astype(blockcheck::randn({1, 3, 64}, mx::float32, 8), mx::bfloat16);
    auto a = transformer::moeMLP2(block.loaded->model, x, x, ungated);
    auto b = transformer::moeMLP2(block.loaded->model, x, x, routed_only);
    auto gated = transformer::moeMLP2(block.loaded->model, x, x, block.experts());
    ASSERT_TRUE(a && b && gated);
    // Exact equality is expected because both calls should do the same routed work, with no shared
    // term added.
    EXPECT_EQ(blockcheck::maxAbsDiff(*a, *b), 0.0);
    // Shows that the shared weights do change the output once their gate is there. Without it the
    // equality above could hold merely because they contribute nothing.
    EXPECT_GT(blockcheck::maxAbsDiff(*gated, *b), 1e-3);
}

}  // namespace moe_block_test
