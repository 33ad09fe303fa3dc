// Model loads and unloads: the request side (ensureLoaded, unload, media
// jobs), the CPU preload, the load on the inference thread with its memory
// pre-flight, and shutdown.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <new>

#include "base/error_names.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "models/gguf_meta.h"
#include "models/memory_plan.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "models/model_registry.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "scheduler/scheduler_jobs.h"

namespace scheduler {

using model_registry::LoadedModel;
using model_registry::ModelRegistry;
using model_registry::State;

// Reports one wired-memory decision. The declined case goes out at debug level, an applied one at
// info level with its limit shifted down to MB, so a limit of 17179869184 bytes prints as 16384.
void logWiredPolicy(const mlx_helpers::WiredPolicy& policy) {
    const std::string_view mode = mlx_helpers::wiredModeName(policy.mode);
    if (!policy.applied) {
        base::logging::debug("[wired] mode={} declined (no gpu / empty live set)", mode);
        return;
    }
    // The level is tested first and the line then goes straight to emit, so nothing is formatted
    // when info logging is off.
    if (base::logging::enabled(base::logging::Level::info))
        base::logging::emit("[wired] mode={} limit={} MB", mode, policy.limit >> 20);
}

// Copies the request side's preload results into the entry. The CPU state is const here, so
// nothing is moved out of it. entryReady also needs a non-null config, so an entry marked ready
// without this step would still not count as ready.
void adoptCpuState(LoadedModel& entry, const CpuState& cpu) {
    entry.config = cpu.config;
    entry.tokenizer = cpu.tokenizer;
    entry.templates = cpu.templates;
}

// The first engine that accepts the path wins, so the order of the list decides between engines
// that could both take a model. The pointer returned does not own the engine: the list must keep
// it alive for as long as a CpuState or an entry refers to it. Null means that no engine accepted
// the path.
Engine* engineFor(const std::string& path, std::span<const std::shared_ptr<Engine>> engines) {
    for (const std::shared_ptr<Engine>& engine : engines) {
        if (!engine->accepts(path)) continue;
        if (model_discovery::isGgufModelPath(path)) gguf_meta::logEngineChoice(engine->facts().name, path);
        return engine.get();
    }
    return nullptr;
}

// Runs the engine's CPU-side preload and stamps the result with that engine, because
// doLoadOnInferenceThread later takes the engine from the CpuState and does not choose again. A
// preload error passes through unchanged.
base::Result<CpuState> preloadCpuState(const std::string& path, std::uint32_t ctxSize, Engine& engine) {
    auto cpu = engine.preload(path, ctxSize);
    if (cpu) cpu->engine = &engine;
    return cpu;
}

// Chooses the engine by path first. No match becomes an UnsupportedModel error, so callers never
// get a CpuState without an engine.
base::Result<CpuState> preloadCpuState(const std::string& path, std::uint32_t ctxSize,
                                       std::span<const std::shared_ptr<Engine>> engines) {
    Engine* engine = engineFor(path, engines);
    if (engine == nullptr) return base::fail("UnsupportedModel", "no engine for " + path);
    return preloadCpuState(path, ctxSize, *engine);
}

// Adds up the weight files directly inside the folder, without descending into subfolders. A path
// that cannot be opened as a directory gives 0, and memoryPreflight then skips its weight check
// instead of refusing the load.
std::uint64_t modelDiskBytes(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::uint64_t sum = 0;
    constexpr std::string_view kExt = ".safetensors";
    while (dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        // Links are kept because the weights may be symlinks to files elsewhere, and DT_UNKNOWN
        // because some file systems do not report a type. The stat below settles what the name
        // really is.
        if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        if (name.size() <= 11 || !name.ends_with(kExt)) continue;
        struct stat st {};
        // Flag 0 makes fstatat follow links, so a linked weight file counts with the size of its
        // target. A dangling link fails the call and adds nothing.
        if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) sum += static_cast<std::uint64_t>(st.st_size);
    }
    closedir(dir);
    return sum;
}

// A callback in the configuration takes the place of the system's own figure. The pre-flight reads
// a result of 0 as no figure and lets the load go on.
std::uint64_t Scheduler::availableMemory() const {
    return config_.availableMemory ? config_.availableMemory() : memory_plan::availableMemoryBytes();
}

// ---- ensureLoaded (request thread) ----

namespace {

// The error a requester gets for an entry in the error state.
base::Error storedLoadError(const LoadedModel& entry) { return ModelRegistry::loadErrorOf(entry.load_error); }

}  // namespace

// Returns a ready entry on which the caller holds one reference; unload and eviction wait for that
// count to reach zero, so the caller must give it back. The slow CPU preload runs without the
// registry lock, so the state is settled once before it and again after it. Two requests can
// therefore preload the same model at once: the first to begin the load wins, and the other waits
// for it and drops its own CPU state.
base::Result<LoadedModel*> Scheduler::ensureLoaded(std::string_view name) {
    ModelRegistry& registry = *config_.registry;
    auto resolved = registry.resolveEntry(name);
    if (!resolved) return std::unexpected(resolved.error());
    LoadedModel& entry = **resolved;

    // Waits while the entry is loading or evicting; true when the caller must
    // load it. A failed load it waited for is its answer; a failure found
    // on arrival is tried again when the entry's engine asks for that.
    bool waited = false;
    auto settle = [&](std::unique_lock<std::mutex>& lock) -> base::Result<bool> {
        for (;;) {
            switch (entry.state) {
                case State::ready:
                    // Counted under the registry lock in the same step that saw the ready state,
                    // so an eviction cannot slip in between the check and the reference.
                    entry.refcount.fetch_add(1, std::memory_order_acq_rel);
                    return false;
                case State::loading:
                case State::evicting:
                    // The flag outlives this call of settle. A request that waited before its
                    // preload also takes an error found by the second settle as its answer, which
                    // stops a crowd of waiters from each retrying the same failed load.
                    waited = true;
                    registry.cond.wait(lock);
                    break;
                case State::error:
                    if (waited || !entry.reload_after_error) return std::unexpected(storedLoadError(entry));
                    registry.markUnloadedLocked(entry);
                    return true;
                case State::unloaded:
                    return true;
            }
        }
    };
    {
        std::unique_lock lock(registry.mutex);
        auto need = settle(lock);
        if (!need) return std::unexpected(need.error());
        if (!*need) return &entry;
    }

    auto cpu = preloadCpuState(entry.path, config_.ctxSize, config_.engines);
    if (!cpu) {
        std::lock_guard lock(registry.mutex);
        // Another request may have loaded the entry meanwhile; only an idle entry records the failure.
        base::logging::err("[registry] load failed for model id={}: {}", base::logging::escaped(entry.name),
                           base::logging::escaped(cpu.error().text()));
        if (entry.state == State::unloaded) registry.markErrorLocked(entry, cpu.error());
        return base::fail(base::errors::kLoadFailed, cpu.error().text());
    }
    // Non-zero when the engine sizes the model by a media peak; that figure then replaces the
    // estimate made from the weights on disk.
    const std::uint64_t mediaPeak = cpu->engine->mediaPeak(entry);

    LoadRequest request;
    request.entry = &entry;
    request.cpu = std::move(*cpu);
    {
        std::unique_lock lock(registry.mutex);
        // The lock was free during the preload, so another request may have loaded, begun or
        // failed this entry by now. Going on without a second look could load the model twice.
        auto need = settle(lock);
        if (!need) return std::unexpected(need.error());
        if (!*need) return &entry;
        // From here other requests for this entry wait in settle, so each way out below must bring
        // it to ready, unloaded or error.
        registry.tryBeginLoadLocked(entry);

        const std::uint64_t estimate =
            mediaPeak != 0 ? mediaPeak
                           : memory_plan::loadReservation(entry.bytes_on_disk, request.cpu.config->num_hidden_layers,
                                                          request.cpu.config->hidden_size);
        // Reserved before evictions are planned, so the plan is made with the new model's share
        // already booked.
        registry.reserveLocked(entry, estimate);
        auto victims = registry.planEvictionsLocked(entry.name, request.victims);
        if (!victims) {
            base::logging::err(
                "Refusing to load {}: needs ~{:.2f} GB but --max-resident-mem is {:.2f} GB ({:.2f} GB already resident "
                "across {} model(s), none evictable). Raise or disable the cap with --max-resident-mem <size>|0.",
                base::logging::escaped(entry.name), gib(estimate), gib(registry.budget_bytes), gib(registry.committed_bytes),
                registry.countLoadedLocked());
            // No victims were taken in this case, so the entry alone has to be put back. It goes
            // to unloaded and not to error, so a later request may try again once memory has been
            // released.
            registry.markUnloadedLocked(entry);
            return base::fail(base::errors::kNotEnoughMemory);
        }
        request.victimCount = *victims;
        for (std::uint32_t i = 0; i < request.victimCount; ++i) {
            // The inference thread frees the victims' weights as soon as it runs the request, so
            // no request may still be using one when the load is queued.
            registry.waitForRefcountZeroLocked(lock, *request.victims[i]);
        }
    }

    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        // Checked under the same mutex under which deinit sets the flag. A request is thus either
        // in the queue before deinit drains it or refused here, and cannot be left waiting for a
        // thread that has ended.
        if (!shuttingDown()) {
            loadQueue_.push_back(&request);
            workCond_.notify_all();
            queued = true;
        }
    }
    if (!queued) {
        // Never queued: give the entry and its victims back so nobody waits on them.
        undoQueuedLoad(request);
        return base::fail(base::errors::kShutdown);
    }
    waitJobDone(request);

    if (request.error) {
        // Shutdown keeps its own name, so the requester can tell it from a model that failed to
        // load; other errors go through the registry's mapping.
        if (request.error->name == base::errors::kShutdown) return base::fail(base::errors::kShutdown);
        return std::unexpected(ModelRegistry::loadErrorOf(request.error));
    }
    std::lock_guard lock(registry.mutex);
    // The registry lock was not held between the end of the load and this line, so the entry may
    // already have been picked for eviction. The reference is taken only if it is still ready.
    if (entry.state != State::ready) return base::fail(base::errors::kLoadFailed);
    entry.refcount.fetch_add(1, std::memory_order_acq_rel);
    return &entry;
}

// Takes back the registry changes of a load that never reached the inference thread. The victims
// still have their weights, since unloadOnThread has not run for them, so setting them back to
// ready is enough. Waking the waiters lets requests blocked on the entry or on a victim look
// again.
void Scheduler::undoQueuedLoad(LoadRequest& request) {
    ModelRegistry& registry = *config_.registry;
    std::lock_guard lock(registry.mutex);
    for (std::uint32_t i = 0; i < request.victimCount; ++i) {
        if (request.victims[i]->state == State::evicting) request.victims[i]->state = State::ready;
    }
    registry.markUnloadedLocked(*request.entry);
    registry.cond.notify_all();
}

// The request lives on the requester's stack. Notifying with the mutex held keeps the requester
// inside its wait until the notify is over, so the condition variable cannot be destroyed under
// it. The request must not be touched after this returns.
void Scheduler::finishLoadRequest(LoadRequest& request, std::optional<base::Error> error) {
    std::lock_guard lock(request.mutex);
    if (error) request.error = std::move(error);
    request.done = true;
    request.cond.notify_all();
}

// ---- Loads on the inference thread ----

void Scheduler::runLoadRequest(LoadRequest& request) {
    // Victims are freed before the load starts, so the pre-flight measures memory with their share
    // already given back.
    for (std::uint32_t i = 0; i < request.victimCount; ++i) unloadOnThread(*request.victims[i], "evicting");
    LoadedModel& entry = *request.entry;
    auto loaded = doLoadOnInferenceThread(entry, request.cpu, LoadSettings{});
    if (!loaded) {
        base::logging::err("[registry] load failed for model id={}: {}", base::logging::escaped(entry.name),
                           base::logging::escaped(loaded.error().text()));
        {
            std::lock_guard lock(config_.registry->mutex);
            // Lack of memory may pass, so the entry returns to unloaded and the next request tries
            // again. Another failure is stored, and later requests get it at once unless the entry
            // asks for a reload after an error.
            if (loaded.error().name == base::errors::kInsufficientMemory) config_.registry->markUnloadedLocked(entry);
            else config_.registry->markErrorLocked(entry, loaded.error());
        }
        finishLoadRequest(request, loaded.error());
        return;
    }
    base::logging::info("[registry] model id={} ready ({:.2f} GB resident)", base::logging::escaped(entry.name),
                        gib(entry.bytes_resident));
    finishLoadRequest(request, std::nullopt);
}

// Shared by start-up and on-demand loads; the entry should already be marked as loading. The order
// is the engine's preparation, the memory check, the load and then the ready mark. On an error the
// state is left to the caller, which decides between unloaded and error.
base::Result<void> Scheduler::doLoadOnInferenceThread(LoadedModel& entry, const CpuState& cpu,
                                                     const LoadSettings& settings) {
    entry.tokenize_cache_entries = settings.tokenizeCacheEntries;
    Engine& engine = *cpu.engine;
    engine.beforeLoad(entry);
    // Engines that plan their own memory skip this check, as does a configuration that turns it
    // off.
    if (!engine.plansOwnMemory() && !config_.skipMemPreflight) {
        if (auto fits = memoryPreflight(entry, engine.mediaPeak(entry)); !fits) return fits;
    }
    auto resident = engine.load(entry, cpu, settings.warmUp);
    if (!resident) {
        // A load can fail halfway, so whatever it had already placed in the entry is dropped
        // before the error is returned.
        entry.unloadResident();
        return std::unexpected(resident.error());
    }
    // Set before the entry becomes ready, because a request that finds it ready may read the
    // engine pointer straight away.
    entry.engine = &engine;
    std::lock_guard lock(config_.registry->mutex);
    config_.registry->markReadyLocked(entry, *resident);
    current_ = &entry;
    return {};
}

// Compares what the model needs with what is available now, using the media peak if there is one
// and the size of the weight files otherwise. An unknown figure, meaning 0 available or 0 weights,
// lets the load pass, so this refuses only on numbers it has.
base::Result<void> Scheduler::memoryPreflight(const LoadedModel& entry, std::uint64_t mediaPeak) const {
    const std::uint64_t available = availableMemory();
    if (mediaPeak > 0) {
        base::logging::info("[preflight] media peak ~{:.2f} GB (staged residency), available {:.2f} GB", gib(mediaPeak),
                      gib(available));
        if (available > 0 && !memory_plan::fitsWithHeadroom(mediaPeak, available)) {
            base::logging::err(
                "Insufficient memory for this media model: needs ~{:.1f} GB free ({:.1f} GB for the model plus "
                "headroom for warmup buffers) but only {:.1f} GB is available. Unload the chat model or close "
                "other apps and retry; pass --skip-mem-preflight to override.",
                gib(memory_plan::loadHeadroomNeed(mediaPeak)), gib(mediaPeak), gib(available));
            return base::fail(base::errors::kInsufficientMemory);
        }
        return {};
    }
    const std::uint64_t weights = modelDiskBytes(entry.path);
    base::logging::info("[preflight] weights ~{:.2f} GB, available {:.2f} GB", gib(weights), gib(available));
    if (weights > 0 && available > 0 && !memory_plan::fitsWithHeadroom(weights, available)) {
        base::logging::err(
            "Insufficient memory to load model: weights ~{:.1f} GB but only {:.1f} GB free. Close other "
            "models/apps (or wait for a prior vantor to fully exit) and retry; pass --skip-mem-preflight "
            "to override.",
            gib(weights), gib(available));
        return base::fail(base::errors::kInsufficientMemory);
    }
    return {};
}

// Frees a model's resident state on the inference thread. The caller must not hold the registry
// lock, which is taken at the end and is not recursive; until then, other threads can use the
// registry while the memory is released.
void Scheduler::unloadOnThread(LoadedModel& entry, std::string_view verb) {
    base::logging::info("[registry] {} model id={} ({:.2f} GB resident)", verb, base::logging::escaped(entry.name),
                        gib(entry.bytes_resident));
    // Read before unloadResident, so the registry can settle its accounts with the size the model
    // had while loaded.
    const std::uint64_t former = entry.bytes_resident;
    entry.unloadResident();
    if (current_ == &entry) current_ = nullptr;
    std::lock_guard lock(config_.registry->mutex);
    config_.registry->settleUnloadedLocked(entry, former);
}

// ---- Unload and media jobs ----

base::Result<void> Scheduler::unload(LoadedModel* entry) {
    ModelRegistry& registry = *config_.registry;
    {
        std::unique_lock lock(registry.mutex);
        if (entry->state != State::ready) return base::fail(base::errors::kNotLoaded);
        // Marked before the wait so that no new references appear: requests arriving now block in
        // settle while those under way finish. A caller still holding its own reference would wait
        // for itself.
        entry->state = State::evicting;
        registry.cond.notify_all();
        registry.waitForRefcountZeroLocked(lock, *entry);
    }
    UnloadJob job;
    job.entry = entry;
    {
        std::lock_guard lock(mutex_);
        if (shuttingDown()) return base::fail(base::errors::kShutdown);
        unloadQueue_.push_back(&job);
        workCond_.notify_all();
    }
    // A job drained by deinit also ends this wait and reports success; deinit then frees the entry
    // itself, since it is still evicting.
    waitJobDone(job);
    return {};
}

void Scheduler::runUnloadJob(UnloadJob& job) {
    unloadOnThread(*job.entry, "unloading");
    markJobDone(job);
}

// Hands a function to the inference thread and blocks until it has run, so the function may
// capture the caller's locals by reference. Called from the inference thread itself, it would wait
// forever.
base::Result<void> Scheduler::runMediaJob(LoadedModel* entry, std::function<void()> run) {
    MediaJob job;
    job.entry = entry;
    job.run = std::move(run);
    {
        std::lock_guard lock(mutex_);
        if (shuttingDown()) return base::fail(base::errors::kShutdown);
        mediaQueue_.push_back(&job);
        workCond_.notify_all();
    }
    waitJobDone(job);
    // Only runMediaJobOnThread sets ran. A job that is done but did not run was drained by deinit.
    if (!job.ran) return base::fail(base::errors::kShutdown);
    if (job.failure) return base::fail(base::errors::kMediaJobFailed, *job.failure);
    return {};
}

base::Result<std::vector<std::vector<float>>> Scheduler::computeEmbeddings(
    LoadedModel* entry, std::span<const std::vector<std::uint32_t>> inputs) {
    Engine* engine = entry->engine;
    if (engine == nullptr) return base::fail("UnsupportedModel", "no engine for embeddings");
    // Starts as an error so that the variable holds a valid result before the job assigns the
    // engine's answer.
    base::Result<std::vector<std::vector<float>>> result = base::fail("EmbedFailed");
    auto ran = runMediaJob(entry, [&] { result = engine->computeEmbeddings(*entry, inputs); });
    if (!ran) return std::unexpected(ran.error());
    if (!result) return base::fail("EmbedFailed", result.error().name);
    return result;
}

void Scheduler::runVisionJob(VisionJob& job) {
    {
        // Shutdown is set under this lock; deinit completes every job still queued after that.
        std::lock_guard lock(mutex_);
        if (!shuttingDown()) {
            visionQueue_.push_back(&job);
            workCond_.notify_all();
            job.queued = true;
        }
    }
    // Completing the refused job here gives it the shutdown error and lets the wait below return
    // at once. The queued flag stays false, which tells the requester that the scheduler never
    // took the job.
    if (!job.queued) finishVisionRequest(job, std::string(base::errors::kShutdown));
    waitJobDone(job);
}

// The engine writes features and token counts straight into the job. An entry without an engine
// ends with an error here, so the requester is still woken.
void Scheduler::runVisionJobOnThread(VisionJob& job) {
    Engine* engine = job.entry->engine;
    base::Result<void> encoded = engine != nullptr ? engine->encodeMedia(*job.entry, job)
                                                   : base::fail("VisionEncoderNotLoaded");
    finishVisionRequest(job, encoded ? std::nullopt : std::optional<std::string>(encoded.error().name));
}

void Scheduler::finishVisionRequest(VisionJob& job, std::optional<std::string> error) {
    std::lock_guard lock(job.mutex);
    if (error) {
        // A failed encode may have left partial results, so the requester sees either complete
        // features or an error with none.
        job.features = mx::array();
        job.imageTokens = job.audioTokens = 0;
    }
    job.errorText = std::move(error);
    job.done = true;
    job.cond.notify_all();
}

void Scheduler::runMediaJobOnThread(MediaJob& job) {
    {
        std::lock_guard lock(config_.registry->mutex);
        // Set for the length of the run under the registry lock, so code holding that lock can see
        // that the model is in use.
        job.entry->media_busy = true;
    }
    // A job that throws fails alone; the thread goes on with the next one.
    try {
        job.run();
    } catch (const std::bad_alloc&) {
        job.failure = "out of memory";
    } catch (const std::exception& e) {
        job.failure = e.what();
    } catch (...) {
        job.failure = "an unknown exception";
    }
    if (job.failure) base::logging::err("[scheduler] media job failed: {}", *job.failure);
    {
        std::lock_guard lock(config_.registry->mutex);
        job.entry->media_busy = false;
    }
    // Also set for a job that threw, so the requester reports the failure and not a shutdown. It
    // has to precede markJobDone, after which the job may no longer exist.
    job.ran = true;
    markJobDone(job);
}

// ---- Shutdown ----

void Scheduler::deinit() {
    // Later calls return at once, so shutdown can be asked for more than once.
    if (deinitDone_) return;
    deinitDone_ = true;
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the mutex splits the requesters in two: those that queued earlier
        // are in the queues drained below, and those that come later are refused.
        shutdown_.store(true, std::memory_order_release);
        workCond_.notify_all();
        slotFreedCond_.notify_all();
        engineFreeCond_.notify_all();
    }
    // Work that iterate has already taken from a queue is finished before the thread exits, so
    // only jobs still queued remain. After a failed start the thread has been joined already and
    // this does nothing.
    if (thread_.joinable()) thread_.join();

    // Handlers may still be reading their slots: end every slot and wait until
    // each has been handed back before anything is freed.
    cancelAll();
    std::deque<LoadRequest*> loads;
    std::deque<UnloadJob*> unloads;
    std::deque<MediaJob*> media;
    std::deque<VisionJob*> vision;
    std::vector<Slot*> retired;
    {
        std::unique_lock lock(mutex_);
        // There is no time limit. Every five seconds a warning reports how many slots are still
        // out, since deleting one that a handler is reading would leave the handler with freed
        // memory.
        while (!slotFreedCond_.wait_for(lock, std::chrono::seconds(5), [&] { return liveCount_ == 0; })) {
            base::logging::warn("[scheduler] shutdown waiting for {} request(s) to hand back their slots", liveCount_);
        }
        loads.swap(loadQueue_);
        unloads.swap(unloadQueue_);
        media.swap(mediaQueue_);
        vision.swap(visionQueue_);
        retired.swap(retire_);
    }
    for (Slot* slot : retired) delete slot;
    for (LoadRequest* request : loads) {
        // The registry is put right before the requester wakes; once finishLoadRequest has run,
        // the request may be gone.
        undoQueuedLoad(*request);
        finishLoadRequest(*request, base::Error{base::errors::kShutdown, {}});
    }
    for (UnloadJob* job : unloads) markJobDone(*job);
    // Marked done with ran still false, which runMediaJob turns into a shutdown error.
    for (MediaJob* job : media) markJobDone(*job);
    for (VisionJob* job : vision) finishVisionRequest(*job, std::string(base::errors::kShutdown));

    ModelRegistry& registry = *config_.registry;
    std::lock_guard lock(registry.mutex);
    for (const auto& entry : registry.entries()) {
        // Evicting entries are included because an unload refused or drained at shutdown leaves
        // its entry in that state with the weights still resident.
        if (entry->state == State::ready || entry->state == State::evicting) {
            const std::uint64_t former = entry->bytes_resident;
            entry->unloadResident();
            registry.settleUnloadedLocked(*entry, former);
        }
    }
    current_ = nullptr;
}

}  // namespace scheduler
