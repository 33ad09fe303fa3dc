#pragma once
// The array-runtime text path of the scheduler: prepares and loads native
// model folders (decoder models and BERT encoders) and runs one generator
// per request slot, each over a KV cache of its own.
//
//   config.native = std::make_shared<generate::NativeTextBackend>();
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "chat/json_grammar.h"
#include "generate/kv_serving.h"
#include "mx/array.h"
#include "scheduler/engine.h"

namespace transformer {
struct Transformer;
}

namespace generate {

class NativeTextBackend : public scheduler::NativeBackend {
public:
    // kv: the server's KV cache storage and attention mode for every slot.
    explicit NativeTextBackend(KvServing kv = {}) : kv_(kv) {}
    // Configuration, tokenizer and chat configuration of a model folder.
    // Errors: those of reading config.json and the tokenizer.
    base::Result<scheduler::CpuState> preload(const std::string& path, std::uint32_t ctxSize) override;
    std::uint64_t mediaPeak(const model_registry::LoadedModel& entry) override;
    // Weights, the model record and the reserved-token mask, then the warm-up
    // when asked (a failed warm-up is logged and the load goes on); the
    // resident byte count is the weights' size.
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool warmUp) override;
    // Errors: ModelNotLoaded, NotAGenerativeModel (an encoder), and those of
    // the generator's prefill.
    base::Result<std::unique_ptr<scheduler::Generator>> startGenerator(
        model_registry::LoadedModel& entry, const scheduler::GeneratorRequest& request) override;
    // The same with a request's KV overrides. A cache the model's head size
    // cannot hold in the chosen scheme fails the request with the cache's
    // error (e.g. "KVHeadDimNotGrouped").
    base::Result<std::unique_ptr<scheduler::Generator>> startGeneratorWith(model_registry::LoadedModel& entry,
                                                                         const scheduler::GeneratorRequest& request,
                                                                         const KvRequest& kv);
    bool nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) override;
    // Over the model's own sequence state, emptied first. Errors: ModelNotLoaded
    // and those of the embeddings batch.
    base::Result<std::vector<std::vector<float>>> computeEmbeddings(
        model_registry::LoadedModel& entry, std::span<const std::vector<std::uint32_t>> inputs) override;

private:
    KvServing kv_;
    // Per loaded model record (inference thread only): the suppression mask
    // and the token bytes for schema-constrained requests.
    std::unordered_map<const transformer::Transformer*, mx::array> masks_;
    std::unordered_map<const transformer::Transformer*, std::shared_ptr<json_grammar::TokenTable>> tokenTables_;
};

}  // namespace generate
