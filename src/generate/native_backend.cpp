#include "generate/native_backend.h"

#include <algorithm>
#include <vector>

#include "chat/chat_config.h"
#include "chat/tokenizer.h"
#include "entry/log.h"
#include "entry/settings.h"
#include "generate/embeddings.h"
#include "generate/generator.h"
#include "generate/sampling.h"
#include "generate/schema_constraint.h"
#include "generate/suppress_mask.h"
#include "generate/transformer_forward.h"
#include "models/model.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"
#include "transformer/bert_encoder.h"
#include "transformer/transformer.h"

namespace generate {
namespace {

// One request slot's generator with the sequence state it runs against.
class SlotGenerator : public scheduler::Generator {
public:
    SlotGenerator(transformer::Transformer& model, transformer::KVCache cache,
                  std::unique_ptr<SchemaConstraint> schema, std::shared_ptr<const json_grammar::TokenTable> table)
        : cache_(std::move(cache)), forward_(model, cache_), table_(std::move(table)), schema_(std::move(schema)) {}

    base::Result<void> start(const tokenizer::Tokenizer* tok, std::span<const std::uint32_t> prompt,
                             std::span<const std::uint32_t> stops, const scheduler::GeneratorRequest& request,
                             SamplingParams sampling) {
        sampling.schema = schema_.get();
        GenerateOptions options;
        options.cancelFlag = request.cancel;
        options.logprobCount = request.topLogprobs;
        options.ssmCheckpointStride = settings::get().ssm_checkpoint_stride;
        options.ssmCheckpointMax = settings::get().ssm_checkpoint_max;
        auto gen =
            generate::Generator::initWithOptions(forward_, tok, prompt, request.maxTokens, sampling, stops, options);
        if (!gen) return std::unexpected(gen.error());
        gen_.emplace(std::move(*gen));
        gen_->stallTimeoutNs = request.stallTimeoutNs;
        gen_->logprobCount = request.topLogprobs;
        prefilled_ = static_cast<std::uint32_t>(prompt.size());
        return {};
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
    void allowFusedKvAttention(bool on) { forward_.context().allow_fused_kv_attn = on; }

private:
    transformer::KVCache cache_;
    TransformerForward forward_;
    std::shared_ptr<const json_grammar::TokenTable> table_;  // kept alive for the constraint
    std::unique_ptr<SchemaConstraint> schema_;
    std::optional<generate::Generator> gen_;
    std::uint32_t prefilled_ = 0;
    bool fresh_ = false;
};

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
        logging::warn("[native] no chat configuration in {} ({})", path, chat.error().name);
        cpu.templates = std::make_shared<chat::ChatConfig>();
    }
    addStopTokens(*cpu.config, *cpu.tokenizer, *cpu.templates);
    return cpu;
}

std::uint64_t NativeTextBackend::mediaPeak(const model_registry::LoadedModel&) { return 0; }

base::Result<std::uint64_t> NativeTextBackend::load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                                    bool warmUp) {
    auto weights = model::loadWeightsOpt(entry.path, false);
    if (!weights) return std::unexpected(weights.error());
    model::ModelConfig config = *cpu.config;
    model::resolveWeightPrefix(config, *weights);
    auto built = config.model_type == "bert" && !config.bidirectional_attention
                     ? transformer::initBertTransformer(config, *weights)
                     : transformer::Transformer::init(config, *weights);
    if (!built) return std::unexpected(built.error());
    entry.weights = std::make_shared<ltx_video::Component>(std::move(*weights));
    entry.transformer = std::make_shared<transformer::Transformer>(std::move(*built));

    masks_.erase(entry.transformer.get());
    tokenTables_.erase(entry.transformer.get());
    if (cpu.tokenizer && cpu.templates && !entry.transformer->bert) {
        const std::vector<std::uint32_t> eos = eosIds(config, cpu.tokenizer.get());
        const std::uint32_t vocab = config.unpadded_vocab_size != 0 ? config.unpadded_vocab_size : config.vocab_size;
        if (auto mask = installSuppressMask(*cpu.tokenizer, cpu.templates->template_text, eos, vocab))
            masks_.emplace(entry.transformer.get(), *mask);
        tokenTables_.emplace(entry.transformer.get(),
                             std::make_shared<json_grammar::TokenTable>(json_grammar::TokenTable::fromTokenizer(
                                 *cpu.tokenizer, std::vector<std::int32_t>(eos.begin(), eos.end()))));
    }
    if (warmUp) {
        if (auto warmed = entry.transformer->warmup(); !warmed) {
            logging::warn("Warmup failed ({}); continuing without it \u2014 first request may be slow.",
                          warmed.error().name);
        }
    }
    return scheduler::modelDiskBytes(entry.path);
}

base::Result<std::unique_ptr<scheduler::Generator>> NativeTextBackend::startGenerator(
    model_registry::LoadedModel& entry, const scheduler::GeneratorRequest& request) {
    return startGeneratorWith(entry, request, {});
}

base::Result<std::unique_ptr<scheduler::Generator>> NativeTextBackend::startGeneratorWith(
    model_registry::LoadedModel& entry, const scheduler::GeneratorRequest& request, const KvRequest& kv) {
    if (!entry.transformer) return base::fail("ModelNotLoaded", entry.name);
    transformer::Transformer& model = *entry.transformer;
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
    if (auto mask = masks_.find(&model); mask != masks_.end()) {
        sampling.suppressMask = mask->second;
        sampling.hasSuppressMask = true;
    }
    auto cache = transformer::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, slotKvOptions(kv_, kv));
    if (!cache) return std::unexpected(cache.error());
    std::unique_ptr<SchemaConstraint> schema;
    std::shared_ptr<const json_grammar::TokenTable> table;
    if (request.sampling && request.sampling->schema) {
        auto found = tokenTables_.find(&model);
        auto value = json_schema::Json::parse(*request.sampling->schema, nullptr, false);
        auto built = found == tokenTables_.end() || value.is_discarded()
                         ? base::Result<std::unique_ptr<SchemaConstraint>>(base::fail("InvalidSchema"))
                         : SchemaConstraint::initFromValue(value, *found->second);
        if (built) {
            schema = std::move(*built);
            table = found->second;
            // The mask holds one byte per vocabulary entry.
            logging::info("[grammar] enforcing JSON schema (vocab={}, mask={}b)", table->size(), table->size());
        } else {
            logging::warn("[grammar] schema not applied ({}); sampling without a token mask", built.error().name);
        }
    }
    auto slot = std::make_unique<SlotGenerator>(model, std::move(*cache), std::move(schema), std::move(table));
    const auto prompt = request.contextTokens.empty() ? request.promptTokens : request.contextTokens;
    slot->allowFusedKvAttention(fusedKvAttention(kv_, kv, prompt.size()));
    // The model's end-of-sequence ids always end a reply, beside the request's own stop ids.
    std::vector<std::uint32_t> stops(request.stopTokenIds.begin(), request.stopTokenIds.end());
    for (std::uint32_t id : eosIds(model.config, entry.tokenizer.get()))
        if (std::find(stops.begin(), stops.end(), id) == stops.end()) stops.push_back(id);
    if (auto ok = slot->start(entry.tokenizer.get(), prompt, stops, request, sampling); !ok)
        return std::unexpected(ok.error());
    return slot;
}

base::Result<std::vector<std::vector<float>>> NativeTextBackend::computeEmbeddings(
    model_registry::LoadedModel& entry, std::span<const std::vector<std::uint32_t>> inputs) {
    if (!entry.transformer) return base::fail("ModelNotLoaded", entry.name);
    if (auto reset = entry.transformer->resetCache(); !reset) return std::unexpected(reset.error());
    return computeEmbeddingsBatch(*entry.transformer, inputs);
}

bool NativeTextBackend::nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) {
    return generate::nearRepeatWindowIsDegenerate(window);
}

}  // namespace generate
