/*
 * Takes one generation step at a time: it searches the earlier text for a continuation of the
 * latest tokens, checks that draft in one model pass, and runs a single plain token when nothing
 * is found. The gate flag and attempt totals live in gen.speculation, while the parked and armed
 * counters belong to the step object, so one object has to stay with one generation. Either gate
 * sets the flag, and later calls then go through parkedStep until the recent text is worth
 * drafting from again.
 */
#include "generate/prompt_lookup_step.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/logger.h"
#include "base/switches.h"
#include "generate/generator.h"
#include "generate/pld_index.h"
#include "generate/speculative_acceptance.h"
#include "generate/verify_pass.h"
#include "mx/ops.h"

namespace generate {
namespace {

constexpr std::uint32_t kMaxDraftCap = 15;
constexpr std::uint64_t kReexamineEvery = 32;   // parked steps between looks at the recent text
constexpr double kRuntimeGateRate = 0.5;
// Counted in drafted tokens kept per step, whereas the rate above is a share of the draft cap.
constexpr double kYieldGateRate = 0.25;

class PromptLookupStep : public SpeculativeStep {
public:
    PromptLookupStep(std::uint32_t maxDraft, std::uint32_t keyLen)
        : cap_(std::min(maxDraft, kMaxDraftCap)), keyLen_(std::max<std::uint32_t>(keyLen, 1)) {}

    base::Result<std::optional<StepBlock>> next(Generator& gen) override {
        if (gen.done) return std::nullopt;
        if (gen.sampling.schema != nullptr || gen.logprobCount != 0)
            return base::fail("SpecDecodeUnsupported", "prompt lookup takes no schema and no log-probabilities");
        if (gen.speculation.gateTripped) {
            auto parked = parkedStep(gen);
            if (!parked) return std::unexpected(parked.error());
            // A plain block, an ended generation (no block) and a token drained while re-arming
            // all return here. Only a re-arm without a block falls through to the draft search.
            if (!parked->rearmed || parked->block) return std::move(parked->block);
        }
        if (gen.checkStop()) return std::nullopt;
        std::vector<std::uint32_t> context(gen.lookupHistory().begin(), gen.lookupHistory().end());
        context.insert(context.end(), gen.outputTokens.begin(), gen.outputTokens.end());
        // The lookup key has to end in the token about to be run, because verify places the draft
        // directly after it. The draft is a span, so context must stay alive until verify has
        // copied it.
        context.push_back(gen.lastToken);
        const std::span<const std::uint32_t> draft = pld_index::findDraft(context, keyLen_, cap_);
        if (draft.empty()) return plainStep(gen);
        return verify(gen, draft);
    }

    // Parked, every step but each re-examination of the text is plain.
    bool nextStepIsPlain(const Generator& gen) const override {
        // Looks one step ahead of parkedStep's pre-increment: with 30 parked steps the next is
        // number 31 and plain, with 31 it is number 32 and must go through next.
        return gen.speculation.gateTripped && (parkedSteps_ + 1) % kReexamineEvery != 0;
    }
    // Shared steps bypass parkedStep, so they are counted here; otherwise each one would delay the
    // next look at the text.
    void sharedStepTaken() override { ++parkedSteps_; }

private:
    // A step while parked: a plain block (none once generation ended), or
    // `rearmed` with no block when the speculative step goes on.
    struct Parked {
        bool rearmed = false;
        std::optional<StepBlock> block;
    };
    base::Result<Parked> parkedStep(Generator& gen) {
        if (++parkedSteps_ % kReexamineEvery == 0) {
            if (pld_index::worthRearming(gen.lookupHistory(), gen.outputTokens)) {
                auto drained = gen.drainPipelineForSpec();
                if (!drained) return std::unexpected(drained.error());
                using S = Generator::Drained::Status;
                // A drained token is already committed and must be handed out as this step's
                // block, or the caller would miss it. While the pipeline is still waiting the gate
                // stays tripped, and the next look comes 32 steps later.
                switch (drained->status) {
                    case S::stopped: return Parked{};
                    case S::committed: rearm(gen); return Parked{true, StepBlock{{drained->token}, 0, false}};
                    case S::idle: rearm(gen); return Parked{true, std::nullopt};
                    case S::waiting: break;
                }
            }
        }
        auto plain = gen.plainBlock();
        if (!plain) return std::unexpected(plain.error());
        return Parked{false, std::move(*plain)};
    }

    // Restarts the yield gate's counters, giving it a new warm-up. The attempt and accepted totals
    // in gen.speculation are left alone, so the runtime gate keeps judging the whole run.
    void rearm(Generator& gen) {
        gen.speculation.gateTripped = false;
        parkedSteps_ = armedKept_ = armedSteps_ = 0;
    }

    void park(Generator& gen) {
        gen.speculation.gateTripped = true;
        parkedSteps_ = 0;
    }

    base::Result<std::optional<StepBlock>> verify(Generator& gen, std::span<const std::uint32_t> draft) {
        std::vector<std::uint32_t> tokens{gen.lastToken};
        tokens.insert(tokens.end(), draft.begin(), draft.end());
        const std::vector<std::uint32_t> drafts(draft.begin(), draft.end());
        auto pass = VerifyPass::begin(gen.model());
        if (!pass) return std::unexpected(pass.error());
        auto logits = pass->run(tokens);
        if (!logits) return std::unexpected(logits.error());
        ++gen.speculation.pldAttempts;
        auto verdict = judgeDraft(*logits, drafts, gen.sampling, gen.maxTokens, gen.generatedCount, gen.draws);
        if (!verdict) return std::unexpected(verdict.error());
        // Keeps lastToken plus the accepted prefix: with 6 drafts and 4 kept, 5 tokens remain. The
        // pass is cut to the same tokens before they are committed, so the model state and the
        // output agree.
        tokens.resize(verdict->kept + 1);
        if (auto ok = pass->keep(tokens); !ok) return std::unexpected(ok.error());
        gen.commitBlock(tokens, verdict->next);
        gen.speculation.pldAccepted += verdict->kept;
        armedKept_ += verdict->kept;
        ++armedSteps_;

        // Divides by the cap, not by the actual draft length, so short drafts lower the rate. With
        // cap 15, 30 tokens kept over 5 attempts give 30 / 75 = 0.40, which parks; the max avoids
        // dividing by a cap of 0.
        const double rate = static_cast<double>(gen.speculation.pldAccepted) /
                            (static_cast<double>(gen.speculation.pldAttempts) * std::max<std::uint32_t>(cap_, 1));
        if (gen.speculation.pldAttempts >= specGateWarmup() && rate < kRuntimeGateRate) {
            base::logging::info("  pld=disabled (runtime per-draft rate {:.2f} < {:.2f} after {} attempts)", rate,
                                kRuntimeGateRate, gen.speculation.pldAttempts);
            park(gen);
        }
        return StepBlock{std::move(tokens), verdict->kept, true};
    }

    // One token through the model alone (no draft found).
    base::Result<std::optional<StepBlock>> plainStep(Generator& gen) {
        auto logits = lazyForward(gen.model(), mx::array(static_cast<int>(gen.lastToken)));
        if (!logits) return std::unexpected(logits.error());
        auto next = mx::capture([&] { return gen.sample(*logits).item<std::uint32_t>(); });
        if (!next) return std::unexpected(next.error());
        // Copied before commitBlock receives the following token, so the block reports the token
        // that was just run.
        const std::uint32_t handedOut = gen.lastToken;
        gen.commitBlock(std::span(&handedOut, 1), *next);
        ++armedSteps_;
        // Verified steps count in armedSteps_ too, but the gate is tested only on plain steps. At
        // 8 steps, 1 kept token (0.125) parks and 2 (0.25) do not.
        if (armedSteps_ >= specYieldWarmup() &&
            static_cast<double>(armedKept_) / static_cast<double>(armedSteps_) < kYieldGateRate) {
            base::logging::info("  pld=disabled (yield gate: {} drafted tokens over {} steps < {:.2f}/step)",
                                armedKept_, armedSteps_, kYieldGateRate);
            park(gen);
        }
        return StepBlock{{handedOut}, 0, false};
    }

    std::uint32_t cap_;
    std::uint32_t keyLen_;
    std::uint64_t parkedSteps_ = 0;
    std::uint64_t armedKept_ = 0;
    std::uint64_t armedSteps_ = 0;
};

}  // namespace

std::uint32_t parseWarmup(const std::optional<std::string>& text, std::uint32_t fallback, std::uint32_t lo,
                          std::uint32_t hi) {
    if (!text || text->empty()) return fallback;
    std::string digits;
    const std::string& t = *text;
    for (std::size_t i = t[0] == '+' ? 1 : 0; i < t.size(); ++i) {
        // An underscore is skipped only after a digit and before one: "1_6" reads as 16, while
        // "1__6", "_16" and "16_" give the fallback.
        const bool between = t[i] == '_' && !digits.empty() && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9';
        if (between) continue;
        if (t[i] < '0' || t[i] > '9') return fallback;
        digits += t[i];
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Overflow, a lone "+" and values out of range all give the fallback; nothing is clamped to lo
    // or hi.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < lo || value > hi)
        return fallback;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t specGateWarmup() { return parseWarmup(base::switches().spec_gate_warmup, 5, 1, 64); }
std::uint32_t specYieldWarmup() { return parseWarmup(base::switches().spec_yield_warmup, 8, 1, 256); }

std::unique_ptr<SpeculativeStep> makePromptLookupStep(std::uint32_t maxDraft, std::uint32_t keyLen) {
    return std::make_unique<PromptLookupStep>(maxDraft, keyLen);
}

}  // namespace generate
