#include "engines/keel/keel_backend.h"

#include <algorithm>

#include "base/error_names.h"
#include "base/logger.h"
#include "engines/keel/keel_codec.h"
#include "engines/keel/keel_one_shot.h"
#include "keel/keel.h"
#include "models/gguf_meta.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

namespace engines::keel {

using arch::keel::KeelEngine;
using arch::keel::KeelSession;

namespace {

// Placeholder shapes of DeepSeek V4 until the engine is open (the engine
// plans its own memory; these only fill the entry's configuration), when
// applyShape puts the file's own in their place.
std::shared_ptr<model::ModelConfig> placeholderConfig(std::uint32_t ctxSize) {
    auto config = std::make_shared<model::ModelConfig>();
    config->model_type = "deepseek_v4";
    config->weight_prefix = "model";
    config->num_hidden_layers = 61;
    config->num_attention_heads = 56;
    config->num_key_value_heads = 56;
    config->head_dim = 128;
    config->hidden_size = 7168;
    config->intermediate_size = 15360;
    config->max_position_embeddings = keelContextLength(ctxSize);
    config->ctx_size_override = config->max_position_embeddings;
    return config;
}

// The open file's shape in the entry's configuration, as /props and
// /v1/models show it.
void applyShape(model::ModelConfig& config, const keel_model_shape& shape) {
    config.num_hidden_layers = shape.layers;
    config.hidden_size = shape.embd;
    config.num_attention_heads = shape.heads;
    config.num_key_value_heads = shape.kv_heads;
    config.head_dim = shape.head_dim;
    config.num_experts = shape.experts;
    config.moe_intermediate_size = shape.expert_ff;
}

// One slot's tokens: greedy at temperature 0 or below, else sampled with
// the slot's seed state; each token is evaluated before it is handed out,
// so the session holds the whole conversation. With an engine that drafts
// 2 or more tokens a step, a greedy slot takes a speculative step instead:
// the tokens after the chosen one wait in `pending_` and go out in order.
class KeelStream : public scheduler::TokenStream {
public:
    KeelStream(std::unique_ptr<KeelSession> session, std::int32_t eos, bool speculative, const scheduler::StreamRequest& request)
        : session_(std::move(session)),
          eos_(eos),
          speculative_(speculative),
          stops_(request.stopTokenIds.begin(), request.stopTokenIds.end()),
          maxTokens_(request.maxTokens),
          held_(static_cast<std::uint32_t>(request.contextTokens.size())) {
        if (request.sampling) sampling_ = *request.sampling;
        seed_ = sampling_.seed ? *sampling_.seed + 1 : scheduler::wallClockMs();
    }

    base::Result<std::optional<std::uint32_t>> next() override {
        if (ended_) return std::nullopt;
        if (!pending_.empty()) return publishPending();
        const std::int32_t token =
            sampling_.temperature <= 0.0f
                ? session_->argmax()
                : session_->sample(sampling_.temperature, static_cast<std::int32_t>(sampling_.topK), sampling_.topP,
                                   0.05f, &seed_);
        if (token < 0) return end("keel_sample_failed");
        const auto id = static_cast<std::uint32_t>(token);
        if (token == eos_ || std::find(stops_.begin(), stops_.end(), id) != stops_.end()) {
            ended_ = true;
            reason_ = "stop";
            return std::nullopt;
        }
        generated_.push_back(id);
        if (generated_.size() >= maxTokens_) {
            ended_ = true;
            return id;
        }
        if (held_ >= session_->contextSize()) {
            // No position is left to evaluate this token at: the request ends with it.
            ended_ = true;
            error_ = base::errors::kContextFull;
            return id;
        }
        if (speculative_ && sampling_.temperature <= 0.0f) return stepSpeculatively(id);
        if (auto ok = session_->eval(id); !ok) return std::unexpected(ok.error());
        ++held_;
        return id;
    }
    bool ended() const override { return ended_; }
    std::string finishReason() const override { return reason_; }
    std::optional<std::string> slotError() const override { return error_; }
    std::span<const std::uint32_t> generatedTokens() const override { return generated_; }
    bool watchesRepetition() const override { return false; }
    std::uint32_t prefilledLength() const override { return prefilled_; }

private:
    // `id` (already published) and the drafts the target agreed to.
    std::optional<std::uint32_t> stepSpeculatively(std::uint32_t id) {
        const auto left = static_cast<std::uint32_t>(maxTokens_ - (generated_.size() - 1));
        auto block = session_->evalSpeculative(id, left, eos_);
        if (!block || block->empty()) {
            ended_ = true;
            error_ = "keel_spec_failed";
            return id;
        }
        held_ += static_cast<std::uint32_t>(block->size());
        pending_.assign(block->begin() + 1, block->end());
        return id;
    }

    std::optional<std::uint32_t> publishPending() {
        const std::uint32_t id = pending_.front();
        pending_.erase(pending_.begin());
        if (static_cast<std::int32_t>(id) == eos_ || std::find(stops_.begin(), stops_.end(), id) != stops_.end()) {
            ended_ = true;
            reason_ = "stop";
            return std::nullopt;
        }
        generated_.push_back(id);
        if (generated_.size() >= maxTokens_) ended_ = true;
        return id;
    }

    std::optional<std::uint32_t> end(std::string error) {
        ended_ = true;
        error_ = std::move(error);
        return std::nullopt;
    }

    std::unique_ptr<KeelSession> session_;
    std::int32_t eos_;
    bool speculative_;
    std::vector<std::uint32_t> pending_;  // committed drafts not yet handed out
    scheduler::SamplingOptions sampling_;
    std::vector<std::uint32_t> stops_;
    std::uint32_t maxTokens_;
    std::uint32_t held_;  // tokens the session holds
    std::uint32_t prefilled_ = held_;
    std::uint64_t seed_ = 0;
    std::vector<std::uint32_t> generated_;
    std::string reason_ = "length";
    std::optional<std::string> error_;
    bool ended_ = false;
};

}  // namespace

std::uint32_t keelContextLength(std::uint32_t ctxSize) { return ctxSize == 0 ? 32768 : std::max<std::uint32_t>(ctxSize, 2048); }

std::string versionLine() { return "keel unknown\n"; }

bool KeelBackend::accepts(const std::string& path) const {
    if (!model_discovery::isGgufModelPath(path)) return false;
    auto file = model_discovery::resolveGgufFile(path);
    if (!file) return false;
    auto meta = gguf_meta::readFromFile(*file);
    return meta && meta->architecture == "deepseek4" && meta->has_output_lora_rank;
}

base::Result<scheduler::CpuState> KeelBackend::preload(const std::string& path, std::uint32_t ctxSize) {
    auto file = model_discovery::resolveGgufFile(path);
    if (!file) {
        model_discovery::logResolveGgufError(path, file.error());
        return std::unexpected(file.error());
    }
    scheduler::CpuState cpu;
    cpu.modelFile = *file;
    cpu.config = placeholderConfig(ctxSize);
    cpu.engine = this;
    return cpu;
}

std::uint64_t KeelBackend::contextBytes(const model_registry::LoadedModel&, std::uint32_t contextTokens) const {
    const int context = static_cast<int>(std::min<std::uint32_t>(contextTokens, INT32_MAX));
    return keel_context_memory_estimate(arch::keel::keelBackendKind(), context).total;
}

base::Result<std::uint64_t> KeelBackend::load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu, bool) {
    entry.reload_after_error = true;
    base::logging::info("[keel] opening engine: {}", cpu.modelFile);
    auto engine = KeelEngine::open(cpu.modelFile, openOptions(cpu.modelFile, settings_));
    if (!engine) return std::unexpected(engine.error());
    std::shared_ptr<KeelEngine> shared = std::move(*engine);
    base::logging::info("[keel] engine ready (EOS={}, has_mtp={}, draft_tokens={})", shared->eosToken(),
                        shared->hasMtp(), shared->mtpDraftTokens());
    if (shared->eosToken() >= 0) cpu.config->appendEosUnique(static_cast<std::uint32_t>(shared->eosToken()));
    cpu.config->vocab_size = shared->vocabSize();
    applyShape(*cpu.config, keel_engine_shape());
    scheduler::adoptCpuState(entry, cpu);
    entry.codec = keelCodec(shared);
    auto record = std::make_unique<KeelRecord>();
    record->engine = std::move(shared);
    const std::uint64_t mapped = keel_engine_mapped_file_bytes(record->engine->handle());
    entry.engine_record = std::move(record);
    return mapped;
}

base::Result<void> KeelBackend::checkTokens(const model_registry::LoadedModel& entry,
                                            std::span<const std::uint32_t> tokens) const {
    const KeelRecord* record = scheduler::recordOf<KeelRecord>(entry);
    if (record == nullptr) return base::fail("ModelNotLoaded", entry.name);
    const std::uint32_t vocab = record->engine->vocabSize();
    for (std::uint32_t id : tokens)
        if (id >= vocab) return base::fail(base::errors::kInvalidTokenId, "token id " + std::to_string(id) + " out of range");
    return {};
}

base::Result<std::unique_ptr<scheduler::TokenStream>> KeelBackend::startStream(model_registry::LoadedModel& entry,
                                                                               const scheduler::StreamRequest& request) {
    KeelRecord* record = scheduler::recordOf<KeelRecord>(entry);
    if (record == nullptr) return base::fail("ModelNotLoaded", entry.name);
    const std::uint32_t context = entry.config ? entry.config->ctx_size_override : keelContextLength(0);
    auto session = record->engine->createSession(context);
    if (!session) return std::unexpected(session.error());
    if (auto synced = (*session)->sync(request.contextTokens); !synced) return std::unexpected(synced.error());
    const bool speculative = record->engine->mtpDraftTokens() >= 2;
    return std::make_unique<KeelStream>(std::move(*session), record->engine->eosToken(), speculative, request);
}

base::Result<int> KeelBackend::answerOnce(const scheduler::OneShotAsk& ask) {
    return runOneShot(ask.path, settings_, ask.prompt.value_or(""), ask.maxTokens, ask.temperature,
                      keelContextLength(ask.ctxSize));
}

}  // namespace engines::keel
