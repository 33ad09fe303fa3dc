#include "generate/native_backend.h"

#include <algorithm>
#include <vector>

#include "chat/chat_config.h"
#include "base/logger.h"
#include "base/settings.h"
#include "base/switches.h"
#include "generate/embeddings.h"
#include "generate/forward_ubench.h"
#include "generate/generator.h"
#include "generate/prefix_state.h"
#include "generate/sampling.h"
#include "generate/schema_constraint.h"
#include "generate/suppress_mask.h"
#include "generate/transformer_forward.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"
#include "tokenizer/tokenizer.h"
#include "transformer/bert_encoder.h"
#include "transformer/transformer.h"

namespace generate {
namespace {

// One request slot's generator with the sequence state it runs against.
class NativeStream : public scheduler::TokenStream {
public:
    NativeStream(transformer::Transformer& model, kv::KVCache cache,
                  std::unique_ptr<SchemaConstraint> schema, std::shared_ptr<const constrained::TokenTable> table,
                  prefix_cache::HotPrefixCache* prefixCache, const kv_disk_cache::KvGeometry* geometry)
        : cache_(std::move(cache)),
          forward_(model, cache_),
          table_(std::move(table)),
          schema_(std::move(schema)),
          prefixCache_(prefixCache),
          geometry_(geometry) {}

    base::Result<void> start(const tokenizer::Tokenizer* tok, std::span<const std::uint32_t> prompt,
                             std::span<const std::uint32_t> stops, const scheduler::StreamRequest& request,
                             SamplingParams sampling) {
        sampling.schema = schema_.get();
        GenerateOptions options;
        options.cancelFlag = request.cancel;
        options.logprobCount = request.topLogprobs;
        options.ssmCheckpointStride = base::settings::get().ssm_checkpoint_stride;
        options.ssmCheckpointMax = base::settings::get().ssm_checkpoint_max;
        context_.assign(prompt.begin(), prompt.end());
        tools_ = request.toolsPresent;
        if (prefixCache_) {
            const model::ModelConfig& config = forward_.config();
            const bool recurrent = config.is_hybrid || config.full_attention_interval != 0;
            restored_ = static_cast<std::uint32_t>(restorePrefixState(
                *prefixCache_, cache_, recurrent, forward_.hybridStates(), geometry_, prompt, tools_));
            forward_.syncPosition();
            options.cachedPrefixLen = restored_;
        }
        auto gen = generate::Generator::initWithOptions(forward_, tok, prompt.subspan(restored_), request.maxTokens,
                                                        sampling, stops, options);
        if (!gen) return std::unexpected(gen.error());
        gen_.emplace(std::move(*gen));
        gen_->stallTimeoutNs = request.stallTimeoutNs;
        gen_->logprobCount = request.topLogprobs;
        prefilled_ = static_cast<std::uint32_t>(prompt.size()) - restored_;
        return {};
    }

    void commitState() override {
        if (!prefixCache_ || !gen_) return;
        std::vector<std::uint32_t> tokens = context_;
        tokens.insert(tokens.end(), gen_->outputTokens.begin(), gen_->outputTokens.end());
        commitPrefixState(*prefixCache_, cache_, tokens, tools_, gen_->takeSsmCheckpoints());
    }
    void persistState() override {
        if (prefixCache_) persistPrefixState(*prefixCache_);
    }

    base::Result<std::optional<std::uint32_t>> next() override {
        auto token = gen_->next();
        fresh_ = token && *token && gen_->lastLogprobs.present;
        return token;
    }
    std::span<const std::uint32_t> generatedTokens() const override { return gen_->outputTokens; }
    std::string finishReason() const override { return gen_->finishReason; }
    std::optional<scheduler::LogprobEntry> takePendingLogprob() override {
        if (!fresh_) return std::nullopt;
        fresh_ = false;
        scheduler::LogprobEntry entry;
        entry.logprob = gen_->lastLogprobs.chosen;
        for (const LogprobEntry& e : gen_->lastLogprobs.entries) entry.alternatives.push_back({e.token, e.logprob});
        return entry;
    }
    std::uint32_t prefilledLength() const override { return prefilled_; }
    bool batchable() const override { return batchable_; }
    std::uint32_t restoredLength() const override { return restored_; }
    void allowFusedKvAttention(bool on) { forward_.context().allow_fused_kv_attn = on; }
    void setBatchable(bool on) { batchable_ = on; }

    // The generator's side of a step shared with other streams (nextTogether).
    base::Result<Generator::SharedStep> beginSharedStep() { return gen_->beginSharedStep(); }
    base::Result<std::uint32_t> finishSharedStep(const mx::array& logits) { return gen_->finishSharedStep(logits); }
    kv::KVCache& cache() { return cache_; }

private:
    kv::KVCache cache_;
    TransformerForward forward_;
    std::shared_ptr<const constrained::TokenTable> table_;  // kept alive for the constraint
    std::unique_ptr<SchemaConstraint> schema_;
    std::optional<generate::Generator> gen_;
    prefix_cache::HotPrefixCache* prefixCache_ = nullptr;  // the model's, which outlives its slots
    const kv_disk_cache::KvGeometry* geometry_ = nullptr;   // the same
    std::vector<std::uint32_t> context_;
    bool tools_ = false;
    std::uint32_t restored_ = 0;
    std::uint32_t prefilled_ = 0;
    bool fresh_ = false;
    bool batchable_ = false;
};

// Whether the model's decode steps can run several sequences in one pass:
// the standard decoder stack only (no encoder, hybrid, interleaved-attention
// or mixture-of-experts model).
bool batchableModel(const transformer::Transformer& model) {
    const model::ModelConfig& c = model.config;
    return !model.bert && !model.moe && model.hybrid_layers.empty() && !model.layers.empty() && !c.bidirectional_attention &&
           !c.is_hybrid && c.num_experts == 0 && c.full_attention_interval == 0;
}

// The stop tokens the vocabulary knows beside the configuration's: the chat
// configuration's end token, "<|endoftext|>" and "<pad>" when its id is not 0.
void addStopTokens(model::ModelConfig& config, const tokenizer::Tokenizer& tok, const chat::ChatConfig& chat) {
    std::vector<std::optional<std::uint32_t>> offered = {tok.tokenId("<|endoftext|>")};
    if (chat.eos_token) offered.insert(offered.begin(), tok.tokenId(*chat.eos_token));
    if (auto pad = tok.tokenId("<pad>"); pad && *pad != 0) offered.push_back(pad);
    for (const auto& id : offered)
        if (id) config.appendEosUnique(*id);
}

std::vector<std::uint32_t> eosIds(const model::ModelConfig& cfg, const tokenizer::Tokenizer* tok) {
    std::vector<std::uint32_t> ids(cfg.eos_token_ids.begin(), cfg.eos_token_ids.begin() + cfg.eos_count);
    if (tok && tok->eos_id && std::find(ids.begin(), ids.end(), *tok->eos_id) == ids.end()) ids.push_back(*tok->eos_id);
    return ids;
}

}  // namespace

base::Result<scheduler::CpuState> NativeTextBackend::preload(const std::string& path, std::uint32_t ctxSize) {
    auto cfg = model::parseConfig(path);
    if (!cfg) return std::unexpected(cfg.error());
    if (ctxSize != 0) cfg->ctx_size_override = ctxSize;
    auto tok = tokenizer::loadTokenizerAny(path);
    if (!tok) return std::unexpected(tok.error());
    scheduler::CpuState cpu;
    cpu.config = std::make_shared<model::ModelConfig>(std::move(*cfg));
    cpu.tokenizer = std::make_shared<tokenizer::Tokenizer>(std::move(*tok));
    auto chat = chat::loadChatConfig(path);
    if (chat) {
        cpu.templates = std::make_shared<chat::ChatConfig>(std::move(*chat));
    } else {
        base::logging::warn("[native] no chat configuration in {} ({})", path, chat.error().name);
        cpu.templates = std::make_shared<chat::ChatConfig>();
    }
    addStopTokens(*cpu.config, *cpu.tokenizer, *cpu.templates);
    return cpu;
}

bool NativeTextBackend::accepts(const std::string& path) const { return !model_discovery::isGgufModelPath(path); }

base::Result<std::uint64_t> NativeTextBackend::load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                                    bool warmUp) {
    scheduler::adoptCpuState(entry, cpu);
    auto weights = model::loadWeightsOpt(entry.path, false);
    if (!weights) return std::unexpected(weights.error());
    model::ModelConfig config = *cpu.config;
    model::resolveWeightPrefix(config, *weights);
    auto built = config.model_type == "bert" && !config.bidirectional_attention
                     ? transformer::initBertTransformer(config, *weights)
                     : transformer::Transformer::init(config, *weights);
    if (!built) return std::unexpected(built.error());
    auto record = std::make_unique<NativeRecord>();
    record->weights = std::make_shared<weight_map::WeightMap>(std::move(*weights));
    record->transformer = std::make_shared<transformer::Transformer>(std::move(*built));
    if (cpu.tokenizer && cpu.templates && !record->transformer->bert) {
        const std::vector<std::uint32_t> eos = eosIds(config, cpu.tokenizer.get());
        const std::uint32_t vocab = config.unpadded_vocab_size != 0 ? config.unpadded_vocab_size : config.vocab_size;
        if (auto mask = installSuppressMask(*cpu.tokenizer, cpu.templates->template_text, eos, vocab))
            record->suppressMask = *mask;
        record->tokenTable = std::make_shared<constrained::TokenTable>(constrained::TokenTable::fromTokenizer(
            *cpu.tokenizer, std::vector<std::int32_t>(eos.begin(), eos.end())));
    }
    if (!record->transformer->bert) record->prefixCache = buildPrefixCaches(config, entry.path);
    transformer::Transformer& model = *record->transformer;
    NativeRecord& kept = *record;
    entry.engine_record = std::move(record);
    if (!model.bert) {
        if (base::switches().compile_forward) model.compileForward();
        if (auto n = forwardUbenchCount(base::switches().decode_fwd_ubench)) runForwardUbench(model, *n);
    }
    if (warmUp) {
        if (auto warmed = model.warmup(); !warmed) {
            base::logging::warn("Warmup failed ({}); continuing without it \u2014 first request may be slow.",
                          warmed.error().name);
        }
    }
    if (kept.prefixCache && kept.prefixCache->disk) {
        // Without the geometry, disk restores take the tensors as they come.
        if (auto geometry = probeKvGeometry(model)) kept.kvGeometry = std::move(*geometry);
    }
    return scheduler::modelDiskBytes(entry.path);
}

base::Result<void> NativeTextBackend::checkKv(const model_registry::LoadedModel& entry,
                                              const scheduler::KvOverride& kv) const {
    if (!entry.config) return {};
    const kv_quant::Options opts = slotKvOptions(kv_, kv);
    for (std::uint32_t head : {entry.config->head_dim, entry.config->global_head_dim})
        if (head != 0)
            if (auto ok = kv::checkHeadGrouped(opts, head); !ok) return ok;
    return {};
}

base::Result<std::unique_ptr<scheduler::TokenStream>> NativeTextBackend::startStream(
    model_registry::LoadedModel& entry, const scheduler::StreamRequest& request) {
    NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || !record->transformer) return base::fail("ModelNotLoaded", entry.name);
    transformer::Transformer& model = *record->transformer;
    if (model.bert) return base::fail("NotAGenerativeModel", entry.name);

    SamplingParams sampling;
    if (const scheduler::SamplingOptions* s = request.sampling) {
        sampling.temperature = s->temperature;
        sampling.topP = s->topP;
        sampling.topK = s->topK;
        sampling.repetitionPenalty = s->repeatPenalty;
        sampling.presencePenalty = s->presencePenalty;
        sampling.hasSeed = s->seed.has_value();
        sampling.seed = s->seed.value_or(0);
    }
    if (record->suppressMask) {
        sampling.suppressMask = *record->suppressMask;
        sampling.hasSuppressMask = true;
    }
    auto cache = kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, slotKvOptions(kv_, request.kv));
    if (!cache) return std::unexpected(cache.error());
    std::unique_ptr<SchemaConstraint> schema;
    std::shared_ptr<const constrained::TokenTable> table;
    if (request.sampling && request.sampling->schema) {
        auto value = constrained::Json::parse(*request.sampling->schema, nullptr, false);
        auto built = !record->tokenTable || value.is_discarded()
                         ? base::Result<std::unique_ptr<SchemaConstraint>>(base::fail("InvalidSchema"))
                         : SchemaConstraint::initFromValue(value, *record->tokenTable);
        if (built) {
            schema = std::move(*built);
            table = record->tokenTable;
            // The mask holds one byte per vocabulary entry.
            base::logging::info("[grammar] enforcing JSON schema (vocab={}, mask={}b)", table->size(), table->size());
        } else {
            base::logging::warn("[grammar] schema not applied ({}); sampling without a token mask", built.error().name);
        }
    }
    // Constrained and log-probability requests take their own steps.
    const bool batchable = batchableModel(model) && !schema && request.topLogprobs == 0;
    auto slot = std::make_unique<NativeStream>(model, std::move(*cache), std::move(schema), std::move(table),
                                               record->prefixCache.get(),
                                               record->kvGeometry ? &*record->kvGeometry : nullptr);
    slot->setBatchable(batchable);
    const auto prompt = request.contextTokens.empty() ? request.promptTokens : request.contextTokens;
    slot->allowFusedKvAttention(fusedKvAttention(kv_, request.kv, prompt.size()));
    // The model's end-of-sequence ids always end a reply, beside the request's own stop ids.
    std::vector<std::uint32_t> stops(request.stopTokenIds.begin(), request.stopTokenIds.end());
    for (std::uint32_t id : eosIds(model.config, entry.tokenizer.get()))
        if (std::find(stops.begin(), stops.end(), id) == stops.end()) stops.push_back(id);
    if (auto ok = slot->start(entry.tokenizer.get(), prompt, stops, request, sampling); !ok)
        return std::unexpected(ok.error());
    return slot;
}

base::Result<std::vector<std::optional<std::uint32_t>>> NativeTextBackend::nextTogether(
    model_registry::LoadedModel& entry, std::span<scheduler::TokenStream* const> streams) {
    NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || !record->transformer) return base::fail("ModelNotLoaded", entry.name);
    std::vector<std::optional<std::uint32_t>> results(streams.size());
    // Streams whose token needs the shared forward pass, with its inputs.
    std::vector<NativeStream*> rows;
    std::vector<std::size_t> at;
    std::vector<std::uint32_t> tokens;
    std::vector<kv::KVCache*> caches;
    std::vector<std::int32_t> positions;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        auto* stream = dynamic_cast<NativeStream*>(streams[i]);
        if (stream == nullptr) return base::fail("InvalidBatch", "a stream of another engine");
        auto step = stream->beginSharedStep();
        if (!step) return std::unexpected(step.error());
        switch (step->kind) {
            case Generator::SharedStep::Kind::ended: break;
            case Generator::SharedStep::Kind::handedOut: results[i] = step->token; break;
            case Generator::SharedStep::Kind::needsLogits:
                rows.push_back(stream);
                at.push_back(i);
                tokens.push_back(step->token);
                caches.push_back(&stream->cache());
                positions.push_back(static_cast<std::int32_t>(stream->cache().offset));
                break;
        }
    }
    if (rows.empty()) return results;
    auto logits = record->transformer->forwardBatchedDecode(tokens, caches, positions);
    if (!logits) return std::unexpected(logits.error());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        auto handed = rows[r]->finishSharedStep((*logits)[r]);
        if (!handed) return std::unexpected(handed.error());
        results[at[r]] = *handed;
    }
    return results;
}

base::Result<std::vector<std::vector<float>>> NativeTextBackend::computeEmbeddings(
    model_registry::LoadedModel& entry, std::span<const std::vector<std::uint32_t>> inputs) {
    NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || !record->transformer) return base::fail("ModelNotLoaded", entry.name);
    if (auto reset = record->transformer->resetCache(); !reset) return std::unexpected(reset.error());
    return computeEmbeddingsBatch(*record->transformer, inputs);
}

bool NativeTextBackend::keepsPrefixCache(const model_registry::LoadedModel& entry) const {
    const NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    return record != nullptr && record->prefixCache != nullptr;
}

bool NativeTextBackend::nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) {
    return generate::nearRepeatWindowIsDegenerate(window);
}

}  // namespace generate
