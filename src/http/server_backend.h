#pragma once
// What the HTTP server needs of the scheduler and the model registry, as one
// interface. The serving entry implements it over scheduler::Scheduler and
// model_registry::ModelRegistry; tests implement it with plain records.
//
// Every call is made from a connection thread, except start() and stop(),
// which the listener calls from the thread running http::serve.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace model_registry {
struct LoadedModel;
}

namespace http {

// The media kind an architecture word names.
enum class MediaKind : std::uint8_t { image = 0, audio = 1, video = 2, mesh = 3 };

enum class EntryState : std::uint8_t { unloaded = 0, loading = 1, ready = 2, error = 3, evicting = 4 };

std::string_view entryStateName(EntryState state);

// The parsed configuration of a model, as far as the endpoints read it.
struct ConfigSummary {
    std::string modelType;
    std::uint32_t vocabSize = 0;
    std::uint32_t hiddenSize = 0;
    std::uint32_t numLayers = 0;
    std::uint32_t numAttentionHeads = 0;
    std::uint32_t numKeyValueHeads = 0;
    std::uint32_t headDim = 0;
    std::uint32_t quantBits = 0;
    std::uint32_t quantGroupSize = 0;
    std::uint32_t maxPositionEmbeddings = 0;
    std::uint32_t intermediateSize = 0;
    std::uint32_t moeIntermediateSize = 0;
    std::uint32_t sharedExpertIntermediateSize = 0;
    std::uint32_t numExperts = 0;
    std::uint32_t ctxOverride = 0;  // the model's own context size (a GGUF engine's), 0 = none
    std::uint32_t autoContext = 0;  // the cached automatic context size, 0 = not computed
    std::optional<float> genTemperature;
    std::optional<float> genTopP;
    std::optional<std::uint32_t> genTopK;
    bool encoderOnly = false;
    bool embeddingPooling = false;
};

// The summary of an unloaded model read from its folder's config.json.
struct StubMeta {
    std::uint32_t vocabSize = 0;
    std::uint32_t hiddenSize = 0;
    std::uint32_t numLayers = 0;
    std::uint32_t maxPositionEmbeddings = 0;
    std::uint32_t quantBits = 0;
    bool moe = false;
    bool vision = false;
    bool chat = false;            // the folder has a chat template
    bool embedding = false;       // bidirectional attention or a "bert" type
    bool pooling = false;         // pooling declared or 1_Pooling/config.json present
    bool embeddingByName = false; // the folder name marks an embedding model
};

// What a media model is, as the model list and the properties show it in
// place of a language model's shape.
struct MediaSummary {
    std::string kind;          // "image", "speech", "music", "video" or "3d"
    std::string backend;       // the engine's name ("FLUX.2-klein", "Kokoro")
    std::string architecture;  // the pack's model-type word
    std::vector<std::string> inputs;  // the input modalities of its requests
    // A JSON object: what a request may ask of the loaded engine (sizes,
    // steps, durations with their bounds; voices). Empty until it is loaded.
    std::string takes;
    std::optional<std::string> unavailable;  // why this build cannot serve it
};

// One registry entry as the model list, load answers and properties show it.
struct ModelSummary {
    std::string name;
    std::string path;
    std::string arch;  // architecture word recorded at registration
    std::optional<MediaKind> archMedia;  // the media kind the architecture word names, if any
    std::optional<std::uint64_t> bytesOnDisk;
    EntryState state = EntryState::unloaded;
    std::uint64_t bytesResident = 0;
    std::uint64_t lastUse = 0;
    std::optional<std::string> errorText;
    std::optional<ConfigSummary> config;  // present once the CPU state exists
    std::optional<std::string> chatTemplate;  // present with the chat configuration
    std::optional<StubMeta> stub;  // for entries shown in catalogue form; none when unreadable
    std::optional<MediaSummary> media;  // present for a media model
    // What is resident.
    std::string engine;      // the serving engine's name ("mlx"); empty: none, or one listings do not name
    bool ggufFiles = false;  // the engine serves single GGUF files (a GGUF chat model)
    bool ownMemory = false;  // the engine plans its own memory (shown as the file's bytes and contextBytes)
    bool languageModel = false;  // any text engine, or an entry that is not a media stub
    bool imageEngine = false;
    bool audioEngine = false;
    bool audioIsMusic = false;
    bool videoEngine = false;
    bool meshEngine = false;
    bool visionEncoder = false;
    bool visionTakesAudio = false;
    bool drafter = false;  // a drafter or a block drafter
    std::optional<std::string> drafterPath;
    bool mtp = false;
};

// A model made ready for one request, holding one counted reference.
struct ModelLease {
    model_registry::LoadedModel* entry = nullptr;  // the registry's entry (null in tests)
    std::string name;
};

// Figures of the scheduler and the array runtime for gauges and properties.
struct RuntimeFigures {
    std::uint64_t requestsRunning = 0;
    std::uint64_t requestsWaiting = 0;
    std::uint64_t generationTokensInFlight = 0;
    std::uint64_t prefillTokensInFlight = 0;
    std::uint64_t requestsPrefilling = 0;
    std::uint64_t activeBytes = 0;
    std::uint64_t peakBytes = 0;
    std::uint64_t cacheBytes = 0;
};

// What memory allows for one model's context, as the backend's memory planning computes it.
struct ContextPlan {
    std::uint32_t automatic = 0;      // the automatic context size
    std::uint64_t ceilingTokens = 0;  // tokens the memory left holds
    std::uint64_t share = 0;          // the share of ceilingTokens the automatic size takes, before the model's maximum
    std::uint64_t maxSafe = 0;        // ceilingTokens capped by the model's maximum
};

class ModelBackend {
public:
    virtual ~ModelBackend() = default;

    // Starts the inference thread and waits until the start model's load ended (LoadFailed).
    virtual base::Result<void> start() = 0;
    // Cancels every pending and active slot (first step of shutdown).
    virtual void cancelAll() = 0;
    // Stops and joins the inference thread and unloads every model.
    virtual void stop() = 0;

    virtual std::optional<std::string> defaultModel() = 0;
    // Exact-name lookup; no reference taken.
    virtual std::optional<ModelSummary> peek(std::string_view id) = 0;
    // Every entry, read under the registry lock (catalogue entries with their stub metadata).
    virtual std::vector<ModelSummary> listModels() = 0;
    // Why discovery passed over the model folder that would be named `id`
    // ("config.json: number overflow parsing '1e400'"); none when it did not.
    virtual std::optional<std::string> skipReason(std::string_view) { return std::nullopt; }

    // Makes the model ready (empty or "vantor": the default model) and takes one reference.
    // Errors: UnknownModelId, LoadFailed, NoDefaultModel, InsufficientMemory, NotLoaded,
    // NotEnoughMemory, Shutdown, or another.
    virtual base::Result<ModelLease> ensureLoaded(std::string_view id) = 0;
    // Gives back the reference of a lease.
    virtual void release(ModelLease& lease) = 0;
    virtual ModelSummary summaryOf(const ModelLease& lease) = 0;

    // Registers (when new) the model folder or file at an absolute path and returns its name.
    // Errors: InvalidModelPath, ModelDirNotFound, UnsupportedArch, UnsupportedQuantMode,
    // IncompleteMediaPack, or another.
    virtual base::Result<std::string> registerByPath(std::string_view path) = 0;
    virtual base::Result<void> setDefault(std::string_view name) = 0;
    // Unloads a model (empty or "vantor": the default), waiting for its requests to finish.
    // Errors: UnknownModelId, NoDefaultModel, Shutdown, or another.
    virtual base::Result<void> unload(std::string_view id) = 0;
    // Registers models that appeared in the model roots; returns how many were added.
    virtual base::Result<std::uint32_t> rescan() = 0;

    virtual RuntimeFigures figures() = 0;
    // Whether the model the server started with keeps a hot prefix cache.
    virtual bool startModelKeepsPrefixCache() { return false; }
    // What memory allows for a model's context now (not cached).
    virtual ContextPlan contextPlan(const ConfigSummary& config) = 0;
    // The memory a context of `contextTokens` takes beside the weights of the
    // lease's model, as its engine plans it (0 where the engine plans none).
    virtual std::uint64_t contextBytes(const ModelLease& lease, std::uint32_t contextTokens) = 0;
};

}  // namespace http
