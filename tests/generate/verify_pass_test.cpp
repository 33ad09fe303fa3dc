// A verification pass over several positions computes, row for row, the
// logits the one-token steps over the same tokens compute, and leaves the
// sequence state those steps leave: bit for bit, so that greedy speculative
// decoding can never part from plain greedy decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "fixtures/dense_model.h"
#include "fixtures/moe_model.h"
#include "fixtures/temp_dir.h"
#include "folder_model.h"
#include "generate/transformer_forward.h"
#include "generate/verify_pass.h"
#include "mx/ops.h"

namespace verify_pass_test {

using Tokens = std::vector<std::uint32_t>;

mx::array tokenRow(const Tokens& tokens) {
    std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
    return mx::array(ids, {1, static_cast<int>(ids.size())});
}

// Row `row` of logits [1, L, V] as float32 values.
std::vector<float> rowOf(const mx::array& logits, int row) {
    mx::array r = mx::astype(mx::slice(logits, {0, row, 0}, {1, row + 1, logits.shape(2)}), mx::float32);
    r.eval();
    return {r.data<float>(), r.data<float>() + r.size()};
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One sequence over a loaded model: its cache and forward view.
struct Sequence {
    kv::KVCache cache;
    generate::TransformerForward forward;

    explicit Sequence(transformer::Transformer& model)
        : cache(*kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {})), forward(model, cache) {}

    mx::array step(const Tokens& tokens) {
        auto logits = forward.forward(tokenRow(tokens));
        EXPECT_TRUE(logits) << logits.error().name << " " << logits.error().detail;
        return logits ? *logits : mx::array();
    }
};

fixtures::DenseModelSpec quantizedHead128() {
    fixtures::DenseModelSpec s = fixtures::tinyLlamaSpec();
    s.hidden = 512;
    s.heads = 4;
    s.kv_heads = 1;
    s.head_dim = 128;
    s.intermediate = 1024;
    s.quant_bits = 4;
    s.group_size = 64;
    return s;
}

const Tokens kShortPrompt = {40, 72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100, 33, 10, 87, 104, 97, 116};
const Tokens kPass = {32, 105, 115, 32, 105, 116};
const std::uint32_t kNext = 63;

// 252 tokens: the pass's one-token steps attend over 253 to 258 keys, across
// the length at which attention splits its keys in two ranges.
Tokens longPrompt() {
    Tokens t;
    for (std::uint32_t i = 0; i < 252; ++i) t.push_back(32 + (i * 37) % 90);
    return t;
}

// For each number of kept tokens: one sequence takes the kept tokens one at
// a time, the other verifies all of kPass in one pass and keeps them; the
// pass's rows equal the steps' logits, and so does the next step after it.
TEST(VerifyPass, RowsAndTheStateLeftBehindEqualOneTokenSteps) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> write;
    };
    const Case cases[] = {
        {"dense llama", [](const auto& p) { fixtures::writeDenseModel(p, fixtures::tinyLlamaSpec()); }},
        {"4-bit llama, head 128", [](const auto& p) { fixtures::writeDenseModel(p, quantizedHead128()); }},
        {"gemma3 (sliding layers)", [](const auto& p) { fixtures::writeDenseModel(p, fixtures::tinyGemma3Spec()); }},
        {"qwen3_5 (gated delta nets)", [](const auto& p) { fixtures::writeMoeModel(p, fixtures::tinyQwen35Spec()); }},
        {"4-bit qwen3_5, head 128", [](const auto& p) { fixtures::writeMoeModel(p, fixtures::withVerifyKernelWidths(fixtures::tinyQwen35Spec())); }},
    };
    for (const Case& c : cases) {
        fixtures::TempDir dir;
        const std::filesystem::path folder = dir.path() / "model";
        c.write(folder);
        transformer::Transformer model = generate_test::loadFolderModel(folder.string());
        for (const Tokens& prompt : {kShortPrompt, longPrompt()})
        for (std::size_t kept : {kPass.size(), std::size_t{3}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + ", prompt of " + std::to_string(prompt.size()) + ", keeping " +
                         std::to_string(kept));
            Sequence steps(model), verified(model);
            steps.step(prompt);
            verified.step(prompt);

            auto pass = generate::VerifyPass::begin(verified.forward);
            ASSERT_TRUE(pass) << pass.error().name;
            auto logits = pass->run(kPass);
            ASSERT_TRUE(logits) << logits.error().name;
            for (std::size_t i = 0; i < kept; ++i) {
                const mx::array one = steps.step({kPass[i]});
                EXPECT_TRUE(sameBits(rowOf(*logits, static_cast<int>(i)), rowOf(one, 0))) << "row " << i;
            }
            ASSERT_TRUE(pass->keep(std::span(kPass).first(kept)));
            EXPECT_EQ(verified.forward.position(), prompt.size() + kept);
            EXPECT_TRUE(sameBits(rowOf(verified.step({kNext}), 0), rowOf(steps.step({kNext}), 0))) << "next step";
        }
    }
}

// A pass appends its rows to the cache storage where it lies and a cut back
// only shortens it: the storage of a long context is never copied per pass.
TEST(VerifyPass, AppendsToTheCacheInPlace) {
    fixtures::TempDir dir;
    const std::filesystem::path folder = dir.path() / "model";
    fixtures::writeDenseModel(folder, fixtures::tinyLlamaSpec());
    transformer::Transformer model = generate_test::loadFolderModel(folder.string());
    Sequence seq(model);
    seq.step(kShortPrompt);
    auto storage = [&] {
        std::vector<const void*> buffers;
        for (const kv::KVEntry& e : seq.cache.layers)
            if (e.allocated) buffers.push_back(e.k.data<std::uint16_t>());
        return buffers;
    };
    seq.step({kNext});  // the first one-token step records the step graph on a copy
    const std::vector<const void*> before = storage();
    ASSERT_FALSE(before.empty());
    for (std::size_t kept : {std::size_t{1}, std::size_t{3}}) {
        auto pass = generate::VerifyPass::begin(seq.forward);
        ASSERT_TRUE(pass) << pass.error().name;
        auto logits = pass->run(kPass);
        ASSERT_TRUE(logits) << logits.error().name;
        mx::eval({*logits});
        EXPECT_EQ(storage(), before) << "keeping " << kept;
        ASSERT_TRUE(pass->keep(std::span(kPass).first(kept)));
        EXPECT_EQ(storage(), before) << "keeping " << kept;
    }
    EXPECT_EQ(seq.forward.position(), kShortPrompt.size() + 1 + 4);
}

}  // namespace verify_pass_test
