#pragma once
// The decoding state of one text request on the array-runtime path. Init
// prefills the prompt in chunks and leaves the first token (or, with a schema,
// the first logits) ready; each next() then hands out one token while the
// forward pass of the following position is already queued.
//
//   auto gen = generate::Generator::initWithOptions(model, &tok, prompt, 256, sampling, stopIds, {});
//   while (auto token = gen->next()) { if (!*token) break; ... }
//   gen->finishReason;  // "stop" or "length"
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "generate/logprobs.h"
#include "generate/sampling.h"
#include "generate/spec_stats.h"
#include "generate/speculative_acceptance.h"
#include "generate/speculative_factory.h"
#include "generate/speculative_step.h"
#include "kv/ssm_checkpoint.h"
#include "models/model.h"
#include "mx/array.h"
#include "tokenizer/tokenizer.h"

namespace kv {
struct KVCache;
}
namespace transformer {
struct Transformer;
}

namespace generate {

// What the generator runs: a text model bound to one sequence state.
class ForwardModel {
public:
    virtual ~ForwardModel() = default;
    // tokens [1, L] int32 after the current position → logits [1, L, V], not
    // yet evaluated; the sequence state grows by L positions.
    virtual base::Result<mx::array> forward(const mx::array& tokens) = 0;
    // The arrays of the sequence state, evaluated after every prefill chunk.
    virtual std::vector<mx::array> stateArrays() const = 0;
    virtual const model::ModelConfig& config() const = 0;
    // Feature rows [1, R, C] for the image and audio placeholder tokens of the
    // following forward passes; an empty array detaches them. A model without
    // vision ignores them.
    virtual void setVisionEmbeds(const mx::array& rows) { (void)rows; }
    // The sequence's recurrent state table (hybrid models), or null.
    virtual std::vector<kv::HybridState>* hybridStates() { return nullptr; }
    // What a speculative verify pass needs to cut the sequence back to the
    // tokens it keeps: the KV cache (null: the model cannot verify drafts),
    // the sequence position (tokens consumed), and the switch that makes
    // recurrent layers record their state after every position of a pass.
    virtual kv::KVCache* kvCache() { return nullptr; }
    virtual std::uint64_t position() const { return 0; }
    virtual void setPosition(std::uint64_t position) { (void)position; }
    virtual void setStateCapture(bool on) { (void)on; }
    // The request decodes greedily: a model may then compute only the
    // logits that can win (certified LM-head pruning).
    virtual void setGreedy(bool greedy) { (void)greedy; }
    // While on, every position of a pass gets exactly what a one-token pass
    // over it would compute (a verify pass keeps what plain decoding gives).
    virtual void setExactRows(bool on) { (void)on; }
    // The forward pass that also stores the final-normed hidden states of its
    // last position ([1, 1, D]) and, when `all` is given, of every position
    // ([1, L, D]), for drafters that read them. HiddenStatesUnavailable for a
    // model without them.
    virtual base::Result<mx::array> forwardHidden(const mx::array& tokens, mx::array* last, mx::array* all) {
        (void)tokens;
        (void)last;
        (void)all;
        return base::fail("HiddenStatesUnavailable", "the model returns no hidden states");
    }
    // The native model behind the sequence (for draft heads that read its
    // embedding table and output head), or null.
    virtual transformer::Transformer* nativeModel() { return nullptr; }
};

struct GenerateOptions {
    std::uint64_t cachedPrefixLen = 0;                    // tokens already in the sequence state
    const std::atomic<bool>* cancelFlag = nullptr;        // polled before each prefill chunk
    std::atomic<std::uint64_t>* prefillProgress = nullptr;  // prompt tokens prefilled so far
    std::uint32_t logprobCount = 0;                       // alternatives for the first token
    bool callerDrivesForward = false;                     // the caller runs the forward passes
    // Image and audio features [n, m, C] (or [rows, C]) for the prompt's
    // placeholder tokens, in the order the placeholders appear; empty: none.
    mx::array visionFeatures;
    // Recurrent-state checkpoints during prefill (models with a state table):
    // taken every `ssmCheckpointStride` positions whatever the chunk (a pass
    // ends at each), at most `ssmCheckpointMax` of them, plus one where the
    // main prefill ends. Stride 0 takes none.
    std::uint32_t ssmCheckpointStride = 0;
    std::uint32_t ssmCheckpointMax = 32;
    // The request's speculative decoding (its plan, from planSpeculation)
    // and what its step drafts with; the step is made before the prefill
    // (speculative_factory.h).
    speculation::Plan speculation;
    DraftSources drafts;
    // The conversation's whole token history that prompt lookup searches
    // (the prompt when empty); copied.
    std::span<const std::uint32_t> lookupHistory;
};

// The configured prefill chunk (--prefill-chunk, default 8192; 0 gives 8192).
std::uint32_t configuredPrefillChunk();

// Prefill chunk length in tokens. VANTOR_PREFILL_CHUNK (read at every call)
// wins when it is a positive number; otherwise the configured chunk, shrunk
// so that one chunk's attention scores stay within 4 GiB.
std::uint32_t effectivePrefillChunk(std::uint32_t headDim, std::uint32_t numHeads, std::uint64_t contextTokens,
                                    bool slidingWindow, bool isMoe);
// The same with the fused causal head-dimension-256 attention switch given
// (true: that fused path is off, as transformer::fused256CausalMode reports).
std::uint32_t effectivePrefillChunk(std::uint32_t headDim, std::uint32_t numHeads, std::uint64_t contextTokens,
                                    bool slidingWindow, bool isMoe, bool fused256CausalOff);

// The monotonic clock in nanoseconds (stall time-outs, traces, profiles).
std::uint64_t monotonicNs();

// The forward pass of one token array (reshaped to [1, 1]); not evaluated.
base::Result<mx::array> lazyForward(ForwardModel& model, const mx::array& tokenArray);

class Generator {
public:
    // Prefills `prompt` (at least one token) and prepares the first token.
    // The schema constraint in `sampling`, the tokenizer and the model must
    // outlive the generator. Errors: EmptyPrompt, Cancelled, MlxError and
    // those of the forward pass.
    static base::Result<Generator> initWithOptions(ForwardModel& model, const tokenizer::Tokenizer* tokenizer,
                                                   std::span<const std::uint32_t> prompt, std::uint32_t maxTokens,
                                                   const SamplingParams& sampling,
                                                   std::span<const std::uint32_t> stopTokenIds,
                                                   const GenerateOptions& options);

    // Hands out the next token, or nothing once generation has ended
    // (finishReason says why).
    base::Result<std::optional<std::uint32_t>> next();
    // One decode step of the request's speculative mode (a block of tokens),
    // or of plain decoding (a block of one) when it has none. Stop ids and
    // the budget inside a block are the caller's to apply.
    base::Result<std::optional<StepBlock>> nextBlock();
    // next() as a block of one token.
    base::Result<std::optional<StepBlock>> plainBlock();
    // Whether the request decodes through a speculative mode, and that mode.
    bool speculates() const { return speculative_ != nullptr; }
    SpeculativeStep* speculativeStep() { return speculative_.get(); }
    // Whether the next step is a plain decode step, which a step shared with
    // other sequences may take: always without a speculative mode, and while
    // the mode has parked itself.
    bool nextStepIsPlain() const { return !speculative_ || speculative_->nextStepIsPlain(*this); }

    // Finishes a plain step still in flight before speculative steps resume,
    // so that lastToken is decided and not yet run through the model.
    struct Drained {
        enum class Status { idle = 0, committed = 1, stopped = 2, waiting = 3 };
        Status status = Status::idle;  // nothing in flight / a token handed out / generation stopped /
                                       // a sampled token with no forward pass in flight
        std::uint32_t token = 0;       // the token handed out (committed)
    };
    base::Result<Drained> drainPipelineForSpec();
    // Hands out `tokens` (the pending token and the drafts kept), already
    // run through the model, and makes `next` the pending token.
    void commitBlock(std::span<const std::uint32_t> tokens, std::uint32_t next);
    // One token drawn (lazily) from logits with the request's sampler and seed.
    mx::array sample(const mx::array& logits);

    // Logs the request's "[spec-stats]" line when a speculative mode ran.
    void logSpecStats() const;
    // The end of an MTP round (n drafts verified, k kept, m planned): with
    // VANTOR_MTP_TRACE "1", logs the phase times every 32 rounds.
    void mtpTraceRoundEnd(std::uint32_t n, std::uint32_t k, std::uint32_t m);

    ForwardModel& model() { return *model_; }
    std::span<const std::uint32_t> lookupHistory() const { return lookupHistory_; }
    // A decode step shared with other sequences (one forward pass for all):
    // beginSharedStep settles what the pipelined steps left pending. It ends
    // generation (`ended`, finishReason says why), or hands out a token whose
    // logits were already computed (`handedOut`), or asks for the logits of
    // lastToken (`needsLogits`), which finishSharedSteps then takes: it hands
    // lastToken out and samples the next one. Tokens, stop rules, seed and
    // penalties are those of next(). Schema-constrained and log-probability
    // sequences take their own steps (UnsupportedStep).
    struct SharedStep {
        enum class Kind { ended, handedOut, needsLogits } kind = Kind::ended;
        std::uint32_t token = 0;  // the token handed out, or the one whose logits are needed
    };
    base::Result<SharedStep> beginSharedStep();
    // logits[i] [1, 1, V] of gens[i]'s lastToken → the tokens handed out; the
    // next tokens of all of them are sampled together.
    static base::Result<std::vector<std::uint32_t>> finishSharedSteps(std::span<Generator* const> gens,
                                                                      std::span<const mx::array> logits);

    // Applies the stop rules to lastToken; true (and done) when generation ends.
    bool checkStop();
    // Whether `token` is one of the request's stop ids.
    bool isStopId(std::uint32_t token) const;
    // Reads back a sampled token that is still pending into lastToken.
    base::Result<void> resolvePendingToken();
    void advanceStep(std::uint32_t n);
    // The checkpoints taken during prefill, in ascending position; the
    // generator keeps none afterwards.
    std::vector<kv::SSMCheckpoint> takeSsmCheckpoints();

    // Settings the caller may change after init.
    std::uint64_t stallTimeoutNs = 0;
    std::uint32_t logprobCount = 0;

    std::string finishReason = "length";
    bool done = false;
    std::vector<std::uint32_t> outputTokens;
    LogprobResult lastLogprobs;     // of the token next() returned last
    LogprobResult pendingLogprobs;  // of lastToken
    std::uint32_t lastToken = 0;
    std::uint32_t promptLen = 0;
    std::uint32_t maxTokens = 0;
    std::uint32_t steps = 0;
    std::uint32_t generatedCount = 0;
    bool greedy = false;
    SamplingParams sampling;
    bool pldEnabled = false;  // the request decodes with prompt lookup
    SpecStats speculation;  // the speculative modes' counts
    SpecDraws draws;          // acceptance tests and seeded draws
    MtpTrace mtpTrace;

private:
    Generator() = default;

    base::Result<void> prefill(std::span<const std::uint32_t> prompt, const GenerateOptions& options,
                               mx::array& lastLogits);
    base::Result<void> prepareFirstToken(const mx::array& lastLogits, const GenerateOptions& options);
    base::Result<std::optional<std::uint32_t>> nextConstrained();
    base::Result<std::optional<std::uint32_t>> nextFinal();
    base::Result<void> queueForward(const mx::array& token);
    base::Result<std::uint32_t> handOutAndSample(const mx::array& logits);
    void stop(const char* reason);

    base::Result<void> takeCheckpoint(std::uint64_t position, std::optional<std::uint32_t> keep);

    ForwardModel* model_ = nullptr;
    std::vector<kv::SSMCheckpoint> ssmCheckpoints_;
    const tokenizer::Tokenizer* tokenizer_ = nullptr;
    std::vector<std::uint32_t> stopTokenIds_;
    mx::array pendingTokenArray_;
    mx::array pendingLogits_;
    std::unique_ptr<SpeculativeStep> speculative_;
    std::vector<std::uint32_t> lookupHistory_;
    bool zeroIsOrdinary_ = false;   // token id 0 is a normal vocabulary entry
    std::uint32_t lastCacheClearStep_ = 0;
    std::uint32_t zeroTokenRun_ = 0;
    std::uint64_t startNs_ = 0;
    std::uint64_t lastProgressNs_ = 0;
    std::uint64_t lastProgressCount_ = 0;
};

}  // namespace generate
