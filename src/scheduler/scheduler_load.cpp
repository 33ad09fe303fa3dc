// Model loads and unloads: the request side (ensureLoaded, unload, media
// jobs), the CPU preload, the load on the inference thread with its memory
// pre-flight, and shutdown.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/error_names.h"
#include "chat/chat_config.h"
#include "base/logger.h"
#include "models/gguf_meta.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "models/model_registry.h"
#include "scheduler/arch_llama.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_internal.h"
#include "scheduler/scheduler_jobs.h"

namespace scheduler {

using model_registry::LoadedModel;
using model_registry::ModelRegistry;
using model_registry::State;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMaxHeadroom = 6 * kGiB;
// The context of a llama.cpp model's sessions without --ctx-size.
constexpr std::uint32_t kDefaultLlamaContext = 8192;

std::uint64_t readMemAvailable() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kb * 1024;
    }
    return 0;
}

// Whether `available` fits `need` plus 1 GiB plus an eighth of it (at most 6 GiB).
bool fitsWithHeadroom(std::uint64_t need, std::uint64_t available) {
    return available >= need + kGiB + std::min(need / 8, kMaxHeadroom);
}

// The configuration a GGUF model has before its engine is open: placeholder
// shapes for the memory estimate of the load, and the context size the
// engine's sessions get (the model's own size).
std::shared_ptr<model::ModelConfig> placeholderConfig(GgufRoute route, std::uint32_t ctxSize) {
    auto config = std::make_shared<model::ModelConfig>();
    if (route == GgufRoute::keel) {
        config->model_type = "deepseek_v4";
        config->num_hidden_layers = 61;
        config->num_attention_heads = 56;
        config->num_key_value_heads = 56;
        config->hidden_size = 7168;
        config->max_position_embeddings = ctxSize == 0 ? 32768 : std::max<std::uint32_t>(ctxSize, 2048);
    } else {
        config->model_type = "gguf";
        config->num_hidden_layers = 48;
        config->num_attention_heads = 16;
        config->num_key_value_heads = 8;
        config->hidden_size = 3840;
        config->max_position_embeddings = ctxSize == 0 ? kDefaultLlamaContext : ctxSize;
    }
    config->ctx_size_override = config->max_position_embeddings;
    config->head_dim = 128;
    config->intermediate_size = 15360;
    return config;
}

// Replaces the placeholder shapes by those the open GGUF file declares.
void applyGeometry(model::ModelConfig& config, const arch::llama::LlamaGeometry& g) {
    config.vocab_size = g.vocab;
    config.hidden_size = g.hidden;
    config.num_hidden_layers = g.layers;
    config.num_attention_heads = g.heads;
    config.num_key_value_heads = g.kvHeads;
    config.head_dim = g.heads != 0 ? g.hidden / g.heads : 0;
    config.intermediate_size = g.feedForward;
    config.max_position_embeddings = g.trainedContext;
    config.quant_bits = g.quantBits;
}

base::Result<CpuState> preloadGguf(const std::string& path, std::uint32_t ctxSize) {
    auto file = model_discovery::resolveGgufFile(path);
    if (!file) {
        model_discovery::logResolveGgufError(path, file.error());
        return std::unexpected(file.error());
    }
    CpuState cpu;
    cpu.ggufPath = *file;
    cpu.route = GgufRoute::llama;
    auto meta = gguf_meta::readFromFile(*file);
    if (!meta) {
        base::logging::warn("[gguf] route: metadata read failed ({}); defaulting to llama", meta.error().name);
    } else {
        if (meta->architecture == "deepseek4" && meta->has_output_lora_rank) cpu.route = GgufRoute::keel;
        base::logging::info("[gguf] engine: {} (arch={}, keel-lora={})", cpu.route == GgufRoute::keel ? "keel" : "llama",
                      meta->architecture.value_or("?"), meta->has_output_lora_rank);
    }
    cpu.config = placeholderConfig(cpu.route, ctxSize);
    return cpu;
}

void appendEos(model::ModelConfig& config, std::uint32_t id) {
    if (config.eos_count < config.eos_token_ids.size()) config.eos_token_ids[config.eos_count++] = id;
}

}  // namespace

base::Result<CpuState> preloadCpuState(const std::string& path, std::uint32_t ctxSize, NativeBackend* native) {
    if (model_discovery::isGgufModelPath(path)) return preloadGguf(path, ctxSize);
    if (native == nullptr) return base::fail("UnsupportedModel", "no engine for " + path);
    return native->preload(path, ctxSize);
}

std::uint64_t modelDiskBytes(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::uint64_t sum = 0;
    constexpr std::string_view kExt = ".safetensors";
    while (dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        if (name.size() <= 11 || !name.ends_with(kExt)) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) sum += static_cast<std::uint64_t>(st.st_size);
    }
    closedir(dir);
    return sum;
}

std::uint64_t Scheduler::availableMemory() const {
    return config_.availableMemory ? config_.availableMemory() : readMemAvailable();
}

// ---- ensureLoaded (request thread) ----

namespace {

// The error a requester gets for an entry in the error state.
base::Error storedLoadError(const LoadedModel& entry) { return ModelRegistry::loadErrorFromName(entry.load_error); }

}  // namespace

base::Result<LoadedModel*> Scheduler::ensureLoaded(std::string_view name) {
    ModelRegistry& registry = *config_.registry;
    auto resolved = registry.resolveEntry(name);
    if (!resolved) return std::unexpected(resolved.error());
    LoadedModel& entry = **resolved;

    // Waits while the entry is loading or evicting; true when the caller must load it.
    auto settle = [&](std::unique_lock<std::mutex>& lock) -> base::Result<bool> {
        for (;;) {
            switch (entry.state) {
                case State::ready:
                    entry.refcount.fetch_add(1, std::memory_order_acq_rel);
                    return false;
                case State::loading:
                case State::evicting:
                    registry.cond.wait(lock);
                    break;
                case State::error:
                    return std::unexpected(storedLoadError(entry));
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

    auto cpu = preloadCpuState(entry.path, config_.ctxSize, config_.native.get());
    if (!cpu) {
        std::lock_guard lock(registry.mutex);
        // Another request may have loaded the entry meanwhile; only an idle entry records the failure.
        if (entry.state == State::unloaded) registry.markErrorLocked(entry, cpu.error().name);
        return base::fail(base::errors::kLoadFailed, cpu.error().name);
    }
    const std::uint64_t mediaPeak = config_.native ? config_.native->mediaPeak(entry) : 0;

    LoadRequest request;
    request.entry = &entry;
    request.cpu = std::move(*cpu);
    {
        std::unique_lock lock(registry.mutex);
        auto need = settle(lock);
        if (!need) return std::unexpected(need.error());
        if (!*need) return &entry;
        registry.tryBeginLoadLocked(entry);

        std::uint64_t estimate = mediaPeak;
        if (estimate == 0) {
            const std::uint64_t x = entry.bytes_on_disk.value_or(
                static_cast<std::uint64_t>(request.cpu.config->num_hidden_layers) * request.cpu.config->hidden_size * 16);
            estimate = x + x / 10;
        }
        registry.reserveLocked(entry, estimate);
        auto victims = registry.planEvictionsLocked(entry.name, request.victims);
        if (!victims) {
            base::logging::err(
                "Refusing to load {}: needs ~{:.2f} GB but --max-resident-mem is {:.2f} GB ({:.2f} GB already resident "
                "across {} model(s), none evictable). Raise or disable the cap with --max-resident-mem <size>|0.",
                entry.name, gib(estimate), gib(registry.budget_bytes), gib(registry.committed_bytes),
                registry.countLoadedLocked());
            registry.markUnloadedLocked(entry);
            return base::fail("NotEnoughMemory");
        }
        request.victimCount = *victims;
        for (std::uint32_t i = 0; i < request.victimCount; ++i) {
            registry.waitForRefcountZeroLocked(lock, *request.victims[i]);
        }
    }

    bool queued = false;
    {
        std::lock_guard lock(mutex_);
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

    if (request.errorText) {
        if (*request.errorText == base::errors::kShutdown) return base::fail(base::errors::kShutdown);
        return std::unexpected(ModelRegistry::loadErrorFromName(request.errorText));
    }
    std::lock_guard lock(registry.mutex);
    if (entry.state != State::ready) return base::fail(base::errors::kLoadFailed);
    entry.refcount.fetch_add(1, std::memory_order_acq_rel);
    return &entry;
}

void Scheduler::undoQueuedLoad(LoadRequest& request) {
    ModelRegistry& registry = *config_.registry;
    std::lock_guard lock(registry.mutex);
    for (std::uint32_t i = 0; i < request.victimCount; ++i) {
        if (request.victims[i]->state == State::evicting) request.victims[i]->state = State::ready;
    }
    registry.markUnloadedLocked(*request.entry);
    registry.cond.notify_all();
}

void Scheduler::finishLoadRequest(LoadRequest& request, std::optional<std::string> error) {
    std::lock_guard lock(request.mutex);
    if (error) request.errorText = std::move(error);
    request.done = true;
    request.cond.notify_all();
}

// ---- Loads on the inference thread ----

void Scheduler::runLoadRequest(LoadRequest& request) {
    for (std::uint32_t i = 0; i < request.victimCount; ++i) unloadOnThread(*request.victims[i], "evicting");
    LoadedModel& entry = *request.entry;
    auto loaded = doLoadOnInferenceThread(entry, request.cpu, LoadSettings{});
    if (!loaded) {
        base::logging::err("[registry] load failed for model id={}: {}", entry.name, loaded.error().name);
        {
            std::lock_guard lock(config_.registry->mutex);
            if (loaded.error().name == base::errors::kInsufficientMemory) config_.registry->markUnloadedLocked(entry);
            else config_.registry->markErrorLocked(entry, loaded.error().name);
        }
        finishLoadRequest(request, loaded.error().name);
        return;
    }
    base::logging::info("[registry] model id={} ready ({:.2f} GB resident)", entry.name, gib(entry.bytes_resident));
    finishLoadRequest(request, std::nullopt);
}

base::Result<void> Scheduler::doLoadOnInferenceThread(LoadedModel& entry, const CpuState& cpu,
                                                     const LoadSettings& settings) {
    std::uint64_t resident = 0;
    entry.tokenize_cache_entries = settings.tokenizeCacheEntries;
    if (cpu.route == GgufRoute::keel) {
        base::logging::info("[keel] opening engine: {}", cpu.ggufPath);
        base::logging::err("[keel] the keel engine is not available in this build; cannot serve {}", cpu.ggufPath);
        return base::fail("EngineUnavailable", "keel");
    }
    if (cpu.route == GgufRoute::llama) {
        base::logging::info("[llama] opening engine: {}", cpu.ggufPath);
        auto engine = arch::llama::LlamaEngine::open(cpu.ggufPath);
        if (!engine) return std::unexpected(engine.error());
        base::logging::info("[llama] engine ready (EOS={}, n_vocab={})", (*engine)->eosToken(), (*engine)->nVocab());
        if ((*engine)->eosToken() >= 0) appendEos(*cpu.config, static_cast<std::uint32_t>((*engine)->eosToken()));
        applyGeometry(*cpu.config, (*engine)->geometry());
        entry.config = cpu.config;
        entry.tokenizer = cpu.tokenizer;
        entry.templates = cpu.templates;
        if (std::string builtIn = (*engine)->chatTemplate(); !builtIn.empty()) {
            auto templates = entry.templates ? std::make_shared<chat::ChatConfig>(*entry.templates)
                                             : std::make_shared<chat::ChatConfig>();
            templates->template_text = std::move(builtIn);
            entry.templates = std::move(templates);
        }
        entry.llama_engine = std::move(*engine);
        entry.max_llama_sessions = std::max<std::uint32_t>(config_.llamaSessionCapacity, 1);
        entry.llama_k_type = config_.llamaKType;
        entry.llama_v_type = config_.llamaVType;
        resident = entry.bytes_on_disk.value_or(0);
    } else {
        if (!config_.native) return base::fail("UnsupportedModel", "no engine for " + entry.path);
        const std::uint64_t peak = config_.native->mediaPeak(entry);
        if (!config_.skipMemPreflight) {
            const std::uint64_t available = availableMemory();
            if (peak > 0) {
                base::logging::info("[preflight] media peak ~{:.2f} GB (staged residency), available {:.2f} GB", gib(peak),
                              gib(available));
                if (available > 0 && !fitsWithHeadroom(peak, available)) {
                    base::logging::err(
                        "Insufficient memory for this media model: needs ~{:.1f} GB free ({:.1f} GB for the model plus "
                        "headroom for warmup buffers) but only {:.1f} GB is available. Unload the chat model or close "
                        "other apps and retry; pass --skip-mem-preflight to override.",
                        gib(peak + kGiB + std::min(peak / 8, kMaxHeadroom)), gib(peak), gib(available));
                    return base::fail(base::errors::kInsufficientMemory);
                }
            } else {
                const std::uint64_t weights = modelDiskBytes(entry.path);
                base::logging::info("[preflight] weights ~{:.2f} GB, available {:.2f} GB", gib(weights), gib(available));
                if (weights > 0 && available > 0 && !fitsWithHeadroom(weights, available)) {
                    base::logging::err(
                        "Insufficient memory to load model: weights ~{:.1f} GB but only {:.1f} GB free. Close other "
                        "models/apps (or wait for a prior vantor to fully exit) and retry; pass --skip-mem-preflight "
                        "to override.",
                        gib(weights), gib(available));
                    return base::fail(base::errors::kInsufficientMemory);
                }
            }
        }
        entry.config = cpu.config;
        entry.tokenizer = cpu.tokenizer;
        entry.templates = cpu.templates;
        auto bytes = config_.native->load(entry, cpu, settings.warmUp);
        if (!bytes) {
            entry.unloadResident();
            return std::unexpected(bytes.error());
        }
        resident = *bytes;
    }
    std::lock_guard lock(config_.registry->mutex);
    config_.registry->markReadyLocked(entry, resident);
    current_ = &entry;
    return {};
}

void Scheduler::unloadOnThread(LoadedModel& entry, std::string_view verb) {
    base::logging::info("[registry] {} model id={} ({:.2f} GB resident)", verb, entry.name, gib(entry.bytes_resident));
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
    waitJobDone(job);
    return {};
}

void Scheduler::runUnloadJob(UnloadJob& job) {
    unloadOnThread(*job.entry, "unloading");
    markJobDone(job);
}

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
    if (!job.ran) return base::fail(base::errors::kShutdown);
    return {};
}

base::Result<std::vector<std::vector<float>>> Scheduler::computeEmbeddings(
    LoadedModel* entry, std::span<const std::vector<std::uint32_t>> inputs) {
    if (!config_.native) return base::fail("UnsupportedModel", "no engine for embeddings");
    base::Result<std::vector<std::vector<float>>> result = base::fail("EmbedFailed");
    auto ran = runMediaJob(entry, [&] { result = config_.native->computeEmbeddings(*entry, inputs); });
    if (!ran) return std::unexpected(ran.error());
    if (!result) return base::fail("EmbedFailed", result.error().name);
    return result;
}

void Scheduler::runMediaJobOnThread(MediaJob& job) {
    {
        std::lock_guard lock(config_.registry->mutex);
        job.entry->media_busy = true;
    }
    job.run();
    {
        std::lock_guard lock(config_.registry->mutex);
        job.entry->media_busy = false;
    }
    job.ran = true;
    markJobDone(job);
}

// ---- Shutdown ----

void Scheduler::deinit() {
    if (deinitDone_) return;
    deinitDone_ = true;
    {
        std::lock_guard lock(mutex_);
        shutdown_.store(true, std::memory_order_release);
        workCond_.notify_all();
        slotFreedCond_.notify_all();
        engineFreeCond_.notify_all();
    }
    if (thread_.joinable()) thread_.join();

    // Handlers may still be reading their slots: end every slot and wait until
    // each has been handed back before anything is freed.
    cancelAll();
    std::deque<LoadRequest*> loads;
    std::deque<UnloadJob*> unloads;
    std::deque<MediaJob*> media;
    std::vector<Slot*> retired;
    {
        std::unique_lock lock(mutex_);
        while (!slotFreedCond_.wait_for(lock, std::chrono::seconds(5), [&] { return liveCount_ == 0; })) {
            base::logging::warn("[scheduler] shutdown waiting for {} request(s) to hand back their slots", liveCount_);
        }
        loads.swap(loadQueue_);
        unloads.swap(unloadQueue_);
        media.swap(mediaQueue_);
        retired.swap(retire_);
    }
    for (Slot* slot : retired) delete slot;
    for (LoadRequest* request : loads) {
        undoQueuedLoad(*request);
        finishLoadRequest(*request, std::string(base::errors::kShutdown));
    }
    for (UnloadJob* job : unloads) markJobDone(*job);
    for (MediaJob* job : media) markJobDone(*job);

    ModelRegistry& registry = *config_.registry;
    std::lock_guard lock(registry.mutex);
    for (const auto& entry : registry.entries()) {
        if (entry->state == State::ready || entry->state == State::evicting) {
            const std::uint64_t former = entry->bytes_resident;
            entry->unloadResident();
            registry.settleUnloadedLocked(*entry, former);
        }
    }
    current_ = nullptr;
}

}  // namespace scheduler
