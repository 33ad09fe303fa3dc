/*
 * Runs speculative decoding in rounds: the drafter proposes a chain of tokens, the target checks
 * them in one pass, and the accepted prefix is committed. The link between rounds is hidden_, the
 * target's state at its last token, first captured at the end of the prompt and replaced after
 * each successful round. Counts of rounds and accepted drafts feed a gate that, once tripped,
 * sends next() to plain decoding.
 */
#include "generate/drafter_step.h"

#include <vector>

#include "base/logger.h"
#include "generate/drafter.h"
#include "generate/generator.h"
#include "generate/prompt_lookup_step.h"
#include "generate/speculative_acceptance.h"
#include "generate/transformer_forward.h"
#include "generate/verify_pass.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace generate {
namespace {

// Lowest share of accepted drafts at which drafting goes on; a rate of exactly 0.5 still passes.
constexpr float kMinDraftRate = 0.5f;

class DrafterStep : public SpeculativeStep {
public:
    DrafterStep(TransformerForward& target, const drafter::DrafterModel& drafter, std::uint32_t blockSize)
        : target_(target), model_(target.transformer()), drafter_(drafter), blockSize_(blockSize) {}

    // The drafter starts from the target's state after the prompt's last token.
    void beforePrefillPass(bool last) override {
        if (last) target_.context().last_hidden_out = &hidden_;
    }
    base::Result<void> afterPrefillPass(bool last) override {
        // The context holds a raw pointer to hidden_; clearing it keeps later passes from writing
        // there.
        if (last) target_.context().last_hidden_out = nullptr;
        return {};
    }

    base::Result<std::optional<StepBlock>> next(Generator& gen) override {
        if (gen.done) return std::nullopt;
        // Refused before any state changes, so a failed call leaves the statistics untouched.
        if (gen.sampling.schema != nullptr || gen.logprobCount != 0)
            return base::fail("SpecDecodeUnsupported", "the drafter takes no schema and no log-probabilities");
        gen.speculation.drafterPresent = true;
        gen.speculation.drafterBlockSize = blockSize_;
        if (gen.checkStop()) return std::nullopt;
        if (gen.speculation.gateTripped) return gen.plainBlock();
        return round(gen);
    }

private:
    // The block counts the token already chosen, so 8 gives 7 drafts. Sizes 0 to 2 give one draft,
    // which keeps the chain from being empty.
    std::uint32_t draftCount() const { return blockSize_ > 2 ? blockSize_ - 1 : 1; }

    // n drafts, each from the one before, as one lazy chain.
    base::Result<std::vector<mx::array>> draftChain(Generator& gen, std::uint32_t position) {
        // The target cache does not grow while drafting, so each draft uses the same position;
        // just the token and the state move on.
        const kv::KVCache& cache = *target_.kvCache();
        mx::array token = mx::array(std::vector<std::int32_t>{static_cast<std::int32_t>(gen.lastToken)}, {1});
        mx::array state = hidden_;
        std::vector<mx::array> drafts;
        for (std::uint32_t i = 0; i < draftCount(); ++i) {
            auto embedded = drafter::embedTargetTokenArr(drafter_, model_, token);
            if (!embedded) return std::unexpected(embedded.error());
            auto x = mx::capture([&] {
                return drafter::project(mx::concatenate({*embedded, mx::astype(state, embedded->dtype())}, -1),
                                        drafter_.preProjection);
            });
            if (!x) return std::unexpected(x.error());
            for (const drafter::DrafterLayer& layer : drafter_.layers) {
                x = drafter::layerForward(drafter_, layer, *x, cache, position);
                if (!x) return std::unexpected(x.error());
            }
            auto xn = mx::capture([&] { return mx::fast::rms_norm(*x, drafter_.finalNorm, drafter_.rmsNormEps); });
            if (!xn) return std::unexpected(xn.error());
            auto logits = drafter::headLogits(drafter_, *xn);
            if (!logits) return std::unexpected(logits.error());
            auto next = mx::capture([&] {
                // Brought back to backbone width to become the state half of the next draft's
                // input.
                state = drafter::project(*xn, drafter_.postProjection);
                return mx::astype(sampleTokenLazy(*logits, gen.sampling, {}, gen.draws.nextKey()), mx::int32);
            });
            if (!next) return std::unexpected(next.error());
            drafts.push_back(*next);
            token = *next;
        }
        return drafts;
    }

    base::Result<std::optional<StepBlock>> round(Generator& gen) {
        const auto position = static_cast<std::uint32_t>(target_.position());
        auto chain = draftChain(gen, position);
        if (!chain) return std::unexpected(chain.error());
        auto drafts = mx::capture([&] {
            mx::array all = mx::concatenate(*chain, 0);
            // One evaluation runs the whole chain, so the drafts do not each wait on a separate
            // read.
            all.eval();
            return std::vector<std::uint32_t>(all.data<std::int32_t>(), all.data<std::int32_t>() + all.size());
        });
        if (!drafts) return std::unexpected(drafts.error());

        // lastToken leads the pass because the target has not run it yet; its logits judge the
        // first draft.
        std::vector<std::uint32_t> tokens{gen.lastToken};
        tokens.insert(tokens.end(), drafts->begin(), drafts->end());
        auto pass = VerifyPass::begin(target_);
        if (!pass) return std::unexpected(pass.error());
        // The capture follows the pass, and the replay of a cut-back one.
        mx::array captured;
        target_.context().last_hidden_out = &captured;
        auto kept = verify(gen, *pass, tokens, *drafts);
        // Cleared before the error check, so the context never keeps a pointer to this local, even
        // when verify fails.
        target_.context().last_hidden_out = nullptr;
        if (!kept) return std::unexpected(kept.error());

        // With 3 of 7 drafts kept, tokens shrinks to 4, lastToken plus those 3, and kept->next is
        // handed over as the token that follows.
        tokens.resize(kept->kept + 1);
        gen.commitBlock(tokens, kept->next);
        hidden_ = captured;
        gen.speculation.drafterAccepted += kept->kept;
        checkDrafterRuntimeGate(gen.speculation, blockSize_);
        return StepBlock{std::move(tokens), kept->kept, true};
    }

    base::Result<DraftVerdict> verify(Generator& gen, VerifyPass& pass, const std::vector<std::uint32_t>& tokens,
                                      const std::vector<std::uint32_t>& drafts) {
        auto logits = pass.run(tokens);
        if (!logits) return std::unexpected(logits.error());
        ++gen.speculation.drafterRounds;
        auto verdict = judgeDraft(*logits, drafts, gen.sampling, gen.maxTokens, gen.generatedCount, gen.draws);
        if (!verdict) return verdict;
        // The extra one is lastToken, which stays even when no draft is accepted.
        if (auto ok = pass.keep(std::span(tokens).first(verdict->kept + 1)); !ok) return std::unexpected(ok.error());
        return verdict;
    }

    // These references are not owned; the target and the drafter must outlive the step.
    TransformerForward& target_;
    transformer::Transformer& model_;
    const drafter::DrafterModel& drafter_;
    std::uint32_t blockSize_;
    mx::array hidden_;  // the target's final-normed state at the last token it ran
};

}  // namespace

void checkDrafterRuntimeGate(SpecStats& s, std::uint32_t blockSize) {
    // A block below 2 would make the divisor 0 or wrap it, and too few rounds say little about the
    // rate.
    if (s.gateTripped || blockSize < 2 || s.drafterRounds < specGateWarmup()) return;
    // Ten rounds of block 8 make 70 drafts; 30 accepted is about 0.43, which trips the gate.
    const float rate = static_cast<float>(s.drafterAccepted) /
                       (static_cast<float>(s.drafterRounds) * static_cast<float>(blockSize - 1));
    if (rate >= kMinDraftRate) return;
    base::logging::info("  drafter=disabled (runtime per-draft rate {:.2f} < {:.2f} after {} attempts)", rate,
                        kMinDraftRate, s.drafterRounds);
    s.gateTripped = true;
}

std::unique_ptr<SpeculativeStep> makeDrafterStep(TransformerForward& target, const drafter::DrafterModel& drafter,
                                                 std::uint32_t blockSize) {
    return std::make_unique<DrafterStep>(target, drafter, blockSize);
}

}  // namespace generate
