// Multi-token-prediction decoding: draft chains, the verify round and the
// rollback of the sequence state to the kept drafts.
#include "generate/mtp_decode.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/switches.h"
#include "generate/generator.h"
#include "generate/transformer_forward.h"
#include "kv/ssm_checkpoint.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace generate {
namespace {

// A request with fewer rounds than this leaves no seed behind, so a handful of rounds cannot set
// the starting rates of the next request.
constexpr std::uint32_t kSeedRounds = 8;
constexpr std::uint32_t kTraceEvery = 32;
constexpr float kEmaRate = 0.1f;

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double msSince(std::uint64_t startNs) { return static_cast<double>(nowNs() - startNs) / 1e6; }

// Zero or less means no sample yet, so the first value is taken whole instead of being averaged
// with zero. Later values move the average by a tenth of the difference: 10 followed by 20 gives
// 11.
void updateEma(float& ema, double x) {
    ema = ema <= 0.0f ? static_cast<float>(x) : ema + kEmaRate * (static_cast<float>(x) - ema);
}

mx::array int32Row(std::span<const std::uint32_t> ids) {
    return mx::array(std::vector<std::int32_t>(ids.begin(), ids.end()), {static_cast<int>(ids.size())});
}

// Releases the per-position recurrent captures of a verify pass on every path.
struct CaptureRelease {
    // This borrows the trunk's states and may be null, which makes the destructor do nothing. The
    // guard must stay in scope until the rollback has read the captures.
    std::vector<kv::HybridState>* states;
    ~CaptureRelease() {
        if (states)
            for (kv::HybridState& s : *states) kv::ssmFreeSpecCapture(s);
    }
};

// Whether every recurrent layer recorded what a rollback by capture needs.
bool statesCaptured(const std::vector<kv::HybridState>& states) {
    for (const kv::HybridState& s : states) {
        if (s.ssm_state.valid() && !s.ssm_capture.valid()) return false;
        // A layer with a convolution state needs both captures, even when it holds no valid
        // recurrent state. Layers with neither state pass, so an empty list counts as captured.
        if (s.conv_state.valid() && !(s.conv_capture.valid() && s.ssm_capture.valid())) return false;
    }
    return true;
}

std::string idList(std::span<const std::uint32_t> ids) {
    std::string out = "{ ";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + " }";
}

}  // namespace

// Feeds known tokens and their trunk states through the head only to extend its cache; no logits
// are asked for and the step's output is dropped. Token i must be paired with the trunk state of
// the position before it. An empty span leaves the cache untouched.
base::Result<void> mtpAppendHistory(const mtp::MtpModel& head, transformer::Transformer& trunk, kv::KVCache& cache,
                                    std::span<const std::uint32_t> tokens, const mx::array& hiddens,
                                    std::uint64_t position) {
    if (tokens.empty()) return {};
    auto step = mtp::forwardWithMrope(head, trunk, cache, int32Row(tokens), hiddens,
                                      static_cast<std::uint32_t>(position), false, nullptr);
    if (!step) return std::unexpected(step.error());
    return {};
}

// Builds, without evaluating it, the sampling graph for n drafts in one batch. P holds n + 1 rows
// of target probabilities: the first n judge the drafts, and the last follows the final draft.
// samples therefore has n + 1 entries: a replacement for each draft, then the token to use if all
// drafts are kept.
base::Result<MtpBatchedGraph> mtpBatchedAcceptGraph(const mx::array& P, std::span<const mx::array> drafts,
                                                    std::span<const mx::array> draftProbs, std::uint32_t n,
                                                    const std::optional<mx::array>& key) {
    return mx::capture([&] {
        const int N = static_cast<int>(n), V = P.shape(-1);
        const mx::array P2 = mx::reshape(P, {N + 1, V});
        const mx::array T = mx::reshape(mx::concatenate(std::vector<mx::array>(drafts.begin(), drafts.end()), 0), {N, 1});
        const mx::array rows = mx::slice(P2, {0, 0}, {N, V});
        const mx::array last = mx::slice(P2, {N, 0}, {N + 1, V});
        // Without draft distributions, each draft counts as chosen with probability 1, so Q is a
        // one-hot row at the drafted token. The residual then is the target row with that token
        // removed.
        const mx::array Q = draftProbs.empty()
                                ? mx::astype(mx::equal(mx::arange(0.0, static_cast<double>(V), 1.0, mx::int32), T), P.dtype())
                                : mx::concatenate(std::vector<mx::array>(draftProbs.begin(), draftProbs.end()), 0);
        // A rejected draft is replaced from max(P - Q, 0). With P = {0.5, 0.3, 0.2} and Q = {0.2,
        // 0.7, 0.1} the residual is {0.3, 0, 0.1}, so token 0 is drawn with chance 0.75 and token
        // 2 with 0.25. The rows need no normalising because categorical sampling takes
        // unnormalised logs, and log 0 excludes a token.
        const mx::array residual = mx::maximum(mx::subtract(rows, Q), mx::array(0.0f, P.dtype()));
        const mx::array W = mx::concatenate({residual, last}, 0);
        MtpBatchedGraph g;
        g.samples = mx::astype(mx::random::categorical(mx::log(W), -1, key), mx::int32);
        g.targetProb = mx::astype(mx::reshape(mx::take_along_axis(rows, T, -1), {N}), mx::float32);
        if (!draftProbs.empty()) g.draftProb = mx::astype(mx::reshape(mx::take_along_axis(Q, T, -1), {N}), mx::float32);
        return g;
    });
}

void MtpTrace::begin(std::uint64_t now) {
    if (!base::switches().mtp_trace) return;
    // The gap is the time the caller spent between two rounds. A zero mark means no round has
    // ended yet, so there is nothing to charge.
    if (gapMark != 0) ns[gap] += now - gapMark;
    gapMark = 0;
    mark = now;
}

// Charges the time since the previous lap, or since begin, to the given phase. Laps must therefore
// follow the order of the work: leaving one out adds its time to the next phase.
void MtpTrace::lap(Phase phase) {
    if (!base::switches().mtp_trace) return;
    const std::uint64_t t = nowNs();
    ns[phase] += t - mark;
    mark = t;
}

void MtpTrace::roundEnd(std::uint32_t n, std::uint32_t k, std::uint32_t m) {
    if (!base::switches().mtp_trace) return;
    const std::uint32_t before = rounds++;
    drafted += n;
    accepted += k;
    if (n > m) ++extRounds;
    gapMark = nowNs();
    if (before + 1 < kTraceEvery) return;
    // Nanosecond sums divided by rounds * 1e6 give milliseconds per round: 64,000,000 ns over 32
    // rounds print as 2.00.
    const double r = rounds, scale = r * 1e6;
    double total = 0.0;
    for (std::uint64_t t : ns) total += static_cast<double>(t);
    auto avg = [&](Phase p) { return static_cast<double>(ns[p]) / scale; };
    base::logging::info(
        "  [mtp-trace] rounds={} avg_ms draft={:.2f} sync={:.2f} ext={:.2f} verify={:.2f} corr={:.2f} eval={:.2f} "
        "hist={:.2f} commit={:.2f} predraft={:.2f} gap={:.2f} total={:.2f} | m_avg={:.2f} acc_avg={:.2f} ext_rate={:.2f}",
        rounds, avg(draft), avg(sync), avg(ext), avg(verify), avg(corr), avg(eval), avg(hist), avg(commit),
        avg(predraft), avg(gap), total / scale, static_cast<double>(drafted) / r, static_cast<double>(accepted) / r,
        static_cast<double>(extRounds) / r);
    // The mark survives the reset so that the pause before the next round is still counted, in the
    // new window.
    const std::uint64_t keepGap = gapMark;
    *this = MtpTrace{};
    gapMark = keepGap;
}

// ---------------------------------------------------------------- generator

Generator::~Generator() {
    if (!mtp_ || specGateTripped || mtp_->rounds < kSeedRounds) return;
    if (!base::switches().mtp_adaptive || !base::switches().mtp_ev_seed) return;
    mtp_->planner.storeSeed(*mtp_->head);
}

base::Result<void> Generator::prepareMtp(const GenerateOptions& options) {
    if (!options.useMtp || !options.mtpModel || sampling.schema || options.logprobCount != 0 || sampling.hasPenalties())
        return {};
    TransformerForward* native = model_->native();
    // Drafts are accepted by comparing them with the trunk's argmax, which matches plain decoding
    // only when sampling is practically greedy, so warmer requests are left without MTP state.
    // These early returns are successes: the generator simply has no head, and nextMtp then
    // reports an error if called.
    if (!native || sampling.temperature > 0.01f) return {};
    auto cache = kv::KVCache::initWithConfigAndHeadDim(1, {});
    if (!cache) return std::unexpected(cache.error());
    const std::uint8_t profile = options.mtpModel->m5NaxCostProfile(native->model());
    MtpPlanner planner(resolveMtpDepthCapForProfile(options.mtpDepth, profile), mtpCostsFor(profile));
    mtp_ = std::make_unique<MtpState>(*options.mtpModel, std::move(*cache), std::move(planner));
    return {};
}

SamplingParams Generator::mtpDraftSampling() const {
    SamplingParams draft = sampling;
    draft.temperature = 0.0f;
    return draft;
}

MtpPreDraft Generator::mtpChainInit(const MtpRoundPlan& plan, std::uint32_t seed) {
    MtpPreDraft chain;
    chain.depth = plan.depth;
    chain.maximum = plan.maximum;
    chain.logThreshold = plan.logThreshold;
    chain.draftCount = plan.depth;
    chain.seedToken = seed;
    // Confidences are recorded only when the chain may grow, since the probe is their one reader.
    chain.hasLogConf = plan.maximum > plan.depth;
    // Position of the seed pair in the head's cache. With pending pairs the cache offset is no
    // guide, because the last round's drafting has already moved it. Pending pairs starting at 10
    // with a count of 3 will fill 10 to 12, so the seed goes to 13.
    chain.basePos = mtp_->pending ? mtp_->pending->startPos + mtp_->pending->count : mtp_->cache.offset;
    chain.seedArray = mx::array(std::vector<std::int32_t>{static_cast<std::int32_t>(seed)}, {1});
    chain.draftArrays.reserve(plan.maximum);
    return chain;
}

// Appends drafts [from, to) to the chain, each step feeding on the token and head state of the one
// before. It can be resumed: the probe calls it again from depth to maximum, and headHidden
// carries the state across. The results are lazy arrays until something evaluates them.
base::Result<void> Generator::mtpChainBuild(MtpPreDraft& chain, std::uint32_t from, std::uint32_t to) {
    transformer::Transformer& trunk = model_->native()->model();
    const SamplingParams draftSampling = mtpDraftSampling();
    for (std::uint32_t i = from; i < to; ++i) {
        // The first step has no head state yet and starts from the trunk's state for the position
        // before the seed.
        const mx::array h = chain.headHidden.valid() ? chain.headHidden : capturedHidden_;
        base::Result<mtp::HeadStep> step;
        if (i == 0 && mtp_->pending) {
            // Catch-up: the kept pairs of the last round replace the positions
            // its drafting wrote, and the seed pair follows them.
            const MtpPending pending = std::move(*mtp_->pending);
            mtp_->pending.reset();
            // Cutting back to startPos drops the entries written from the head's own guessed
            // states. The forward pass then writes count + 1 positions: the kept pairs with trunk
            // states, and the seed. Logits come back for the last position only, so the result is
            // the first draft as in an ordinary step.
            if (auto cut = mtp_->cache.truncate(pending.startPos); !cut) return cut;
            auto inputs = mx::capture([&] {
                return std::pair{mx::concatenate({pending.tokens, chain.seedArray}, 0),
                                 mx::concatenate({pending.hiddens, h}, 1)};
            });
            if (!inputs) return std::unexpected(inputs.error());
            step = mtp::forwardWithMrope(*mtp_->head, trunk, mtp_->cache, inputs->first, inputs->second,
                                         static_cast<std::uint32_t>(pending.startPos), true, nullptr);
        } else {
            const mx::array& token = i > 0 ? chain.draftArrays[i - 1] : chain.seedArray;
            step = mtp::forwardWithMrope(*mtp_->head, trunk, mtp_->cache, token, h,
                                         static_cast<std::uint32_t>(chain.basePos + i), true, nullptr);
        }
        if (!step) return std::unexpected(step.error());
        auto drafted = mx::capture([&] {
            const mx::array draft = mx::astype(mx::reshape(sampleTokenLazy(step->logits, draftSampling), {1}), mx::int32);
            chain.draftArrays.push_back(draft);
            if (chain.hasLogConf && i < chain.depth) {
                const mx::array logits = mx::reshape(mx::astype(step->logits, mx::float32), {1, -1});
                const mx::array chosen = mx::take_along_axis(logits, mx::reshape(draft, {1, 1}), -1);
                // Log-probability of the drafted token: its logit minus the log-sum-exp of the
                // row. Logits {2, 0} with token 0 give 2 - 2.127 = -0.127.
                chain.draftLogConf.push_back(mx::reshape(mx::subtract(chosen, mx::logsumexp(logits, -1, true)), {1}));
            }
        });
        if (!drafted) return drafted;
        chain.headHidden = step->hidden;
    }
    return {};
}

// Starts evaluation of drafts [from, to) without waiting, so the device can work while the CPU
// goes on. The confidences and the head state go along only with the first batch; an extension
// adds no new confidences.
base::Result<void> Generator::mtpChainDispatch(const MtpPreDraft& chain, std::uint32_t from, std::uint32_t to) {
    std::vector<mx::array> pending(chain.draftArrays.begin() + from, chain.draftArrays.begin() + to);
    if (chain.hasProbs) pending.insert(pending.end(), chain.draftProbs.begin() + from, chain.draftProbs.begin() + to);
    if (from == 0 && chain.hasLogConf) {
        pending.insert(pending.end(), chain.draftLogConf.begin(), chain.draftLogConf.end());
        if (chain.headHidden.valid()) pending.push_back(chain.headHidden);
    }
    return mx::capture([&] { mx::async_eval(pending); });
}

// Drafts the next round's first chain before the current block is returned. It must run after
// mtpVerify, which sets the seed token, the trunk state and the pending pairs it reads, and after
// the planner update, which shapes the plan and may trip the gate. Only depth drafts are built;
// the probe is left to the next round.
base::Result<void> Generator::mtpMaybePreDraft() {
    if (!base::switches().mtp_predraft || specGateTripped) return {};
    const MtpRoundPlan plan = mtp_->planner.roundPlan();
    MtpPreDraft chain = mtpChainInit(plan, lastToken);
    if (auto built = mtpChainBuild(chain, 0, plan.depth); !built) return built;
    if (auto sent = mtpChainDispatch(chain, 0, plan.depth); !sent) return sent;
    mtp_->preDraft = std::move(chain);
    return {};
}

// The extension probe: the head's confidence in its first `depth` drafts
// decides whether the chain grows to its maximum. Returns the drafts to verify.
base::Result<std::uint32_t> Generator::mtpProbe(MtpPreDraft& chain) {
    const std::uint64_t probeStart = nowNs();
    auto values = mx::capture([&] {
        const mx::array conf = mx::astype(mx::concatenate(chain.draftLogConf, 0), mx::float32);
        std::vector<mx::array> pending(chain.draftArrays.begin(), chain.draftArrays.begin() + chain.depth);
        // The drafts are queued together with the confidences, but only the confidences are waited
        // for.
        pending.push_back(conf);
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
            // Negative infinity lies below any finite threshold, so an undefined confidence keeps
            // the chain short. Without this, a NaN sum would fail the comparison below and extend
            // the chain.
            confidence = -std::numeric_limits<float>::infinity();
            break;
        }
        // Summed logs are the log of the joint probability that the drafts hold. Values of -0.1
        // and -0.3 give -0.4, about 0.67, which extends at a threshold of -0.5 but not at -0.3.
        // Clamping at 0 stops rounding from producing a probability above 1.
        confidence += std::min(logConf[i], 0.0f);
    }
    MtpPlanner& planner = mtp_->planner;
    if (base::switches().mtp_livecost) updateEma(planner.probeMsEma, msSince(probeStart));
    mtp_->trace.lap(MtpTrace::sync);
    if (confidence < chain.logThreshold) {
        if (planner.dryProbes < std::numeric_limits<std::uint32_t>::max()) ++planner.dryProbes;
        return chain.depth;
    }
    ++mtp_->extRounds;
    planner.dryProbes = 0;
    if (auto built = mtpChainBuild(chain, chain.depth, chain.maximum); !built) return std::unexpected(built.error());
    if (base::switches().mtp_early_dispatch)
        if (auto sent = mtpChainDispatch(chain, chain.depth, chain.maximum); !sent) return std::unexpected(sent.error());
    chain.draftCount = chain.maximum;
    return chain.maximum;
}

base::Result<std::optional<SpecBlock>> Generator::nextMtp() {
    if (done) return std::nullopt;
    if (sampling.schema || logprobCount != 0)
        return base::fail("SpecDecodeUnsupported", "multi-token prediction takes no schema or log-probabilities");
    if (!mtp_) return base::fail("SpecDecodeUnsupported", "the generator has no MTP head");
    // Once tripped, the gate sends this generator through plain decoding, one token per block. The
    // chain drafted ahead is dropped.
    if (specGateTripped) {
        mtp_->preDraft.reset();
        auto token = next();
        if (!token) return std::unexpected(token.error());
        if (!*token) return std::nullopt;
        return SpecBlock{{**token}, 0};
    }
    MtpPlanner& planner = mtp_->planner;
    // The seed is taken only before the first round, so it cannot overwrite rates this request has
    // measured itself.
    if (mtp_->planner.evRounds == 0 && mtp_->rounds == 0 && mtp_->head->hasEvSeed && base::switches().mtp_adaptive &&
        base::switches().mtp_ev_seed)
        planner.takeSeed(*mtp_->head);
    const std::uint64_t roundStart = nowNs();
    MtpTrace& trace = mtp_->trace;
    trace.begin(roundStart);

    MtpPreDraft chain;
    if (mtp_->preDraft) {
        chain = std::move(*mtp_->preDraft);
        mtp_->preDraft.reset();
    } else {
        chain = mtpChainInit(planner.roundPlan(), lastToken);
        if (auto built = mtpChainBuild(chain, 0, chain.depth); !built) return std::unexpected(built.error());
        if (base::switches().mtp_early_dispatch)
            if (auto sent = mtpChainDispatch(chain, 0, chain.depth); !sent) return std::unexpected(sent.error());
    }
    trace.lap(MtpTrace::draft);
    std::uint32_t n = chain.depth;
    if (chain.maximum > chain.depth) {
        auto probed = mtpProbe(chain);
        if (!probed) return std::unexpected(probed.error());
        n = *probed;
        trace.lap(MtpTrace::ext);
    }
    auto block = mtpVerify(chain, n);
    if (!block) return std::unexpected(block.error());
    const std::uint32_t k = block->accepted;
    // The planner learns from drafts offered and drafts kept, and its true result trips the gate.
    // This comes before drafting ahead so that a tripped gate stops that work at once.
    if (base::switches().mtp_adaptive ? planner.updateEvRound(n, k) : planner.updateDepth(n, k)) specGateTripped = true;
    trace.lap(MtpTrace::commit);
    if (auto drafted = mtpMaybePreDraft(); !drafted) return std::unexpected(drafted.error());
    trace.lap(MtpTrace::predraft);
    trace.roundEnd(n, k, chain.depth);
    if (base::switches().mtp_livecost) updateEma(planner.roundMsEma, msSince(roundStart));
    return std::optional<SpecBlock>(std::move(*block));
}

// Verify, accept, hand out and roll back (one round after drafting).
base::Result<SpecBlock> Generator::mtpVerify(MtpPreDraft& chain, std::uint32_t n) {
    MtpTrace& trace = mtp_->trace;
    TransformerForward& native = *model_->native();
    std::vector<kv::HybridState>* states = native.hybridStates();
    const bool recurrent = states != nullptr;
    const CaptureRelease release{states};
    const std::uint64_t P0 = native.position();
    std::optional<kv::KVCacheSnapshot> snapshot;
    // Without recurrent states, a rejection is undone from this snapshot, so it has to be taken
    // before the forward pass extends the cache.
    if (!recurrent) {
        auto snap = native.cache().snapshot();
        if (!snap) return std::unexpected(snap.error());
        snapshot = std::move(*snap);
    }
    auto input = mx::capture([&] {
        std::vector<mx::array> parts = {mx::reshape(chain.seedArray, {1, 1})};
        for (std::uint32_t i = 0; i < n; ++i) parts.push_back(mx::reshape(chain.draftArrays[i], {1, 1}));
        return mx::concatenate(parts, 1);
    });
    if (!input) return std::unexpected(input.error());
    mx::array lastHidden, allHidden;
    auto logits = native.forwardCapturing(*input, &lastHidden, &allHidden, recurrent);
    if (!logits) return std::unexpected(logits.error());
    ++mtp_->rounds;
    mtp_->drafted += n;
    trace.lap(MtpTrace::verify);

    // Greedy verification reads the rows as plain decoding does: after the
    // suppression mask.
    auto best = mx::capture([&] { return mx::astype(mx::argmax(suppressedLogits(*logits, sampling), -1), mx::int32); });
    if (!best) return std::unexpected(best.error());
    trace.lap(MtpTrace::corr);
    auto evaluated = mx::capture([&] {
        std::vector<mx::array> pending(chain.draftArrays.begin(), chain.draftArrays.begin() + n);
        pending.insert(pending.end(), {*best, lastHidden, allHidden});
        mx::async_eval(pending);
        chain.draftTokens.clear();
        for (std::uint32_t i = 0; i < n; ++i) chain.draftTokens.push_back(chain.draftArrays[i].item<std::uint32_t>());
        mx::eval(*best);
    });
    if (!evaluated) return std::unexpected(evaluated.error());
    const std::int32_t* rows = best->data<std::int32_t>();
    if (rows == nullptr) return base::fail("MlxArrayDataNull", "the verified tokens");
    // Counts matches up to the first difference; later drafts were built on a wrong token and
    // cannot count. Drafts {5, 9, 7} against rows {5, 9, 4, 8} give 2, and row 2 supplies 4 as the
    // next token.
    std::uint32_t a = 0;
    while (a < n && static_cast<std::int32_t>(chain.draftTokens[a]) == rows[a]) ++a;
    const std::int64_t remaining = std::max<std::int64_t>(0, std::int64_t{maxTokens} - generatedCount);
    // The round hands out k + 1 tokens, so one place in the budget is reserved for the seed. With
    // 3 tokens remaining and 4 matches, k is 2. Row k remains the right next token under this cap,
    // since it is the trunk's own choice after the kept ones.
    const std::uint32_t k = remaining < 2 ? 0 : std::min<std::uint32_t>(a, static_cast<std::uint32_t>(remaining - 1));
    const std::uint32_t next = static_cast<std::uint32_t>(rows[k]);
    if (base::logging::enabled(base::logging::Level::debug))
        base::logging::debug("  [mtp-round] off0={} t1={} m={}/{} drafts={} accepted={}", chain.basePos, lastToken, n,
                             chain.maximum, idList(std::span(chain.draftTokens).first(n)), k);
    trace.lap(MtpTrace::eval);

    // The kept sequence, and the head's history for the next round.
    SpecBlock block;
    // The block starts with the token chosen in the previous round. The token chosen now is not
    // part of it: it becomes lastToken and opens the next block.
    block.tokens.push_back(lastToken);
    block.tokens.insert(block.tokens.end(), chain.draftTokens.begin(), chain.draftTokens.begin() + k);
    block.accepted = k;
    auto pending = mx::capture([&] {
        const int D = allHidden.shape(2), K = static_cast<int>(k);
        MtpPending p;
        p.tokens = int32Row(block.tokens);
        // Each kept token is paired with the trunk state before it: the old captured state for the
        // seed, then rows 0 to k - 1 of this pass. This must be built before the branches below
        // replace capturedHidden_.
        p.hiddens = k == 0 ? capturedHidden_
                           : mx::concatenate({capturedHidden_, mx::slice(allHidden, {0, 0, 0}, {1, K, D})}, 1);
        p.count = k + 1;
        // The head wrote this round's seed at basePos, so the next round cuts there and rewrites
        // the k + 1 kept pairs.
        p.startPos = chain.basePos;
        return p;
    });
    if (!pending) return std::unexpected(pending.error());
    mtp_->pending = std::move(*pending);
    trace.lap(MtpTrace::hist);

    // With all drafts kept, the trunk already stands at the right place and no rollback is needed.
    if (k == n) {
        capturedHidden_ = lastHidden;
    } else if (recurrent && statesCaptured(*states)) {
        // The cache keeps the kept positions only; its token counter is the
        // kept length, the next pass's position.
        if (auto cut = native.cache().truncate(P0 + k + 1); !cut) return std::unexpected(cut.error());
        // Index k is the last kept input, the seed being index 0, so the states return to the
        // moment just after it. Cache, states and position have to move together, or the next pass
        // would mix different lengths.
        for (kv::HybridState& s : *states)
            if (auto back = kv::ssmRollbackFromCapture(s, k); !back) return std::unexpected(back.error());
        native.setPosition(P0 + k + 1);
        auto kept = mx::capture([&] {
            return mx::slice(allHidden, {0, static_cast<int>(k), 0}, {1, static_cast<int>(k) + 1, allHidden.shape(2)});
        });
        if (!kept) return std::unexpected(kept.error());
        capturedHidden_ = *kept;
    } else {
        // Recurrent trunks take no snapshot, so one whose captures are incomplete ends here with
        // an error instead of continuing from a state that includes rejected drafts.
        if (!snapshot) return base::fail("MtpRollbackUnavailable", "rejected drafts without a snapshot or captured states");
        if (auto back = native.cache().restore(*snapshot); !back) return std::unexpected(back.error());
        native.setPosition(P0);
        mx::array replayed;
        auto kept = mx::capture([&] { return mx::reshape(int32Row(block.tokens), {1, static_cast<int>(k) + 1}); });
        if (!kept) return std::unexpected(kept.error());
        // After the restore, the kept k + 1 tokens are run again from P0. This costs a second
        // forward pass, but rebuilds the cache and the last state without the rejected drafts.
        auto replay = native.forwardCapturing(*kept, &replayed, nullptr, false);
        if (!replay) return std::unexpected(replay.error());
        capturedHidden_ = replayed;
    }
    outputTokens.insert(outputTokens.end(), block.tokens.begin(), block.tokens.end());
    mtp_->accepted += k;
    lastToken = next;
    // The step advances by the whole block, seed included, and only after the rollback has
    // succeeded.
    advanceStep(k + 1);
    return block;
}

}  // namespace generate
