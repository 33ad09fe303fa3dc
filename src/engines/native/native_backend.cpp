#include "engines/native/native_backend.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "chat/chat_config.h"
#include "constrained/schema_constraint.h"
#include "base/error_names.h"
#include "base/logger.h"
#include "base/settings.h"
#include "base/switches.h"
#include "engines/native/attention_preflight.h"
#include "engines/native/dsv4_stages.h"
#include "engines/native/native_codec.h"
#include "engines/native/one_shot.h"
#include "generate/diffusion_stream.h"
#include "generate/embeddings.h"
#include "generate/forward_ubench.h"
#include "generate/generator.h"
#include "generate/mtp.h"
#include "generate/prefix_state.h"
#include "generate/sampling.h"
#include "generate/speculation_plan.h"
#include "generate/suppress_mask.h"
#include "generate/transformer_forward.h"
#include "models/families.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "models/model_registry.h"
#include "models/stop_tokens.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_jobs.h"
#include "tokenizer/tokenizer.h"
#include "transformer/bert_encoder.h"
#include "transformer/transformer.h"
#include "vision/media_features.h"

namespace engines::native {

// The engine runs its slots through the generator and its modules.
using namespace generate;

namespace {

// Whether every attention layer of the model reads its whole cache (none
// keeps a sliding window).
bool attendsWholeCaches(const model::ModelConfig& config) {
    for (std::uint32_t i = 0; i < config.num_hidden_layers; ++i)
        if (!transformer::layerIsGlobal(config, i)) return false;
    return true;
}

// One request slot's generator with the sequence state it runs against.
class NativeStream : public scheduler::TokenStream {
public:
    NativeStream(transformer::Transformer& model, kv::KVCache cache,
                  std::unique_ptr<constrained::SchemaConstraint> schema, std::shared_ptr<const constrained::TokenTable> table,
                  prefix_cache::HotPrefixCache* prefixCache, const kv_disk_cache::KvGeometry* geometry,
                  std::shared_ptr<mtp::MtpModel> mtpHead)
        : mtpHead_(std::move(mtpHead)),
          cache_(std::move(cache)),
          forward_(model, cache_),
          table_(std::move(table)),
          schema_(std::move(schema)),
          prefixCache_(prefixCache),
          geometry_(geometry) {}

    base::Result<void> start(const tokenizer::Tokenizer* tok, std::span<const std::uint32_t> prompt,
                             std::span<const std::uint32_t> stops, const scheduler::StreamRequest& request,
                             SamplingParams sampling, const DraftModels& drafts) {
        sampling.schema = schema_.get();
        GenerateOptions options;
        dflash_ = drafts.dflash;
        assistant_ = drafts.assistant;
        options.speculation = request.speculation;
        options.drafts = {.target = &forward_,
                          .mtpHead = mtpHead_.get(),
                          .blockDrafter = dflash_.get(),
                          .assistant = assistant_.get(),
                          .dspark = dspark_.get()};
        options.cancelFlag = request.cancel;
        options.logprobCount = request.topLogprobs;
        options.ssmCheckpointStride = base::settings::get().ssm_checkpoint_stride;
        options.ssmCheckpointMax = base::settings::get().ssm_checkpoint_max;
        options.lookupHistory = prompt;
        context_.assign(prompt.begin(), prompt.end());
        tools_ = request.toolsPresent;
        // Placeholders look alike whatever image they stand for: such a prompt's state is never shared.
        options.visionFeatures = request.visionFeatures;
        if (request.visionFeatures.valid()) prefixCache_ = nullptr;
        if (request.mrope) forward_.setRotaryPositions(request.mrope);
        if (prefixCache_) {
            const model::ModelConfig& config = forward_.config();
            const bool recurrent = model::keepsRecurrentState(config);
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
    bool stepsInBlocks() const override { return gen_->speculates(); }
    base::Result<std::optional<std::vector<std::uint32_t>>> nextBlock() override {
        auto block = gen_->nextBlock();
        if (!block) return std::unexpected(block.error());
        if (!*block) return std::nullopt;
        return std::move((*block)->tokens);
    }
    bool isStopToken(std::uint32_t token) const override { return gen_->isStopId(token); }
    void logSpecStats() const override { gen_->logSpecStats(); }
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
    // A speculative stream joins the shared step while its mode is parked.
    bool batchable() const override { return batchable_ && gen_->nextStepIsPlain(); }
    std::uint32_t restoredLength() const override { return restored_; }
    void allowFusedKvAttention(bool on) { forward_.context().allow_fused_kv_attn = on; }
    // Whether this slot's decode reads its quantized cache in place.
    bool readsCacheInPlace() {
        return forward_.context().allow_fused_kv_attn && cache_.kv_opts.scheme != kv_quant::Scheme::off;
    }
    // A DeepSeek-V4 model's draft stages over this slot's sequence.
    void useDraftStages(std::shared_ptr<deepseek_v4::Dsv4Model> model) {
        dspark_ = std::make_unique<Dsv4Stages>(std::move(model), &cache_, &forward_.dsv4State());
    }
    void setBatchable(bool on) { batchable_ = on; }

    // The generator's side of a step shared with other streams (nextTogether).
    base::Result<Generator::SharedStep> beginSharedStep() { return gen_->beginSharedStep(); }
    Generator& generator() { return *gen_; }
    kv::KVCache& cache() { return cache_; }

private:
    std::shared_ptr<mtp::MtpModel> mtpHead_;  // the model's, held while the stream lives
    kv::KVCache cache_;
    TransformerForward forward_;
    // The model's drafters, held while the stream lives.
    std::shared_ptr<const dflash::DflashModel> dflash_;
    std::shared_ptr<const drafter::DrafterModel> assistant_;
    std::unique_ptr<Dsv4Stages> dspark_;
    std::shared_ptr<const constrained::TokenTable> table_;  // kept alive for the constraint
    std::unique_ptr<constrained::SchemaConstraint> schema_;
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

// A tower the configuration names (SigLIP-style, encoder-free, Qwen-VL or VEDI).
bool declaresVisionTower(const model::ModelConfig& config) {
    return config.has_vision_config || config.qwen_vision || config.vedi_vision;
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
    } else if (chat.error().name == base::errors::kFileNotFound) {
        base::logging::warn("[native] no chat configuration in {} ({})", path, chat.error().name);
        cpu.templates = std::make_shared<chat::ChatConfig>();
    } else {
        return std::unexpected(chat.error());  // a tokenizer_config.json that cannot be read
    }
    model::addStopTokens(*cpu.config, *cpu.tokenizer, *cpu.templates);
    // Where a request's image and audio soft tokens go: after the last user-turn opening.
    const tokenizer::Tokenizer& encoder = *cpu.tokenizer;
    auto marker = cpu.config->populateUserTurnMarker(
        [&](std::string_view text) -> base::Result<std::vector<std::uint32_t>> { return encoder.encode(text); },
        cpu.templates->template_text);
    if (!marker) return std::unexpected(marker.error());
    return cpu;
}

bool NativeTextBackend::accepts(const std::string& path) const { return !model_discovery::isGgufModelPath(path); }

base::Result<std::uint64_t> NativeTextBackend::load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                                    bool warmUp) {
    scheduler::adoptCpuState(entry, cpu);
    entry.codec = folderCodec(cpu.tokenizer, cpu.templates);
    model::ModelConfig config = *cpu.config;
    const bool loadVision = declaresVisionTower(config) && !base::settings::get().no_vision;
    auto weights = model::loadWeightsOpt(entry.path, loadVision);
    if (!weights) return std::unexpected(weights.error());
    model::resolveWeightPrefix(config, *weights);
    auto built = model::familyOf(config).stack == model::Stack::encoder && !config.bidirectional_attention
                     ? transformer::initBertTransformer(config, *weights)
                     : transformer::Transformer::init(config, *weights);
    if (!built) return std::unexpected(built.error());
    auto record = std::make_unique<NativeRecord>();
    record->weights = std::make_shared<weight_map::WeightMap>(std::move(*weights));
    record->transformer = std::make_shared<transformer::Transformer>(std::move(*built));
    if (loadVision) {
        auto encoder = vision::VisionEncoder::init(config, *record->weights);
        if (encoder) {
            // A soft-token id past the embedding table would fail every media request's prefill.
            const std::uint64_t vocab = static_cast<std::uint64_t>(record->transformer->embed_tokens.shape(0));
            if (auto id = vision::softTokenIdOutside(*encoder, vocab))
                base::logging::warn("Vision disabled: soft-token id {} lies outside the model's vocabulary of {} ids",
                                    *id, vocab);
            else
                record->vision = std::move(*encoder);
        } else if (encoder.error().name == base::errors::kMissingVisionWeights) {
            base::logging::warn(
                "Vision weights missing \u2014 vision disabled (model may have been quantized without vision tower)");
        } else {
            return std::unexpected(encoder.error());
        }
    }
    if (cpu.tokenizer && cpu.templates && !record->transformer->bert) {
        const std::vector<std::uint32_t> eos = eosIds(config, cpu.tokenizer.get());
        const std::uint32_t vocab = config.unpadded_vocab_size != 0 ? config.unpadded_vocab_size : config.vocab_size;
        if (auto mask = installSuppressMask(*cpu.tokenizer, cpu.templates->template_text, eos, vocab))
            record->suppressMask = *mask;
        record->tokenTable = std::make_shared<constrained::TokenTable>(constrained::TokenTable::fromTokenizer(
            *cpu.tokenizer, std::vector<std::int32_t>(eos.begin(), eos.end())));
    }
    scheduler::logWiredPolicy(mlx_helpers::applyWiredPolicy());
    if (!record->transformer->bert) {
        auto drafts = loadDraftModels(entry.path, *record->transformer, drafters_);
        if (!drafts) return std::unexpected(drafts.error());
        record->drafts = std::move(*drafts);
        if (mtp_.enabled) record->mtpHead = mtp::loadBoundHead(entry.path, *record->transformer, mtp_.depth);
        if (record->transformer->dsv4) record->dspark = std::make_shared<Dsv4Stages>(record->transformer->dsv4, nullptr, nullptr);
        record->prefixCache = buildPrefixCaches(config, entry.path);
    }
    transformer::Transformer& model = *record->transformer;
    NativeRecord& kept = *record;
    entry.engine_record = std::move(record);
    if (!model.bert) {
        if (base::switches().compile_forward) model.compileForward();
        if (auto n = forwardUbenchCount(base::switches().decode_fwd_ubench)) runForwardUbench(model, *n);
    }
    if (warmUp) {
        const auto start = std::chrono::steady_clock::now();
        if (auto warmed = model.warmup(); !warmed) {
            base::logging::warn("Warmup failed ({}); continuing without it \u2014 first request may be slow.",
                          warmed.error().name);
        }
        base::logging::info("Warmup complete ({} ms).", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - start)
                                                            .count());
    }
    if (kept.prefixCache && kept.prefixCache->disk) {
        // Without the geometry, disk restores take the tensors as they come.
        if (auto geometry = probeKvGeometry(model)) kept.kvGeometry = std::move(*geometry);
    }
    return scheduler::modelDiskBytes(entry.path);
}

speculation::Plan NativeTextBackend::planSpeculation(const model_registry::LoadedModel& entry,
                                                     const speculation::Ask& ask,
                                                     std::span<const std::uint32_t> prompt) const {
    const NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || !entry.config) return {};
    SpeculationOffer offer;
    offer.mtpHead = record->mtpHead != nullptr;
    offer.mtpDepth = offer.mtpHead ? record->mtpHead->depthCap : 0;
    offer.blockDrafter = record->drafts.dflash != nullptr;
    offer.assistantDrafter = record->drafts.assistant != nullptr;
    offer.drafterBlockSize = record->drafts.blockSize;
    offer.experts = entry.config->num_experts != 0;
    offer.hybrid = entry.config->is_hybrid;
    offer.dspark = record->dspark.get();
    return generate::planSpeculation(ask, offer, prompt);
}

base::Result<void> NativeTextBackend::checkPrefill(const model_registry::LoadedModel& entry, std::uint64_t promptTokens,
                                                   const scheduler::KvOverride& kv) const {
    if (!entry.config) return {};
    return checkAttentionMemory(*entry.config, promptTokens, kv);
}

base::Result<void> NativeTextBackend::checkKv(const model_registry::LoadedModel& entry,
                                              const scheduler::KvOverride& kv) const {
    if (!entry.config) return {};
    return kv::checkModelHeadsGrouped(slotKvOptions(kv_, kv), *entry.config);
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
    const auto prompt = request.contextTokens.empty() ? request.promptTokens : request.contextTokens;
    // The model's end-of-sequence ids always end a reply, beside the request's own stop ids.
    std::vector<std::uint32_t> stops(request.stopTokenIds.begin(), request.stopTokenIds.end());
    for (std::uint32_t id : eosIds(model.config, entry.tokenizer.get()))
        if (std::find(stops.begin(), stops.end(), id) == stops.end()) stops.push_back(id);
    // Canvas models denoise whole blocks instead of sampling token by token.
    if (model.config.canvas_length != 0) return startDiffusionStream(model, std::move(*cache), prompt, stops, request);
    std::unique_ptr<constrained::SchemaConstraint> schema = constrained::SchemaConstraint::forRequest(
        request.sampling ? request.sampling->schema : std::nullopt, record->tokenTable.get());
    std::shared_ptr<const constrained::TokenTable> table = schema ? record->tokenTable : nullptr;
    const bool constrained = schema != nullptr;
    auto slot = std::make_unique<NativeStream>(model, std::move(*cache), std::move(schema), std::move(table),
                                               record->prefixCache.get(),
                                               record->kvGeometry ? &*record->kvGeometry : nullptr, record->mtpHead);
    slot->allowFusedKvAttention(fusedKvAttention(kv_, request.kv, prompt.size()));
    // Constrained and log-probability requests take their own steps.
    // The shared decode pass knows no multimodal positions either. A
    // quantized cache read in place joins it only without sliding-window
    // layers: its own step masks the window over the whole cache, where the
    // shared pass keeps the window in the cache.
    const bool batchable = transformer::runsStandardForward(model) && !constrained && request.topLogprobs == 0 &&
                           !request.mrope && !(slot->readsCacheInPlace() && !attendsWholeCaches(model.config));
    slot->setBatchable(batchable);
    if (model.dsv4) slot->useDraftStages(model.dsv4);
    using speculation::Mode;
    scheduler::StreamRequest planned = request;
    if (batchable && request.sharesModel && request.speculation.mode == Mode::promptLookup) {
        // Its own verify passes would keep the stream out of the grouped step the others take.
        base::logging::info("  pld=disabled (decoding in a group with other slots)");
        planned.speculation = {};
    }
    const Mode mode = planned.speculation.mode;
    const bool drafterMode = mode == Mode::blockDrafter || mode == Mode::assistantDrafter;
    base::logging::debug("[spec-wiring] mtp={} dflash={} drafter={} pld={} (slot: drafter_flag={} dflash_handle={} "
                         "drafter_handle={})",
                         mode == Mode::mtp, mode == Mode::blockDrafter, mode == Mode::assistantDrafter,
                         mode == Mode::promptLookup, drafterMode, record->drafts.dflash != nullptr,
                         record->drafts.assistant != nullptr);
    if (auto ok = slot->start(entry.tokenizer.get(), prompt, stops, planned, sampling, record->drafts); !ok)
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
    const auto in_place = std::make_unique<bool[]>(streams.size());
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
                in_place[rows.size() - 1] = stream->readsCacheInPlace();
                break;
        }
    }
    if (rows.empty()) return results;
    auto logits = record->transformer->forwardBatchedDecode(tokens, caches, positions,
                                                            std::span<const bool>(in_place.get(), rows.size()));
    if (!logits) return std::unexpected(logits.error());
    std::vector<Generator*> gens;
    for (NativeStream* row : rows) gens.push_back(&row->generator());
    auto handed = Generator::finishSharedSteps(gens, *logits);
    if (!handed) return std::unexpected(handed.error());
    for (std::size_t r = 0; r < rows.size(); ++r) results[at[r]] = (*handed)[r];
    return results;
}

base::Result<std::vector<std::vector<float>>> NativeTextBackend::computeEmbeddings(
    model_registry::LoadedModel& entry, std::span<const std::vector<std::uint32_t>> inputs) {
    NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || !record->transformer) return base::fail("ModelNotLoaded", entry.name);
    if (auto reset = record->transformer->resetCache(); !reset) return std::unexpected(reset.error());
    return computeEmbeddingsBatch(*record->transformer, inputs);
}

scheduler::MediaEncoder NativeTextBackend::mediaEncoder(const model_registry::LoadedModel& entry) const {
    const NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || !record->vision) return {};
    return {true, record->vision->has_audio_projection};
}

base::Result<void> NativeTextBackend::encodeMedia(model_registry::LoadedModel& entry, scheduler::VisionJob& job) {
    NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || !record->vision) return base::fail("VisionEncoderNotLoaded");
    auto media = vision::encodeMedia(*record->vision, job.images, job.audio);
    if (!media) return std::unexpected(media.error());
    if (!media->features.valid()) return base::fail("EmptyImages");
    std::lock_guard lock(job.mutex);
    job.features = media->features;
    job.imageTokens = media->image_tokens;
    job.audioTokens = media->audio_tokens;
    return {};
}

scheduler::DraftersHeld NativeTextBackend::drafters(const model_registry::LoadedModel& entry) const {
    const NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    if (record == nullptr || (!record->drafts.dflash && !record->drafts.assistant)) return {};
    return {record->drafts.assistant != nullptr, record->drafts.dflash != nullptr, record->drafts.blockSize,
            record->drafts.path};
}

bool NativeTextBackend::keepsPrefixCache(const model_registry::LoadedModel& entry) const {
    const NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    return record != nullptr && record->prefixCache != nullptr;
}

std::uint32_t NativeTextBackend::mtpDepth(const model_registry::LoadedModel& entry) const {
    const NativeRecord* record = scheduler::recordOf<NativeRecord>(entry);
    return record != nullptr && record->mtpHead != nullptr ? record->mtpHead->depthCap : 0;
}

bool NativeTextBackend::nearRepeatWindowIsDegenerate(std::span<const std::uint32_t> window) {
    return generate::nearRepeatWindowIsDegenerate(window);
}

base::Result<int> NativeTextBackend::answerOnce(const scheduler::OneShotAsk& ask) {
    const scheduler::CpuState& cpu = ask.prepared;
    if (!cpu.config || !cpu.tokenizer || !cpu.templates) return base::fail("UnsupportedModel", "no prepared folder");
    return runOneShotPrompt({ask.path, ask.prompt, ask.maxTokens, ask.temperature, ask.stream, mtp_.enabled, mtp_.depth},
                            *cpu.config, *cpu.tokenizer, *cpu.templates);
}

}  // namespace engines::native
