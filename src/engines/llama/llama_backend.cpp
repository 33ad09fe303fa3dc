/*
 * Serves GGUF models through llama.cpp behind the scheduler's backend interface. A model comes up
 * in two steps: preload finds the file and hands out a configuration with placeholder shapes, then
 * load opens the engine, puts the real shapes in and stores the engine, token table and an empty
 * session cache in the entry's record. A request picks a session from that cache, brings it in
 * line with the prompt and gets a stream that samples and decodes one token per call. Sessions
 * outlive requests, so a follow-up prompt reuses the tokens it shares with an earlier one. Streams
 * borrow the session and engine, so the record must outlive them.
 */
#include "engines/llama/llama_backend.h"

#include <algorithm>
#include <utility>

#include "base/error_names.h"
#include "base/logger.h"
#include "chat/chat_config.h"
#include "constrained/schema_constraint.h"
#include "engines/llama/llama_codec.h"
#include "engines/llama/llama_one_shot.h"
#include "llama_shim/llama_shim.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "sampling/logprobs.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"

namespace engines::llama {

using arch::llama::LlamaGeometry;

namespace {

// The context of a model's sessions without --ctx-size.
constexpr std::uint32_t kDefaultContext = 8192;
// A cached session is reused only when it shares at least this many leading tokens.
constexpr std::size_t kMinReusePrefix = 16;

// A size of 0 stands for "not given". preload and sessionContext both go through here, so the
// estimate and the sessions agree on the size.
std::uint32_t contextFor(std::uint32_t ctxSize) { return ctxSize == 0 ? kDefaultContext : ctxSize; }

// The configuration a GGUF model has before its engine is open: placeholder
// shapes for the memory estimate of the load, and the context size its
// sessions get (the model's own size).
std::shared_ptr<model::ModelConfig> placeholderConfig(std::uint32_t ctxSize) {
    auto config = std::make_shared<model::ModelConfig>();
    config->model_type = "gguf";
    config->num_hidden_layers = 48;
    config->num_attention_heads = 16;
    config->num_key_value_heads = 8;
    config->hidden_size = 3840;
    config->max_position_embeddings = contextFor(ctxSize);
    // Kept apart from max_position_embeddings because applyGeometry later replaces that with the
    // trained context; chooseSession reads this field for the size of new sessions.
    config->ctx_size_override = config->max_position_embeddings;
    config->head_dim = 128;
    config->intermediate_size = 15360;
    return config;
}

// Replaces the placeholder shapes by those the open GGUF file declares.
void applyGeometry(model::ModelConfig& config, const LlamaGeometry& g) {
    // ctx_size_override is left as it is, so opening a model trained on a longer context does not
    // enlarge its sessions.
    config.vocab_size = g.vocab;
    config.hidden_size = g.hidden;
    config.num_hidden_layers = g.layers;
    config.num_attention_heads = g.heads;
    config.num_key_value_heads = g.kvHeads;
    // The test avoids a division by 0 when the file declares no heads. A hidden size of 4096 with
    // 32 heads gives 128.
    config.head_dim = g.heads != 0 ? g.hidden / g.heads : 0;
    config.intermediate_size = g.feedForward;
    config.max_position_embeddings = g.trainedContext;
    config.quant_bits = g.quantBits;
}

void appendEos(model::ModelConfig& config, std::uint32_t id) {
    // The list has fixed room, and an id that does not fit is dropped. LlamaStream does not depend
    // on it to stop, as it asks the engine whether a token ends generation.
    if (config.eos_count < config.eos_token_ids.size()) config.eos_token_ids[config.eos_count++] = id;
}

// Each token's bytes (control tokens have none, so a schema never allows
// them) with the vocabulary's end-of-generation tokens ending the output.
constrained::TokenTable tokenTableOf(const LlamaEngine& engine) {
    // A negative size would become a huge number in the cast for reserve, so it counts as 0.
    const std::int32_t n = std::max(engine.nVocab(), 0);
    std::vector<std::string> bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    std::vector<std::int32_t> ends;
    for (std::int32_t id = 0; id < n; ++id) {
        // The position in `bytes` is the token id, so a token without bytes is still pushed;
        // skipping it would shift all ids after it.
        bytes.push_back(engine.detokenizeOne(id));
        if (engine.isEog(id)) ends.push_back(id);
    }
    return constrained::TokenTable::build(std::move(bytes), std::move(ends));
}

std::size_t commonPrefix(const std::vector<std::int32_t>& history, std::span<const std::uint32_t> tokens) {
    // A history of 1, 5, 9 and a prompt of 1, 5, 7, 2 share 2 tokens. The count ends at the
    // shorter of the two.
    std::size_t n = 0;
    while (n < history.size() && n < tokens.size() && history[n] == static_cast<std::int32_t>(tokens[n])) ++n;
    return n;
}

// The cached session a prompt runs on: the one sharing the longest prefix
// (when long enough), else a new one while there is room, else the least
// recently used one, emptied.
base::Result<LlamaSession*> chooseSession(LlamaRecord& record, const model::ModelConfig* config,
                                          std::span<const std::uint32_t> prompt) {
    auto& sessions = record.sessions;
    // At least 1, so that a cache counted as full is never empty and `lru` then names a real
    // session.
    const std::uint32_t capacity = std::max<std::uint32_t>(record.maxSessions, 1);
    std::optional<std::size_t> best;
    std::size_t bestLen = 0;
    std::size_t lru = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const std::size_t len = commonPrefix(sessions[i].session->history(), prompt);
        // A tie keeps the earlier session, as only a longer prefix replaces it.
        if (!best || len > bestLen) {
            best = i;
            bestLen = len;
        }
        if (sessions[i].lastUse < sessions[lru].lastUse) lru = i;
    }
    std::size_t chosen;
    // Reuse wins even while there is room for a new session. Sharing 15 tokens is not enough and
    // 16 is, which also means that a prompt shorter than 16 tokens never takes this path. The
    // session keeps its history here, for sync to build on.
    if (best && bestLen >= kMinReusePrefix) {
        chosen = *best;
    } else if (sessions.size() >= capacity) {
        chosen = lru;
        // The history belongs to another conversation, so it is dropped before the session is
        // handed out.
        sessions[chosen].session->reset();
        base::logging::info("[llama-cache] evicted LRU session #{}", chosen);
    } else {
        const std::uint32_t context =
            config && config->ctx_size_override > 0 ? config->ctx_size_override : kDefaultContext;
        // On failure nothing has been added yet, and the cache stays as it was.
        auto created = record.engine->createSessionWithKvQuant(context, record.kType, record.vType);
        if (!created) return std::unexpected(created.error());
        // The 0 is a placeholder; the time of use is set below for whichever session was chosen.
        sessions.push_back({std::shared_ptr<LlamaSession>(std::move(*created)), 0});
        chosen = sessions.size() - 1;
        base::logging::info("[llama-cache] created session #{} (cap={})", chosen, capacity);
    }
    // Stamped when a request takes the session, not when it finishes, so the order of eviction
    // follows the start of requests.
    sessions[chosen].lastUse = scheduler::monotonicNs();
    // A plain pointer, with ownership left to the record. It stays good when the vector grows,
    // because the session lives behind a shared pointer, but not once the session is removed.
    return sessions[chosen].session.get();
}

// Makes the session hold the prompt; a failure other than a bad token or a
// full context is retried once from an empty session. The reused length.
base::Result<std::uint32_t> syncSession(LlamaSession& session, std::span<const std::uint32_t> prompt) {
    auto reused = session.sync(prompt);
    // A bad token id or a prompt too long for the context would fail again from an empty session,
    // so those errors go straight back. Other failures may come from the state the session was in.
    const bool retryable = !reused && reused.error().name != base::errors::kInvalidTokenId && reused.error().name != base::errors::kContextFull;
    if (retryable) {
        base::logging::warn("[llama] sync failed ({}); resetting session and retrying cold", reused.error().describe());
        session.reset();
        reused = session.sync(prompt);
    }
    // After a failure it is unclear how much of the prompt the session holds, so it is emptied;
    // otherwise a later request could match its prefix against a broken history.
    if (!reused) session.reset();
    return reused;
}

// One slot's tokens from a synced session: greedy below temperature 0.01,
// else sampling seeded by the request's seed (or the clock), among the
// tokens a JSON schema allows when the request gives one; each token is
// decoded in the session before it is handed out, so the session always
// holds the whole conversation.
class LlamaStream : public scheduler::TokenStream {
public:
    // The session must already hold the request's context tokens, and `reused` must not exceed
    // their number: the prefilled length is the difference, so 100 tokens with 40 reused count as
    // 60 prefilled.
    LlamaStream(const LlamaEngine& engine, LlamaSession& session, const scheduler::StreamRequest& request,
                std::uint32_t reused, std::unique_ptr<constrained::SchemaConstraint> schema)
        : engine_(engine),
          session_(session),
          stops_(request.stopTokenIds.begin(), request.stopTokenIds.end()),
          maxTokens_(request.maxTokens),
          topLogprobs_(request.topLogprobs),
          restored_(reused),
          prefilled_(static_cast<std::uint32_t>(request.contextTokens.size()) - reused),
          schema_(std::move(schema)) {
        // Without sampling options in the request, the defaults of SamplingOptions stay.
        if (request.sampling) sampling_ = *request.sampling;
        // A request's seed makes its draws repeatable (the state must not be 0); without one the clock seeds them.
        seed_ = sampling_.seed ? *sampling_.seed + 1 : scheduler::wallClockMs();
    }

    // Gives a token, nothing once the stream has ended, or an error when decoding fails. The order
    // inside is fixed: sample from the current logits, read the log probabilities, tell the
    // schema, then decode, which moves the session on to the next position.
    base::Result<std::optional<std::uint32_t>> next() override {
        if (ended_) return std::nullopt;
        // Built anew for each token, because what the schema allows depends on the tokens accepted
        // so far. Without a schema the span is empty.
        const std::span<const std::uint8_t> allowed =
            schema_ ? std::span<const std::uint8_t>(schema_->buildMask(stops_)) : std::span<const std::uint8_t>();
        const float temperature = sampling_.temperature < 0.01f ? 0.0f : sampling_.temperature;
        const std::int32_t token = session_.sample(temperature, static_cast<std::int32_t>(sampling_.topK),
                                                   sampling_.topP, 0.0f, &seed_, allowed);
        // A failed draw ends the stream and shows up in slotError, not as an error returned from
        // this call.
        if (token < 0) return end(std::nullopt, "llama_sample_failed");
        const auto id = static_cast<std::uint32_t>(token);
        // The ending token is neither returned, recorded nor decoded, so it does not show in
        // generatedTokens.
        if (engine_.isEog(token) || std::find(stops_.begin(), stops_.end(), id) != stops_.end())
            return end("stop", std::nullopt);
        // Has to come before eval, which replaces the logits this token was drawn from.
        if (topLogprobs_ > 0) pendingLogprob_ = sampling::logprobsOfRow(session_.logits(), id, topLogprobs_);
        // Moves the schema past this token, so that the next mask follows from it.
        if (schema_) schema_->accept(id);
        generated_.push_back(id);
        // The token just added counts: with a limit of 1 the first token is also the last.
        const bool budgetReached = generated_.size() >= maxTokens_;
        // Tested before eval, since there is no position left to decode the token into. When the
        // token limit is reached at the same moment, the limit is the reason and no error is set.
        if (session_.full()) {
            // The context holds no further position: this request ends with this token.
            ended_ = true;
            if (budgetReached) reason_ = "length";
            else error_ = base::errors::kContextFull;
            // The token is still handed out; the next call finds ended_ set and returns nothing.
            return id;
        }
        if (auto ok = session_.eval(id); !ok) return std::unexpected(ok.error());
        // Comes after eval so that the last token is in the session too, and a follow-up prompt
        // that repeats this answer can reuse all of it.
        if (budgetReached) {
            ended_ = true;
            reason_ = "length";
        }
        return id;
    }
    bool ended() const override { return ended_; }
    std::string finishReason() const override { return reason_; }
    std::optional<std::string> slotError() const override { return error_; }
    std::span<const std::uint32_t> generatedTokens() const override { return generated_; }
    bool watchesRepetition() const override { return false; }
    std::uint32_t restoredLength() const override { return restored_; }
    std::uint32_t prefilledLength() const override { return prefilled_; }
    // Clears the entry as it is taken, so one token's values are not handed out twice. The next
    // token's values overwrite an entry nobody took.
    std::optional<scheduler::LogprobEntry> takePendingLogprob() override { return std::exchange(pendingLogprob_, {}); }

private:
    // Returns the empty result itself, so next() can end the stream and return in one statement.
    // Without a reason the earlier one stays.
    std::optional<std::uint32_t> end(std::optional<std::string> reason, std::optional<std::string> error) {
        ended_ = true;
        if (reason) reason_ = std::move(*reason);
        error_ = std::move(error);
        return std::nullopt;
    }

    const LlamaEngine& engine_;
    LlamaSession& session_;  // borrowed from the entry's session cache
    scheduler::SamplingOptions sampling_;
    std::vector<std::uint32_t> stops_;
    std::uint32_t maxTokens_;
    std::uint32_t topLogprobs_;
    std::uint32_t restored_;
    std::uint32_t prefilled_;
    std::unique_ptr<constrained::SchemaConstraint> schema_;
    std::optional<scheduler::LogprobEntry> pendingLogprob_;
    // The state of the random draws, passed to sample() by address so that it carries over from
    // one token to the next.
    std::uint64_t seed_ = 0;
    std::vector<std::uint32_t> generated_;
    std::string reason_ = "length";
    std::optional<std::string> error_;
    bool ended_ = false;
};

}  // namespace

// Null when the entry has no record of this backend; callers have to test for it.
LlamaEngine* engineOf(const model_registry::LoadedModel& entry) {
    LlamaRecord* record = scheduler::recordOf<LlamaRecord>(entry);
    return record ? record->engine.get() : nullptr;
}

LlamaBackend::LlamaBackend(LlamaSettings settings) : settings_(settings) {
    // 0 leaves the thread count as the library has it.
    if (settings_.threads > 0) vantor_llama_set_threads(static_cast<std::int32_t>(settings_.threads));
}

LlamaSettings settingsOf(const base::settings::Settings& values) {
    LlamaSettings settings;
    settings.sessionCapacity = values.llama_cache_entries;
    settings.kType = arch::llama::kvQuantTypeCode(values.llama_kv_quant);
    // One setting decides the cache type for keys and values alike.
    settings.vType = settings.kType;
    return settings;
}

std::string versionLines() {
    const char* version = vantor_llama_ggml_version();
    // A std::string must not be built from a null pointer, hence the tests on both texts; without
    // a commit the brackets are left out as well.
    std::string ggml = version != nullptr ? version : "";
    const char* commit = vantor_llama_ggml_commit();
    if (commit != nullptr && commit[0] != '\0') ggml += " (" + std::string(commit) + ")";
    return "ggml " + ggml + "\nllama.cpp b10034\n";
}

bool LlamaBackend::accepts(const std::string& path) const { return model_discovery::isGgufModelPath(path); }

std::uint32_t LlamaBackend::sessionContext(std::uint32_t ctxSize) const { return contextFor(ctxSize); }

base::Result<scheduler::CpuState> LlamaBackend::preload(const std::string& path, std::uint32_t ctxSize) {
    auto file = model_discovery::resolveGgufFile(path);
    if (!file) {
        model_discovery::logResolveGgufError(path, file.error());
        return std::unexpected(file.error());
    }
    // The engine is not opened here, so the configuration carries placeholder shapes until load
    // replaces them.
    scheduler::CpuState cpu;
    cpu.modelFile = *file;
    cpu.config = placeholderConfig(ctxSize);
    // A plain pointer to this backend, which has to outlive the state.
    cpu.engine = this;
    return cpu;
}

base::Result<std::uint64_t> LlamaBackend::load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                               bool) {
    // A refused file may be mended or replaced while the server runs: the next request tries it again.
    entry.reload_after_error = true;
    base::logging::info("[llama] opening engine: {}", cpu.modelFile);
    auto engine = LlamaEngine::open(cpu.modelFile);
    if (!engine) return std::unexpected(engine.error());
    base::logging::info("[llama] engine ready (EOS={}, n_vocab={})", (*engine)->eosToken(), (*engine)->nVocab());
    // A negative id means the vocabulary has no such token, and the cast would make a huge id of
    // it.
    if ((*engine)->eosToken() >= 0) appendEos(*cpu.config, static_cast<std::uint32_t>((*engine)->eosToken()));
    // `cpu` is const but its configuration is behind a shared pointer, so the shapes are changed
    // in place, before the entry takes the state over.
    applyGeometry(*cpu.config, (*engine)->geometry());
    scheduler::adoptCpuState(entry, cpu);
    if (std::string builtIn = (*engine)->chatTemplate(); !builtIn.empty()) {
        // The settings are copied and the copy is changed, so whoever still holds the old ones
        // sees no change. A template built into the file replaces the text that was there, while
        // the other chat settings are kept.
        auto templates = entry.templates ? std::make_shared<chat::ChatConfig>(*entry.templates)
                                         : std::make_shared<chat::ChatConfig>();
        templates->template_text = std::move(builtIn);
        entry.templates = std::move(templates);
    }
    auto record = std::make_unique<LlamaRecord>();
    // The local `engine` is empty from here on, so what follows goes through the record.
    record->engine = std::move(*engine);
    entry.codec = llamaCodec(record->engine);
    // Built once per load, because it walks the whole vocabulary; requests with a schema then
    // share it.
    record->tokenTable = std::make_shared<constrained::TokenTable>(tokenTableOf(*record->engine));
    record->maxSessions = std::max<std::uint32_t>(settings_.sessionCapacity, 1);
    record->kType = settings_.kType;
    record->vType = settings_.vType;
    // Stored last, when the record is complete, so an engine that fails to open never leaves a
    // half-filled one in the entry.
    entry.engine_record = std::move(record);
    // The size of the file on disk is reported for the load, and 0 when it is not known.
    return entry.bytes_on_disk.value_or(0);
}

base::Result<void> LlamaBackend::checkTokens(const model_registry::LoadedModel& entry,
                                             std::span<const std::uint32_t> tokens) const {
    const LlamaEngine* engine = engineOf(entry);
    if (engine == nullptr) return base::fail("ModelNotLoaded", entry.name);
    // A negative size becomes 0 and so refuses all ids; cast as it is, it would let nearly any id
    // pass.
    const auto nVocab = static_cast<std::uint32_t>(std::max(engine->nVocab(), 0));
    for (std::uint32_t id : tokens) {
        if (id >= nVocab) return base::fail(base::errors::kInvalidTokenId, "token id " + std::to_string(id) + " out of range");
    }
    return {};
}

base::Result<std::unique_ptr<scheduler::TokenStream>> LlamaBackend::startStream(
    model_registry::LoadedModel& entry, const scheduler::StreamRequest& request) {
    LlamaRecord* record = scheduler::recordOf<LlamaRecord>(entry);
    if (record == nullptr) return base::fail("ModelNotLoaded", entry.name);
    // From here to the stream the order is fixed: the session is chosen by its history, then
    // synced to the prompt, and the length that sync reused goes into the stream's counts.
    auto session = chooseSession(*record, entry.config.get(), request.contextTokens);
    if (!session) return std::unexpected(session.error());
    auto reused = syncSession(**session, request.contextTokens);
    if (!reused) return std::unexpected(reused.error());
    // The token table is passed as a plain pointer into the record. A request without sampling
    // options has no schema.
    auto schema = constrained::SchemaConstraint::forRequest(request.sampling ? request.sampling->schema : std::nullopt,
                                                         record->tokenTable.get());
    return std::make_unique<LlamaStream>(*record->engine, **session, request, *reused, std::move(schema));
}

base::Result<int> LlamaBackend::answerOnce(const scheduler::OneShotAsk& ask) {
    // Works from a path instead of a loaded entry, so the session cache plays no part in it.
    return runOneShot(ask.path, ask.prompt.value_or(""), ask.maxTokens, ask.temperature);
}

}  // namespace engines::llama
