#pragma once
// The inference scheduler: one inference thread owns every model load and
// all model computation; request threads reach it only through this record.
//
// A generation request becomes a Slot: the handler fills a SubmitRequest,
// calls submit(), reads tokens with Slot::waitNextTimeout() (5-second slices),
// may call Slot::cancel(), and hands the slot back with complete() exactly
// once on every path. Models are made ready with ensureLoaded(), which loads
// on the inference thread and takes one counted reference that the caller
// gives back with release().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "scheduler/engine.h"

namespace model_registry {
class ModelRegistry;
struct LoadedModel;
}  // namespace model_registry

namespace scheduler {

class Scheduler;
struct LoadRequest;
struct UnloadJob;
struct MediaJob;
struct VisionJob;

// The wait slice of Slot::waitNextTimeout.
inline constexpr std::chrono::nanoseconds kWaitSlice = std::chrono::seconds(5);

// Sampling choices of one request, copied unchanged into the slot.
struct SamplingOptions {
    std::optional<std::uint64_t> seed;
    float temperature = 0.0f;
    float topP = 1.0f;
    std::uint32_t topK = 0;
    float repeatPenalty = 1.0f;
    float presencePenalty = 0.0f;
    // JSON schema (compact text) the output must follow; engines that cannot
    // mask tokens ignore it.
    std::optional<std::string> schema;
};

// What a handler submits. Token lists are copied by submit().
struct SubmitRequest {
    model_registry::LoadedModel* entry = nullptr;  // the caller holds a counted reference
    std::span<const std::uint32_t> promptTokens;
    std::span<const std::uint32_t> contextTokens;  // empty: same as the prompt tokens
    std::span<const std::uint32_t> stopTokenIds;
    SamplingOptions sampling;
    std::uint32_t maxTokens = 0;
    std::uint64_t stallTimeoutNs = 0;  // 0 disables the stall time-out
    std::uint32_t topLogprobs = 0;     // 0: log-probabilities off
    std::uint32_t cachedTokens = 0;  // handlers pass 0
    speculation::Plan speculation;   // the engine's plan (Engine::planSpeculation), handed to the stream unread
    KvOverride kv;  // the request's KV cache storage and attention choices
    bool reasoningOn = false;
    bool toolsPresent = false;
    mx::array visionFeatures;  // image and audio feature rows of the prompt; empty: none
    std::shared_ptr<const transformer::MropePositions> mrope;  // null: ordinary positions
};

// One step of Slot::waitNextTimeout.
struct WaitResult {
    enum class Kind { token, done, error, idle };
    Kind kind = Kind::idle;
    std::uint32_t token = 0;
};

enum class SlotState : std::uint8_t { queued = 0, running = 1, finished = 2, failed = 3 };

// The figures a handler reads once waitNextTimeout has returned done or error.
struct SlotOutcome {
    std::string finishReason;       // "stop", "length", "cancelled", ...
    std::string finishDetail;       // "repetition_loop" or empty
    std::optional<std::uint64_t> trimStart;
    std::optional<std::string> errorText;
    std::uint32_t promptTokensProcessed = 0;
    std::uint32_t cachedTokens = 0;
    std::uint32_t generatedCount = 0;
    std::uint64_t prefillNs = 0;
    std::uint64_t queueToFirstTokenNs = 0;
    std::uint64_t decodeNs = 0;
};

// One submitted request. Owned by the scheduler; the handler uses it from
// submit() until complete().
class Slot {
public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Next token, done, error, or idle when a whole slice passed without news.
    // Queued tokens are always drained before an error or the end is reported.
    WaitResult waitNextTimeout(std::chrono::nanoseconds slice = kWaitSlice);

    // Ends the slot from the request side; the inference thread stops working on it.
    void cancel();

    // Final figures (safe to call at any time; race-free against the inference thread).
    SlotOutcome outcome() const;

    // Hands the log-probability entries over to the caller (the slot keeps none).
    std::vector<LogprobEntry> takeLogprobs();

    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

    // Inference-thread side (also used by engines and tests through the scheduler).
    void pushToken(std::uint32_t token, std::optional<LogprobEntry> logprob = std::nullopt);
    void markError(std::string_view text);

private:
    friend class Scheduler;
    Slot() = default;

    // Fixed at submit.
    model_registry::LoadedModel* entry_ = nullptr;
    std::vector<std::uint32_t> promptTokens_;
    std::vector<std::uint32_t> contextTokens_;
    std::vector<std::uint32_t> stopTokenIds_;
    SamplingOptions sampling_;
    std::uint32_t maxTokens_ = 0;
    std::uint64_t stallTimeoutNs_ = 0;
    std::uint32_t topLogprobs_ = 0;
    SubmitRequest flags_;  // speculation plan and attention choices (token spans cleared)
    std::chrono::steady_clock::time_point submitTime_;
    bool engineClaim_ = false;  // holds the entry's one-slot engine claim (scheduler mutex)

    // Inference thread only.
    std::unique_ptr<TokenStream> stream_;
    bool allZeroOutput_ = true;

    // Guarded by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::uint32_t> tokens_;
    std::size_t readIndex_ = 0;
    std::vector<LogprobEntry> logprobs_;
    std::optional<std::string> errorText_;
    std::string finishReason_ = "length";
    std::string finishDetail_;
    std::optional<std::uint64_t> trimStart_;
    SlotState state_ = SlotState::queued;
    bool done_ = false;
    std::uint32_t promptTokensProcessed_ = 0;
    std::uint32_t cachedTokens_ = 0;
    std::uint32_t generatedCount_ = 0;
    std::uint64_t prefillNs_ = 0;
    std::uint64_t queueToFirstTokenNs_ = 0;
    std::uint64_t decodeNs_ = 0;

    std::atomic<bool> abandoned_{false};
};

// Builds a model's CPU state on the calling thread with the engine that
// serves the path (engineFor). Errors: the engine's, or UnsupportedModel
// when no engine accepts it.
base::Result<CpuState> preloadCpuState(const std::string& path, std::uint32_t ctxSize,
                                       std::span<const std::shared_ptr<Engine>> engines);
// The same with the given engine.
base::Result<CpuState> preloadCpuState(const std::string& path, std::uint32_t ctxSize, Engine& engine);

// Sum of the sizes of the ".safetensors" files directly in a folder (0 when unreadable).
std::uint64_t modelDiskBytes(const std::string& folder);

// Process-wide settings the scheduler needs, filled by its creator.
struct Config {
    model_registry::ModelRegistry* registry = nullptr;
    std::uint32_t maxConcurrent = 1;          // --max-concurrent (at least 1)
    std::uint32_t ctxSize = 0;                // --ctx-size (0 = automatic)
    bool skipMemPreflight = false;            // --skip-mem-preflight
    // --idle-evict-secs: a loaded model nobody has used for this long is unloaded.
    std::optional<std::chrono::seconds> idleEvictAfter;
    // The engines models are served by; a model no engine accepts is refused.
    std::vector<std::shared_ptr<Engine>> engines;
    // Free memory for the load pre-flight; the default reads /proc/meminfo.
    std::function<std::uint64_t()> availableMemory;
    // Called on the inference thread once per slot as it finishes, with the
    // finish reason and the slot's figures (the metrics record counts them).
    std::function<void(std::string_view reason, const SlotOutcome& outcome)> onSlotFinished;
};

// The start-up load record: the primary model (its registry entry, with the
// engine the caller chose for it), or headless.
struct LoadOptions {
    bool headless = true;
    model_registry::LoadedModel* entry = nullptr;
    Engine* engine = nullptr;  // the engine that serves the entry (none: the first that accepts it)
    LoadSettings settings;     // --tokenize-cache-entries, --warmup-eager
};

// Running and waiting slot counts and in-flight figures (for the metrics gauges).
struct SlotCounts {
    std::uint32_t active = 0;
    std::uint32_t pending = 0;
    std::uint32_t live = 0;
    std::uint64_t generatedInFlight = 0;  // tokens generated so far by slots still running
    std::uint32_t prefilling = 0;         // slots in prefill now
};

class Scheduler {
public:
    explicit Scheduler(Config config);
    // Stops the inference thread, fails queued jobs with "Shutdown", waits for
    // handlers to hand back their slots, and unloads every resident model.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the inference thread and waits until the start-up load ended.
    // Errors: LoadFailed (the start-up load failed; startupFailureText() names why).
    base::Result<void> start(LoadOptions options);
    std::string startupFailureText() const;

    // Errors: Shutdown, ModelNotReady, OutOfMemory, InvalidTokenId (an id the model's engine refuses),
    // and the engine's refusal of the request's KV choices (KVHeadDimNotGrouped).
    base::Result<Slot*> submit(const SubmitRequest& request);
    // Hands a slot back; the slot must not be used afterwards.
    void complete(Slot* slot);

    // Makes a model ready and takes one counted reference for the caller.
    // Errors: NoDefaultModel, UnknownModelId, LoadFailed, InsufficientMemory,
    // NotEnoughMemory, Shutdown, OutOfMemory.
    base::Result<model_registry::LoadedModel*> ensureLoaded(std::string_view name);
    // Gives back a reference taken by ensureLoaded.
    static void release(model_registry::ModelRegistry& registry, model_registry::LoadedModel* entry);

    // Unloads a ready model once its requests have given back their references;
    // returns when the inference thread has unloaded it. Errors: NotLoaded, Shutdown.
    base::Result<void> unload(model_registry::LoadedModel* entry);

    // Runs a media job on the inference thread and waits for it. Error: Shutdown.
    base::Result<void> runMediaJob(model_registry::LoadedModel* entry, std::function<void()> job);

    // Embedding vectors of tokenized inputs (one per input, in order), computed
    // by the model's engine on the inference thread. Errors: Shutdown,
    // UnsupportedModel (the model has no engine), EmbedFailed (the detail
    // names the engine's error).
    base::Result<std::vector<std::vector<float>>> computeEmbeddings(model_registry::LoadedModel* entry,
                                                                    std::span<const std::vector<std::uint32_t>> inputs);

    // Encodes a vision job on the inference thread and waits for it; the
    // outcome is in the job (features and counts, or the error text, which is
    // "Shutdown" when the scheduler stops first).
    void runVisionJob(VisionJob& job);

    // Cancels every pending and active slot and fails every submission from
    // now on, those already waiting for room or for the engine included, with
    // Shutdown (the listener's shutdown path).
    void cancelAll();
    SlotCounts counts() const;
    bool shuttingDown() const { return shutdown_.load(std::memory_order_acquire); }

    // Stops the scheduler (idempotent); the destructor calls it.
    void deinit();

    // Inference thread: publishes the tokens of a block step in order. A stop
    // id (the slot's or the stream's own) ends the slot with "stop" and is not
    // published, nor anything after it; reaching the token budget ends it
    // with "length"; an abandoned slot takes no more.
    void publishSpeculativeBlock(Slot& slot, std::span<const std::uint32_t> tokens);
    // Inference thread: ends a slot with a finish reason (and, for a failed
    // prefill, the error text in the same step).
    void finishSlot(Slot& slot, std::string_view reason, std::optional<std::string_view> error = std::nullopt);

private:
    void inferenceLoop(LoadOptions options);
    bool startupLoad(LoadOptions& options);
    void signalStarted();
    bool iterate();
    void prefill(Slot& slot);
    base::Result<void> startStream(Slot& slot);
    // Whether other live slots of `slot`'s model decode beside it (StreamRequest::sharesModel).
    bool sharesModel(const Slot& slot);
    void decodePhase(const std::vector<Slot*>& live);
    // The steps of one decode phase; an error ends the phase at once.
    base::Result<void> decodeSlots(const std::vector<Slot*>& live);
    base::Result<void> runSingleDecodeTick(Slot& slot);
    // One step of a stream that hands out whole blocks (TokenStream::nextBlock).
    base::Result<void> runBlockStep(Slot& slot, TokenStream& stream);
    // One step over a group of batchable slots of one model (Engine::nextTogether).
    base::Result<void> runBatchedStep(std::span<Slot* const> group);
    // Hands a step's outcome (a token, or none when the stream ended) to the slot.
    void takeStep(Slot& slot, std::optional<std::uint32_t> token);
    void endStream(Slot& slot);
    bool repetitionStop(Slot& slot);
    void runLoadRequest(LoadRequest& request);
    void runUnloadJob(UnloadJob& job);
    void runMediaJobOnThread(MediaJob& job);
    void runVisionJobOnThread(VisionJob& job);
    static void finishVisionRequest(VisionJob& job, std::optional<std::string> error);
    base::Result<void> doLoadOnInferenceThread(model_registry::LoadedModel& entry, const CpuState& cpu,
                                               const LoadSettings& settings);
    // Whether the free memory takes a load of the entry (its media peak, or
    // its weights when the peak is 0). Errors: InsufficientMemory.
    base::Result<void> memoryPreflight(const model_registry::LoadedModel& entry, std::uint64_t mediaPeak) const;
    void unloadOnThread(model_registry::LoadedModel& entry, std::string_view verb);
    // Unloads the models idle for longer than idleEvictAfter (checked at most once a second).
    void evictIdleModels();
    static void finishLoadRequest(LoadRequest& request, std::optional<base::Error> error);
    void undoQueuedLoad(LoadRequest& request);
    std::uint64_t availableMemory() const;
    void publish(Slot& slot, std::uint32_t token, std::optional<LogprobEntry> logprob);
    static bool isStopToken(const Slot& slot, std::uint32_t token);
    static std::uint32_t generatedCount(Slot& slot);

    Config config_;
    std::uint32_t liveCap_ = 33;
    bool loopTrim_ = true;  // VANTOR_LOOP_TRIM is not "0"
    bool forceBatched_ = false;  // VANTOR_FORCE_BATCHED is "1": a lone batchable slot decodes batched too

    mutable std::mutex mutex_;  // the scheduler mutex: every queue and list below
    std::condition_variable workCond_;
    std::condition_variable slotFreedCond_;
    std::condition_variable engineFreeCond_;
    std::deque<Slot*> pending_;
    std::vector<Slot*> admitting_;  // taken from pending_ and being prefilled (neither pending nor active)
    std::vector<Slot*> active_;
    std::vector<Slot*> retire_;
    std::deque<LoadRequest*> loadQueue_;
    std::deque<UnloadJob*> unloadQueue_;
    std::deque<MediaJob*> mediaQueue_;
    std::deque<VisionJob*> visionQueue_;
    // Entries of one-slot-at-a-time engines whose slot is submitted and not yet handed back.
    std::unordered_set<const model_registry::LoadedModel*> claimedEntries_;
    std::uint32_t liveCount_ = 0;
    std::atomic<std::uint64_t> generatedGauge_{0};
    std::atomic<std::uint32_t> prefilling_{0};

    mutable std::mutex startMutex_;
    std::condition_variable startCond_;
    bool started_ = false;
    std::atomic<bool> startupFailed_{false};
    std::string startupFailureText_;

    std::atomic<bool> shutdown_{false};
    std::atomic<bool> refusing_{false};  // cancelAll ran: no new slots
    bool refusingSlots() const { return shuttingDown() || refusing_.load(std::memory_order_acquire); }
    bool deinitDone_ = false;
    std::thread thread_;
    model_registry::LoadedModel* current_ = nullptr;  // the model the last load made current (inference thread)
    std::chrono::steady_clock::time_point nextIdleCheck_{};  // inference thread
};

}  // namespace scheduler
