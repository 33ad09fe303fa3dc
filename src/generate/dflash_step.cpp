#include "generate/dflash_step.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/logger.h"
#include "base/switches.h"
#include "generate/dflash.h"
#include "generate/generator.h"
#include "generate/prompt_lookup_step.h"
#include "generate/speculative_acceptance.h"
#include "generate/transformer_forward.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "transformer/transformer.h"

namespace generate {
namespace {

}  // namespace

void DflashStep::Trace::begin() {
    stageStart = monotonicNs();
    if (gapMark != 0) gapNs += stageStart - gapMark;
    gapMark = 0;
}

// Ends a stage once `arrays` are computed.
void DflashStep::Trace::stage(std::uint64_t& sum, const std::vector<mx::array>& arrays) {
    if (!arrays.empty()) mx::eval(arrays);
    const std::uint64_t now = monotonicNs();
    sum += now - stageStart;
    stageStart = now;
}

void DflashStep::Trace::roundEnd(std::uint32_t kept) {
    constexpr std::uint32_t kWindow = 16;
    accepted += kept;
    if (++rounds == kWindow) {
        const double r = rounds;
        auto ms = [&](std::uint64_t ns) { return static_cast<double>(ns) / (r * 1'000'000.0); };
        base::logging::info(
            "  [dflash-trace] rounds={} avg_ms assist={:.2f} head={:.2f} verify={:.2f} accept={:.2f} append={:.2f} "
            "gap={:.2f} total={:.2f} | acc_avg={:.2f}",
            rounds, ms(draftNs), ms(headNs), ms(verifyNs), ms(acceptNs), ms(appendNs), ms(gapNs),
            ms(draftNs + headNs + verifyNs + acceptNs + appendNs + gapNs), static_cast<double>(accepted) / r);
        *this = Trace{};
    }
    gapMark = monotonicNs();
}

DflashStep::DflashStep(TransformerForward& target, const dflash::DflashModel& drafter, std::uint32_t blockSize,
                       float minYield)
    : target_(target),
      model_(target.transformer()),
      drafter_(drafter),
      blockSize_(std::max<std::uint32_t>(blockSize, 2)),
      minYield_(minYield),
      captured_(drafter.config.targetLayerIds.size()),
      cache_(*kv::KVCache::initWithConfigAndHeadDim(drafter.config.numLayers, {})) {}

void DflashStep::beforePrefillPass(bool) {
    if (!started_) contextStart_ = target_.position();
    started_ = true;
    passStart_ = target_.position();
    setCaptures();
}

base::Result<void> DflashStep::afterPrefillPass(bool) {
    target_.context().layer_captures.clear();
    return dflash::appendContext(drafter_, cache_, captured_, passStart_);
}

std::vector<mx::array> DflashStep::stateArrays() const { return cacheArrays(); }

base::Result<std::optional<StepBlock>> DflashStep::next(Generator& gen) {
    if (gen.done) return std::nullopt;
    if (gen.sampling.schema != nullptr || gen.logprobCount != 0)
        return base::fail("SpecDecodeUnsupported", "the block drafter takes no schema and no log-probabilities");
    gen.speculation.dflashPresent = true;
    gen.speculation.dflashBlockSize = blockSize_;
    gen.speculation.dflashMinYield = minYield_;
    if (gen.checkStop()) return std::nullopt;
    if (gen.speculation.gateTripped) return gen.plainBlock();
    return round(gen);
}

void DflashStep::setCaptures() {
    std::vector<transformer::ForwardCtx::Capture>& captures = target_.context().layer_captures;
    captures.clear();
    for (std::size_t j = 0; j < captured_.size(); ++j) captures.push_back({drafter_.config.targetLayerIds[j], &captured_[j]});
}

std::vector<mx::array> DflashStep::cacheArrays() const {
    std::vector<mx::array> arrays;
    for (const kv::KVEntry& e : cache_.layers)
        if (e.allocated) arrays.insert(arrays.end(), {e.k, e.v});
    return arrays;
}

base::Result<std::optional<StepBlock>> DflashStep::round(Generator& gen) {
    const bool trace = base::switches().dflash_trace;
    if (trace) trace_.begin();
    const int B = static_cast<int>(blockSize_);
    const std::uint64_t pos = target_.position();

    auto hidden = draftPass(gen.lastToken, pos);
    if (!hidden) return std::unexpected(hidden.error());
    if (trace) trace_.stage(trace_.draftNs, {*hidden});
    auto logits = draftLogits(*hidden);
    if (!logits) return std::unexpected(logits.error());
    auto drafted = chooseDrafts(gen, *logits);
    if (!drafted) return std::unexpected(drafted.error());
    if (trace) trace_.stage(trace_.headNs, {drafted->tokens});

    // The pending token and the drafts, verified in one pass that captures
    // the drafter's context states; each position gets what a one-token step
    // would compute, so greedy blocks are the plain greedy tokens.
    auto input = mx::capture([&] {
        mx::array pending = mx::array(std::vector<std::int32_t>{static_cast<std::int32_t>(gen.lastToken)}, {1, 1});
        return mx::concatenate({pending, mx::reshape(drafted->tokens, {1, B - 1})}, 1);
    });
    if (!input) return std::unexpected(input.error());
    setCaptures();
    target_.setExactRows(true);
    auto verify = target_.forward(*input);
    target_.setExactRows(false);
    target_.context().layer_captures.clear();
    if (!verify) return std::unexpected(verify.error());
    ++gen.speculation.dflashRounds;
    if (trace) {
        std::vector<mx::array> done{*verify};
        done.insert(done.end(), captured_.begin(), captured_.end());
        trace_.stage(trace_.verifyNs, done);
    }

    auto drafts = mx::capture([&] {
        mx::array ids = mx::contiguous(mx::astype(drafted->tokens, mx::int32));
        ids.eval();
        return std::vector<std::uint32_t>(ids.data<std::int32_t>(), ids.data<std::int32_t>() + ids.size());
    });
    if (!drafts) return std::unexpected(drafts.error());
    auto verdict = judgeDraft(*verify, *drafts, gen.sampling, gen.maxTokens, gen.generatedCount, gen.draws,
                              drafted->probs);
    if (!verdict) return std::unexpected(verdict.error());
    const std::uint32_t k = verdict->kept;
    if (trace) trace_.stage(trace_.acceptNs, {});

    // The target keeps the pending token and the kept drafts; a plain cut
    // suffices, since the standard forward keeps no recurrent state.
    if (k + 1 < blockSize_)
        if (auto ok = target_.kvCache()->truncate(pos + k + 1); !ok) return std::unexpected(ok.error());
    if (auto ok = extendContext(pos, k + 1); !ok) return std::unexpected(ok.error());
    if (trace) trace_.stage(trace_.appendNs, cacheArrays());

    std::vector<std::uint32_t> tokens{gen.lastToken};
    tokens.insert(tokens.end(), drafts->begin(), drafts->begin() + k);
    gen.commitBlock(tokens, verdict->next);
    gen.speculation.dflashAccepted += k;
    checkDflashRuntimeGate(gen.speculation, minYield_);
    if (gen.generatedCount >= gen.maxTokens) {
        gen.done = true;
        gen.finishReason = "length";
    }
    if (trace) trace_.roundEnd(k);
    return StepBlock{std::move(tokens), k, true};
}

// The drafter's layers over the block [pending, mask, ...] at `pos`,
// attending to its context and the whole block; the final-normed states.
base::Result<mx::array> DflashStep::draftPass(std::uint32_t pending, std::uint64_t pos) {
    const dflash::DflashConfig& c = drafter_.config;
    const int B = static_cast<int>(blockSize_);
    std::vector<std::int32_t> ids(static_cast<std::size_t>(B), static_cast<std::int32_t>(c.maskTokenId));
    ids[0] = static_cast<std::int32_t>(pending);
    auto embedded = model_.rawEmbedding(mx::array(ids, {1, B}));
    if (!embedded) return embedded;
    mx::array h = *embedded;
    const std::uint64_t S = contextStart_;
    const int C = static_cast<int>(cache_.offset);
    const int heads = static_cast<int>(c.numHeads), kvHeads = static_cast<int>(c.numKvHeads);
    const int width = static_cast<int>(c.headDim), offset = static_cast<int>(pos);
    for (std::uint32_t i = 0; i < drafter_.layers.size(); ++i) {
        const dflash::DflashLayer& layer = drafter_.layers[i];
        auto h1 = mx::capture([&] { return mx::fast::rms_norm(h, layer.inputNorm, c.rmsNormEps); });
        if (!h1) return h1;
        auto q = dflash::projectHeads(*h1, layer.qProj, layer.qNorm, heads, width, offset, c.rmsNormEps, c.ropeTheta);
        if (!q) return q;
        auto k = dflash::projectHeads(*h1, layer.kProj, layer.kNorm, kvHeads, width, offset, c.rmsNormEps, c.ropeTheta);
        if (!k) return k;
        auto v = dflash::projectHeadsNoNorm(*h1, layer.vProj, kvHeads, width);
        if (!v) return v;
        auto context = cache_.denseView(i);
        if (!context) return std::unexpected(context.error());
        auto attended = mx::capture([&] {
            // The block's keys and values join the context's for this pass only.
            mx::array keys = C > 0 ? mx::concatenate({context->keys, *k}, 2) : *k;
            mx::array values = C > 0 ? mx::concatenate({context->values, *v}, 2) : *v;
            const std::optional<mx::array> mask = dflash::blockMask(layer.layerType, c.slidingWindow, S, C, pos, B);
            mx::array out = mx::fast::scaled_dot_product_attention(*q, keys, values,
                                                                   1.0f / std::sqrt(static_cast<float>(width)), "", mask);
            return mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {1, B, heads * width});
        });
        if (!attended) return attended;
        auto o = layer.oProj.apply(*attended);
        if (!o) return o;
        auto h2 = mx::capture([&] {
            h = mx::add(h, *o);
            return mx::fast::rms_norm(h, layer.postAttentionNorm, c.rmsNormEps);
        });
        if (!h2) return h2;
        auto gate = layer.gateProj.apply(*h2);
        auto up = layer.upProj.apply(*h2);
        if (!gate || !up) return std::unexpected(!gate ? gate.error() : up.error());
        auto act = mx::capture([&] { return mx::multiply(mx::multiply(*gate, mx::sigmoid(*gate)), *up); });
        if (!act) return act;
        auto down = layer.downProj.apply(*act);
        if (!down) return down;
        h = mx::add(h, *down);
    }
    return mx::capture([&] { return mx::fast::rms_norm(h, drafter_.finalNorm, c.rmsNormEps); });
}

// Logits [1, B - 1, V] of the block's mask positions: the draft head
// when bind built one, else the target's own head.
base::Result<mx::array> DflashStep::draftLogits(const mx::array& hidden) {
    const int B = static_cast<int>(blockSize_);
    auto masks = mx::capture([&] { return mx::slice(hidden, {0, 1, 0}, {1, B, hidden.shape(2)}); });
    if (!masks) return masks;
    const dflash::DraftHead& d = drafter_.draftHead;
    if (d.present)
        return mx::capture([&] {
            return mx::quantized_matmul(*masks, d.weight, d.scales, d.biases, true, static_cast<int>(d.groupSize),
                                        static_cast<int>(d.bits), "affine");
        });
    if (!model_.lm_head_scales.valid())
        return mx::capture([&] { return mx::matmul(*masks, mx::swapaxes(model_.lm_head, -1, -2)); });
    transformer::Projection head{model_.lm_head, model_.lm_head_scales, model_.lm_head_biases, {}};
    return transformer::applyProjection(model_, *masks, head);
}


base::Result<DflashStep::Drafted> DflashStep::chooseDrafts(Generator& gen, const mx::array& logits) {
    const bool sampled = gen.sampling.temperature > 0.01f && base::switches().dflash_sampled_drafts;
    if (!sampled)
        return mx::capture([&] {
            return Drafted{mx::astype(mx::reshape(mx::argmax(logits, -1), {-1}), mx::int32), std::nullopt};
        });
    auto masked = mx::capture([&] {
        return applySuppressMask(mx::reshape(logits, {-1, logits.shape(-1)}), gen.sampling);
    });
    if (!masked) return std::unexpected(masked.error());
    auto q = filteredProbsRows(*masked, gen.sampling);
    if (!q) return std::unexpected(q.error());
    return mx::capture([&] {
        return Drafted{mx::astype(mx::random::categorical(mx::log(*q), -1, gen.draws.nextKey()), mx::int32), *q};
    });
}

// Appends the target's view of the first `kept` positions of the verify
// pass to the drafter's context.
base::Result<void> DflashStep::extendContext(std::uint64_t pos, std::uint32_t kept) {
    std::vector<mx::array> states = captured_;
    if (kept < blockSize_) {
        auto cut = mx::capture([&] {
            for (mx::array& s : states)
                s = mx::slice(s, {0, 0, 0}, {s.shape(0), static_cast<int>(kept), s.shape(2)});
        });
        if (!cut) return cut;
    }
    return dflash::appendContext(drafter_, cache_, states, pos);
}

std::uint32_t dflashGateWarmup() { return parseWarmup(base::switches().dflash_gate_warmup, 3, 1, 64); }

void checkDflashRuntimeGate(SpecStats& s, float minYield) {
    if (s.gateTripped || s.dflashRounds < dflashGateWarmup()) return;
    const double yield = static_cast<double>(s.dflashAccepted) / static_cast<double>(s.dflashRounds);
    if (yield >= minYield) return;
    base::logging::info("  dflash=disabled (runtime yield {:.2f} accepted/round < {:.2f} after {} attempts)", yield,
                        minYield, s.dflashRounds);
    s.gateTripped = true;
}

}  // namespace generate
