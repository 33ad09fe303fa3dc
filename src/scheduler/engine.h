#pragma once
// The engines behind the scheduler. An engine serves one kind of model (model
// folders on the array runtime, GGUF files, ...): it says which models it
// serves and what it is (EngineFacts), prepares a model's CPU state, loads
// the model on the inference thread into its registry entry (the entry's
// engine, engine record and text codec), answers a request's pre-flights and
// plans its speculative decoding on the request thread, and starts one token
// stream per admitted slot; the program also has it answer one prompt
// without the server. The scheduler, the server and the program drive every
// engine through this interface alone and never name one; a new engine
// implements it and takes its row in the program's engine list
// (engines/engine_list.cpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "models/mlx_helpers.h"
#include "models/model_registry.h"
#include "sampling/logprobs.h"
#include "scheduler/speculation.h"

namespace model { struct ModelConfig; }
namespace transformer { struct MropePositions; }
namespace tokenizer { class Tokenizer; }
namespace chat { struct ChatConfig; }

namespace scheduler {

struct SamplingOptions;
struct VisionJob;
class Engine;

// One token's log-probability record: the chosen token's value and the alternatives.
using LogprobEntry = sampling::LogprobEntry;

// A model's CPU state, prepared on the requesting thread before a load.
struct CpuState {
    std::shared_ptr<model::ModelConfig> config;
    std::shared_ptr<tokenizer::Tokenizer> tokenizer;
    std::shared_ptr<chat::ChatConfig> templates;
    Engine* engine = nullptr;  // the engine that prepared it, which loads the model
    std::string modelFile;     // the resolved model file, for engines that read one file
};

// Makes the CPU state the entry's own (the engine's load does it when it sees fit).
void adoptCpuState(model_registry::LoadedModel& entry, const CpuState& cpu);

// What an engine says of itself. The server and the program read these
// facts, never the engine's name, to decide what they show and do.
struct EngineFacts {
    // Its word in model listings and for --engine ("mlx"); empty for an
    // engine listings do not name.
    std::string_view name;
    // Its name in the start banner ("vantor 26.8.6 (<title> engine, GGUF backend)").
    std::string_view title;
    // It serves single GGUF model files (a file, or a folder holding one):
    // listings show its models in the GGUF format and as chat models, and a
    // program serving one such file serves it alone, one slot at a time.
    bool ggufFiles = false;
};

// One prompt answered without the server (`vantor --model <m> --prompt "…"`).
struct OneShotAsk {
    std::string path;                   // the model: a resolved model file, or a model folder
    std::optional<std::string> prompt;  // none: the engine's built-in prompt
    std::uint32_t maxTokens = 100;
    float temperature = 0.0f;
    bool stream = false;                // --stream
    std::uint32_t ctxSize = 0;          // --ctx-size (0: none given)
    CpuState prepared;                  // a folder's CPU state as the program read it (empty for a file)
};

// Reports the wired-memory policy a load applied: "[wired] mode=<mode>
// limit=<MiB> MB" at info level, or, when nothing was applied, "[wired]
// mode=<mode> declined (no gpu / empty live set)" at debug level.
void logWiredPolicy(const mlx_helpers::WiredPolicy& policy);

// What a load does beside building the model: the start-up load takes these
// from the command line, loads on demand always use the defaults.
struct LoadSettings {
    std::uint32_t tokenizeCacheEntries = 4;  // rendered prompts remembered per model (0: none)
    bool warmUp = true;                      // run the model once before its first request
};

// A request's own KV cache choices ("kv_quant", "kv_attn_mode"); absent
// fields take the server's.
struct KvOverride {
    std::optional<kv_quant::Options> quant;
    std::optional<bool> fused;  // attention reads the quantized cache in place
};

// What a token stream is started with at admission.
struct StreamRequest {
    std::span<const std::uint32_t> promptTokens;
    std::span<const std::uint32_t> contextTokens;
    std::span<const std::uint32_t> stopTokenIds;
    const SamplingOptions* sampling = nullptr;
    std::uint32_t maxTokens = 0;
    std::uint64_t stallTimeoutNs = 0;
    std::uint32_t topLogprobs = 0;
    const std::atomic<bool>* cancel = nullptr;  // the slot's abandoned flag
    KvOverride kv;
    bool toolsPresent = false;                  // the request carried tool definitions
    speculation::Plan speculation;              // the engine's own plan for the request
    // Other slots of the model decode beside this one (running, or admitted
    // with it): an engine may then plan for its shared decode step.
    bool sharesModel = false;
    // Feature rows for the prompt's image and audio placeholders (empty:
    // none); a stream with features neither restores nor stores a prefix.
    mx::array visionFeatures;
    // Multimodal rotary positions of the prompt (Qwen-VL models); null: none.
    std::shared_ptr<const transformer::MropePositions> mrope;
};

// What the media encoder of a loaded model takes.
struct MediaEncoder {
    bool images = false;
    bool audio = false;
};

// The draft models a loaded text model holds.
struct DraftersHeld {
    bool assistant = false;  // an assistant drafter
    bool block = false;      // a block drafter
    std::uint32_t blockSize = 0;
    std::optional<std::string> path;  // the drafter's folder
};

// The tokens of one slot. A stream owns its prefill (done when it is
// created), its stop set, token budget and stall time-out, and reports its
// own finish reason when it ends.
class TokenStream {
public:
    virtual ~TokenStream() = default;
    // One decode step: a token, or none when the stream has ended (finishReason()
    // or slotError() says why). An error fails the whole decode phase.
    virtual base::Result<std::optional<std::uint32_t>> next() = 0;
    // True when the token next() returned last was the final one: the slot ends
    // in the same step instead of at the next call.
    virtual bool ended() const { return false; }
    virtual std::string finishReason() const = 0;
    // The error of this slot alone that ended the stream; none when it ended normally.
    virtual std::optional<std::string> slotError() const { return std::nullopt; }
    // Every token generated so far, in order.
    virtual std::span<const std::uint32_t> generatedTokens() const = 0;
    // Whether the scheduler cuts the stream when its output falls into a repetition loop.
    virtual bool watchesRepetition() const { return true; }
    // Whether the stream decodes in blocks (nextBlock) instead of one token
    // per step: a speculative mode hands out the tokens it verified together,
    // a diffusion model a committed canvas.
    virtual bool stepsInBlocks() const { return false; }
    // One block step: the step's tokens in order, or none when the stream has
    // ended (as next()); ended() after a block tells whether it was the last.
    // The scheduler applies stop ids (the slot's and the stream's own,
    // isStopToken) and the token budget inside the block. Error Cancelled:
    // the slot was given up during the step, which publishes nothing.
    virtual base::Result<std::optional<std::vector<std::uint32_t>>> nextBlock() {
        auto token = next();
        if (!token) return std::unexpected(token.error());
        if (!*token) return std::nullopt;
        return std::vector<std::uint32_t>{**token};
    }
    // Whether `token` is one of the stream's own stop ids (the model's end tokens).
    virtual bool isStopToken(std::uint32_t token) const {
        (void)token;
        return false;
    }
    // At the slot's finish: logs what the stream's speculative decoding did.
    virtual void logSpecStats() const {}
    // The log-probability entry of the token next() returned last, handed over once.
    virtual std::optional<LogprobEntry> takePendingLogprob() { return std::nullopt; }
    // Whether the stream may take its decode steps together with other
    // batchable streams of its model (Engine::nextTogether).
    virtual bool batchable() const { return false; }
    // Prompt tokens restored from a cache, and prompt tokens prefilled.
    virtual std::uint32_t restoredLength() const { return 0; }
    virtual std::uint32_t prefilledLength() const = 0;
    // At the finish of a slot whose output is worth keeping, before its reader
    // wakes: stores the sequence state for later prompts sharing its prefix.
    virtual void commitState() {}
    // After the reader has been woken: slower follow-up work on the stored state.
    virtual void persistState() {}
};

class Engine {
public:
    virtual ~Engine() = default;
    // Whether the engine serves the model at `path` (a folder or a model
    // file). The engines are asked in order and the first that accepts a
    // path serves it (engineFor), so an engine may accept what a later one
    // would too.
    virtual bool accepts(const std::string& path) const = 0;
    // What the engine says of itself; the default names nothing.
    virtual EngineFacts facts() const { return {}; }
    // The context of a model's sessions for --ctx-size `ctxSize` (0: none
    // given), for an engine that gives every session the same context; the
    // default is ctxSize itself.
    virtual std::uint32_t sessionContext(std::uint32_t ctxSize) const { return ctxSize; }
    // CPU state of a model (configuration, tokenizer, chat configuration); any thread.
    virtual base::Result<CpuState> preload(const std::string& path, std::uint32_t ctxSize) = 0;
    // Peak resident bytes of loading a media model; 0 for text models or when unknown.
    virtual std::uint64_t mediaPeak(const model_registry::LoadedModel& entry) {
        (void)entry;
        return 0;
    }
    // Called on the inference thread as a load begins, before its memory pre-flight.
    virtual void beforeLoad(const model_registry::LoadedModel& entry) { (void)entry; }
    // Whether the engine plans its own memory: the scheduler then checks no
    // free memory before a load, and the server shows a model's memory as
    // its file's bytes and contextBytes instead of the array runtime's figures.
    virtual bool plansOwnMemory() const { return false; }
    // The memory a context of `contextTokens` takes beside the weights of a
    // loaded model, as an engine that plans its own memory plans it; 0 where
    // the engine plans none (the default).
    virtual std::uint64_t contextBytes(const model_registry::LoadedModel& entry, std::uint32_t contextTokens) const {
        (void)entry;
        (void)contextTokens;
        return 0;
    }
    // Builds the entry's engine record and text codec (and makes the CPU
    // state its own) on the inference thread, warming the model up when
    // `warmUp`; the resident byte count. A failed load may leave a partial
    // record: the scheduler unloads it.
    virtual base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const CpuState& cpu, bool warmUp) = 0;
    // Whether a model serves one slot at a time: later submissions wait until
    // the slot before them has been handed back.
    virtual bool oneSlotAtATime() const { return false; }
    // Refuses tokens the loaded model cannot take (at submission, on the
    // request thread). Errors: InvalidTokenId.
    virtual base::Result<void> checkTokens(const model_registry::LoadedModel& entry,
                                           std::span<const std::uint32_t> tokens) const {
        (void)entry;
        (void)tokens;
        return {};
    }
    // The speculative decoding of one request, planned on the request thread
    // before submission from what the request and the server ask and what the
    // model holds (logging its choices); the scheduler hands the plan to the
    // slot's stream unread. Engines that decode no drafts plan none, which is
    // this default.
    virtual speculation::Plan planSpeculation(const model_registry::LoadedModel& entry, const speculation::Ask& ask,
                                              std::span<const std::uint32_t> prompt) const {
        (void)entry;
        (void)ask;
        (void)prompt;
        return {};
    }
    // The prefill pre-flight (on the request thread, before submission):
    // error AttentionMemory, whose detail is the client's message, when the
    // prompt's prefill would not fit in memory. Engines that plan their own
    // memory refuse nothing, which is this default.
    virtual base::Result<void> checkPrefill(const model_registry::LoadedModel& entry, std::uint64_t promptTokens,
                                            const KvOverride& kv) const {
        (void)entry;
        (void)promptTokens;
        (void)kv;
        return {};
    }
    // Refuses KV cache choices the loaded model cannot take (at submission,
    // on the request thread), such as a quantized cache whose group does
    // not divide the model's head size (KVHeadDimNotGrouped).
    virtual base::Result<void> checkKv(const model_registry::LoadedModel& entry, const KvOverride& kv) const {
        (void)entry;
        (void)kv;
        return {};
    }
    // Creates (and prefills) the token stream of an admitted slot on the inference thread.
    virtual base::Result<std::unique_ptr<TokenStream>> startStream(model_registry::LoadedModel& entry,
                                                                   const StreamRequest& request) = 0;
    // One decode step of several batchable streams of one model, in one
    // forward pass where the engine can: result i is what streams[i]->next()
    // would have returned (a token, or none when the stream has ended), so a
    // stream decodes the same tokens together as alone. An error fails the
    // whole decode phase. The default steps each stream alone.
    virtual base::Result<std::vector<std::optional<std::uint32_t>>> nextTogether(
        model_registry::LoadedModel& entry, std::span<TokenStream* const> streams) {
        (void)entry;
        std::vector<std::optional<std::uint32_t>> results;
        for (TokenStream* stream : streams) {
            auto step = stream->next();
            if (!step) return std::unexpected(step.error());
            results.push_back(*step);
        }
        return results;
    }
    // Whether a window of 1,024 generated tokens is a degenerate near-repeat.
    virtual bool nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) {
        (void)window;
        return false;
    }
    // The draft models of a loaded model (none by default).
    virtual DraftersHeld drafters(const model_registry::LoadedModel& entry) const {
        (void)entry;
        return {};
    }
    // Whether a loaded model keeps a hot prefix cache.
    virtual bool keepsPrefixCache(const model_registry::LoadedModel& entry) const {
        (void)entry;
        return false;
    }
    // What a loaded model's media encoder takes (encodeMedia): images, and
    // audio clips too; nothing without an encoder, the default.
    virtual MediaEncoder mediaEncoder(const model_registry::LoadedModel& entry) const {
        (void)entry;
        return {};
    }
    // Encodes a vision job's images and clips into its features and counts, on
    // the inference thread. Errors: VisionEncoderNotLoaded (the model has no
    // vision encoder, the default), EmptyImages (nothing to encode), and
    // those of the encoder.
    virtual base::Result<void> encodeMedia(model_registry::LoadedModel& entry, VisionJob& job) {
        (void)entry;
        (void)job;
        return base::fail("VisionEncoderNotLoaded");
    }
    // The draft depth of a loaded model's own multi-token-prediction head
    // (the one its load logged); 0 without a head.
    virtual std::uint32_t mtpDepth(const model_registry::LoadedModel& entry) const {
        (void)entry;
        return 0;
    }
    // One embedding vector per tokenized input, on the inference thread.
    virtual base::Result<std::vector<std::vector<float>>> computeEmbeddings(
        model_registry::LoadedModel& entry, std::span<const std::vector<std::uint32_t>> inputs) {
        (void)entry;
        (void)inputs;
        return base::fail("EmbeddingsNotSupported");
    }
    // Answers one prompt without the server, writing the answer to standard
    // output, and returns the exit status. Errors: those of the engine's
    // open and generation; UnsupportedModel for an engine without such an
    // answer (the default).
    virtual base::Result<int> answerOnce(const OneShotAsk& ask) {
        (void)ask;
        return base::fail("UnsupportedModel", "no one-shot answer");
    }
};

// The engine that serves `path`: the first of `engines` that accepts it, or
// null when none does. For a GGUF file it logs the choice with the facts of
// the file it read ("[gguf] engine: <name> (arch=…, …)").
Engine* engineFor(const std::string& path, std::span<const std::shared_ptr<Engine>> engines);

// The record of the entry's engine as the engine's own type, or null when
// another engine (or none) serves the entry.
template <class Record>
Record* recordOf(const model_registry::LoadedModel& entry) {
    return dynamic_cast<Record*>(entry.engine_record.get());
}

}  // namespace scheduler
