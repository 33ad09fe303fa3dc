#pragma once
// A speculative decoding mode of a generator: a decode step that proposes
// drafts, verifies them in one forward pass of the target model and hands
// out a block of tokens at once. Each mode (prompt lookup, MTP, the draft
// models beside the target, DSpark) is one implementation, which the factory
// makes from the request's plan (speculative_factory.h); the generator holds
// it and Generator::nextBlock() calls it.
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace generate {

class Generator;

// What one block step hands out, in order: the pending token first, then
// the drafts kept. The caller applies stop ids and the token budget to the
// block itself (nothing after a stop id is handed out).
struct StepBlock {
    std::vector<std::uint32_t> tokens;
    std::uint32_t accepted = 0;  // drafts kept by this step (0 for a plain step)
    bool speculative = false;    // a draft was verified
};

class SpeculativeStep {
public:
    virtual ~SpeculativeStep() = default;
    // One decode step of `gen`: a block, or none once generation has ended.
    virtual base::Result<std::optional<StepBlock>> next(Generator& gen) = 0;
    // Whether `gen`'s next step is a plain one (a parked decoder between its
    // looks at the text), which a decode step shared with other sequences may
    // take in its place; sharedStepTaken() then counts it as this mode's own.
    virtual bool nextStepIsPlain(const Generator& gen) const {
        (void)gen;
        return false;
    }
    virtual void sharedStepTaken() {}

    // Prefill hooks for steps that keep a view of the prompt of their own (a
    // block drafter's KV cache, the hidden state an assistant drafter starts
    // from): called around every forward pass of the prefill (`last`: the
    // final one), and the arrays evaluated with each prefill chunk.
    virtual void beforePrefillPass(bool last) { (void)last; }
    virtual base::Result<void> afterPrefillPass(bool last) {
        (void)last;
        return {};
    }
    virtual std::vector<mx::array> stateArrays() const { return {}; }
    // Prefill, for a step that learns from the prompt (the MTP head reads the
    // model's hidden states): whether the pass over prompt positions up to
    // `to` (of `promptLength`; the last pass ends there) returns its final
    // hidden states, and then those states [1, to - from, D] with the prompt.
    virtual bool wantsPrefillHidden(std::size_t to, std::size_t promptLength) const {
        (void)to;
        (void)promptLength;
        return false;
    }
    virtual base::Result<void> prefillHidden(Generator& gen, std::span<const std::uint32_t> prompt, std::size_t from,
                                             std::size_t to, const mx::array& hidden) {
        (void)gen;
        (void)prompt;
        (void)from;
        (void)to;
        (void)hidden;
        return {};
    }
};

}  // namespace generate
