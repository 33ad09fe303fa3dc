#pragma once
// One forward pass of the target model over the pending token and its
// drafts, [pending, d0, ..., d(n-1)], that can afterwards be cut back to the
// tokens a speculative step keeps. Every speculative step verifies through it.
//
//   auto pass = generate::VerifyPass::begin(model);       // lengths, snapshots, position P0
//   auto logits = pass->run(tokens);                      // [1, n + 1, V]
//   ... judge the drafts ...
//   pass->keep(std::span(tokens).first(kept + 1));        // sequence at P0 + kept + 1
//
// A model whose recurrent layers all recorded their state at every position
// of the pass rolls back by truncating the KV cache and taking the recorded
// states; any other model cuts the KV cache back to its lengths before the
// pass, restores the recurrent states' snapshots and runs the kept tokens
// again.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "generate/generator.h"
#include "kv/kv_cache.h"
#include "kv/ssm_checkpoint.h"
#include "mx/array.h"

namespace generate {

class VerifyPass {
public:
    // Remembers the position and the KV cache's lengths (no reference to its
    // storage, so the pass appends in place) and snapshots the recurrent
    // states (references, no copies). Errors: SpecDecodeUnsupported when the
    // model has no KV cache to cut back.
    static base::Result<VerifyPass> begin(ForwardModel& model);
    VerifyPass(VerifyPass&& other) noexcept;
    VerifyPass& operator=(VerifyPass&&) = delete;
    // Releases the recorded states and the snapshots.
    ~VerifyPass();

    // The pass over `tokens` (recurrent layers record every position, and
    // each position's products are those a one-token pass would compute, so
    // greedy verification keeps exactly what plain decoding gives) → its
    // logits [1, L, V], not evaluated. With `hidden` the model's final hidden
    // states of every position are kept too (hidden()).
    base::Result<mx::array> run(std::span<const std::uint32_t> tokens, bool hidden = false);
    // Cuts the sequence back to the first `kept` tokens of the pass (a
    // prefix of what run() was given); keeping all of them changes nothing.
    // After a pass with hidden states, `keptHidden` receives the hidden
    // state [1, 1, D] of the last kept token.
    base::Result<void> keep(std::span<const std::uint32_t> kept, mx::array* keptHidden = nullptr);

    std::uint64_t startPosition() const { return p0_; }
    // The pass's hidden states [1, L, D] (run with `hidden`).
    const mx::array& hidden() const { return hidden_; }

private:
    explicit VerifyPass(ForwardModel& model) : model_(&model) {}
    bool recordedEveryState() const;
    void release();

    ForwardModel* model_;
    std::uint64_t p0_ = 0;
    std::size_t passLength_ = 0;
    kv::KVCacheLengths cacheLengths_;
    std::vector<kv::SSMSnapshot> stateSnapshots_;
    mx::array hidden_;
};

}  // namespace generate
