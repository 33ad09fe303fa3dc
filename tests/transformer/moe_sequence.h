#pragma once
// Running the tiny mixture-of-experts fixtures: a loaded model folder, one
// sequence's state driven in chunks, and prompts whose routing decisions
// the float reference takes by a clear margin.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "kv/kv_cache.h"
#include "transformer/transformer.h"

namespace moe_test {

using Seq = std::vector<std::vector<float>>;

inline std::unique_ptr<dense_test::LoadedDense> loadMoe(const fixtures::MoeModelSpec& desc) {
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
        auto logits = model.forwardWith(ctx, dense_test::tokenArray(ids, begin, end));
        EXPECT_TRUE(logits) << (logits ? "" : logits.error().name + ": " + logits.error().detail);
        return logits ? dense_test::rows(*logits) : Seq{};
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

// A prompt of n tokens whose every routing decision the reference takes by
// at least `margin`, with its reference logits; empty when none of the
// candidates qualifies.
struct Prompt {
    std::vector<int> ids;
    Seq logits;
};
template <class Ref>
Prompt clearPrompt(const Ref& ref, int n, int vocab, double margin) {
    for (int candidate = 0; candidate < 200; ++candidate) {
        std::vector<int> ids = dense_test::promptTokens(n + candidate, vocab);
        ids.erase(ids.begin(), ids.begin() + candidate);
        ref.min_margin = std::numeric_limits<double>::infinity();
        Seq logits = ref.logits(ids);
        if (ref.min_margin > margin) return {ids, logits};
    }
    return {};
}

}  // namespace moe_test
