// The inference thread: start-up, one iteration after another (jobs,
// admission with prefill, one decode phase), decode steps and loop detection.
#include <algorithm>

#include "base/error_names.h"
#include "base/logger.h"
#include "models/model.h"
#include "models/model_registry.h"
#include "scheduler/arch_llama.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "scheduler/scheduler_jobs.h"

namespace scheduler {

using model_registry::LoadedModel;

namespace {

constexpr std::size_t kRetirePerIteration = 16;
constexpr std::size_t kAdmitScan = 32;
constexpr std::size_t kAdmitMax = 16;
// A cached llama session is reused only when it shares at least this many leading tokens.
constexpr std::size_t kMinReusePrefix = 16;
constexpr std::uint32_t kDefaultLlamaContext = 8192;
constexpr std::chrono::seconds kIdleCheckEvery{1};

std::size_t commonPrefix(const std::vector<std::int32_t>& history, const std::vector<std::uint32_t>& tokens) {
    std::size_t n = 0;
    while (n < history.size() && n < tokens.size() && history[n] == static_cast<std::int32_t>(tokens[n])) ++n;
    return n;
}

// Whether the last `span` tokens repeat with period p.
bool periodic(std::span<const std::uint32_t> tokens, std::size_t p, std::size_t span) {
    const std::size_t start = tokens.size() - span;
    for (std::size_t i = start + p; i < tokens.size(); ++i) {
        if (tokens[i] != tokens[i - p]) return false;
    }
    return true;
}

// The end of the first copy of the repeated block of period p at the tail.
std::size_t cycleTrimStart(std::span<const std::uint32_t> tokens, std::size_t p) {
    std::size_t block = tokens.size() - p;
    while (block >= p && std::equal(tokens.begin() + static_cast<std::ptrdiff_t>(block - p),
                                     tokens.begin() + static_cast<std::ptrdiff_t>(block),
                                     tokens.begin() + static_cast<std::ptrdiff_t>(block))) {
        block -= p;
    }
    return block + p;
}

}  // namespace

base::Result<void> Scheduler::start(LoadOptions options) {
    thread_ = std::thread([this, options = std::move(options)]() mutable { inferenceLoop(std::move(options)); });
    std::unique_lock lock(startMutex_);
    startCond_.wait(lock, [&] { return started_; });
    if (startupFailed_.load(std::memory_order_acquire)) {
        lock.unlock();
        thread_.join();
        return base::fail(base::errors::kLoadFailed, startupFailureText_);
    }
    return {};
}

void Scheduler::signalStarted() {
    std::lock_guard lock(startMutex_);
    started_ = true;
    startCond_.notify_all();
}

void Scheduler::inferenceLoop(LoadOptions options) {
    if (!startupLoad(options)) {
        signalStarted();
        return;
    }
    signalStarted();
    while (iterate()) {
    }
}

bool Scheduler::startupLoad(LoadOptions& options) {
    if (options.headless || options.entry == nullptr) {
        base::logging::info("Headless: no primary model loaded; models load on demand.");
        return true;
    }
    LoadedModel& entry = *options.entry;
    base::Result<void> loaded;
    if (!options.cpu) {
        auto cpu = preloadCpuState(entry.path, config_.ctxSize, config_.native.get());
        if (cpu) options.cpu = std::move(*cpu);
        else loaded = std::unexpected(cpu.error());
    }
    if (loaded) {
        {
            std::lock_guard lock(config_.registry->mutex);
            config_.registry->tryBeginLoadLocked(entry);
        }
        loaded = doLoadOnInferenceThread(entry, *options.cpu, options.settings);
    }
    if (!loaded) {
        {
            std::lock_guard lock(startMutex_);
            startupFailureText_ = loaded.error().name;
        }
        startupFailed_.store(true, std::memory_order_release);
        std::lock_guard lock(config_.registry->mutex);
        config_.registry->markErrorLocked(entry, loaded.error().name);
        return false;
    }
    base::logging::info("Model ready (loaded on inference thread).");
    return true;
}

bool Scheduler::iterate() {
    if (shuttingDown()) return false;
    evictIdleModels();
    std::vector<Slot*> retired;
    LoadRequest* load = nullptr;
    UnloadJob* unloadJob = nullptr;
    MediaJob* media = nullptr;
    {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::min(retire_.size(), kRetirePerIteration);
        retired.assign(retire_.begin(), retire_.begin() + static_cast<std::ptrdiff_t>(n));
        retire_.erase(retire_.begin(), retire_.begin() + static_cast<std::ptrdiff_t>(n));
        if (!loadQueue_.empty()) {
            load = loadQueue_.front();
            loadQueue_.pop_front();
        }
        if (!unloadQueue_.empty()) {
            unloadJob = unloadQueue_.front();
            unloadQueue_.pop_front();
        }
        if (!mediaQueue_.empty()) {
            media = mediaQueue_.front();
            mediaQueue_.pop_front();
        }
    }
    for (Slot* slot : retired) delete slot;
    if (load != nullptr) runLoadRequest(*load);
    if (unloadJob != nullptr) runUnloadJob(*unloadJob);
    if (media != nullptr) runMediaJobOnThread(*media);

    std::vector<Slot*> selected;
    {
        std::unique_lock lock(mutex_);
        auto hasWork = [&] {
            return shuttingDown() || !pending_.empty() || !active_.empty() || !retire_.empty() ||
                   !loadQueue_.empty() || !unloadQueue_.empty() || !mediaQueue_.empty();
        };
        // With idle eviction on, the thread wakes up now and then to look for idle models.
        if (config_.idleEvictAfter) workCond_.wait_for(lock, kIdleCheckEvery, hasWork);
        else workCond_.wait(lock, hasWork);
        if (shuttingDown()) return false;
        const std::size_t scan = std::min(pending_.size(), kAdmitScan);
        for (std::size_t i = 0; i < scan && selected.size() < kAdmitMax; ++i) selected.push_back(pending_[i]);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(selected.size()));
        admitting_ = selected;
    }
    for (Slot* slot : selected) {
        if (!slot->abandoned()) prefill(*slot);
    }
    {
        std::lock_guard lock(mutex_);
        admitting_.clear();
    }

    std::vector<Slot*> live;
    {
        std::lock_guard lock(mutex_);
        for (Slot* slot : active_) {
            if (!slot->abandoned() && !slot->done_ && !slot->errorText_) live.push_back(slot);
        }
    }
    if (!live.empty()) decodePhase(live);

    std::lock_guard lock(mutex_);
    std::erase_if(active_, [](Slot* s) { return s->abandoned() || s->done_ || s->state_ == SlotState::failed; });
    return true;
}

void Scheduler::evictIdleModels() {
    if (!config_.idleEvictAfter) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextIdleCheck_) return;
    nextIdleCheck_ = now + kIdleCheckEvery;
    std::vector<LoadedModel*> idle;
    {
        std::lock_guard lock(config_.registry->mutex);
        idle = config_.registry->planIdleEvictionsLocked(*config_.idleEvictAfter, now);
    }
    for (LoadedModel* entry : idle) unloadOnThread(*entry, "unloading idle");
}

// ---- Admission ----

void Scheduler::prefill(Slot& slot) {
    const auto start = std::chrono::steady_clock::now();
    prefilling_.fetch_add(1);
    base::Result<void> result = slot.entry_->llama_engine ? llamaPrefill(slot) : generatorPrefill(slot);
    prefilling_.fetch_sub(1);
    if (result) {
        const auto end = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(slot.mutex_);
            slot.prefillNs_ = static_cast<std::uint64_t>(std::chrono::nanoseconds(end - start).count());
            slot.queueToFirstTokenNs_ = static_cast<std::uint64_t>(std::chrono::nanoseconds(end - slot.submitTime_).count());
        }
        std::lock_guard lock(mutex_);
        // A slot handed back meanwhile is already on the retire queue.
        if (!slot.abandoned()) active_.push_back(&slot);
        return;
    }
    if (result.error().name == base::errors::kCancelled) {
        base::logging::info("[scheduler] prefill aborted: client disconnected");
        finishSlot(slot, "cancelled");
        return;
    }
    base::logging::err("[scheduler] prefill failed for slot: {}", result.error().describe());
    finishSlot(slot, "cancelled", result.error().name);
}

base::Result<void> Scheduler::llamaPrefill(Slot& slot) {
    LoadedModel& entry = *slot.entry_;
    auto& sessions = entry.llama_sessions;
    const std::uint32_t capacity = std::max<std::uint32_t>(entry.max_llama_sessions, 1);
    std::optional<std::size_t> best;
    std::size_t bestLen = 0;
    std::size_t lru = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const std::size_t len = commonPrefix(sessions[i].session->history(), slot.contextTokens_);
        if (!best || len > bestLen) {
            best = i;
            bestLen = len;
        }
        if (sessions[i].last_use < sessions[lru].last_use) lru = i;
    }
    std::size_t chosen;
    if (best && bestLen >= kMinReusePrefix) {
        chosen = *best;
    } else if (sessions.size() >= capacity) {
        chosen = lru;
        sessions[chosen].session->reset();
        base::logging::info("[llama-cache] evicted LRU session #{}", chosen);
    } else {
        std::uint32_t context = entry.config && entry.config->ctx_size_override > 0
                                    ? entry.config->ctx_size_override
                                    : kDefaultLlamaContext;
        auto created = entry.llama_engine->createSessionWithKvQuant(context, entry.llama_k_type, entry.llama_v_type);
        if (!created) return std::unexpected(created.error());
        sessions.push_back({std::shared_ptr<arch::llama::LlamaSession>(std::move(*created)), 0});
        chosen = sessions.size() - 1;
        base::logging::info("[llama-cache] created session #{} (cap={})", chosen, capacity);
    }
    sessions[chosen].last_use = monotonicNs();
    arch::llama::LlamaSession& session = *sessions[chosen].session;
    auto reused = session.sync(slot.contextTokens_);
    const bool retryable = !reused && reused.error().name != base::errors::kInvalidTokenId && reused.error().name != base::errors::kContextFull;
    if (retryable) {
        base::logging::warn("[llama] sync failed ({}); resetting session and retrying cold", reused.error().describe());
        session.reset();
        reused = session.sync(slot.contextTokens_);
    }
    if (!reused) {
        session.reset();
        return std::unexpected(reused.error());
    }
    slot.llamaSession_ = &session;
    std::lock_guard lock(slot.mutex_);
    slot.promptTokensProcessed_ = static_cast<std::uint32_t>(slot.contextTokens_.size());
    slot.cachedTokens_ = *reused;
    slot.state_ = SlotState::running;
    return {};
}

base::Result<void> Scheduler::generatorPrefill(Slot& slot) {
    if (!config_.native) return base::fail("no_generator");
    GeneratorRequest request;
    request.promptTokens = slot.promptTokens_;
    request.contextTokens = slot.contextTokens_;
    request.stopTokenIds = slot.stopTokenIds_;
    request.sampling = &slot.sampling_;
    request.maxTokens = slot.maxTokens_;
    request.stallTimeoutNs = slot.stallTimeoutNs_;
    request.topLogprobs = slot.topLogprobs_;
    request.cancel = &slot.abandoned_;
    auto generator = config_.native->startGenerator(*slot.entry_, request);
    if (!generator) return std::unexpected(generator.error());
    slot.generator_ = std::move(*generator);
    std::lock_guard lock(slot.mutex_);
    slot.cachedTokens_ = slot.generator_->restoredLength();
    slot.promptTokensProcessed_ = slot.generator_->restoredLength() + slot.generator_->prefilledLength();
    slot.state_ = SlotState::running;
    return {};
}

// ---- Decode ----

void Scheduler::decodePhase(const std::vector<Slot*>& live) {
    const auto start = std::chrono::steady_clock::now();
    for (Slot* slot : live) {
        if (slot->abandoned()) continue;
        auto step = runSingleDecodeTick(*slot);
        if (!step) {
            base::logging::err("[scheduler] decode tick failed: {}", step.error().describe());
            for (Slot* other : live) other->markError(step.error().name);
            break;
        }
    }
    const auto elapsed = static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
    std::uint64_t generated = 0;
    for (Slot* slot : live) {
        std::lock_guard lock(slot->mutex_);
        slot->decodeNs_ = slot->decodeNs_ > UINT64_MAX - elapsed ? UINT64_MAX : slot->decodeNs_ + elapsed;
        if (!slot->done_ && !slot->errorText_ && !slot->abandoned()) generated += slot->generatedCount_;
    }
    generatedGauge_.store(generated);
}

base::Result<void> Scheduler::runSingleDecodeTick(Slot& slot) {
    if (slot.llamaSession_ != nullptr) return llamaTick(slot);
    return generatorTick(slot);
}

base::Result<void> Scheduler::llamaTick(Slot& slot) {
    arch::llama::LlamaSession& session = *slot.llamaSession_;
    const SamplingOptions& s = slot.sampling_;
    const std::int32_t token = s.temperature < 0.01f
                                   ? session.argmax()
                                   : session.sample(s.temperature, static_cast<std::int32_t>(s.topK), s.topP, 0.0f,
                                                    &slot.llamaSeed_);
    if (token < 0) {
        slot.markError("llama_sample_failed");
        return {};
    }
    const auto id = static_cast<std::uint32_t>(token);
    if (slot.entry_->llama_engine->isEog(token) || isStopToken(slot, id)) {
        finishSlot(slot, "stop");
        return {};
    }
    publish(slot, id, std::nullopt);
    const bool budgetReached = generatedCount(slot) >= slot.maxTokens_;
    if (session.full()) {
        // The context holds no further position: this request ends here.
        if (budgetReached) finishSlot(slot, "length");
        else slot.markError(base::errors::kContextFull);
        return {};
    }
    if (auto ok = session.eval(id); !ok) return ok;
    if (budgetReached) finishSlot(slot, "length");
    return {};
}

base::Result<void> Scheduler::generatorTick(Slot& slot) {
    Generator* generator = slot.generator_.get();
    if (generator == nullptr) {
        slot.markError("no_generator");
        return {};
    }
    if (repetitionStop(slot)) return {};
    auto step = generator->next();
    if (!step) return std::unexpected(step.error());
    if (!*step) {
        finishSlot(slot, generator->finishReason());
        return {};
    }
    std::optional<LogprobEntry> logprob;
    if (slot.topLogprobs_ > 0) logprob = generator->takePendingLogprob();
    slot.pushToken(**step, std::move(logprob));
    if (**step != 0) slot.allZeroOutput_ = false;
    std::lock_guard lock(slot.mutex_);
    slot.generatedCount_ = static_cast<std::uint32_t>(generator->generatedTokens().size());
    return {};
}

bool Scheduler::repetitionStop(Slot& slot) {
    const std::span<const std::uint32_t> tokens = slot.generator_->generatedTokens();
    const std::size_t n = tokens.size();
    std::string_view tier;
    std::size_t trim = 0;
    for (std::size_t p = 1; p <= 8 && tier.empty(); ++p) {
        if (n >= 16 * p && periodic(tokens, p, 16 * p)) {
            tier = "exact_cycle";
            trim = cycleTrimStart(tokens, p);
        }
    }
    for (std::size_t p = 9; p <= 64 && tier.empty(); ++p) {
        if (n >= 10 * p && periodic(tokens, p, 10 * p)) {
            tier = "long_cycle";
            trim = cycleTrimStart(tokens, p);
        }
    }
    constexpr std::size_t kWindow = 1024;
    if (tier.empty() && n >= kWindow && config_.native &&
        config_.native->nearRepeatWindowIsDegenerate(tokens.subspan(n - kWindow))) {
        tier = "near_repeat";
        const std::size_t floor = n < 9216 ? 0 : n - 9216;
        std::size_t w = n - kWindow;
        while (w >= floor + 128 && config_.native->nearRepeatWindowIsDegenerate(tokens.subspan(w - 128, kWindow))) {
            w -= 128;
        }
        trim = w;
    }
    if (tier.empty()) return false;
    base::logging::warn(
        "[loop-stop] degenerate tail loop cut after {} generated tokens (finish_reason=length details=repetition_loop "
        "tier={} trim_start={})",
        n, tier, trim);
    {
        std::lock_guard lock(slot.mutex_);
        slot.finishDetail_ = "repetition_loop";
        if (loopTrim_) slot.trimStart_ = trim;
    }
    finishSlot(slot, "length");
    return true;
}

}  // namespace scheduler
