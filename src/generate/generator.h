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
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "generate/logprobs.h"
#include "generate/sampling.h"
#include "kv/ssm_checkpoint.h"
#include "models/model.h"
#include "mx/array.h"
#include "tokenizer/tokenizer.h"

namespace mtp {
struct MtpModel;
}

namespace generate {

class TransformerForward;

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
    // The native model and sequence state, for the speculative steps that
    // drive them directly; null for a model that has none.
    virtual TransformerForward* native() { return nullptr; }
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
    // taken every max(stride, chunk, configured chunk) positions, at most
    // `ssmCheckpointMax` of them, plus one where the main prefill ends. Stride
    // 0 takes none.
    std::uint32_t ssmCheckpointStride = 0;
    std::uint32_t ssmCheckpointMax = 32;
    // Multi-token prediction with the model's head (the generator writes its
    // acceptance seed back at teardown). A schema, log-probabilities or a
    // repetition or presence penalty leave it unprepared.
    mtp::MtpModel* mtpModel = nullptr;
    bool useMtp = false;
    std::uint32_t mtpDepth = 0;  // 0: the cap the head's cost profile allows
};

// A block of tokens one speculative step hands out: the pending token, then
// the drafts kept (`accepted` of them).
struct SpecBlock {
    std::vector<std::uint32_t> tokens;
    std::uint32_t accepted = 0;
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

// The forward pass of one token array (reshaped to [1, 1]); not evaluated.
base::Result<mx::array> lazyForward(ForwardModel& model, const mx::array& tokenArray);

struct MtpState;
struct MtpPreDraft;
struct MtpRoundPlan;

class Generator {
public:
    Generator(Generator&&) noexcept;
    Generator& operator=(Generator&&) noexcept;
    // Stores the MTP head's acceptance seed for the next request (after at
    // least 8 rounds, unless the gate tripped).
    ~Generator();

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
    // A decode step shared with other sequences (one forward pass for all):
    // beginSharedStep settles what the pipelined steps left pending. It ends
    // generation (`ended`, finishReason says why), or hands out a token whose
    // logits were already computed (`handedOut`), or asks for the logits of
    // lastToken (`needsLogits`), which finishSharedStep then takes: it hands
    // lastToken out and samples the next one. Tokens, stop rules, seed and
    // penalties are those of next(). Schema-constrained and log-probability
    // sequences take their own steps (UnsupportedStep).
    struct SharedStep {
        enum class Kind { ended, handedOut, needsLogits } kind = Kind::ended;
        std::uint32_t token = 0;  // the token handed out, or the one whose logits are needed
    };
    base::Result<SharedStep> beginSharedStep();
    // logits [1, 1, V] of lastToken → the token handed out.
    base::Result<std::uint32_t> finishSharedStep(const mx::array& logits);

    // One round of multi-token prediction: the head drafts, the model verifies
    // every draft in one pass, and the block is lastToken and the drafts it
    // agreed with (the budget leaves room for the next token); the token it
    // chose next becomes lastToken. Applies no stop rule (the caller does).
    // After the runtime gate tripped each call is one plain step. Nothing
    // once done. Errors: SpecDecodeUnsupported (a schema or
    // log-probabilities), MtpRollbackUnavailable, MlxArrayDataNull, MlxError
    // and those of the forward pass.
    base::Result<std::optional<SpecBlock>> nextMtp();
    // Whether the generator decodes with an MTP head.
    bool hasMtp() const { return mtp_ != nullptr; }
    const MtpState* mtpState() const { return mtp_.get(); }

    // Applies the stop rules to lastToken; true (and done) when generation ends.
    bool checkStop();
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
    // The request's speculative mode is switched off for good.
    bool specGateTripped = false;
    SamplingParams sampling;

private:
    Generator();

    base::Result<void> prefill(std::span<const std::uint32_t> prompt, const GenerateOptions& options,
                               mx::array& lastLogits);
    base::Result<void> prepareFirstToken(const mx::array& lastLogits, const GenerateOptions& options);
    mx::array sample(const mx::array& logits);
    base::Result<std::optional<std::uint32_t>> nextConstrained();
    base::Result<std::optional<std::uint32_t>> nextFinal();
    base::Result<void> queueForward(const mx::array& token);
    base::Result<std::uint32_t> handOutAndSample(const mx::array& logits);
    bool isStopId(std::uint32_t token) const;
    void stop(const char* reason);

    base::Result<void> takeCheckpoint(std::uint64_t position, std::optional<std::uint32_t> keep);

    // Multi-token prediction (mtp_decode.cpp).
    base::Result<void> prepareMtp(const GenerateOptions& options);
    SamplingParams mtpDraftSampling() const;
    MtpPreDraft mtpChainInit(const MtpRoundPlan& plan, std::uint32_t seed);
    base::Result<void> mtpChainBuild(MtpPreDraft& chain, std::uint32_t from, std::uint32_t to);
    base::Result<void> mtpChainDispatch(const MtpPreDraft& chain, std::uint32_t from, std::uint32_t to);
    base::Result<void> mtpMaybePreDraft();
    base::Result<std::uint32_t> mtpProbe(MtpPreDraft& chain);
    base::Result<SpecBlock> mtpVerify(MtpPreDraft& chain, std::uint32_t n);

    ForwardModel* model_ = nullptr;
    std::vector<kv::SSMCheckpoint> ssmCheckpoints_;
    const tokenizer::Tokenizer* tokenizer_ = nullptr;
    std::vector<std::uint32_t> stopTokenIds_;
    mx::array pendingTokenArray_;
    mx::array pendingLogits_;
    std::optional<mx::array> key_;  // seeded requests: split at every draw
    bool zeroIsOrdinary_ = false;   // token id 0 is a normal vocabulary entry
    std::uint32_t lastCacheClearStep_ = 0;
    std::uint32_t zeroTokenRun_ = 0;
    std::uint64_t startNs_ = 0;
    std::uint64_t lastProgressNs_ = 0;
    std::uint64_t lastProgressCount_ = 0;
    std::unique_ptr<MtpState> mtp_;
    mx::array capturedHidden_;  // the trunk's hidden state at the position that produced lastToken
};

}  // namespace generate
