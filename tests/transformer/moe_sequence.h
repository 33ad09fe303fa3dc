#pragma once
// Running the tiny mixture-of-experts fixtures: a loaded model folder, its
// sequences (dense_test::Sequence), and prompts whose routing decisions the
// float reference takes by a clear margin.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_reference.h"
#include "fixtures/moe_model.h"
#include "transformer/transformer.h"

namespace moe_test {

using Seq = std::vector<std::vector<float>>;

inline std::unique_ptr<dense_test::LoadedDense> loadMoe(const fixtures::MoeModelSpec& desc) {
    return dense_test::loadWritten([&](const std::filesystem::path& folder) { return fixtures::writeMoeModel(folder, desc); });
}

using dense_test::Sequence;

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
