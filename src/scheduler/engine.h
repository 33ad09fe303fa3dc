#pragma once
// What the scheduler needs of the engines that are not llama.cpp: the
// array-runtime text path (a step generator per slot) and media engines.
// The code that builds those models implements NativeBackend and hands it to
// the scheduler in its Config; without one, such models are refused.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace model { struct ModelConfig; }
namespace tokenizer { class Tokenizer; }
namespace chat { struct ChatConfig; }
namespace model_registry { struct LoadedModel; }

namespace scheduler {

struct SamplingOptions;

// One token's log-probability record: the chosen token's value and the alternatives.
struct LogprobEntry {
    struct Alternative {
        std::uint32_t token = 0;
        float logprob = 0.0f;
    };
    std::vector<Alternative> alternatives;
    float logprob = 0.0f;
};

// The engine a GGUF file is routed to.
enum class GgufRoute : std::uint8_t { none, llama, keel };

// A model's CPU state, prepared on the requesting thread before a load.
struct CpuState {
    std::shared_ptr<model::ModelConfig> config;
    std::shared_ptr<tokenizer::Tokenizer> tokenizer;
    std::shared_ptr<chat::ChatConfig> templates;
    GgufRoute route = GgufRoute::none;
    std::string ggufPath;  // the resolved .gguf file when routed to a GGUF engine
};

// What a load does beside building the model: the start-up load takes these
// from the command line, loads on demand always use the defaults.
struct LoadSettings {
    std::uint32_t tokenizeCacheEntries = 4;  // rendered prompts remembered per model (0: none)
    bool warmUp = true;                      // run the model once before its first request
};

// What a generator is started with at admission.
struct GeneratorRequest {
    std::span<const std::uint32_t> promptTokens;
    std::span<const std::uint32_t> contextTokens;
    std::span<const std::uint32_t> stopTokenIds;
    const SamplingOptions* sampling = nullptr;
    std::uint32_t maxTokens = 0;
    std::uint64_t stallTimeoutNs = 0;
    std::uint32_t topLogprobs = 0;
    const std::atomic<bool>* cancel = nullptr;  // the slot's abandoned flag
};

// The per-slot text generator of the array-runtime path. It owns its
// prefill (done when it is created), its stop set, token budget and stall
// time-out, and reports its own finish reason when it ends.
class Generator {
public:
    virtual ~Generator() = default;
    // One decode step: a token, or none when the generator has ended (finishReason() says why).
    virtual base::Result<std::optional<std::uint32_t>> next() = 0;
    // Every token generated so far, in order.
    virtual std::span<const std::uint32_t> generatedTokens() const = 0;
    virtual std::string finishReason() const = 0;
    // The log-probability entry of the token next() returned last, handed over once.
    virtual std::optional<LogprobEntry> takePendingLogprob() { return std::nullopt; }
    // Prompt tokens restored from a prefix cache, and prompt tokens prefilled.
    virtual std::uint32_t restoredLength() const { return 0; }
    virtual std::uint32_t prefilledLength() const = 0;
};

class NativeBackend {
public:
    virtual ~NativeBackend() = default;
    // CPU state of a model folder (configuration, tokenizer, chat configuration); any thread.
    virtual base::Result<CpuState> preload(const std::string& path, std::uint32_t ctxSize) = 0;
    // Peak resident bytes of loading a media model; 0 for text models or when unknown.
    virtual std::uint64_t mediaPeak(const model_registry::LoadedModel& entry) = 0;
    // Builds the entry's resident parts on the inference thread (warming the
    // model up when `warmUp`); the resident byte count.
    virtual base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const CpuState& cpu, bool warmUp) = 0;
    // Creates (and prefills) the generator of an admitted slot on the inference thread.
    virtual base::Result<std::unique_ptr<Generator>> startGenerator(model_registry::LoadedModel& entry,
                                                                    const GeneratorRequest& request) = 0;
    // Whether a window of 1,024 generated tokens is a degenerate near-repeat.
    virtual bool nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) = 0;
    // One embedding vector per tokenized input, on the inference thread.
    virtual base::Result<std::vector<std::vector<float>>> computeEmbeddings(
        model_registry::LoadedModel& entry, std::span<const std::vector<std::uint32_t>> inputs) {
        (void)entry;
        (void)inputs;
        return base::fail("EmbeddingsNotSupported");
    }
};

}  // namespace scheduler
