// The mixture-of-experts forward of every family against a float reference,
// in one prefill, in chunks and token by token, and its switches.
#include <gtest/gtest.h>

#include <memory>

#include "base/switches.h"
#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "fixtures/switches.h"
#include "kv/kv_cache.h"
#include "moe_reference.h"
#include "mx/ops.h"
#include "transformer/moe_forward.h"
#include "transformer/moe_layers.h"

namespace {

using dense_test::promptTokens;
using dense_test::relativeError;
using dense_test::rows;
using dense_test::tokenArray;
using Seq = std::vector<moe_test::Vec>;

std::unique_ptr<dense_test::LoadedDense> loadMoe(const fixtures::MoeModelSpec& desc) {
    return dense_test::loadWritten([&](const std::filesystem::path& folder) { return fixtures::writeMoeModel(folder, desc); });
}

// One sequence: its KV cache, recurrent state table and position.
struct Sequence {
    kv::KVCache cache;
    std::vector<kv::HybridState> states;
    std::uint64_t position = 0;
    transformer::ForwardCtx ctx;

    explicit Sequence(const transformer::Transformer& model)
        : cache(*kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {})) {
        ctx.cache = &cache;
        ctx.hybrid_states = &states;
        ctx.position = &position;
    }
    Seq step(transformer::Transformer& model, const std::vector<int>& ids, int begin, int end) {
        auto logits = model.forwardWith(ctx, tokenArray(ids, begin, end));
        EXPECT_TRUE(logits) << (logits ? "" : logits.error().name + ": " + logits.error().detail);
        return logits ? rows(*logits) : Seq{};
    }
    // The sequence run in chunks of the given sizes, all rows of logits.
    Seq run(transformer::Transformer& model, const std::vector<int>& ids, const std::vector<int>& chunks) {
        Seq out;
        int at = 0;
        for (int n : chunks) {
            Seq part = step(model, ids, at, at + n);
            out.insert(out.end(), part.begin(), part.end());
            at += n;
        }
        return out;
    }
};

fixtures::MoeModelSpec with(fixtures::MoeModelSpec d, auto change) {
    change(d);
    return d;
}

struct Case {
    const char* name;
    fixtures::MoeModelSpec desc;
    // Routing decisions taken by less than this (relative to the spread of
    // the router's scores) could flip under bf16 activations; a prompt is
    // chosen that stays clear of it. The gated delta net carries more
    // rounding than attention, so its models need a wider margin.
    double margin = 0.01;
    // bf16 activations through a few layers: the tolerance covers their
    // rounding (more of it in the gated delta net's recurrence); a wrong
    // expert, weight or norm moves the logits far more.
    double tolerance = 0.03;
};

std::vector<Case> cases() {
    using fixtures::MoeModelSpec;
    auto q4 = [](MoeModelSpec& d) { d.quant_bits = 4; };
    return {
        {"qwen3_moe bf16", fixtures::tinyQwen3MoeSpec()},
        {"qwen3_moe 4-bit, gated shared expert, one dense layer",
         with(fixtures::tinyQwen3MoeSpec(), [](MoeModelSpec& d) { d.quant_bits = 4, d.shared_expert = true, d.first_k_dense = 1; })},
        {"qwen3_5_moe bf16", with(fixtures::tinyQwen35MoeSpec(), [](MoeModelSpec& d) { d.first_k_dense = 2; }), 0.03, 0.06},
        {"qwen3_5_moe 4-bit", with(fixtures::tinyQwen35MoeSpec(), [](MoeModelSpec& d) { d.first_k_dense = 2, d.quant_bits = 4; }), 0.03, 0.06},
        {"hy_v3 bf16", fixtures::tinyHyV3Spec()},
        {"hy_v3 4-bit, no normalisation, k 8",
         with(fixtures::tinyHyV3Spec(), [](MoeModelSpec& d) { d.quant_bits = 4, d.norm_topk = false, d.top_k = 8; })},
        {"gemma4 bf16", fixtures::tinyGemma4MoeSpec()},
        {"gemma4 4-bit", with(fixtures::tinyGemma4MoeSpec(), q4)},
        {"gemma4 dense first layer, no second pre-norm, shared key/value heads",
         with(fixtures::tinyGemma4MoeSpec(),
              [](MoeModelSpec& d) { d.first_k_dense = 1, d.pre_ffw_norm_2 = false, d.global_kv_heads = 0; })},
    };
}


// A prompt of n tokens whose every routing decision the reference takes by
// at least `margin`, with its reference logits; empty when none of the
// candidates qualifies.
struct Prompt {
    std::vector<int> ids;
    Seq logits;
};
Prompt clearPrompt(const moe_test::Reference& ref, int n, int vocab, double margin) {
    for (int candidate = 0; candidate < 200; ++candidate) {
        std::vector<int> ids = promptTokens(n + candidate, vocab);
        ids.erase(ids.begin(), ids.begin() + candidate);
        ref.min_margin = std::numeric_limits<double>::infinity();
        Seq logits = ref.logits(ids);
        if (ref.min_margin > margin) return {ids, logits};
    }
    return {};
}

TEST(MoeForward, EveryFamilyMatchesTheFloatReference) {
    // Decode steps multiply the model's own weights (not lossy copies of
    // the attention projections, which have their own tests).
    const base::ScopedSwitches exact(fixtures::switchesWith("VANTOR_DECODE_ATTN_QUANT", "0"));
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto loaded = loadMoe(c.desc);
        ASSERT_TRUE(loaded);
        const moe_test::Reference ref{c.desc, loaded->weights};
        const Prompt prompt = clearPrompt(ref, 10, static_cast<int>(loaded->config.vocab_size), c.margin);
        ASSERT_FALSE(prompt.ids.empty());
        const std::vector<int>& ids = prompt.ids;
        const Seq& want = prompt.logits;
        // One prefill, chunks (10 rows: past the Gemma window of 8), and a
        // short prefill followed by single-token decode.
        for (const std::vector<int>& chunks :
             {std::vector<int>{10}, std::vector<int>{4, 4, 2}, std::vector<int>{3, 1, 1, 1, 1, 1, 1, 1}}) {
            SCOPED_TRACE("chunks " + std::to_string(chunks.size()));
            Sequence seq(loaded->model);
            EXPECT_LT(relativeError(seq.run(loaded->model, ids, chunks), want), c.tolerance);
            EXPECT_EQ(seq.position, 10u);
        }
    }
}

}  // namespace
