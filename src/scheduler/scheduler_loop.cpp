// The inference thread: start-up, one iteration after another (jobs,
// admission with prefill, one decode phase), decode steps and loop detection.
#include <algorithm>

#include "base/error_names.h"
#include "base/logger.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "scheduler/scheduler_jobs.h"

namespace scheduler {

using model_registry::LoadedModel;

namespace {

// These limits bound the work taken per iteration so that running streams keep decoding in
// between. What is left stays queued, and a non-empty queue keeps the thread from sleeping.
constexpr std::size_t kRetirePerIteration = 16;
constexpr std::size_t kVisionJobsPerIteration = 4;
constexpr std::size_t kAdmitScan = 32;
constexpr std::size_t kAdmitMax = 16;
constexpr std::size_t kMaxBatchRows = 32;  // batchable slots collected per decode phase
constexpr std::chrono::seconds kIdleCheckEvery{1};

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

// Starts the inference thread and blocks until its start-up load has succeeded or failed. On
// failure the thread is joined here, so the caller gets the error with no thread left behind.
base::Result<void> Scheduler::start(LoadOptions options) {
    thread_ = std::thread([this, options = std::move(options)]() mutable { inferenceLoop(std::move(options)); });
    std::unique_lock lock(startMutex_);
    // The flag is tested as well as the signal, so nothing is lost if the thread signals before
    // this wait begins.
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
        // A failed start must signal too, or start would wait forever.
        signalStarted();
        return;
    }
    signalStarted();
    while (iterate()) {
    }
}

// Loads the primary model on the inference thread, following the path of an on-demand load but
// without the request queue or evictions. An engine named in the options replaces the choice by
// path. Running headless counts as success.
bool Scheduler::startupLoad(LoadOptions& options) {
    if (options.headless || options.entry == nullptr) {
        base::logging::info("Headless: no primary model loaded; models load on demand.");
        return true;
    }
    LoadedModel& entry = *options.entry;
    // A default result means success, so the load below is skipped only when the preload failed.
    base::Result<void> loaded;
    auto cpu = options.engine != nullptr ? preloadCpuState(entry.path, config_.ctxSize, *options.engine)
                                         : preloadCpuState(entry.path, config_.ctxSize, config_.engines);
    if (!cpu) loaded = std::unexpected(cpu.error());
    if (loaded) {
        {
            std::lock_guard lock(config_.registry->mutex);
            config_.registry->tryBeginLoadLocked(entry);
        }
        loaded = doLoadOnInferenceThread(entry, *cpu, options.settings);
    }
    if (!loaded) {
        {
            std::lock_guard lock(startMutex_);
            // The text is stored before the failure flag is set, and both before signalStarted, so
            // start finds the reason once it sees the flag.
            startupFailureText_ = loaded.error().text();
        }
        startupFailed_.store(true, std::memory_order_release);
        std::lock_guard lock(config_.registry->mutex);
        config_.registry->markErrorLocked(entry, loaded.error());
        return false;
    }
    base::logging::info("Model ready (loaded on inference thread).");
    return true;
}

// One round of the inference thread: take queued jobs under the lock, run them without it, admit
// and prefill new slots, then make one decode phase. Returns false only for shutdown.
bool Scheduler::iterate() {
    if (shuttingDown()) return false;
    evictIdleModels();
    std::vector<Slot*> retired;
    std::vector<VisionJob*> vision;
    LoadRequest* load = nullptr;
    UnloadJob* unloadJob = nullptr;
    MediaJob* media = nullptr;
    {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::min(retire_.size(), kRetirePerIteration);
        retired.assign(retire_.begin(), retire_.begin() + static_cast<std::ptrdiff_t>(n));
        retire_.erase(retire_.begin(), retire_.begin() + static_cast<std::ptrdiff_t>(n));
        const std::size_t jobs = std::min(visionQueue_.size(), kVisionJobsPerIteration);
        vision.assign(visionQueue_.begin(), visionQueue_.begin() + static_cast<std::ptrdiff_t>(jobs));
        visionQueue_.erase(visionQueue_.begin(), visionQueue_.begin() + static_cast<std::ptrdiff_t>(jobs));
        // At most one load, one unload and one media job run per round, since each can take long
        // and the active streams wait meanwhile.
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
    // The lock is released by now. The jobs run for a long time and take other locks, and request
    // threads must still be able to queue work.
    for (Slot* slot : retired) delete slot;
    for (VisionJob* job : vision) runVisionJobOnThread(*job);
    if (load != nullptr) runLoadRequest(*load);
    if (unloadJob != nullptr) runUnloadJob(*unloadJob);
    if (media != nullptr) runMediaJobOnThread(*media);

    std::vector<Slot*> selected;
    {
        std::unique_lock lock(mutex_);
        auto hasWork = [&] {
            // Active slots count as work, so the thread does not sleep while anything is decoding.
            // The queues are listed because the limits above may have left items in them.
            return shuttingDown() || !pending_.empty() || !active_.empty() || !retire_.empty() ||
                   !loadQueue_.empty() || !unloadQueue_.empty() || !mediaQueue_.empty() || !visionQueue_.empty();
        };
        // With idle eviction on, the thread wakes up now and then to look for idle models.
        if (config_.idleEvictAfter) workCond_.wait_for(lock, kIdleCheckEvery, hasWork);
        else workCond_.wait(lock, hasWork);
        if (shuttingDown()) return false;
        const std::size_t scan = std::min(pending_.size(), kAdmitScan);
        // Slots are admitted in the order they were queued. With 40 pending, the scan covers 32
        // and the loop stops at 16, so 24 wait for a later round.
        for (std::size_t i = 0; i < scan && selected.size() < kAdmitMax; ++i) selected.push_back(pending_[i]);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(selected.size()));
        // While they are prefilled, these slots are in neither pending_ nor active_; this list
        // keeps them visible to sharesModel.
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
            // Slots can be handed back or end at any time, so the phase works on a fresh list of
            // those still running.
            if (!slot->abandoned() && !slot->done_ && !slot->errorText_) live.push_back(slot);
        }
    }
    if (!live.empty()) decodePhase(live);

    std::lock_guard lock(mutex_);
    // This only drops the pointers. The slot objects live on until they come through the retire
    // queue.
    std::erase_if(active_, [](Slot* s) { return s->abandoned() || s->done_ || s->state_ == SlotState::failed; });
    return true;
}

// Does nothing unless idle eviction is configured, and looks at most once a second, because a busy
// thread comes through here on every round.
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
    // Unloading happens after the registry lock is released, since unloadOnThread takes that same
    // lock.
    for (LoadedModel* entry : idle) unloadOnThread(*entry, "unloading idle");
}

// ---- Admission ----

void Scheduler::prefill(Slot& slot) {
    const auto start = std::chrono::steady_clock::now();
    prefilling_.fetch_add(1);
    base::Result<void> result = startStream(slot);
    prefilling_.fetch_sub(1);
    if (result) {
        const auto end = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(slot.mutex_);
            slot.prefillNs_ = static_cast<std::uint64_t>(std::chrono::nanoseconds(end - start).count());
            // Counted from submission and not from the start of the prefill. A slot submitted at 0
            // ms whose prefill runs from 300 to 500 ms records 200 ms of prefill and 500 ms here.
            slot.queueToFirstTokenNs_ = static_cast<std::uint64_t>(std::chrono::nanoseconds(end - slot.submitTime_).count());
        }
        std::lock_guard lock(mutex_);
        // A slot handed back meanwhile is already on the retire queue.
        if (!slot.abandoned()) active_.push_back(&slot);
        return;
    }
    // A client that left is not a failure, so this ends without an error name. Other errors pass
    // their name on to the slot.
    if (result.error().name == base::errors::kCancelled) {
        base::logging::info("[scheduler] prefill aborted: client disconnected");
        finishSlot(slot, "cancelled");
        return;
    }
    base::logging::err("[scheduler] prefill failed for slot: {}", result.error().describe());
    finishSlot(slot, "cancelled", result.error().name);
}

// Tells the engine whether another running slot uses the same model. Slots admitted in this round
// count too, so the first of two requests for one model already sees the second. The slot itself
// is in admitting_ and has to be left out.
bool Scheduler::sharesModel(const Slot& slot) {
    auto beside = [&](const Slot* other) {
        return other != &slot && other->entry_ == slot.entry_ && !other->abandoned() && !other->done_ &&
               !other->errorText_;
    };
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(active_, beside) || std::ranges::any_of(admitting_, beside);
}

base::Result<void> Scheduler::startStream(Slot& slot) {
    Engine* engine = slot.entry_->engine;
    if (engine == nullptr) return base::fail("no_generator");
    StreamRequest request;
    request.promptTokens = slot.promptTokens_;
    request.contextTokens = slot.contextTokens_;
    request.stopTokenIds = slot.stopTokenIds_;
    // The request points into the slot for the sampling settings and for the cancel flag, through
    // which a prefill can notice that its client has left.
    request.sampling = &slot.sampling_;
    request.maxTokens = slot.maxTokens_;
    request.stallTimeoutNs = slot.stallTimeoutNs_;
    request.topLogprobs = slot.topLogprobs_;
    request.cancel = &slot.abandoned_;
    request.kv = slot.flags_.kv;
    request.toolsPresent = slot.flags_.toolsPresent;
    request.speculation = slot.flags_.speculation;
    request.sharesModel = sharesModel(slot);
    request.visionFeatures = slot.flags_.visionFeatures;
    request.mrope = slot.flags_.mrope;
    auto stream = engine->startStream(*slot.entry_, request);
    if (!stream) return std::unexpected(stream.error());
    slot.stream_ = std::move(*stream);
    std::lock_guard lock(slot.mutex_);
    slot.cachedTokens_ = slot.stream_->restoredLength();
    // Tokens restored from the cache count as processed: with 800 restored and 200 prefilled, this
    // is 1000 and cachedTokens_ is 800.
    slot.promptTokensProcessed_ = slot.stream_->restoredLength() + slot.stream_->prefilledLength();
    slot.state_ = SlotState::running;
    return {};
}

// ---- Decode ----

void Scheduler::decodePhase(const std::vector<Slot*>& live) {
    const auto start = std::chrono::steady_clock::now();
    auto step = decodeSlots(live);
    if (!step) {
        base::logging::err("[scheduler] decode tick failed: {}", step.error().describe());
        // A failed step does not say which slot caused it, so all slots of the phase get the
        // error, including those that had already stepped.
        for (Slot* slot : live) slot->markError(step.error().name);
    }
    const auto elapsed = static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
    std::uint64_t generated = 0;
    for (Slot* slot : live) {
        std::lock_guard lock(slot->mutex_);
        // Each slot is charged the whole phase, not a share of it: three slots in a 20 ms phase
        // each gain 20 ms. The sum stops at the maximum instead of wrapping.
        slot->decodeNs_ = slot->decodeNs_ > UINT64_MAX - elapsed ? UINT64_MAX : slot->decodeNs_ + elapsed;
        if (!slot->done_ && !slot->errorText_ && !slot->abandoned()) generated += slot->generatedCount_;
    }
    generatedGauge_.store(generated);
}

// Gives each live slot one step. An error returns at once, so slots not reached yet make no step
// in this phase.
base::Result<void> Scheduler::decodeSlots(const std::vector<Slot*>& live) {
    if (live.size() == 1 && !forceBatched_) return runSingleDecodeTick(*live[0]);
    // Batchable slots (up to 32) wait for the grouped steps below; every
    // other slot steps alone at once.
    std::vector<Slot*> batchable;
    for (Slot* slot : live) {
        if (slot->abandoned()) continue;
        // Once 32 slots are collected, further batchable ones step alone like the rest, so a full
        // batch delays nobody to the next phase.
        if (batchable.size() < kMaxBatchRows && slot->stream_ && slot->stream_->batchable()) {
            batchable.push_back(slot);
            continue;
        }
        if (auto step = runSingleDecodeTick(*slot); !step) return step;
    }
    // One group per model: a group of one steps alone unless batching is forced.
    std::sort(batchable.begin(), batchable.end(), [](const Slot* a, const Slot* b) { return a->entry_ < b->entry_; });
    for (auto first = batchable.begin(); first != batchable.end();) {
        auto last = std::find_if(first, batchable.end(), [&](const Slot* s) { return s->entry_ != (*first)->entry_; });
        const std::span<Slot* const> group(&*first, static_cast<std::size_t>(last - first));
        auto step = group.size() == 1 && !forceBatched_ ? runSingleDecodeTick(*group[0]) : runBatchedStep(group);
        if (!step) return step;
        first = last;
    }
    return {};
}

base::Result<void> Scheduler::runSingleDecodeTick(Slot& slot) {
    TokenStream* stream = slot.stream_.get();
    if (stream == nullptr) {
        // Only this slot is at fault, so it gets the error itself; returning one would fail every
        // live slot.
        slot.markError("no_generator");
        return {};
    }
    // Checked before the step, so a slot caught in a loop is finished without computing another
    // token.
    if (stream->watchesRepetition() && repetitionStop(slot)) return {};
    if (stream->stepsInBlocks()) return runBlockStep(slot, *stream);
    auto step = stream->next();
    if (!step) return std::unexpected(step.error());
    takeStep(slot, *step);
    return {};
}

// Handles streams that yield several tokens per step. An empty result ends the stream; a block is
// published first and the end checked afterwards, so the last tokens are not lost.
base::Result<void> Scheduler::runBlockStep(Slot& slot, TokenStream& stream) {
    auto block = stream.nextBlock();
    if (!block) {
        // A step cut short by the slot's own cancel publishes nothing; its handler ends it.
        if (block.error().name == base::errors::kCancelled) return {};
        return std::unexpected(block.error());
    }
    if (!*block) {
        endStream(slot);
        return {};
    }
    publishSpeculativeBlock(slot, **block);
    if (stream.ended()) endStream(slot);
    return {};
}

// Every slot in the group must use the same entry and have a stream, which decodeSlots ensures.
base::Result<void> Scheduler::runBatchedStep(std::span<Slot* const> group) {
    // The checks of a single step come first, so a slot decodes the same
    // tokens in a group as alone.
    std::vector<Slot*> stepping;
    std::vector<TokenStream*> streams;
    for (Slot* slot : group) {
        if (slot->abandoned()) continue;
        if (slot->stream_->watchesRepetition() && repetitionStop(*slot)) continue;
        stepping.push_back(slot);
        streams.push_back(slot->stream_.get());
    }
    if (stepping.empty()) return {};
    // The first slot only supplies the shared entry and may itself have been skipped above.
    // Results are matched to slots by position, so both lists are filled in step with each other.
    auto steps = group[0]->entry_->engine->nextTogether(*group[0]->entry_, streams);
    if (!steps) return std::unexpected(steps.error());
    for (std::size_t i = 0; i < stepping.size(); ++i) takeStep(*stepping[i], (*steps)[i]);
    return {};
}

void Scheduler::takeStep(Slot& slot, std::optional<std::uint32_t> token) {
    TokenStream* stream = slot.stream_.get();
    // No token means the stream ended without producing one, so nothing is pushed.
    if (!token) {
        endStream(slot);
        return;
    }
    std::optional<LogprobEntry> logprob;
    if (slot.topLogprobs_ > 0) logprob = stream->takePendingLogprob();
    // The token goes out before the end check below, so a token that also ends the stream still
    // reaches the client.
    slot.pushToken(*token, std::move(logprob));
    if (*token != 0) slot.allZeroOutput_ = false;
    {
        std::lock_guard lock(slot.mutex_);
        slot.generatedCount_ = static_cast<std::uint32_t>(stream->generatedTokens().size());
    }
    if (stream->ended()) endStream(slot);
}

// An error of the stream takes precedence over its finish reason, so a broken stream is not
// reported as a normal end.
void Scheduler::endStream(Slot& slot) {
    if (auto error = slot.stream_->slotError()) slot.markError(*error);
    else finishSlot(slot, slot.stream_->finishReason());
}

// Looks for a tail that only repeats and, if there is one, finishes the slot with reason length.
// The exact tests run first, shortest period first; the engine's looser test runs only when they
// find nothing.
bool Scheduler::repetitionStop(Slot& slot) {
    const std::span<const std::uint32_t> tokens = slot.stream_->generatedTokens();
    Engine& engine = *slot.entry_->engine;
    const std::size_t n = tokens.size();
    std::string_view tier;
    std::size_t trim = 0;
    for (std::size_t p = 1; p <= 8 && tier.empty(); ++p) {
        // Short periods need 16 full copies, so a single repeated token counts after 16 tokens and
        // a period of 8 after 128.
        if (n >= 16 * p && periodic(tokens, p, 16 * p)) {
            tier = "exact_cycle";
            trim = cycleTrimStart(tokens, p);
        }
    }
    for (std::size_t p = 9; p <= 64 && tier.empty(); ++p) {
        // Longer periods need 10 copies: 90 tokens for a period of 9, 640 for one of 64.
        if (n >= 10 * p && periodic(tokens, p, 10 * p)) {
            tier = "long_cycle";
            trim = cycleTrimStart(tokens, p);
        }
    }
    constexpr std::size_t kWindow = 1024;
    if (tier.empty() && n >= kWindow && engine.nearRepeatWindowIsDegenerate(tokens.subspan(n - kWindow))) {
        tier = "near_repeat";
        // Limits the search for the start of the loop to the last 9216 tokens, the window of 1024
        // plus 64 steps of 128. With 10000 tokens, w starts at 8976 and can go back to 784.
        const std::size_t floor = n < 9216 ? 0 : n - 9216;
        std::size_t w = n - kWindow;
        // Moves the window back while the earlier one is degenerate too. Adding 128 to the floor
        // also keeps the unsigned subtraction from wrapping. Unlike the exact tiers, this trims
        // from the start of the window and keeps no first copy.
        while (w >= floor + 128 && engine.nearRepeatWindowIsDegenerate(tokens.subspan(w - 128, kWindow))) {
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
        // The detail is recorded for every loop stop, the trim position only when trimming is on.
        // Both are written before finishSlot, so they are in place when the slot ends.
        if (loopTrim_) slot.trimStart_ = trim;
    }
    finishSlot(slot, "length");
    return true;
}

}  // namespace scheduler
