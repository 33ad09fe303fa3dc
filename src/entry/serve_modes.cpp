// The serving paths of the entry and the routing from a model's kind to one.
#include "api/chat_completions.h"
#include "audio/kokoro.h"
#include "audio/tts_synthesizer.h"
#include "api/text_handlers.h"
#include "api/chat_engine.h"
#include "base/error_names.h"
#include "compat/ollama_embed.h"
#include "compat/ollama_handlers.h"
#include "compat/responses_handlers.h"
#include "diffusion/flux_backend.h"
#include "diffusion/krea_engine.h"
#include "diffusion/riro_zadu_engine.h"
#include "mesh/hunyuan3d_pipeline.h"
#include "video/ltx_engine.h"
#include "video/minimax_h3_window.h"
#include "entry/serve_modes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>

#include "chat/chat_config.h"
#include "engines/engine_list.h"
#include "generate/mtp.h"
#include "http/metrics.h"
#include "http/server.h"
#include "entry/scheduler_backend.h"
#include "kv/kv_cache.h"
#include "media/acestep_music.h"
#include "media/gen_job.h"
#include "media/kokoro_speech.h"
#include "media/ltx_video_job.h"
#include "media/ltx_video_runs.h"
#include "media/media_backend.h"
#include "media/modality.h"
#include "models/gguf_meta.h"
#include "models/model.h"
#include "models/model_registry.h"
#include "models/stop_tokens.h"
#include "mx/device.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "scheduler/scheduler.h"
#include "tokenizer/tokenizer.h"
#include "base/logger.h"
#include "base/settings.h"

namespace entry {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A loaded image backend as the media service holds it.
template <class Backend>
base::Result<std::unique_ptr<gen::ImageBackend>> asImageBackend(base::Result<std::unique_ptr<Backend>> loaded) {
    // An error passes through unchanged; on success ownership moves into a pointer to the base
    // class, so Backend must derive from gen::ImageBackend.
    if (!loaded) return std::unexpected(loaded.error());
    return std::unique_ptr<gen::ImageBackend>(std::move(*loaded));
}

// The switch has no default, so a compiler can warn when a mode is added without a word. The
// return below it covers values outside the enum.
std::string_view quantModeName(model::QuantMode mode) {
    switch (mode) {
        case model::QuantMode::affine: return "affine";
        case model::QuantMode::nvfp4: return "nvfp4";
        case model::QuantMode::mxfp4: return "mxfp4";
        case model::QuantMode::mxfp8: return "mxfp8";
    }
    return "affine";
}

std::string_view kvAttnModeName(KvAttnMode mode) {
    switch (mode) {
        case KvAttnMode::dense: return "dense";
        case KvAttnMode::fused: return "fused";
        case KvAttnMode::automatic: return "auto";
    }
    return "auto";
}

// The device's own figure in bytes, or 0 when the key is missing or holds another type.
// registryBudget() reads that 0 as no limit.
std::uint64_t recommendedWorkingSet() {
    const auto& info = mx::device_info();
    const auto found = info.find("max_recommended_working_set_size");
    if (found == info.end()) return 0;
    if (const auto* bytes = std::get_if<std::size_t>(&found->second)) return *bytes;
    return 0;
}

// Registers `path` under `id` unless the registry already knows it, and makes it the default.
base::Result<model_registry::LoadedModel*> defaultEntryFor(model_registry::ModelRegistry& registry,
                                                           const std::string& id, const std::string& path,
                                                           std::optional<std::uint64_t> bytes_on_disk) {
    // Name first, then path: a folder that discovery listed under another name is reused instead
    // of registered twice. For a known entry bytes_on_disk goes unused.
    model_registry::LoadedModel* entry = registry.peek(id);
    if (entry == nullptr) entry = registry.peekByPath(path);
    if (entry == nullptr) {
        auto added = registry.registerStubWithArch(id, path, bytes_on_disk, "");
        if (!added) return std::unexpected(added.error());
        entry = *added;
    }
    // Uses entry->name and not id, as an entry found by path may carry a different name.
    if (auto made = registry.setDefault(entry->name); !made) return std::unexpected(made.error());
    return entry;
}

// Serves one model file on `engine` as the default entry of a registry of its
// own, one slot at a time, beside the other engines of single files.
base::Result<int> serveModelFile(const CliOptions& options, const std::string& file, std::uint32_t ctx_size,
                                 std::vector<std::shared_ptr<scheduler::Engine>> engines, scheduler::Engine* engine,
                                 metrics::Metrics* metrics) {
    // Passing false keeps the automatic limit off: a file is served without a memory budget unless
    // the limit was given explicitly.
    const std::uint64_t budget = registryBudget(options, false);
    // The discovery result is empty, so this registry starts with no discovered models and the
    // file becomes its first entry.
    auto registry = model_registry::ModelRegistry::init(model_discovery::DiscoveryResult{},
                                                        options.max_resident_models, budget);
    if (!registry) return std::unexpected(registry.error());
    // The error_code overload reports a failure instead of throwing; the size then stays unknown
    // and serving goes on.
    std::error_code size_error;
    const std::uint64_t size = std::filesystem::file_size(file, size_error);
    std::optional<std::uint64_t> bytes_on_disk;
    if (!size_error) bytes_on_disk = size;
    auto entry = defaultEntryFor(**registry, modelIdFromPath(file, true), file, bytes_on_disk);
    if (!entry) return std::unexpected(entry.error());
    // The registry is owned by this function and lent as a raw pointer, which holds because it
    // outlives the serveTarget() call. engine points at an object owned by one of the engines, so
    // both travel together.
    return serveTarget(options, ServeTarget{registry->get(), *entry, ctx_size, {}, std::move(engines), engine}, metrics);
}

// The native slots' KV cache storage and attention mode from the command line.
generate::KvServing kvServing(const CliOptions& options) {
    generate::KvServing kv;
    // Scheme takes the number of the command-line mode, so the two enums must keep matching
    // values; the same goes for the two KvAttnMode enums on the next line.
    kv.quant = {options.kv_quant.group_size, static_cast<kv_quant::Scheme>(options.kv_quant.mode), options.kv_quant.bits};
    kv.mode = static_cast<generate::KvAttnMode>(options.kv_attn_mode);
    return kv;
}

// The drafter every native model load looks for.
generate::DrafterSettings drafterSettings(const CliOptions& options) {
    generate::DrafterSettings d;
    d.path = options.drafter;
    // Set only when the option was given, so that otherwise DrafterSettings keeps its own default
    // instead of the command line's.
    if (options.draft_block_size_given) d.blockSize = options.draft_block_size;
    d.off = options.no_drafter;
    return d;
}

// The program's text engines for the command line, in the order they are asked.
std::vector<std::shared_ptr<scheduler::Engine>> textEngines(const CliOptions& options) {
    return engines::programEngines({kvServing(options), options.mtp_enabled, options.mtp_depth, drafterSettings(options)});
}

// The --kv-quant word of a quantized cache.
std::string kvQuantWord(const KvQuant& kv) {
    // The turbo modes need their word, since a bare number stands for the affine cache: affine
    // with 4 bits gives "4", turbo4 gives "turbo4".
    if (kv.mode == KvQuantMode::turbo2) return "turbo2";
    if (kv.mode == KvQuantMode::turbo4) return "turbo4";
    return std::to_string(kv.bits);
}

// Every request of a model whose head size the --kv-quant groups do not
// divide would be refused: the start-up stops with the reason instead.
std::optional<std::string> kvQuantRefusal(const CliOptions& options, const model::ModelConfig& config) {
    // No value means the model is accepted. runTextModel() calls this before loading the
    // tokenizer, so a refusal costs only the config read.
    auto grouped = kv::checkModelHeadsGrouped(kvServing(options).quant, config);
    if (grouped) return std::nullopt;
    return "--kv-quant " + kvQuantWord(options.kv_quant) + ": " + grouped.error().detail;
}

// An array-runtime text model folder: its metadata is checked here, then it
// is registered and served (its engine loads it on the inference thread).
base::Result<int> runTextModel(const Startup& startup, std::optional<model_discovery::DiscoveryResult> discovery,
                               metrics::Metrics* metrics) {
    const CliOptions& options = startup.options;
    // Config, tokenizer and chat template are read here in both modes. In serve mode they act as
    // an early check and are not passed on; only the single-answer path hands them to the engine.
    auto config = model::parseConfig(startup.model_path);
    if (!config) return std::unexpected(config.error());
    base::logging::info("Model: {} ({} layers, {}-dim, head_dim={}, {}h/{}kv, {}-bit {} quant)",
                  modelIdFromPath(startup.model_path, false), config->num_hidden_layers, config->hidden_size,
                  config->head_dim, config->num_attention_heads, config->num_key_value_heads, config->quant_bits,
                  quantModeName(config->quant_mode));
    if (auto refused = kvQuantRefusal(options, *config)) {
        base::logging::err("{}", *refused);
        // The reason is already logged, so this is returned as an exit code and not as an error.
        return 1;
    }
    base::logging::info("Loading tokenizer...");
    auto tok = tokenizer::loadTokenizer(startup.model_path);
    if (!tok) {
        base::logging::err("failed to load tokenizer from {}: {} (incomplete download? `vantor pull` the model again to "
                     "resume, or delete the dir)",
                     startup.model_path, tok.error().name);
        return std::unexpected(tok.error());
    }
    auto chat = chat::loadChatConfig(startup.model_path);
    if (!chat) return std::unexpected(chat.error());
    // Must come before config, tok and chat are moved into prepared below, as it uses all three;
    // the log lines report which tokens were added.
    const model::AddedStopTokens added = model::addStopTokens(*config, *tok, *chat);
    if (added.chatEnd) base::logging::info("EOS token from tokenizer: {} (id={})", *chat->eos_token, *added.chatEnd);
    if (added.pad) base::logging::info("Added <pad> as stop token (id={})", *added.pad);
    auto marker = config->populateUserTurnMarker(
        [&](std::string_view text) -> base::Result<std::vector<std::uint32_t>> { return tok->encode(text); },
        chat->template_text);
    if (!marker) return std::unexpected(marker.error());

    std::vector<std::shared_ptr<scheduler::Engine>> engines = textEngines(options);
    if (!startup.serve_mode) {
        // One answer without registry, scheduler or server: the engine that accepts the folder
        // runs it directly.
        scheduler::Engine* engine = scheduler::engineFor(startup.model_path, engines);
        if (engine == nullptr) return base::fail("UnsupportedModel", "no engine for " + startup.model_path);
        scheduler::CpuState prepared;
        // config, tok and chat are moved from here on, which works only because this branch
        // returns before the serving code.
        prepared.config = std::make_shared<model::ModelConfig>(std::move(*config));
        prepared.tokenizer = std::make_shared<tokenizer::Tokenizer>(std::move(*tok));
        prepared.templates = std::make_shared<chat::ChatConfig>(std::move(*chat));
        return engine->answerOnce({startup.model_path, options.prompt, options.max_tokens, options.temperature,
                                   options.stream, options.ctx_size, std::move(prepared)});
    }
    const std::string id = modelIdFromPath(startup.model_path, false);
    // Passing true lets the budget follow the device when no limit was given, because discovery
    // can put many models in this registry.
    const std::uint64_t budget = registryBudget(options, true);
    auto registry = model_registry::ModelRegistry::init(std::move(discovery), options.max_resident_models, budget);
    if (!registry) return std::unexpected(registry.error());
    // No size is passed: a folder that discovery found already has an entry, which is reused with
    // whatever it holds, and a new one is registered without a figure.
    auto entry = defaultEntryFor(**registry, id, startup.model_path, std::nullopt);
    if (!entry) return std::unexpected(entry.error());
    // ServeTarget's last field, the file engine, is left out and so null, which makes
    // serveTarget() use the configured number of slots and the prefix cache.
    return serveTarget(options, ServeTarget{registry->get(), *entry, options.ctx_size, builtMediaLoaders(), std::move(engines)},
                       metrics);
}

// A model file: the engine that serves it (the one --engine names, or the
// first that accepts the file), then the server or one answer on it.
base::Result<int> runModelFile(const Startup& startup, metrics::Metrics* metrics) {
    const CliOptions& options = startup.options;
    std::vector<std::shared_ptr<scheduler::Engine>> fileEngines;
    // Narrows the program's engines to those that take GGUF files, keeping their order, since
    // engineFor() settles for the first that accepts.
    for (std::shared_ptr<scheduler::Engine>& engine : textEngines(options))
        if (engine->facts().ggufFiles) fileEngines.push_back(std::move(engine));
    scheduler::Engine* engine = nullptr;
    if (options.engine) {
        // A name that matches no GGUF engine leaves engine null, and the check below ends with
        // UnsupportedModel; there is no fall back to the automatic choice.
        for (const std::shared_ptr<scheduler::Engine>& named : fileEngines)
            if (named->facts().name == *options.engine) engine = named.get();
        base::logging::info("[gguf] engine: {} (forced via --engine)", *options.engine);
    } else {
        engine = scheduler::engineFor(startup.model_path, fileEngines);
    }
    if (engine == nullptr) return base::fail("UnsupportedModel", "no engine for " + startup.model_path);
    if (!startup.serve_mode && !options.prompt) {
        base::logging::err("GGUF offline mode requires --prompt <text>");
        return 2;
    }
    auto file = model_discovery::resolveGgufFile(startup.model_path);
    if (!file) {
        model_discovery::logResolveGgufError(startup.model_path, file.error());
        return std::unexpected(file.error());
    }
    const scheduler::EngineFacts facts = engine->facts();
    base::logging::info("vantor {} ({} engine, GGUF backend)", kVersion, facts.title);
    if (!startup.serve_mode) {
        // The engines run on the CPU here: there is no GPU back end on this platform.
        base::logging::info("[{}] backend: CPU, model: {}", facts.name, *file);
        // The prepared state is empty, unlike in runTextModel(): nothing of the model has been
        // parsed at this point, so the engine has to do that itself.
        return engine->answerOnce({*file, options.prompt, options.max_tokens, options.temperature, options.stream,
                                   options.ctx_size, {}});
    }
    // The engine decides what --ctx-size amounts to for it. This value, not the option, goes into
    // the log, the scheduler, the backend and the server defaults.
    const std::uint32_t ctx_size = engine->sessionContext(options.ctx_size);
    base::logging::info("[args] model: {}", *file);
    base::logging::info("[args] serve: {}:{}, ctx-size={}", options.host, options.port, ctx_size);
    // Moving the vector moves the shared pointers, not the engines, so the raw engine pointer
    // stays valid.
    return serveModelFile(options, *file, ctx_size, std::move(fileEngines), engine, metrics);
}

// Beyond logging, this seeds the random generator, so routeModel() must call it before a text
// model or a headless server starts.
void logArrayRuntimeArgs(const Startup& startup) {
    const CliOptions& options = startup.options;
    base::logging::info("vantor {} (MLX {})", kVersion, mx::version());
    base::logging::info("[args] model: {}", startup.model_path);
    if (options.drafter) {
        base::logging::info("[args] drafter: {} (block_size={}{})", *options.drafter, options.draft_block_size,
                      options.draft_block_size_given ? "" : ", auto");
    } else {
        base::logging::info("[args] drafter: <none>");
    }
    if (startup.serve_mode) {
        base::logging::info("[args] serve: {}:{}, ctx-size={}, pld={}, no-vision={}", options.host, options.port,
                      options.ctx_size, options.pld_enabled ? "on" : "off", options.no_vision);
    }
    const KvQuant& kv = options.kv_quant;
    switch (kv.mode) {
        case KvQuantMode::turbo2:
        case KvQuantMode::turbo4:
            base::logging::info("[args] kv-quant: turboquant {}-bit (group={}, Hadamard rotation)", kv.bits, kv.group_size);
            break;
        case KvQuantMode::affine:
            base::logging::info("[args] kv-quant: affine {}-bit (group={})", kv.bits, kv.group_size);
            break;
        case KvQuantMode::off: base::logging::info("[args] kv-quant: off"); break;
    }
    base::logging::info("[args] kv-attn-mode: {}", kvAttnModeName(options.kv_attn_mode));
    base::logging::info("Metal GPU: {}", mx::metal_is_available());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Milliseconds since the clock's epoch serve as the seed, so runs started at different times
    // draw different random numbers.
    mx::random::seed(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

}  // namespace

// Takes the last path component: "/m/qwen/" gives "qwen", and "/m/a.gguf" gives "a" with
// strip_gguf and "a.gguf" without. "/" stays "/", and a name that is only ".gguf" is kept, so
// neither becomes empty.
std::string modelIdFromPath(std::string_view path, bool strip_gguf) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos && slash + 1 < path.size()) {
        path.remove_prefix(slash + 1);
    }
    if (strip_gguf && path.size() > 5 && path.ends_with(".gguf")) path.remove_suffix(5);
    return std::string(path);
}

std::uint64_t registryBudget(const CliOptions& options, bool automatic) {
    std::uint64_t budget = options.max_resident_mem;
    // Four fifths of the recommended working set: 50,000,000,000 bytes give 40,000,000,000. An
    // unknown working set yields 0, which means unlimited just as an explicit 0 does.
    if (!options.max_resident_mem_explicit) budget = automatic ? recommendedWorkingSet() * 4 / 5 : 0;
    if (budget == 0) {
        base::logging::info("[registry] max_resident_models={}, max_resident_mem=unlimited", options.max_resident_models);
    } else {
        base::logging::info("[registry] max_resident_models={}, max_resident_mem={:.1f} GB", options.max_resident_models,
                      static_cast<double>(budget) / kGiB);
    }
    return budget;
}

// Nothing is loaded here; the lambdas run later and hand over ownership through base-class
// pointers. runGenServe() passes this table to gen::inBuild() to tell whether a kind can be
// served.
gen::MediaLoaders builtMediaLoaders() {
    gen::MediaLoaders loaders;
    loaders.flux = [](const std::string& folder) { return asImageBackend(flux::FluxBackend::load(folder)); };
    loaders.krea = [](const std::string& folder) { return asImageBackend(krea::KreaBackend::load(folder)); };
    loaders.riroZadu = [](const std::string& folder) {
        return asImageBackend(riro_zadu::RiroZaduBackend::load(folder));
    };
    loaders.qwen3Tts = [](const std::string& folder) -> base::Result<std::unique_ptr<gen::TtsVoice>> {
        auto voice = tts::Synthesizer::load(folder);
        if (!voice) return std::unexpected(voice.error());
        return std::unique_ptr<gen::TtsVoice>(std::move(*voice));
    };
    loaders.kokoro = [](const std::string& folder) -> base::Result<std::unique_ptr<gen::KokoroVoice>> {
        auto engine = kokoro::Engine::load(folder);
        if (!engine) return std::unexpected(engine.error());
        return std::unique_ptr<gen::KokoroVoice>(std::move(*engine));
    };
    loaders.aceStep = []() -> base::Result<std::unique_ptr<gen::MusicGenerator>> {
        return std::make_unique<gen::AceStepMusic>();
    };
    loaders.ltx = [](const std::string& folder) -> base::Result<std::unique_ptr<gen::LtxVideo>> {
        auto engine = gen::LtxVideoEngine::load(folder);
        if (!engine) return std::unexpected(engine.error());
        return std::unique_ptr<gen::LtxVideo>(std::move(*engine));
    };
    loaders.hunyuan3d = [](const std::string& folder, const gen::Hy3dConfig& config)
        -> base::Result<std::unique_ptr<gen::MeshGenerator>> {
        auto engine = hunyuan3d::Engine::load(folder, config);
        if (!engine) return std::unexpected(engine.error());
        return std::unique_ptr<gen::MeshGenerator>(std::move(*engine));
    };
    // Returns a bare pointer, not a Result, because making the generator opens no model. The paths
    // arrive with each generation, and a failure of minimax_h3::generate() is the error of that
    // one call.
    loaders.minimaxH3 = []() -> std::unique_ptr<gen::H3Generator> {
        return std::make_unique<gen::MinimaxH3Generator>(
            [](const gen::H3PackPaths& paths, const gen::H3GenRequest& request,
               gen::ProgressHooks& hooks) -> base::Result<gen::H3Result> {
                auto clip = minimax_h3::generate(paths, request, hooks);
                if (!clip) return std::unexpected(clip.error());
                return minimax_h3::toH3Result(std::move(*clip));
            });
    };
    return loaders;
}

// Wires scheduler, backend and HTTP server together and runs http::serve(). The order of the
// locals matters: the backend and the handlers refer to sched, and serve points to the backend, so
// sched is declared before them and destroyed after them.
base::Result<int> serveTarget(const CliOptions& options, const ServeTarget& target, metrics::Metrics* metrics) {
    const base::settings::Settings& values = base::settings::get();
    const bool oneFile = target.file != nullptr;  // a model file served one slot at a time
    scheduler::Config config;
    config.registry = target.registry;
    // A configured 0 is raised to 1, as nothing could run without a slot. serve.maxConcurrent
    // below repeats the rule and must agree with it.
    config.maxConcurrent = oneFile ? 1 : std::max<std::uint32_t>(values.max_concurrent, 1);
    config.ctxSize = target.ctx_size;
    config.engines.push_back(std::make_shared<gen::MediaBackend>(target.media));
    config.engines.insert(config.engines.end(), target.engines.begin(), target.engines.end());
    config.skipMemPreflight = values.skip_mem_preflight;
    if (options.idle_evict_secs) config.idleEvictAfter = std::chrono::seconds(*options.idle_evict_secs);
    if (metrics != nullptr) {
        // Keeps the raw metrics pointer, so the metrics object must outlive the scheduler. With no
        // metrics the callback stays unset.
        config.onSlotFinished = [metrics](std::string_view reason, const scheduler::SlotOutcome& outcome) {
            metrics->recordSlotFinish({reason, outcome.promptTokensProcessed, outcome.cachedTokens,
                                       outcome.generatedCount, outcome.queueToFirstTokenNs, outcome.prefillNs,
                                       outcome.decodeNs});
        };
    }
    // Several requests at once decode in shared steps of a row each, and a
    // model's MTP head has a few rows verified at a time: the matrix tiles
    // take those for little more than one row costs there (and a row keeps
    // its bits at any count only if single rows take the tiles too).
    const bool drafts = !oneFile && target.primary != nullptr && options.mtp_enabled &&
                        mtp::hasMtpHead(target.primary->path);
    // config.maxConcurrent has to be read before the next line moves config away.
    if (config.maxConcurrent > 1 || drafts) mx::set_row_tiles_preferred(true);
    scheduler::Scheduler sched(std::move(config));

    scheduler::LoadOptions startup;
    startup.settings.tokenizeCacheEntries = values.tokenize_cache_entries;
    startup.settings.warmUp = options.warmup_eager;
    if (target.primary != nullptr) {
        startup.headless = false;
        startup.entry = target.primary;
        startup.engine = target.file;  // a file's engine was chosen at start-up
    }
    // A single file gets no prefix cache budget. The same value goes to the backend and the
    // server, so that both work from one figure.
    const std::uint64_t prefix_mem = oneFile ? 0 : values.prefix_cache_mem;
    entry::SchedulerBackend backend(sched, *target.registry, std::move(startup), prefix_mem, target.ctx_size);

    http::ServeConfig serve;
    serve.host = options.host;
    serve.port = options.port;
    serve.defaults.ctxSize = target.ctx_size;
    serve.defaults.timeoutSeconds = options.timeout_secs;
    serve.defaults.reasoningBudget = options.reasoning_budget;
    if (!oneFile)
        serve.defaults.speculation = {options.pld_enabled, options.pld_draft_len, options.pld_key_len,
                                      options.mtp_forced};
    if (options.temperature_given) serve.defaults.temperature = options.temperature;
    serve.defaults.topP = options.top_p;
    serve.defaults.topK = options.top_k;
    serve.maxConcurrent = oneFile ? 1 : std::max<std::uint32_t>(values.max_concurrent, 1);
    serve.prefixCacheEntries = oneFile ? 0 : values.prefix_cache_entries;
    serve.prefixCacheMem = prefix_mem;
    serve.embeddingMaxLength = values.embedding_max_length;
    serve.metrics = metrics;
    serve.apiKey = values.api_key;
    serve.lanShare = values.lan_share;
    serve.lanName = values.lan_name;
    serve.lanDiscover = values.lan_discover;
    serve.version = std::string(kVersion);
    if (target.primary != nullptr) serve.startModel = http::StartModelInfo{};
    serve.backend = &backend;
    // Requests get the context size the properties of their model report.
    auto contextOf = [](http::RequestContext& ctx) {
        // The summary is taken anew at each call, so a size pinned by ensureLoaded() is seen.
        // summaryOf() locks the registry mutex and dereferences the lease, so the request must
        // hold a lease by then.
        return http::contextSizeOf(ctx.server, ctx.server.backend.summaryOf(*ctx.lease));
    };
    // Captures sched by reference, so the installed handlers may run only while this function is
    // active.
    auto engineFor = [&sched, contextOf](http::RequestContext& ctx) {
        return api::schedulerEngine(sched, *ctx.lease->entry, contextOf(ctx));
    };
    auto embedderFor = [&sched](http::RequestContext& ctx) { return api::schedulerEmbedder(sched, *ctx.lease->entry); };
    api::installApiHandlers(
        serve.handlers, engineFor,
        [contextOf](http::RequestContext& ctx) { return api::entryTokenizer(*ctx.lease->entry, contextOf(ctx)); },
        embedderFor);
    compat::installOllamaEmbedHandlers(serve.handlers, embedderFor);
    compat::installOllamaHandlers(serve.handlers, kVersion);
    compat::installResponsesHandlers(serve.handlers, engineFor);

    // serve.apiKey is read here while the video handler is made, so it must already be set above.
    gen_job::installMediaHandlers(
        serve.handlers, &sched,
        gen_job::MediaHandlers{.kokoroSpeech = gen::handleKokoroSpeechJob,
                               .ltxVideo = gen::ltxVideoHandler(gen::ltxPipelineRuns(), serve.apiKey)});

    auto served = http::serve(serve);
    if (!served) {
        // kLoadFailed is what SchedulerBackend::start() returns for a failed start-up load. It is
        // returned there without the reason, so the text is fetched from the scheduler, which is
        // still alive here.
        if (served.error().name == base::errors::kLoadFailed) {
            base::logging::err("could not load the model: {}", sched.startupFailureText());
        }
        return std::unexpected(served.error());
    }
    return 0;
}

base::Result<int> runHeadlessServe(const CliOptions& options, std::optional<model_discovery::DiscoveryResult> discovery,
                                   metrics::Metrics* metrics) {
    base::logging::info("vantor {} (headless \u2014 models load on demand)", kVersion);
    base::logging::info("[args] serve: {}:{}", options.host, options.port);
    const std::uint64_t budget = registryBudget(options, true);
    auto registry = model_registry::ModelRegistry::init(std::move(discovery), options.max_resident_models, budget);
    if (!registry) return std::unexpected(registry.error());
    // An empty registry is no error: the server still starts, and models can be registered by path
    // later.
    if ((*registry)->entries().empty()) {
        base::logging::info("Headless: no models under --model-dir; load by path via /v1/load-model.");
    }
    // The null entry is what makes this headless: serveTarget() then names no start-up model, and
    // SchedulerBackend::start() leaves primary_ null.
    return serveTarget(options,
                       ServeTarget{registry->get(), nullptr, options.ctx_size, builtMediaLoaders(), textEngines(options)},
                       metrics);
}

base::Result<int> runGenServe(const CliOptions& options, std::optional<model_discovery::DiscoveryResult> discovery,
                              gen::Modality modality, const gen::MediaLoaders& loaders, metrics::Metrics* metrics) {
    const std::string& path = options.model_path;
    base::logging::info("vantor {} (native {} engine)", kVersion, gen::modalityName(modality));
    base::logging::info("[args] model: {}", path);
    base::logging::info("[args] serve: {}:{}", options.host, options.port);
    const std::string id = modelIdFromPath(path, false);
    // Settled before the registry is built, so a kind this program cannot serve stops early with
    // its message and exit code 1.
    const gen::MediaBackendId backend = gen::backendFor(modality, gen::peekModelType(path));
    if (!gen::inBuild(loaders, backend)) {
        base::logging::err("{}", gen::notInBuildMessage(id, modality, backend));
        return 1;
    }
    const std::uint64_t budget = registryBudget(options, true);
    auto registry = model_registry::ModelRegistry::init(std::move(discovery), options.max_resident_models, budget);
    if (!registry) return std::unexpected(registry.error());
    // Same lookup order as defaultEntryFor(), written out because a new entry also needs an
    // architecture word and the media_stub mark.
    model_registry::LoadedModel* entry = (*registry)->peek(id);
    if (entry == nullptr) entry = (*registry)->peekByPath(path);
    if (entry == nullptr) {
        auto added = (*registry)->registerStubWithArch(id, path, std::nullopt, gen::architectureWord(modality));
        if (!added) return std::unexpected(added.error());
        entry = *added;
        // Marks the entry as no text model: summarizeEntryLocked() then leaves languageModel false
        // while there is no engine, and pinAutoContext() passes the entry by. An entry already
        // known keeps its own mark.
        entry->media_stub = true;
    }
    if (auto made = (*registry)->setDefault(entry->name); !made) return std::unexpected(made.error());
    // Text engines go along too, so language models that discovery found can be served beside the
    // media model.
    return serveTarget(options, ServeTarget{registry->get(), entry, options.ctx_size, loaders, textEngines(options)},
                       metrics);
}

base::Result<int> routeModel(const Startup& startup, std::optional<model_discovery::DiscoveryResult> discovery,
                             metrics::Metrics* metrics) {
    const CliOptions& options = startup.options;
    // File paths come first, in either mode, and skip the logging and seeding of
    // logArrayRuntimeArgs(). discovery is not passed on, as a file gets a registry of its own.
    if (model_discovery::isGgufModelPath(startup.model_path)) return runModelFile(startup, metrics);

    // Media kinds are detected only when serving; without serve mode a folder of that kind goes on
    // to runTextModel().
    if (startup.serve_mode && !startup.model_path.empty()) {
        if (auto modality = gen::detectModality(startup.model_path))
            return runGenServe(options, std::move(discovery), *modality, builtMediaLoaders(), metrics);
    }
    logArrayRuntimeArgs(startup);
    if (startup.serve_mode && startup.model_path.empty()) {
        return runHeadlessServe(options, std::move(discovery), metrics);
    }
    return runTextModel(startup, std::move(discovery), metrics);
}

}  // namespace entry
