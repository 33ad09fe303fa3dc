/*
 * Runs speculative rounds in which the MTP head drafts tokens and the model checks them in one
 * pass. Prefill must come first: prefillHidden fills the head's cache and leaves the model's last
 * hidden state in capturedHidden_. From then on next takes a chain, either from preDraft_ or
 * freshly built, may lengthen it in probe, and hands it to verify, which calls judge and commits
 * the result. verify leaves pending_ and a new capturedHidden_ behind, and the following
 * chainBuild consumes pending_ to repair the head's cache. The planner is updated between verify
 * and the next plan, so the order of these calls matters.
 */
#include "generate/mtp_step.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/logger.h"
#include "base/settings.h"
#include "base/switches.h"
#include "generate/generator.h"
#include "generate/speculative_acceptance.h"
#include "generate/verify_pass.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace generate {
namespace {

constexpr std::uint64_t kSeedRounds = 8;
// Weight of a new sample in the running averages: with an average of 10 ms, a 20 ms sample moves
// it to 11 ms.
constexpr float kEmaRate = 0.1f;
constexpr float kGreedyVerifyTemperature = 0.01f;
// Floor for the divisor in judge, so a draft probability that underflowed to 0 doesn't divide by
// zero.
constexpr float kMinDraftProb = 1e-12f;
// Prompts from this length keep only --mtp-history-window tokens of history.
constexpr std::size_t kHistoryWindowFrom = 16'386;

// The steady clock never runs backwards, so the unsigned differences taken between two readings
// can't wrap.
std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double msSince(std::uint64_t startNs) { return static_cast<double>(nowNs() - startNs) / 1e6; }

// An average of 0 or less means no sample yet, and the first sample is then taken whole instead of
// being blended with zero. Starting from 0, samples of 8 and 18 give 8 and then 8 + 0.1 * 10 = 9.
void updateEma(float& ema, double x) {
    ema = ema <= 0.0f ? static_cast<float>(x) : ema + kEmaRate * (static_cast<float>(x) - ema);
}

mx::array int32Row(std::span<const std::uint32_t> ids) {
    return mx::array(std::vector<std::int32_t>(ids.begin(), ids.end()), {static_cast<int>(ids.size())});
}

std::string idList(std::span<const std::uint32_t> ids) {
    std::string out = "{ ";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + " }";
}

bool greedyRequest(const SamplingParams& s) { return s.temperature <= kGreedyVerifyTemperature; }

}  // namespace

// The head is run for its effect on `cache`; apart from an error, its output is dropped. tokens
// and hiddens must have the same length, since they are paired by index. An empty span succeeds
// and leaves the cache as it is.
base::Result<void> mtpAppendHistory(const mtp::MtpModel& head, transformer::Transformer& trunk, kv::KVCache& cache,
                                    std::span<const std::uint32_t> tokens, const mx::array& hiddens,
                                    std::uint64_t position) {
    if (tokens.empty()) return {};
    auto step = mtp::forwardWithMrope(head, trunk, cache, int32Row(tokens), hiddens,
                                      static_cast<std::uint32_t>(position), false, nullptr);
    if (!step) return std::unexpected(step.error());
    return {};
}

// Builds the draws for every possible stopping point at once, before it is known how many drafts
// pass, so that one evaluation is enough. With a target row of [0.5, 0.3, 0.2] and a draft row of
// [0.2, 0.7, 0.1], the residual is [0.3, 0, 0.1], so a correction there is token 0 with
// probability 0.75 and token 2 with 0.25.
base::Result<MtpBatchedGraph> mtpBatchedAcceptGraph(const mx::array& P, std::span<const mx::array> drafts,
                                                    std::span<const mx::array> draftProbs, std::uint32_t n,
                                                    const std::optional<mx::array>& key) {
    return mx::capture([&] {
        const int N = static_cast<int>(n), V = P.shape(-1);
        const mx::array P2 = mx::reshape(mx::astype(P, mx::float32), {N + 1, V});
        const mx::array T = mx::reshape(mx::concatenate(std::vector<mx::array>(drafts.begin(), drafts.end()), 0), {N, 1});
        const mx::array rows = mx::slice(P2, {0, 0}, {N, V});
        const mx::array last = mx::slice(P2, {N, 0}, {N + 1, V});
        // Without probability rows the draft counts as certain: comparing the ids 0 to V - 1 with
        // the [N, 1] column of drafts broadcasts to [N, V], with a single 1 per row at the drafted
        // token. The residual then is the target row with that token removed.
        const mx::array Q =
            draftProbs.empty()
                ? mx::astype(mx::equal(mx::arange(0, V, 1), T), mx::float32)
                : mx::reshape(mx::astype(mx::concatenate(std::vector<mx::array>(draftProbs.begin(), draftProbs.end()), 0),
                                         mx::float32),
                              {N, V});
        const mx::array residual = mx::maximum(mx::subtract(rows, Q), mx::array(0.0f));
        // A residual with no weight left (the target row is the draft row) draws from the target row.
        const mx::array empty = mx::less_equal(mx::sum(residual, -1, true), mx::array(0.0f));
        // The last row follows the final draft, so there is nothing to subtract from it; it is
        // appended as it stands and gives the token drawn when all drafts are kept.
        const mx::array W = mx::concatenate({mx::where(empty, rows, residual), last}, 0);
        MtpBatchedGraph g;
        // categorical takes unnormalised log weights, so the residual rows need not sum to 1. A
        // weight of 0 becomes minus infinity and can't be drawn.
        g.samples = mx::astype(mx::random::categorical(mx::log(W), -1, key), mx::int32);
        g.targetProb = mx::reshape(mx::take_along_axis(rows, T, -1), {N});
        if (!draftProbs.empty()) g.draftProb = mx::reshape(mx::take_along_axis(Q, T, -1), {N});
        return g;
    });
}

// A null pointer here is a success value, also returned when the model has no key-value cache, so
// a caller has to test the pointer as well as the result.
base::Result<std::unique_ptr<SpeculativeStep>> makeMtpStep(Generator& gen, mtp::MtpModel& head, std::uint32_t depth) {
    transformer::Transformer* trunk = gen.model().nativeModel();
    if (!trunk || !gen.model().kvCache()) return std::unique_ptr<SpeculativeStep>();
    auto cache = kv::KVCache::initWithConfigAndHeadDim(1, {});
    if (!cache) return std::unexpected(cache.error());
    const std::uint8_t profile = head.m5NaxCostProfile(*trunk);
    // The same profile code sets both the depth cap and the costs, which keeps the two consistent.
    // A `depth` of 0 leaves the cap to the profile.
    MtpPlanner planner(resolveMtpDepthCapForProfile(depth, profile), mtpCostsFor(profile));
    planner.liveCosts = base::switches().mtp_livecost && !gen.sampling.hasSeed;
    gen.speculation.mtpPresent = true;
    gen.speculation.mtpDepthCap = planner.depthCap;
    return std::unique_ptr<SpeculativeStep>(std::make_unique<MtpStep>(head, std::move(*cache), std::move(planner)));
}

// The head is borrowed, not owned. It must outlive the step, because the destructor may still
// write to it.
MtpStep::MtpStep(mtp::MtpModel& head, kv::KVCache cache, MtpPlanner planner)
    : head_(&head), cache_(std::move(cache)), planner_(std::move(planner)) {}

// With adaptive planning off, next feeds the windowed controller instead of the per-position
// rates, so there would be nothing learned to store. A request with a fixed sampling seed doesn't
// read the stored rates but may still leave its own.
MtpStep::~MtpStep() {
    if (tripped_ || rounds_ < kSeedRounds) return;
    if (!base::switches().mtp_adaptive || !base::switches().mtp_ev_seed) return;
    planner_.storeSeed(*head_);
}

// ---------------------------------------------------------------- prefill

bool MtpStep::wantsPrefillHidden(std::size_t to, std::size_t promptLength) const {
    const std::uint64_t window = base::settings::get().mtp_history_window;
    // The sum is compared, rather than promptLength - window, because that difference would wrap
    // for a window longer than the prompt. With a prompt of 20,000 and a window of 4,096, a pass
    // ending at 15,904 is skipped and one ending at 15,905 is wanted.
    return to == promptLength || window == 0 || promptLength < kHistoryWindowFrom || to + window > promptLength;
}

base::Result<void> MtpStep::prefillHidden(Generator& gen, std::span<const std::uint32_t> prompt, std::size_t from,
                                          std::size_t to, const mx::array& hidden) {
    // Position t pairs with the prompt token after it; the last one with the
    // token yet to be sampled (it seeds the first round instead).
    const std::size_t pairsTo = std::min(to, prompt.size() - 1);
    if (pairsTo > from) {
        // exchange makes the start stick to the first pass that feeds a pair; later passes leave
        // it alone.
        if (!std::exchange(historyFed_, true)) historyStart_ = from + 1;
        auto pairs = mx::capture([&] {
            return mx::slice(hidden, {0, 0, 0}, {1, static_cast<int>(pairsTo - from), hidden.shape(2)});
        });
        if (!pairs) return std::unexpected(pairs.error());
        // Pairs are written at the head cache's own offset, not at their prompt position, so
        // passes skipped by wantsPrefillHidden leave no gap in that cache.
        auto fed = mtpAppendHistory(*head_, *gen.model().nativeModel(), cache_, prompt.subspan(from + 1, pairsTo - from),
                                    *pairs, cache_.offset);
        if (!fed) return fed;
    }
    // Passes before the last one end here. A last pass of a single token feeds no pairs above but
    // still has to reach the capture below, without which the first draft has no hidden state to
    // start from.
    if (to != prompt.size()) return {};
    auto last = mx::capture([&] {
        const int L = hidden.shape(1);
        return mx::slice(hidden, {0, L - 1, 0}, {1, L, hidden.shape(2)});
    });
    if (!last) return std::unexpected(last.error());
    capturedHidden_ = *last;
    return {};
}

// ---------------------------------------------------------------- chains

SamplingParams MtpStep::draftSampling(const Generator& gen) const {
    SamplingParams draft = gen.sampling;
    // chainInit derives hasProbs from the negation of this same condition. The two must change
    // together, or arg-max drafts would be judged as drawn ones or the reverse.
    if (base::switches().mtp_draft_greedy || greedyRequest(gen.sampling)) {
        draft.temperature = 0.0f;
        return draft;
    }
    // The drafts may be drawn with other settings than the request's, because judge divides by the
    // probability they were really drawn with. Fields not set here keep the request's values.
    draft.temperature = 0.6f;
    draft.topP = 0.95f;
    draft.topK = 20;
    return draft;
}

MtpPreDraft MtpStep::chainInit(const Generator& gen, const MtpRoundPlan& plan, std::uint32_t seed) const {
    MtpPreDraft chain;
    chain.depth = plan.depth;
    chain.maximum = plan.maximum;
    chain.logThreshold = plan.logThreshold;
    chain.draftCount = plan.depth;
    chain.seedToken = seed;
    chain.hasLogConf = plan.maximum > plan.depth;
    chain.hasProbs = !base::switches().mtp_draft_greedy && !greedyRequest(gen.sampling);
    // Must run before chainBuild, which clears pending_. The pairs still to be replayed come first
    // and the seed pair follows them: with startPos 100 and 3 pending pairs, the seed pair belongs
    // at 103.
    chain.basePos = pending_ ? pending_->startPos + pending_->count : cache_.offset;
    chain.seedArray = mx::array(std::vector<std::int32_t>{static_cast<std::int32_t>(seed)}, {1});
    chain.draftArrays.reserve(plan.maximum);
    return chain;
}

// Adds drafts `from` up to but not including `to`. A call with a `from` above 0 continues the
// chain, so it needs the drafts before it and the headHidden they left.
base::Result<void> MtpStep::chainBuild(Generator& gen, MtpPreDraft& chain, std::uint32_t from, std::uint32_t to) {
    transformer::Transformer& trunk = *gen.model().nativeModel();
    const SamplingParams sampling = draftSampling(gen);
    for (std::uint32_t i = from; i < to; ++i) {
        // The first draft starts from the model's hidden state; later ones use the head's own
        // output, as the model hasn't seen those tokens yet.
        const mx::array h = chain.headHidden.valid() ? chain.headHidden : capturedHidden_;
        base::Result<mtp::HeadStep> step;
        if (i == 0 && pending_) {
            // Catch-up: the kept pairs of the last round replace the positions
            // its drafting wrote, and the seed pair follows them.
            const MtpPending pending = std::move(*pending_);
            pending_.reset();
            // Drops the whole of the last round from the head's cache, including its seed pair,
            // since drafted positions were computed from the head's own states. The replay below
            // writes the kept tokens again with the model's states, in one pass together with the
            // new seed.
            if (auto cut = cache_.truncate(pending.startPos); !cut) return cut;
            auto inputs = mx::capture([&] {
                return std::pair{mx::concatenate({pending.tokens, chain.seedArray}, 0),
                                 mx::concatenate({pending.hiddens, h}, 1)};
            });
            if (!inputs) return std::unexpected(inputs.error());
            step = mtp::forwardWithMrope(*head_, trunk, cache_, inputs->first, inputs->second,
                                         static_cast<std::uint32_t>(pending.startPos), true, nullptr);
        } else {
            // Draft i is produced by feeding the token before it, so the input is the seed for i =
            // 0 and draft i - 1 after that.
            const mx::array& token = i > 0 ? chain.draftArrays[i - 1] : chain.seedArray;
            step = mtp::forwardWithMrope(*head_, trunk, cache_, token, h, static_cast<std::uint32_t>(chain.basePos + i),
                                         true, nullptr);
        }
        if (!step) return std::unexpected(step.error());
        mx::array draft;
        if (chain.hasProbs) {
            auto probs = probsAtLastPos(step->logits, sampling);
            if (!probs) return std::unexpected(probs.error());
            // The row is kept because the acceptance test needs the exact distribution this draft
            // came from.
            chain.draftProbs.push_back(*probs);
            auto drawn = mx::capture([&] {
                return mx::astype(mx::random::categorical(mx::log(*probs), -1, gen.draws.nextKey()), mx::int32);
            });
            if (!drawn) return std::unexpected(drawn.error());
            draft = *drawn;
        } else {
            auto chosen = mx::capture([&] { return mx::astype(sampleTokenLazy(step->logits, sampling), mx::int32); });
            if (!chosen) return std::unexpected(chosen.error());
            draft = *chosen;
        }
        auto kept = mx::capture([&] {
            chain.draftArrays.push_back(mx::reshape(draft, {1}));
            // Drafts past `depth` get no confidence, because the decision to extend is made once,
            // on the first `depth` drafts.
            if (chain.hasLogConf && i < chain.depth) {
                // The head's own log-probability of its draft, at temperature 1.
                const mx::array logits = mx::reshape(mx::astype(step->logits, mx::float32), {1, -1});
                const mx::array chosen = mx::take_along_axis(logits, mx::reshape(draft, {1, 1}), -1);
                // Subtracting logsumexp gives the log-softmax value. For logits [2, 1, 0] with
                // token 0 chosen it is 2 - 2.41 = -0.41, a probability of about 0.67.
                chain.draftLogConf.push_back(mx::reshape(mx::subtract(chosen, mx::logsumexp(logits, -1, true)), {1}));
            }
        });
        if (!kept) return kept;
        chain.headHidden = step->hidden;
    }
    return {};
}

// Starts the evaluation without waiting for it, so the device can work while the host goes on.
// Drafts `from` to `to` must already be built.
base::Result<void> MtpStep::chainDispatch(const MtpPreDraft& chain, std::uint32_t from, std::uint32_t to) const {
    std::vector<mx::array> pending(chain.draftArrays.begin() + from, chain.draftArrays.begin() + to);
    if (chain.hasProbs) pending.insert(pending.end(), chain.draftProbs.begin() + from, chain.draftProbs.begin() + to);
    // Confidences belong to the first part of the chain, so an extension doesn't send them again.
    // The head state goes along because an extension would continue from it.
    if (from == 0 && chain.hasLogConf) {
        pending.insert(pending.end(), chain.draftLogConf.begin(), chain.draftLogConf.end());
        if (chain.headHidden.valid()) pending.push_back(chain.headHidden);
    }
    return mx::capture([&] { mx::async_eval(pending); });
}

// Needs the state after a committed round: the new lastToken, pending_ and capturedHidden_. The
// chain built here uses up pending_, and next later adopts it with its plan, so roundPlan, which
// changes planner state, isn't called a second time for that round.
base::Result<void> MtpStep::maybePreDraft(Generator& gen) {
    if (!base::switches().mtp_predraft || gen.speculation.gateTripped) return {};
    const MtpRoundPlan plan = planner_.roundPlan();
    MtpPreDraft chain = chainInit(gen, plan, gen.lastToken);
    if (auto built = chainBuild(gen, chain, 0, plan.depth); !built) return built;
    if (auto sent = chainDispatch(chain, 0, plan.depth); !sent) return sent;
    preDraft_ = std::move(chain);
    return {};
}

// The extension probe: the head's confidence in its first `depth` drafts
// decides whether the chain grows to its maximum. Returns the drafts to verify.
base::Result<std::uint32_t> MtpStep::probe(Generator& gen, MtpPreDraft& chain) {
    // The timed span covers the wait for the confidences, which is the price of asking whether to
    // extend.
    const std::uint64_t probeStart = nowNs();
    auto values = mx::capture([&] {
        const mx::array conf = mx::astype(mx::concatenate(chain.draftLogConf, 0), mx::float32);
        std::vector<mx::array> pending(chain.draftArrays.begin(), chain.draftArrays.begin() + chain.depth);
        pending.push_back(conf);
        // The drafts are queued together with the confidences, but the host waits for the
        // confidences alone.
        mx::async_eval(pending);
        mx::eval(conf);
        return conf;
    });
    if (!values) return std::unexpected(values.error());
    const float* logConf = values->data<float>();
    if (logConf == nullptr) return base::fail("MlxArrayDataNull", "the draft confidences");
    float confidence = 0.0f;
    for (std::uint32_t i = 0; i < chain.depth; ++i) {
        if (std::isnan(logConf[i])) {
            // A NaN would make the comparison below false and so extend the chain. Minus infinity
            // falls below any finite threshold and keeps the chain short.
            confidence = -std::numeric_limits<float>::infinity();
            break;
        }
        // Adding logs multiplies probabilities: -0.1 and -0.3 give -0.4, a joint confidence of
        // about 0.67, which passes a threshold of -0.5. Rounding can push a log-probability
        // slightly above 0, and the cap stops that from raising the sum.
        confidence += std::min(logConf[i], 0.0f);
    }
    if (base::switches().mtp_livecost) updateEma(planner_.probeMsEma, msSince(probeStart));
    lap(gen, &MtpTrace::syncNs);
    if (confidence < chain.logThreshold) {
        // The count stops at its maximum, since wrapping to 0 would look like a probe that had
        // just succeeded.
        if (planner_.dryProbes < std::numeric_limits<std::uint32_t>::max()) ++planner_.dryProbes;
        return chain.depth;
    }
    ++gen.speculation.mtpExtRounds;
    planner_.dryProbes = 0;
    if (auto built = chainBuild(gen, chain, chain.depth, chain.maximum); !built) return std::unexpected(built.error());
    if (base::switches().mtp_early_dispatch)
        if (auto sent = chainDispatch(chain, chain.depth, chain.maximum); !sent) return std::unexpected(sent.error());
    chain.draftCount = chain.maximum;
    return chain.maximum;
}

// Charges the time since the previous mark to the chosen counter and moves the mark, so phases
// follow one another without overlap. A lap inside a helper therefore takes its time away from the
// caller's next lap: after probe, extNs gets just what came after syncNs. next must set the mark
// at the start of the round.
void MtpStep::lap(Generator& gen, std::uint64_t MtpTrace::*phase) {
    if (!base::switches().mtp_trace) return;
    const std::uint64_t t = nowNs();
    gen.mtpTrace.*phase += t - traceMark_;
    traceMark_ = t;
}

// ---------------------------------------------------------------- rounds

base::Result<std::optional<StepBlock>> MtpStep::next(Generator& gen) {
    if (gen.done) return std::nullopt;
    if (gen.sampling.schema || gen.logprobCount != 0)
        return base::fail("SpecDecodeUnsupported", "multi-token prediction takes no schema or log-probabilities");
    // A chain drafted ahead is of no use once the gate has tripped, as plain steps don't verify
    // drafts.
    if (gen.speculation.gateTripped) {
        preDraft_.reset();
        return gen.plainBlock();
    }
    // The budget spent, the stall time-out passed, or the pending token a stop id.
    if (gen.checkStop()) return std::nullopt;
    // A seeded request plans from scratch, so its draws never depend on the requests before it.
    if (planner_.evRounds == 0 && rounds_ == 0 && head_->hasEvSeed && !gen.sampling.hasSeed &&
        base::switches().mtp_adaptive && base::switches().mtp_ev_seed)
        planner_.takeSeed(*head_);
    const std::uint64_t roundStart = nowNs();
    if (base::switches().mtp_trace) {
        if (gapMark_ != 0) gen.mtpTrace.gapNs += roundStart - gapMark_;
        gapMark_ = 0;
        traceMark_ = roundStart;
    }

    MtpPreDraft chain;
    if (preDraft_) {
        chain = std::move(*preDraft_);
        // Moving from an optional leaves it engaged, so without the reset the next round would
        // pick up a moved-from chain.
        preDraft_.reset();
    } else {
        chain = chainInit(gen, planner_.roundPlan(), gen.lastToken);
        if (auto built = chainBuild(gen, chain, 0, chain.depth); !built) return std::unexpected(built.error());
        // With early dispatch off the chain simply stays lazy until probe or verify evaluates it;
        // the tokens are computed either way.
        if (base::switches().mtp_early_dispatch)
            if (auto sent = chainDispatch(chain, 0, chain.depth); !sent) return std::unexpected(sent.error());
    }
    lap(gen, &MtpTrace::draftNs);
    std::uint32_t n = chain.depth;
    if (chain.maximum > chain.depth) {
        auto probed = probe(gen, chain);
        if (!probed) return std::unexpected(probed.error());
        n = *probed;
        lap(gen, &MtpTrace::extNs);
    }
    auto block = verify(gen, chain, n);
    if (!block) return std::unexpected(block.error());
    const std::uint32_t k = block->accepted;
    // One of the two controllers is updated per round, depending on the switch. It has to happen
    // before maybePreDraft, whose plan should reflect this round.
    const bool trip = base::switches().mtp_adaptive ? planner_.updateEvRound(n, k) : planner_.updateDepth(n, k);
    // The flag on the generator steers next and maybePreDraft; the step's own copy is for the
    // destructor, which has no generator to ask.
    if (trip) gen.speculation.gateTripped = tripped_ = true;
    lap(gen, &MtpTrace::commitNs);
    if (auto drafted = maybePreDraft(gen); !drafted) return std::unexpected(drafted.error());
    lap(gen, &MtpTrace::predraftNs);
    if (base::switches().mtp_trace) gapMark_ = nowNs();
    gen.mtpTraceRoundEnd(n, k, chain.depth);
    // The measured round includes drafting ahead for the next one, because that work is done
    // before this point.
    if (base::switches().mtp_livecost) updateEma(planner_.roundMsEma, msSince(roundStart));
    return std::optional<StepBlock>(std::move(*block));
}

// How many drafts to keep and the token after them: greedy, or the
// stochastic test on one batched graph (per position when
// VANTOR_MTP_BATCH_CORR is off).
base::Result<MtpStep::Verdict> MtpStep::judge(Generator& gen, const MtpPreDraft& chain, std::uint32_t n,
                                              const mx::array& logits) {
    const std::span<const mx::array> rows =
        chain.hasProbs ? std::span<const mx::array>(chain.draftProbs.data(), n) : std::span<const mx::array>();
    // Greedy requests take this path whatever the switch says. judgeDraft works on the token ids
    // read back in verify, while the batched path below uses the draft arrays.
    if (greedyRequest(gen.sampling) || !base::switches().mtp_batch_corr) {
        std::optional<mx::array> draftProbs;
        if (!rows.empty()) {
            auto stacked = mx::capture([&] { return mx::concatenate(std::vector<mx::array>(rows.begin(), rows.end()), 0); });
            if (!stacked) return std::unexpected(stacked.error());
            draftProbs = *stacked;
        }
        auto v = judgeDraft(logits, std::span(chain.draftTokens).first(n), gen.sampling, gen.maxTokens,
                            gen.generatedCount, gen.draws, draftProbs);
        if (!v) return std::unexpected(v.error());
        return Verdict{v->accepted, v->kept, v->next};
    }
    auto P = probsAllPositions(logits, gen.sampling);
    if (!P) return std::unexpected(P.error());
    auto graph = mtpBatchedAcceptGraph(*P, std::span(chain.draftArrays.data(), n), rows, n, gen.draws.nextKey());
    if (!graph) return std::unexpected(graph.error());
    // The graph is still lazy here, so corrNs holds the time to build it; evaluating it counts
    // towards evalNs.
    lap(gen, &MtpTrace::corrNs);
    std::vector<mx::array> outputs = {graph->targetProb, graph->samples};
    if (graph->draftProb) outputs.push_back(*graph->draftProb);
    if (auto evaluated = mx::capture([&] { mx::eval(outputs); }); !evaluated) return std::unexpected(evaluated.error());
    const float* p = graph->targetProb.data<float>();
    const float* q = graph->draftProb ? graph->draftProb->data<float>() : nullptr;
    const std::int32_t* s = graph->samples.data<std::int32_t>();
    if (p == nullptr || s == nullptr || (graph->draftProb && q == nullptr))
        return base::fail("MlxArrayDataNull", "the acceptance values");
    Verdict v;
    while (v.accepted < n) {
        // A draft is kept with probability min(p / q, 1): p = 0.3 and q = 0.6 give 0.5. For
        // arg-max drafts q is taken as 1, leaving p itself.
        const float ratio = q ? p[v.accepted] / std::max(q[v.accepted], kMinDraftProb) : p[v.accepted];
        // The negated form also rejects a NaN ratio. The loop ends at the first rejection because
        // later drafts were built on the rejected token.
        if (!(gen.draws.rng.uniform() < std::min(ratio, 1.0f))) break;
        ++v.accepted;
    }
    v.kept = budgetCappedKeep(v.accepted, gen.maxTokens, gen.generatedCount);
    // Row `kept` holds the token that follows the kept drafts. With 3 drafts, keeping 1 reads
    // s[1], the correction at the second draft, and keeping all reads s[3], the bonus.
    v.next = static_cast<std::uint32_t>(s[v.kept]);
    return v;
}

// Verify, accept, hand out and roll back: the round after drafting.
base::Result<StepBlock> MtpStep::verify(Generator& gen, MtpPreDraft& chain, std::uint32_t n) {
    auto read = mx::capture([&] {
        // All drafts are queued at once, so the item() calls below wait for work already running
        // rather than starting it one draft at a time.
        mx::async_eval(std::vector<mx::array>(chain.draftArrays.begin(), chain.draftArrays.begin() + n));
        chain.draftTokens.clear();
        for (std::uint32_t i = 0; i < n; ++i) chain.draftTokens.push_back(chain.draftArrays[i].item<std::uint32_t>());
    });
    if (!read) return std::unexpected(read.error());
    // The pending token goes first, so n drafts make n + 1 inputs: the output at the pending token
    // judges draft 0, and the one at the last draft yields the bonus token.
    std::vector<std::uint32_t> tokens{gen.lastToken};
    tokens.insert(tokens.end(), chain.draftTokens.begin(), chain.draftTokens.end());
    auto pass = VerifyPass::begin(gen.model());
    if (!pass) return std::unexpected(pass.error());
    auto logits = pass->run(tokens, true);
    if (!logits) return std::unexpected(logits.error());
    // Counted once the model's pass has succeeded; the destructor and the seed check in next both
    // rely on it.
    ++rounds_;
    ++gen.speculation.mtpRounds;
    gen.speculation.mtpDrafted += n;
    lap(gen, &MtpTrace::verifyNs);

    auto verdict = judge(gen, chain, n, *logits);
    if (!verdict) return std::unexpected(verdict.error());
    const std::uint32_t k = verdict->kept;
    if (base::logging::enabled(base::logging::Level::debug))
        base::logging::debug("  [mtp-round] off0={} t1={} m={}/{} drafts={} accepted={}", chain.basePos, gen.lastToken,
                             n, chain.maximum, idList(std::span(chain.draftTokens).first(n)), k);
    lap(gen, &MtpTrace::evalNs);

    // The kept sequence, and the head's history for the next round.
    tokens.resize(k + 1);
    // Has to run before keep, which is handed capturedHidden_ to overwrite. Hidden states sit one
    // position behind their tokens: for k = 2 the tokens [t, d0, d1] go with [captured, h0, h1],
    // and h2 becomes the captured state for the next seed.
    auto pending = mx::capture([&] {
        const mx::array& all = pass->hidden();
        MtpPending p;
        p.tokens = int32Row(tokens);
        p.hiddens = k == 0 ? capturedHidden_
                           : mx::concatenate({capturedHidden_, mx::slice(all, {0, 0, 0}, {1, static_cast<int>(k), all.shape(2)})}, 1);
        p.count = k + 1;
        p.startPos = chain.basePos;
        return p;
    });
    if (!pending) return std::unexpected(pending.error());
    pending_ = std::move(*pending);
    lap(gen, &MtpTrace::histNs);

    if (auto kept = pass->keep(tokens, &capturedHidden_); !kept) return std::unexpected(kept.error());
    gen.commitBlock(tokens, verdict->next);
    gen.speculation.mtpAccepted += k;
    return StepBlock{std::move(tokens), k, true};
}

}  // namespace generate
