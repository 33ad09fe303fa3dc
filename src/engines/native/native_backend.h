#pragma once
// The array-runtime engine of the scheduler: prepares and loads native model
// folders (decoder models and BERT encoders) and runs one token stream per
// request slot, each over a KV cache of its own.
//
//   config.engines.push_back(std::make_shared<engines::native::NativeTextBackend>());
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "constrained/json_grammar.h"
#include "generate/draft_models.h"
#include "generate/kv_serving.h"
#include "kv/prefix_cache.h"
#include "mx/array.h"
#include "scheduler/engine.h"
#include "vision/vision.h"

namespace weight_map {
struct WeightMap;
}
namespace mtp {
struct MtpModel;
}
namespace generate {
class DsparkStages;
}
namespace transformer {
struct Transformer;
}

namespace engines::native {

// What a loaded model folder keeps resident: its weights, the model built
// over them (freed first), and what requests of a chat model need beside it.
struct NativeRecord : model_registry::EngineRecord {
    std::shared_ptr<weight_map::WeightMap> weights;
    std::shared_ptr<transformer::Transformer> transformer;
    generate::DraftModels drafts;                                       // the drafter requests may draft with
    std::optional<mx::array> suppressMask;                    // reserved tokens never sampled
    std::shared_ptr<constrained::TokenTable> tokenTable;     // token bytes for schema-constrained requests
    // Prompt states of finished requests (none when the prefix cache is off).
    std::unique_ptr<prefix_cache::HotPrefixCache> prefixCache;
    // What stored states must look like to be restored from disk (when the model has a disk tier).
    std::optional<kv_disk_cache::KvGeometry> kvGeometry;
    // The vision tower over the weights (none: the model takes no images).
    std::optional<vision::VisionEncoder> vision;
    // The model's multi-token-prediction head, bound to the model (none when
    // the folder has none, it failed to load or bind, or --no-mtp).
    std::shared_ptr<mtp::MtpModel> mtpHead;
    // A DeepSeek-V4 model's draft stages as request plans see them (none for
    // other families).
    std::shared_ptr<generate::DsparkStages> dspark;
};

// The server's multi-token-prediction choices for the heads its loads bind.
struct MtpServing {
    bool enabled = true;      // --no-mtp clears it
    std::uint32_t depth = 0;  // --mtp-depth (0: adaptive)
};

class NativeTextBackend : public scheduler::Engine {
public:
    // kv: the server's KV cache storage and attention mode for every slot.
    // mtp: whether a model's multi-token-prediction head is loaded, and its depth.
    // drafters: the drafter every model load looks for.
    explicit NativeTextBackend(generate::KvServing kv = {}, MtpServing mtp = {}, generate::DrafterSettings drafters = {})
        : kv_(kv), mtp_(mtp), drafters_(std::move(drafters)) {}
    // Everything but GGUF files.
    bool accepts(const std::string& path) const override;
    scheduler::EngineFacts facts() const override { return {.name = "mlx", .title = "", .ggufFiles = false}; }
    // Configuration, tokenizer and chat configuration of a model folder.
    // Errors: those of reading config.json and the tokenizer.
    base::Result<scheduler::CpuState> preload(const std::string& path, std::uint32_t ctxSize) override;
    // The folder's text codec, the weights, the model record, the vision tower (when the configuration
    // declares one and vision is not switched off; a checkpoint without its
    // tensors loads with vision off and a warning), the reserved-token mask,
    // the drafter, the model's multi-token-prediction head (a head that fails
    // to load or bind is logged and left out), then the warm-up when asked (a
    // failed warm-up is logged and the load goes on); the resident byte count
    // is the weights' size. Errors: those of the weights, the model and the
    // drafter.
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool warmUp) override;
    // The plan from the model's MTP head and drafters (generate/speculation_plan.h).
    speculation::Plan planSpeculation(const model_registry::LoadedModel& entry, const speculation::Ask& ask,
                                      std::span<const std::uint32_t> prompt) const override;
    // The attention memory estimate of the prompt against the memory ceiling
    // (attention_preflight.h).
    base::Result<void> checkPrefill(const model_registry::LoadedModel& entry, std::uint64_t promptTokens,
                                    const scheduler::KvOverride& kv) const override;
    // KVHeadDimNotGrouped when the slot's quantized cache (the request's or
    // the server's scheme) has groups that do not divide a head.
    base::Result<void> checkKv(const model_registry::LoadedModel& entry, const scheduler::KvOverride& kv) const override;
    // Errors: ModelNotLoaded, NotAGenerativeModel (an encoder), and those of
    // the generator's prefill. The request's KV overrides choose the slot's
    // cache; a cache the model's head size cannot hold in the chosen scheme
    // fails the request with the cache's error (e.g. "NonPowerOfTwoHeadDim").
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(
        model_registry::LoadedModel& entry, const scheduler::StreamRequest& request) override;
    // One forward pass for the streams whose next token needs one (the
    // others hand out what a pipelined step left pending, or end).
    // Errors: ModelNotLoaded, InvalidBatch, and those of the forward pass.
    base::Result<std::vector<std::optional<std::uint32_t>>> nextTogether(
        model_registry::LoadedModel& entry, std::span<scheduler::TokenStream* const> streams) override;
    scheduler::MediaEncoder mediaEncoder(const model_registry::LoadedModel& entry) const override;
    // Errors: VisionEncoderNotLoaded, EmptyImages, and those of vision::encodeMedia.
    base::Result<void> encodeMedia(model_registry::LoadedModel& entry, scheduler::VisionJob& job) override;
    bool nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) override;
    bool keepsPrefixCache(const model_registry::LoadedModel& entry) const override;
    scheduler::DraftersHeld drafters(const model_registry::LoadedModel& entry) const override;
    std::uint32_t mtpDepth(const model_registry::LoadedModel& entry) const override;
    // Over the model's own sequence state, emptied first. Errors: ModelNotLoaded
    // and those of the embeddings batch.
    base::Result<std::vector<std::vector<float>>> computeEmbeddings(
        model_registry::LoadedModel& entry, std::span<const std::vector<std::uint32_t>> inputs) override;
    // The prompt answered by one_shot.h's run over the folder's CPU state as
    // the program prepared it (which the ask must carry: UnsupportedModel
    // otherwise), with the engine's MTP settings.
    base::Result<int> answerOnce(const scheduler::OneShotAsk& ask) override;

private:
    generate::KvServing kv_;
    MtpServing mtp_;
    generate::DrafterSettings drafters_;
};

}  // namespace engines::native
