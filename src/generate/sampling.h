#pragma once
// Token sampling over logits: suppression mask, repetition and presence
// penalties, temperature, top-k and top-p filters and the categorical draw.
// Everything here builds lazy array operations; nothing is evaluated.
//
//   mx::array token = generate::sampleTokenLazy(logits, sampling, history, key);
//   mx::eval(token);
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace constrained {
class SchemaConstraint;
}

namespace generate {

// A request's sampling settings.
struct SamplingParams {
    std::uint64_t seed = 0;
    bool hasSeed = false;
    constrained::SchemaConstraint* schema = nullptr;  // not owned
    mx::array suppressMask;              // bool [V], true: never sample
    bool hasSuppressMask = false;
    float temperature = 1.0f;         // below 0.01: greedy
    float topP = 1.0f;                // 1.0 or more: off
    std::uint32_t topK = 0;           // 0: off
    float repetitionPenalty = 1.0f;   // 1.0: off
    float presencePenalty = 0.0f;     // 0.0: off
    std::uint32_t reserved = 0;

    bool isGreedy() const { return temperature < 0.01f; }
    bool hasPenalties() const { return repetitionPenalty != 1.0f || presencePenalty != 0.0f; }
};

// Keeps every logit at or above the k-th largest (ties survive); the others
// become −infinity. k ≥ V keeps everything.
base::Result<mx::array> applyTopK(const mx::array& logits, std::uint32_t k);

// Keeps the smallest set of largest logits whose probability mass exceeds p
// (ties at the threshold survive); the others become −infinity.
base::Result<mx::array> applyTopP(const mx::array& logits, float p);

// Logits (vocabulary last) with the suppressed ids at −infinity; unchanged
// without a mask.
mx::array applySuppressMask(const mx::array& logits, const SamplingParams& sampling);

// Penalises the distinct ids of `generated` (each once) in logits [1, V]: a
// positive logit is divided by the repetition penalty, any other multiplied
// by it; the presence penalty is subtracted. Ids at or above V are ignored.
mx::array applyPenalties(const mx::array& logits, std::span<const std::uint32_t> generated, float repetitionPenalty,
                         float presencePenalty);

// One token id (uint32, shape [1]) from logits [1, L, V] or [1, V] at the last
// position: suppression mask, penalties over `generated`, then argmax when
// greedy; otherwise temperature, top-k, top-p and a categorical draw with
// `key` (the process-wide random state when absent).
mx::array sampleTokenLazy(const mx::array& logits, const SamplingParams& sampling,
                          std::span<const std::uint32_t> generated = {}, const std::optional<mx::array>& key = {});

// Whether a window of exactly 1,024 generated tokens is a near-verbatim loop.
// One token to draw: sampleTokenLazy's arguments.
struct TokenDraw {
    mx::array logits;
    const SamplingParams* sampling = nullptr;
    std::span<const std::uint32_t> generated;
    std::optional<mx::array> key;
};

// The tokens sampleTokenLazy gives for each draw (shape [1]), the
// categorical draws of all of them made by one operation, so a batch of
// sequences samples its rows over the threads together.
std::vector<mx::array> sampleTokensLazy(std::span<const TokenDraw> draws);

bool nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window);

}  // namespace generate
