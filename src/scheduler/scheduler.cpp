// Slots, submission and the request-thread side of the scheduler.
#include "scheduler/scheduler.h"

#include <algorithm>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/switches.h"
#include "models/model.h"
#include "models/model_registry.h"
#include "scheduler/scheduler_internal.h"

namespace scheduler {

using model_registry::LoadedModel;
using model_registry::State;

// ---- Slot ----

Slot::~Slot() = default;

// Every kind of news is tested under mutex_, and queued tokens win: a slot that fails or is
// cancelled with two unread tokens returns token twice before error or done. A cancelled slot
// without an error reports done, so the handler tells it apart by the finish reason in outcome().
WaitResult Slot::waitNextTimeout(std::chrono::nanoseconds slice) {
    std::unique_lock lock(mutex_);
    auto news = [&] { return readIndex_ < tokens_.size() || errorText_ || done_ || abandoned(); };
    if (!news() && !cond_.wait_for(lock, slice, news)) return {WaitResult::Kind::idle, 0};
    if (readIndex_ < tokens_.size()) return {WaitResult::Kind::token, tokens_[readIndex_++]};
    if (errorText_ || state_ == SlotState::failed) return {WaitResult::Kind::error, 0};
    return {WaitResult::Kind::done, 0};
}

void Slot::cancel() {
    std::lock_guard lock(mutex_);
    // A reader that did not cancel it itself (the shutdown did) learns that the
    // generation was cut, not that it ran to its length: the reason is set
    // before the flag a waking reader ends on.
    if (!done_) finishReason_ = "cancelled";
    // Set while mutex_ is held, so a reader that has just found no news cannot miss the notify and
    // sleep out its slice.
    abandoned_.store(true, std::memory_order_release);
    cond_.notify_all();
}

SlotOutcome Slot::outcome() const {
    std::lock_guard lock(mutex_);
    SlotOutcome o;
    o.finishReason = finishReason_;
    o.finishDetail = finishDetail_;
    o.trimStart = trimStart_;
    o.errorText = errorText_;
    o.promptTokensProcessed = promptTokensProcessed_;
    o.cachedTokens = cachedTokens_;
    o.generatedCount = generatedCount_;
    o.prefillNs = prefillNs_;
    o.queueToFirstTokenNs = queueToFirstTokenNs_;
    o.decodeNs = decodeNs_;
    return o;
}

std::vector<LogprobEntry> Slot::takeLogprobs() {
    std::lock_guard lock(mutex_);
    // Leaves an empty list behind, so a second call returns just the entries pushed since the
    // first.
    return std::exchange(logprobs_, {});
}

void Slot::pushToken(std::uint32_t token, std::optional<LogprobEntry> logprob) {
    std::lock_guard lock(mutex_);
    try {
        if (logprob) logprobs_.push_back(std::move(*logprob));
        tokens_.push_back(token);
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes the slot's own error instead of an exception on the
        // inference thread; tokens queued earlier can still be read.
        errorText_ = base::errors::kOutOfMemory;
        state_ = SlotState::failed;
    }
    cond_.notify_all();
}

void Slot::markError(std::string_view text) {
    std::lock_guard lock(mutex_);
    // The first error wins, and a slot that has finished can no longer turn into a failed one.
    if (errorText_ || done_) return;
    errorText_ = std::string(text);
    state_ = SlotState::failed;
    cond_.notify_all();
}

// ---- Scheduler: creation, submission, hand-back ----

Scheduler::Scheduler(Config config) : config_(std::move(config)) {
    config_.maxConcurrent = std::max<std::uint32_t>(config_.maxConcurrent, 1);
    // Live slots include waiting ones and finished ones not yet handed back, hence the room above
    // maxConcurrent: a setting of 0 is raised to 1 and gives 33, a setting of 4 gives 36.
    liveCap_ = config_.maxConcurrent + 32;
    loopTrim_ = base::switches().loop_trim;
    forceBatched_ = base::switches().force_batched;
    if (forceBatched_)
        base::logging::info(
            "[scheduler] force_batched=on (VANTOR_FORCE_BATCHED=1) \u2014 single-slot ticks will route through batched "
            "kernel");
}

Scheduler::~Scheduler() { deinit(); }

// Copies and checks run before the scheduler mutex is taken, so a bad request fails without
// queueing. After that the calling thread may block, first for room and then for the engine, until
// complete() or a shutdown wakes it.
base::Result<Slot*> Scheduler::submit(const SubmitRequest& request) {
    if (refusingSlots()) return base::fail(base::errors::kShutdown);
    LoadedModel* entry = request.entry;
    if (entry == nullptr || !entryReady(*config_.registry, *entry) || entry->engine == nullptr)
        return base::fail("ModelNotReady");
    Engine& engine = *entry->engine;

    // The unique_ptr frees the slot on each early return. make_unique would not compile here,
    // because the constructor is private to Slot and its friend.
    std::unique_ptr<Slot> slot(new (std::nothrow) Slot);
    if (!slot) return base::fail(base::errors::kOutOfMemory);
    try {
        slot->entry_ = entry;
        slot->promptTokens_.assign(request.promptTokens.begin(), request.promptTokens.end());
        const auto context = request.contextTokens.empty() ? request.promptTokens : request.contextTokens;
        slot->contextTokens_.assign(context.begin(), context.end());
        slot->stopTokenIds_.assign(request.stopTokenIds.begin(), request.stopTokenIds.end());
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory);
    }
    if (auto ok = engine.checkTokens(*entry, slot->contextTokens_); !ok) return std::unexpected(ok.error());
    if (auto ok = engine.checkKv(*entry, request.kv); !ok) return std::unexpected(ok.error());
    slot->sampling_ = request.sampling;
    slot->maxTokens_ = request.maxTokens;
    slot->stallTimeoutNs_ = request.stallTimeoutNs;
    slot->topLogprobs_ = request.topLogprobs;
    slot->flags_ = request;
    // The spans point into the caller's memory, which may be gone once submit() returns; the slot
    // works from its own copies.
    slot->flags_.promptTokens = {};
    slot->flags_.contextTokens = {};
    slot->flags_.stopTokenIds = {};
    // Taken before the waits below, so time spent waiting for room or for the engine counts in
    // whatever is measured from it.
    slot->submitTime_ = std::chrono::steady_clock::now();

    std::unique_lock lock(mutex_);
    slotFreedCond_.wait(lock, [&] { return liveCount_ < liveCap_ || refusingSlots(); });
    if (engine.oneSlotAtATime() && !refusingSlots()) {
        // The claim is taken under the same lock that ends this wait, so of several woken
        // submissions for one entry a single one gets through. It is held until complete(), not
        // just until the generation ends.
        engineFreeCond_.wait(lock, [&] { return !claimedEntries_.contains(entry) || refusingSlots(); });
        if (!refusingSlots()) {
            claimedEntries_.insert(entry);
            slot->engineClaim_ = true;
        }
    }
    // Shutdown may have begun during either wait. A claim already taken is given back here, since
    // no complete() will follow for this slot.
    if (refusingSlots()) {
        if (slot->engineClaim_) {
            claimedEntries_.erase(entry);
            engineFreeCond_.notify_all();
        }
        return base::fail(base::errors::kShutdown);
    }
    // From here the scheduler owns the slot and the caller must hand it back through complete().
    Slot* raw = slot.release();
    pending_.push_back(raw);
    ++liveCount_;
    workCond_.notify_all();
    return raw;
}

void Scheduler::complete(Slot* slot) {
    // Set before waiting for the mutex, so the inference thread can stop work on the slot as early
    // as possible.
    slot->abandoned_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    std::erase(pending_, slot);
    std::erase(active_, slot);
    if (slot->engineClaim_) {
        claimedEntries_.erase(slot->entry_);
        slot->engineClaim_ = false;
        engineFreeCond_.notify_all();
    }
    // Not deleted here: a handler can wake on done_ and get this far while finishSlot() is still
    // persisting the slot's stream.
    retire_.push_back(slot);
    if (liveCount_ > 0) --liveCount_;
    workCond_.notify_all();
    slotFreedCond_.notify_all();
}

void Scheduler::release(model_registry::ModelRegistry& registry, LoadedModel* entry) {
    std::lock_guard lock(registry.mutex);
    entry->last_used = ++registry.lru_clock;
    entry->last_used_at = std::chrono::steady_clock::now();
    // fetch_sub returns the old value, so 1 means the last reference has just gone and anyone
    // waiting for the entry to fall idle can proceed.
    if (entry->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) registry.cond.notify_all();
}

void Scheduler::cancelAll() {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a submission between testing its condition and sleeping cannot
    // miss the notifies below. Each cancel() then locks the slot's mutex inside this one; taking
    // them in the opposite order elsewhere could deadlock.
    refusing_.store(true, std::memory_order_release);
    for (Slot* slot : pending_) slot->cancel();
    for (Slot* slot : admitting_) slot->cancel();
    for (Slot* slot : active_) slot->cancel();
    // Submissions waiting for room or for the engine fail now instead of starting work.
    slotFreedCond_.notify_all();
    engineFreeCond_.notify_all();
}

SlotCounts Scheduler::counts() const {
    std::lock_guard lock(mutex_);
    return {static_cast<std::uint32_t>(active_.size()), static_cast<std::uint32_t>(pending_.size()), liveCount_,
            generatedGauge_.load(), prefilling_.load()};
}

std::string Scheduler::startupFailureText() const {
    std::lock_guard lock(startMutex_);
    return startupFailureText_;
}

// ---- Publication and finishing (inference thread) ----

void Scheduler::publish(Slot& slot, std::uint32_t token, std::optional<LogprobEntry> logprob) {
    // pushToken() locks the slot's mutex itself, so it must run before the lock below; the mutex
    // is not recursive.
    slot.pushToken(token, std::move(logprob));
    if (token != 0) slot.allZeroOutput_ = false;
    std::lock_guard lock(slot.mutex_);
    ++slot.generatedCount_;
}

void Scheduler::publishSpeculativeBlock(Slot& slot, std::span<const std::uint32_t> tokens) {
    for (std::uint32_t token : tokens) {
        if (slot.abandoned()) return;
        if (isStopToken(slot, token) || (slot.stream_ && slot.stream_->isStopToken(token))) {
            finishSlot(slot, "stop");
            return;
        }
        publish(slot, token, std::nullopt);
        // With a budget of 10 and 8 tokens out, a block of 4 publishes two, ends the slot with
        // "length" and drops the other two.
        if (generatedCount(slot) >= slot.maxTokens_) {
            finishSlot(slot, "length");
            return;
        }
    }
}

void Scheduler::finishSlot(Slot& slot, std::string_view reason, std::optional<std::string_view> error) {
    {
        std::lock_guard lock(slot.mutex_);
        // Makes a second finish a no-op, so the first reason stands and the callback runs once per
        // slot.
        if (slot.done_) return;
    }
    if (slot.stream_) slot.stream_->logSpecStats();
    const bool failed = error.has_value() || slot.outcome().errorText.has_value();
    // State is committed for cut or cancelled generations too, but not after an error, nor when
    // the output is empty or consists of zero tokens alone.
    if (slot.stream_ && !failed && !slot.allZeroOutput_ && !slot.stream_->generatedTokens().empty())
        slot.stream_->commitState();
    // Called without the slot's mutex, which outcome() takes, and before done_ is set, so a reader
    // that ends on done_ finds the callback already run.
    if (config_.onSlotFinished) config_.onSlotFinished(reason, slot.outcome());
    {
        // The error text and the finish are published together, so a reader
        // that wakes on either sees both.
        std::lock_guard lock(slot.mutex_);
        if (error && !slot.errorText_) {
            slot.errorText_ = std::string(*error);
            slot.state_ = SlotState::failed;
        }
        slot.done_ = true;
        if (slot.state_ != SlotState::failed) slot.state_ = SlotState::finished;
        // A cancelled slot keeps its reason whatever the step that ends it says.
        if (!slot.abandoned()) slot.finishReason_ = std::string(reason);
        slot.cond_.notify_all();
    }
    // Runs after the reader has been woken, so persisting does not delay the end of the response.
    if (slot.stream_) slot.stream_->persistState();
}

bool Scheduler::isStopToken(const Slot& slot, std::uint32_t token) {
    return std::find(slot.stopTokenIds_.begin(), slot.stopTokenIds_.end(), token) != slot.stopTokenIds_.end();
}

std::uint32_t Scheduler::generatedCount(Slot& slot) {
    std::lock_guard lock(slot.mutex_);
    return slot.generatedCount_;
}

}  // namespace scheduler
