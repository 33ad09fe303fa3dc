#include "generate/generator.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/settings.h"
#include "base/switches.h"
#include "constrained/schema_constraint.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/attention_blocks.h"

namespace generate {
namespace {

constexpr std::uint32_t kDefaultPrefillChunk = 8192;
constexpr std::uint32_t kCacheClearInterval = 256;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();


std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t wallClockMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::uint64_t elapsedMs(std::uint64_t fromNs) { return (monotonicNs() - fromNs) / 1'000'000; }

bool traceEnabled() {
    return base::settings::get().prefill_trace || base::switches().prefill_trace ||
           base::logging::enabled(base::logging::Level::debug);
}

mx::array tokenRow(std::span<const std::uint32_t> tokens) {
    std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
    return mx::array(ids, {1, static_cast<int>(ids.size())});
}

mx::array lastPositionLogits(const mx::array& logits) {
    const int L = logits.shape(1), V = logits.shape(2);
    return mx::slice(logits, {0, L - 1, 0}, {logits.shape(0), L, V});
}

// Where the last forward pass of a prefill begins, counted from the start of
// the sequence, for `remaining` prompt tokens after `base` restored ones: the
// last token, or with checkpoints the last 31 tokens, so that the state where
// the main prefill ends can be stored for later prompts. Counting from the
// sequence's start gives a prefill resumed from such a state the final pass
// a cold prefill of the same prompt takes: a pass split in two gives other
// bits. A resumed state that lies beyond that start begins the final pass.
std::uint64_t finalPassStart(std::uint64_t base, std::uint64_t remaining, bool checkpoints) {
    const std::uint64_t total = base + remaining;
    const std::uint64_t start = checkpoints && total > 31 ? total - 31 : total - 1;
    return std::max(start, base);
}

// Hands each forward pass of the prefill the feature rows its placeholder
// tokens take. A pass that starts inside an image block continues with the
// next unused row instead of starting over at row 0.
class FeatureFeed {
public:
    FeatureFeed(const mx::array& features, const model::ModelConfig& cfg)
        : features_(features), image_id_(cfg.image_token_id), audio_id_(cfg.audio_token_id) {}

    bool active() const { return features_.valid() && image_id_ != 0; }

    // The rows for a pass over `tokens`, rotated so that its first
    // placeholder takes the first unused row; empty when it holds none.
    mx::array rowsFor(std::span<const std::uint32_t> tokens) {
        const auto placeholders = static_cast<std::uint64_t>(std::count_if(tokens.begin(), tokens.end(), [&](std::uint32_t id) {
            return id == image_id_ || (audio_id_ != 0 && id == audio_id_);
        }));
        if (placeholders == 0) return {};
        const int C = features_.shape(-1), R = static_cast<int>(features_.size() / static_cast<std::size_t>(C));
        const int start = static_cast<int>(used_ % static_cast<std::uint64_t>(R));
        used_ += placeholders;
        mx::array rows = mx::reshape(features_, {1, R, C});
        if (start == 0) return rows;
        return mx::concatenate({mx::slice(rows, {0, start, 0}, {1, R, C}), mx::slice(rows, {0, 0, 0}, {1, start, C})}, 1);
    }

private:
    mx::array features_;
    std::uint32_t image_id_, audio_id_;
    std::uint64_t used_ = 0;
};

}  // namespace

std::uint64_t monotonicNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint32_t configuredPrefillChunk() {
    const std::uint64_t chunk = base::settings::get().prefill_chunk;
    return chunk == 0 || chunk > UINT32_MAX ? kDefaultPrefillChunk : static_cast<std::uint32_t>(chunk);
}

std::uint32_t effectivePrefillChunk(std::uint32_t headDim, std::uint32_t numHeads, std::uint64_t contextTokens,
                                    bool slidingWindow, bool isMoe) {
    return effectivePrefillChunk(headDim, numHeads, contextTokens, slidingWindow, isMoe,
                                 transformer::fused256CausalMode());
}

std::uint32_t effectivePrefillChunk(std::uint32_t headDim, std::uint32_t numHeads, std::uint64_t contextTokens,
                                    bool slidingWindow, bool isMoe, bool fused256CausalOff) {
    if (const std::optional<std::string>& env = base::switches().prefill_chunk) {
        auto value = parseUnsigned(*env);
        if (value && *value > 0 && *value <= UINT32_MAX) return static_cast<std::uint32_t>(*value);
    }
    const std::uint32_t configured = configuredPrefillChunk();
    if (headDim <= 128 || numHeads == 0 || contextTokens == 0) return configured;
    // With the fused causal kernel the scores of a head-dimension-256 chunk are never materialised.
    if (headDim == 256 && !slidingWindow && !fused256CausalOff) return std::min(configured, isMoe ? 4096u : 8192u);
    std::uint64_t f = configured;
    if (headDim == 256 && !slidingWindow) f = std::min<std::uint64_t>(f, 2048);
    const std::uint64_t q = (std::uint64_t{1} << 32) / (std::uint64_t{numHeads} * contextTokens * 2);
    if (q >= f) return static_cast<std::uint32_t>(f);
    std::uint64_t rounded = q / 512 * 512;
    if (rounded <= 512) rounded = 512;
    return static_cast<std::uint32_t>(std::min(rounded, f));
}

base::Result<mx::array> lazyForward(ForwardModel& model, const mx::array& tokenArray) {
    auto tokens = mx::capture([&] { return mx::reshape(mx::astype(tokenArray, mx::int32), {1, 1}); });
    if (!tokens) return tokens;
    return model.forward(*tokens);
}

base::Result<Generator> Generator::initWithOptions(ForwardModel& model, const tokenizer::Tokenizer* tokenizer,
                                                   std::span<const std::uint32_t> prompt, std::uint32_t maxTokens,
                                                   const SamplingParams& sampling,
                                                   std::span<const std::uint32_t> stopTokenIds,
                                                   const GenerateOptions& options) {
    if (prompt.empty()) return base::fail("EmptyPrompt", "the prompt holds no token");
    Generator gen;
    gen.model_ = &model;
    gen.tokenizer_ = tokenizer;
    gen.sampling = sampling;
    gen.stopTokenIds_.assign(stopTokenIds.begin(), stopTokenIds.end());
    gen.maxTokens = maxTokens;
    gen.promptLen = static_cast<std::uint32_t>(prompt.size());
    gen.greedy = (sampling.temperature < 0.01f || sampling.topK == 1) && !sampling.hasPenalties() &&
                 sampling.schema == nullptr && options.logprobCount == 0;
    model.setGreedy(gen.greedy);
    gen.draws.rng = SpecRng(sampling.hasSeed ? sampling.seed : wallClockMs());
    if (sampling.hasSeed) gen.draws.key = mx::random::key(sampling.seed);
    const std::span<const std::uint32_t> history = options.lookupHistory.empty() ? prompt : options.lookupHistory;
    gen.lookupHistory_.assign(history.begin(), history.end());
    auto step = makeSpeculativeStep(options.speculation, gen, options.drafts);
    if (!step) return std::unexpected(step.error());
    gen.speculative_ = std::move(*step);
    gen.pldEnabled = gen.speculative_ && options.speculation.mode == speculation::Mode::promptLookup;
    gen.speculation.dsparkEnabled = gen.speculative_ && options.speculation.mode == speculation::Mode::dspark;
    // The zero-run guard is for models that degenerate into a padding id; it
    // must not end a reply in which id 0 is an ordinary token.
    if (tokenizer) {
        const bool special = std::any_of(tokenizer->special_tokens.begin(), tokenizer->special_tokens.end(),
                                         [](const tokenizer::SpecialToken& t) { return t.id == 0; });
        gen.zeroIsOrdinary_ = !special && !tokenizer->tokenBytes(0).empty();
    }

    mx::array lastLogits;
    if (auto ok = gen.prefill(prompt, options, lastLogits); !ok) return std::unexpected(ok.error());
    if (auto ok = gen.prepareFirstToken(lastLogits, options); !ok) return std::unexpected(ok.error());
    gen.startNs_ = monotonicNs();
    return gen;
}

base::Result<void> Generator::prefill(std::span<const std::uint32_t> prompt, const GenerateOptions& options,
                                      mx::array& lastLogits) {
    const model::ModelConfig& cfg = model_->config();
    const std::uint32_t chunk =
        effectivePrefillChunk(cfg.head_dim, cfg.num_attention_heads, options.cachedPrefixLen + prompt.size(),
                              cfg.sliding_window_enabled, cfg.num_experts > 0);
    const bool trace = traceEnabled();
    const std::uint64_t t0 = monotonicNs();
    std::uint64_t buildNs = 0, evalNs = 0;
    std::uint32_t chunks = 0;
    FeatureFeed features(options.visionFeatures, cfg);
    // A speculative step that learns from the prompt reads the hidden states of the passes it asks for.
    auto wantsHidden = [&](std::size_t stop) {
        return speculative_ && speculative_->wantsPrefillHidden(stop, prompt.size());
    };
    auto forwardPass = [&](std::size_t from, std::size_t to, bool hidden, bool last) -> base::Result<mx::array> {
        const std::span<const std::uint32_t> tokens = prompt.subspan(from, to - from);
        if (features.active()) {
            auto rows = mx::capture([&] { return features.rowsFor(tokens); });
            if (!rows) return std::unexpected(rows.error());
            model_->setVisionEmbeds(*rows);
        }
        if (speculative_) speculative_->beforePrefillPass(last);
        base::Result<mx::array> logits = mx::array{};
        mx::array states;
        logits = hidden ? model_->forwardHidden(tokenRow(tokens), nullptr, &states) : model_->forward(tokenRow(tokens));
        if (!logits) return logits;
        if (hidden)
            if (auto ok = speculative_->prefillHidden(*this, prompt, from, to, states); !ok) return std::unexpected(ok.error());
        if (speculative_)
            if (auto seen = speculative_->afterPrefillPass(last); !seen) return std::unexpected(seen.error());
        return logits;
    };
    // The features belong to the prompt: no later pass sees them.
    struct Detach {
        ForwardModel* model;
        bool attached;
        ~Detach() {
            if (attached) model->setVisionEmbeds({});
        }
    } detach{model_, features.active()};

    const std::uint64_t base = options.cachedPrefixLen;
    std::vector<kv::HybridState>* states = model_->hybridStates();
    // Checkpoints land every stride tokens (counted from the sequence's start)
    // whatever the chunk: a pass ends at each, so that a later prompt sharing
    // only part of this one resumes at the last checkpoint within the share.
    const bool checkpoints = options.ssmCheckpointStride != 0 && states && !states->empty();
    const std::uint64_t interval = options.ssmCheckpointStride;
    const std::size_t end = finalPassStart(base, prompt.size(), checkpoints) - base;
    for (std::size_t start = 0; start < end;) {
        std::size_t stop = std::min<std::size_t>(start + chunk, end);
        if (stop != end && end - stop < 512) stop = end;
        if (checkpoints) {
            const std::uint64_t next = (base + start) / interval * interval + interval;
            if (next < base + stop) stop = static_cast<std::size_t>(next - base);
        }
        if (options.cancelFlag && options.cancelFlag->load(std::memory_order_acquire))
            return base::fail(base::errors::kCancelled, "the request was cancelled during prefill");
        const std::uint64_t b0 = monotonicNs();
        auto logits = forwardPass(start, stop, wantsHidden(stop), false);
        if (!logits) return std::unexpected(logits.error());
        const std::uint64_t b1 = monotonicNs();
        auto evaluated = mx::capture([&] {
            std::vector<mx::array> arrays = model_->stateArrays();
            if (speculative_) {
                std::vector<mx::array> own = speculative_->stateArrays();
                arrays.insert(arrays.end(), own.begin(), own.end());
            }
            mx::eval(arrays);
            mx::clear_cache();
        });
        if (!evaluated) return evaluated;
        buildNs += b1 - b0;
        evalNs += monotonicNs() - b1;
        ++chunks;
        if (checkpoints && (base + stop) % interval == 0)
            if (auto ok = takeCheckpoint(base + stop, options.ssmCheckpointMax); !ok) return ok;
        if (options.prefillProgress) options.prefillProgress->store(stop, std::memory_order_release);
        start = stop;
    }
    if (checkpoints && (ssmCheckpoints_.empty() || ssmCheckpoints_.back().pos != base + end))
        if (auto ok = takeCheckpoint(base + end, std::nullopt); !ok) return ok;

    const std::uint64_t f0 = monotonicNs();
    const bool capturedHidden = wantsHidden(prompt.size());
    auto logits = forwardPass(end, prompt.size(), capturedHidden, true);
    if (!logits) return std::unexpected(logits.error());
    auto last = mx::capture([&] { return lastPositionLogits(*logits); });
    if (!last) return std::unexpected(last.error());
    lastLogits = *last;
    if (options.prefillProgress) options.prefillProgress->store(prompt.size(), std::memory_order_release);

    if (trace) {
        auto line = fmt::format(
            "  [prefill-trace] tokens={} chunks={} chunk_size={} chunked={}ms eval={}ms last_token={}ms total={}ms{}{}\n",
            prompt.size(), chunks, chunk, buildNs / 1'000'000, evalNs / 1'000'000, elapsedMs(f0), elapsedMs(t0),
            capturedHidden ? " [capture-hidden]" : "", pldEnabled ? " [pld]" : "");
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return {};
}

// Appends a checkpoint of the sequence's recurrent state; with `keep` given
// the oldest ones are dropped beyond that many.
base::Result<void> Generator::takeCheckpoint(std::uint64_t position, std::optional<std::uint32_t> keep) {
    auto checkpoint = kv::captureSsmCheckpoint(*model_->hybridStates(), position);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    ssmCheckpoints_.push_back(std::move(*checkpoint));
    if (keep && ssmCheckpoints_.size() > *keep)
        ssmCheckpoints_.erase(ssmCheckpoints_.begin(), ssmCheckpoints_.end() - *keep);
    return {};
}

std::vector<kv::SSMCheckpoint> Generator::takeSsmCheckpoints() { return std::exchange(ssmCheckpoints_, {}); }

mx::array Generator::sample(const mx::array& logits) {
    return sampleTokenLazy(logits, sampling, outputTokens, draws.nextKey());
}

base::Result<void> Generator::queueForward(const mx::array& token) {
    auto logits = lazyForward(*model_, token);
    if (!logits) return std::unexpected(logits.error());
    pendingLogits_ = *logits;
    return mx::capture([&] { mx::async_eval({token, pendingLogits_}); });
}

base::Result<void> Generator::prepareFirstToken(const mx::array& lastLogits, const GenerateOptions& options) {
    if (sampling.schema) {
        pendingLogits_ = lastLogits;
        return {};
    }
    mx::array token = sample(lastLogits);
    // A speculative step runs the first token through the model itself, with its drafts.
    if (!options.callerDrivesForward && !speculates())
        if (auto ok = queueForward(token); !ok) return ok;
    auto read = mx::capture([&] { return token.item<std::uint32_t>(); });
    if (!read) return std::unexpected(read.error());
    lastToken = *read;
    if (speculates()) return {};
    auto logprobs = firstTokenLogprobs(lastLogits, lastToken, options.logprobCount);
    if (!logprobs) return std::unexpected(logprobs.error());
    pendingLogprobs = std::move(*logprobs);
    return {};
}

bool Generator::isStopId(std::uint32_t token) const {
    return std::find(stopTokenIds_.begin(), stopTokenIds_.end(), token) != stopTokenIds_.end();
}

void Generator::stop(const char* reason) {
    done = true;
    finishReason = reason;
}

bool Generator::checkStop() {
    if (steps >= maxTokens) {
        stop("length");
        return true;
    }
    const std::uint64_t elapsed = monotonicNs() - startNs_;
    if (outputTokens.size() != lastProgressCount_) {
        lastProgressCount_ = outputTokens.size();
        lastProgressNs_ = elapsed;
    }
    if (stallTimeoutNs != 0 && elapsed - lastProgressNs_ >= stallTimeoutNs) {
        stop("length");
        return true;
    }
    if (isStopId(lastToken)) {
        stop("stop");
        return true;
    }
    if (lastToken == 0 && !zeroIsOrdinary_) {
        if (zeroTokenRun_++ >= 2) {
            stop("stop");
            return true;
        }
    } else {
        zeroTokenRun_ = 0;
    }
    return false;
}

base::Result<void> Generator::resolvePendingToken() {
    if (!pendingTokenArray_.valid()) return {};
    auto read = mx::capture([&] { return pendingTokenArray_.item<std::uint32_t>(); });
    if (!read) return std::unexpected(read.error());
    lastToken = *read;
    pendingTokenArray_ = mx::array();
    return {};
}

void Generator::advanceStep(std::uint32_t n) {
    generatedCount += n;
    steps += n;
    if (steps - lastCacheClearStep_ >= kCacheClearInterval) {
        mx::clear_cache();
        lastCacheClearStep_ = steps;
    }
}

base::Result<std::optional<std::uint32_t>> Generator::next() {
    if (done) return std::nullopt;
    if (sampling.schema) return nextConstrained();

    if (!pendingLogits_.valid() && !pendingTokenArray_.valid() && steps < maxTokens && logprobCount == 0) {
        auto logits = lazyForward(*model_, mx::array(static_cast<int>(lastToken)));
        if (!logits) return std::unexpected(logits.error());
        pendingLogits_ = *logits;
    }

    // Pipelined: sample the next token and queue its forward pass before the
    // token handed out now is read back. Penalties need the complete history,
    // so a penalised request takes the step below instead.
    if (pendingLogits_.valid() && logprobCount == 0 && !sampling.hasPenalties() && steps + 1 < maxTokens) {
        mx::array logits = std::move(pendingLogits_);
        pendingLogits_ = mx::array();
        mx::array token = sample(logits);
        if (auto ok = queueForward(token); !ok) return std::unexpected(ok.error());
        if (auto ok = resolvePendingToken(); !ok) return std::unexpected(ok.error());
        if (checkStop()) return std::nullopt;
        advanceStep(1);
        outputTokens.push_back(lastToken);
        pendingTokenArray_ = token;
        return lastToken;
    }
    return nextFinal();
}

base::Result<std::optional<StepBlock>> Generator::nextBlock() {
    if (speculative_) return speculative_->next(*this);
    return plainBlock();
}

base::Result<std::optional<StepBlock>> Generator::plainBlock() {
    auto token = next();
    if (!token) return std::unexpected(token.error());
    if (!*token) return std::nullopt;
    return StepBlock{{**token}, 0, false};
}

base::Result<Generator::Drained> Generator::drainPipelineForSpec() {
    if (!pendingLogits_.valid())
        return Drained{pendingTokenArray_.valid() ? Drained::Status::waiting : Drained::Status::idle, 0};
    if (auto ok = resolvePendingToken(); !ok) return std::unexpected(ok.error());
    if (checkStop()) return Drained{Drained::Status::stopped, 0};
    const std::uint32_t committed = lastToken;
    advanceStep(1);
    outputTokens.push_back(committed);
    mx::array logits = std::move(pendingLogits_);
    pendingLogits_ = mx::array();
    auto read = mx::capture([&] { return sample(logits).item<std::uint32_t>(); });
    if (!read) return std::unexpected(read.error());
    lastToken = *read;
    return Drained{Drained::Status::committed, committed};
}

void Generator::commitBlock(std::span<const std::uint32_t> tokens, std::uint32_t next) {
    outputTokens.insert(outputTokens.end(), tokens.begin(), tokens.end());
    advanceStep(static_cast<std::uint32_t>(tokens.size()));
    lastToken = next;
}

void Generator::logSpecStats() const {
    if (auto line = specStatsLine(speculation)) base::logging::info("{}", *line);
}

void Generator::mtpTraceRoundEnd(std::uint32_t n, std::uint32_t k, std::uint32_t m) {
    if (!base::switches().mtp_trace) return;
    if (auto line = mtpTrace.roundEnd(n, k, m)) base::logging::info("{}", *line);
}

base::Result<Generator::SharedStep> Generator::beginSharedStep() {
    if (sampling.schema || logprobCount > 0)
        return base::fail("UnsupportedStep", "constrained and log-probability sequences take their own steps");
    if (done) return SharedStep{};
    if (auto ok = resolvePendingToken(); !ok) return std::unexpected(ok.error());
    if (checkStop()) return SharedStep{};
    if (!pendingLogits_.valid()) return SharedStep{SharedStep::Kind::needsLogits, lastToken};
    mx::array logits = std::move(pendingLogits_);
    pendingLogits_ = mx::array();
    auto handed = handOutAndSample(logits);
    if (!handed) return std::unexpected(handed.error());
    return SharedStep{SharedStep::Kind::handedOut, *handed};
}

// Each generator hands lastToken out (it was checked) and reads its next
// token, sampled from lastToken's logits with the whole history (penalties
// see the token just handed out, as in nextFinal).
base::Result<std::vector<std::uint32_t>> Generator::finishSharedSteps(std::span<Generator* const> gens,
                                                                      std::span<const mx::array> logits) {
    std::vector<std::uint32_t> handed;
    std::vector<TokenDraw> draws;
    for (std::size_t i = 0; i < gens.size(); ++i) {
        Generator& g = *gens[i];
        g.advanceStep(1);
        g.outputTokens.push_back(g.lastToken);
        handed.push_back(g.lastToken);
        if (g.speculative_) g.speculative_->sharedStepTaken();
        draws.push_back({logits[i], &g.sampling, g.outputTokens, g.draws.nextKey()});
    }
    auto read = mx::capture([&] {
        std::vector<mx::array> tokens = sampleTokensLazy(draws);
        mx::eval(tokens);
        for (std::size_t i = 0; i < gens.size(); ++i) gens[i]->lastToken = tokens[i].item<std::uint32_t>();
    });
    if (!read) return std::unexpected(read.error());
    return handed;
}

base::Result<std::uint32_t> Generator::handOutAndSample(const mx::array& logits) {
    Generator* self = this;
    auto handed = finishSharedSteps({&self, 1}, {&logits, 1});
    if (!handed) return std::unexpected(handed.error());
    return handed->front();
}

// The step that reads its sample at once: the last one before the budget,
// log-probabilities requested, or penalties applied.
base::Result<std::optional<std::uint32_t>> Generator::nextFinal() {
    if (auto ok = resolvePendingToken(); !ok) return std::unexpected(ok.error());
    if (checkStop()) return std::nullopt;
    advanceStep(1);
    outputTokens.push_back(lastToken);
    const std::uint32_t handedOut = lastToken;

    mx::array logits = pendingLogits_;
    pendingLogits_ = mx::array();
    if (!logits.valid()) {
        auto fresh = lazyForward(*model_, mx::array(static_cast<int>(handedOut)));
        if (!fresh) return std::unexpected(fresh.error());
        logits = *fresh;
    }
    mx::array token = sample(logits);
    if (logprobCount > 0) {
        auto read = mx::capture([&] { return token.item<std::uint32_t>(); });
        if (!read) return std::unexpected(read.error());
        auto last = mx::capture([&] {
            return logits.ndim() == 3 ? mx::reshape(lastPositionLogits(logits), {1, logits.shape(2)}) : logits;
        });
        if (!last) return std::unexpected(last.error());
        auto logprobs = computeLogprobs(*last, *read, logprobCount);
        if (!logprobs) return std::unexpected(logprobs.error());
        lastLogprobs = std::move(pendingLogprobs);
        pendingLogprobs = std::move(*logprobs);
        lastToken = *read;
        if (steps < maxTokens)
            if (auto ok = queueForward(token); !ok) return std::unexpected(ok.error());
        return handedOut;
    }
    if (steps < maxTokens) {
        if (auto ok = queueForward(token); !ok) return std::unexpected(ok.error());
        pendingTokenArray_ = token;
    } else {
        auto read = mx::capture([&] { return token.item<std::uint32_t>(); });
        if (!read) return std::unexpected(read.error());
        lastToken = *read;
    }
    return handedOut;
}

// The step of a schema-constrained request: mask, sample and hand out in one call.
base::Result<std::optional<std::uint32_t>> Generator::nextConstrained() {
    if (!pendingLogits_.valid()) {
        done = true;
        return std::nullopt;
    }
    if (stallTimeoutNs != 0) {
        const std::uint64_t elapsed = monotonicNs() - startNs_;
        if (outputTokens.size() != lastProgressCount_) {
            lastProgressCount_ = outputTokens.size();
            lastProgressNs_ = elapsed;
        }
        if (elapsed - lastProgressNs_ >= stallTimeoutNs) {
            stop("length");
            return std::nullopt;
        }
    }
    if (steps >= maxTokens) {
        stop("length");
        return std::nullopt;
    }
    const std::vector<std::uint8_t>& allowed = sampling.schema->buildMask(stopTokenIds_);
    mx::array logits = std::move(pendingLogits_);
    pendingLogits_ = mx::array();
    auto token = mx::capture([&] {
        const int vocab = logits.shape(-1);
        std::vector<std::uint8_t> fitted(static_cast<std::size_t>(vocab), 0);
        std::copy_n(allowed.begin(), std::min<std::size_t>(allowed.size(), fitted.size()), fitted.begin());
        mx::array mask(fitted.data(), {vocab}, mx::bool_);
        mx::array masked = mx::where(mask, mx::astype(logits, mx::float32), mx::array(kNegInf));
        return sample(masked).item<std::uint32_t>();
    });
    if (!token) return std::unexpected(token.error());
    lastToken = *token;
    if (isStopId(lastToken)) {
        stop("stop");
        return std::nullopt;
    }
    if (lastToken == 0 && !zeroIsOrdinary_) {
        if (zeroTokenRun_++ >= 2) {
            stop("stop");
            return std::nullopt;
        }
    } else {
        zeroTokenRun_ = 0;
    }
    sampling.schema->accept(lastToken);
    advanceStep(1);
    outputTokens.push_back(lastToken);
    if (steps < maxTokens) {
        if (auto ok = queueForward(mx::array(static_cast<int>(lastToken))); !ok) return std::unexpected(ok.error());
    } else {
        stop("length");
    }
    return lastToken;
}

}  // namespace generate
