/*
 * Puts the scheduler and the model registry behind the http::ModelBackend interface, and answers
 * the server with summaries in place of registry entries. start() consumes the load options and
 * records the start-up model, so it runs once, before requests. A request takes a lease from
 * ensureLoaded(), which also fixes an automatic context size, reads it through summaryOf() and
 * contextBytes(), and ends with release(). Summaries come from summarizeEntryLocked(), which falls
 * back to config.json on disk when the entry itself does not tell enough.
 */
#include "entry/scheduler_backend.h"

#include <algorithm>
#include <mutex>

#include "base/error_names.h"
#include "chat/chat_config.h"
#include "base/logger.h"
#include "media/media_description.h"
#include "media/modality.h"
#include "models/media_engines.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "models/memory_plan.h"
#include "models/model_registry.h"
#include "mx/memory.h"
#include "scheduler/engine.h"

namespace entry {

using http::ConfigSummary;
using http::ContextPlan;
using http::EntryState;
using http::MediaKind;
using http::ModelLease;
using http::ModelSummary;
using http::RuntimeFigures;
using http::StubMeta;

namespace {

// Upper bound in bytes, 4,194,304, on what readStubMeta() asks for from a config.json, so that an
// oversized file cannot fill memory.
constexpr std::size_t kConfigReadLimit = 4 * 1024 * 1024;

// The cast goes by number, so both enums must give the same state the same value. A state inserted
// in one alone would shift the later ones without a compile error.
EntryState stateOf(model_registry::State s) { return static_cast<EntryState>(static_cast<std::uint8_t>(s)); }

std::optional<MediaKind> mediaKindOf(std::string_view arch) {
    auto modality = gen::modalityFromType(arch);
    if (!modality) return std::nullopt;
    // Relies on gen::Modality and MediaKind numbering their kinds alike, as stateOf() does for
    // states.
    return static_cast<MediaKind>(static_cast<std::uint8_t>(*modality));
}

ConfigSummary summarizeConfig(const model::ModelConfig& c) {
    ConfigSummary s;
    s.modelType = c.model_type;
    s.vocabSize = c.vocab_size;
    s.hiddenSize = c.hidden_size;
    s.numLayers = c.num_hidden_layers;
    s.numAttentionHeads = c.num_attention_heads;
    s.numKeyValueHeads = c.num_key_value_heads;
    s.headDim = c.head_dim;
    s.quantBits = c.quant_bits;
    s.quantGroupSize = c.quant_group_size;
    s.maxPositionEmbeddings = c.max_position_embeddings;
    s.intermediateSize = c.intermediate_size;
    s.moeIntermediateSize = c.moe_intermediate_size;
    s.sharedExpertIntermediateSize = c.shared_expert_intermediate_size;
    s.numExperts = c.num_experts;
    s.ctxOverride = c.ctx_size_override;
    s.autoContext = c.auto_context_size;
    s.genTemperature = c.temperature;
    s.genTopP = c.top_p;
    s.genTopK = c.top_k;
    s.encoderOnly = c.embedding_only;
    s.embeddingPooling = c.pooling.has_value();
    return s;
}

// The config.json summary of an unloaded model folder; none when it cannot be read.
std::optional<StubMeta> readStubMeta(const std::string& folder, std::string_view arch) {
    auto text = model_discovery::readPrefix(folder, "config.json", kConfigReadLimit);
    if (!text) return std::nullopt;
    auto meta = model_discovery::parseStubMeta(*text, model_discovery::hasChatTemplate(folder));
    if (!meta.parsed) return std::nullopt;
    StubMeta s;
    s.vocabSize = meta.vocab_size;
    s.hiddenSize = meta.hidden_size;
    s.numLayers = meta.num_layers;
    s.maxPositionEmbeddings = meta.max_context;
    s.quantBits = meta.quant_bits;
    s.moe = meta.has_experts;
    s.vision = meta.has_vision;
    s.chat = meta.has_tools;
    s.embedding = meta.is_embedding;
    // Asking for a single byte only tests that the pooling file can be read; its content is not
    // looked at.
    s.pooling = meta.has_pooling || model_discovery::readPrefix(folder, "1_Pooling/config.json", 1).has_value();
    auto slash = folder.find_last_of('/');
    // The view is cut from a view of folder, because folder.substr() would make a temporary string
    // and leave dirName dangling. For "/m/bge-small" it is "bge-small".
    std::string_view dirName = slash == std::string::npos ? std::string_view(folder) : std::string_view(folder).substr(slash + 1);
    s.embeddingByName = model::poolingFromDirName(dirName, arch).has_value();
    return s;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

ContextPlan planContext(const ConfigSummary& c, std::uint64_t ceilingBytes, std::uint64_t usedBytes) {
    memory_plan::ContextGeometry g;
    g.layers = c.numLayers;
    g.attentionHeads = c.numAttentionHeads;
    g.kvHeads = c.numKeyValueHeads;
    g.headDim = c.headDim;
    g.hidden = c.hiddenSize;
    g.intermediate = c.intermediateSize;
    g.moeIntermediate = c.moeIntermediateSize;
    g.sharedExpertIntermediate = c.sharedExpertIntermediateSize;
    g.maxPositionEmbeddings = c.maxPositionEmbeddings;
    const memory_plan::ContextPlan plan = memory_plan::planContext(g, ceilingBytes, usedBytes);
    // Filled by position, so the order here must follow the field order of http::ContextPlan.
    return {plan.automatic, plan.ceilingTokens, plan.share, plan.maxSafe};
}

// Active memory is read once, so the ceiling and the used bytes rest on the same figure. With 10
// GiB active and a 2 GiB prefix cache budget, 12 GiB count as used.
ContextPlan planContextNow(const ConfigSummary& c, std::uint64_t prefixCacheMem) {
    const std::uint64_t active = mx::get_active_memory();
    return planContext(c, memory_plan::currentMemoryCeiling(active), active + prefixCacheMem);
}

ModelSummary summarizeEntryLocked(const model_registry::LoadedModel& e) {
    ModelSummary m;
    m.name = e.name;
    m.path = e.path;
    m.arch = e.arch;
    m.archMedia = mediaKindOf(e.arch);
    m.bytesOnDisk = e.bytes_on_disk;
    m.state = stateOf(e.state);
    m.bytesResident = e.bytes_resident;
    m.lastUse = e.last_used;
    if (e.load_error) m.errorText = e.load_error->text();
    if (e.config) m.config = summarizeConfig(*e.config);
    if (e.templates) m.chatTemplate = e.templates->template_text;
    m.imageEngine = e.media_engines.image != nullptr;
    m.audioEngine = e.media_engines.audio != nullptr;
    m.audioIsMusic = m.audioEngine && e.media_engines.audio->kind() == gen::AudioKind::aceStep;
    m.videoEngine = e.media_engines.video != nullptr;
    m.meshEngine = e.media_engines.mesh != nullptr;
    // Without an engine the fields set here keep their defaults, ggufFiles among them, which
    // loadedForm reads below.
    if (e.engine != nullptr) {
        const scheduler::EngineFacts facts = e.engine->facts();
        m.engine = facts.name;
        m.ggufFiles = facts.ggufFiles;
        m.ownMemory = e.engine->plansOwnMemory();
        const scheduler::MediaEncoder encoder = e.engine->mediaEncoder(e);
        m.visionEncoder = encoder.images;
        m.visionTakesAudio = encoder.audio;
        const scheduler::DraftersHeld drafters = e.engine->drafters(e);
        m.drafter = drafters.assistant || drafters.block;
        m.drafterPath = drafters.path;
    }
    m.languageModel = e.engine != nullptr || !e.media_stub;
    m.mtp = e.engine != nullptr && e.engine->mtpDepth(e) > 0;
    m.media = gen::describeMediaModel(e);
    // An engine that takes GGUF files counts as loaded without a template text; others need one. A
    // ready model with a config but neither of the two therefore still gets a stub, unless
    // describeMediaModel() gave a description.
    bool loadedForm = m.state == EntryState::ready && m.config && (m.chatTemplate || m.ggufFiles);
    // Goes to the disk while the caller holds the registry mutex, so it is kept to entries that do
    // not tell enough themselves.
    if (!loadedForm && !m.media) m.stub = readStubMeta(e.path, e.arch);
    return m;
}

// Both references are kept, so the scheduler and the registry must outlive this object.
SchedulerBackend::SchedulerBackend(scheduler::Scheduler& scheduler, model_registry::ModelRegistry& registry,
                                   scheduler::LoadOptions startup, std::uint64_t prefixCacheMem,
                                   std::uint32_t ctxSize)
    : scheduler_(scheduler),
      registry_(registry),
      startup_(std::move(startup)),
      prefixCacheMem_(prefixCacheMem),
      ctxSize_(ctxSize) {}

// An entry without a config is left alone, so callers load the model first and pin afterwards.
void SchedulerBackend::pinAutoContext(model_registry::LoadedModel& e) {
    if (ctxSize_ != 0 || !e.config || e.media_stub) return;
    if (e.config->ctx_size_override != 0 || e.config->auto_context_size != 0) return;
    std::uint32_t size = planContextNow(summarizeConfig(*e.config), prefixCacheMem_).automatic;
    std::lock_guard lock(registry_.mutex);
    // The plan is computed outside the lock, so two first requests may both get here; the repeated
    // test keeps the size stored first.
    if (e.config->auto_context_size == 0) e.config->auto_context_size = size;
}

base::Result<void> SchedulerBackend::start() {
    // The pointer is taken before startup_ is moved from on the next line. startup_ is spent after
    // that, so start() can work only once.
    model_registry::LoadedModel* primary = startup_.headless ? nullptr : startup_.entry;
    auto started = scheduler_.start(std::move(startup_));
    if (!started) {
        std::string text = scheduler_.startupFailureText();
        base::logging::err("[scheduler] model load failed: {}", text.empty() ? std::string("unknown") : text);
        return base::fail(base::errors::kLoadFailed);
    }
    if (primary != nullptr) pinAutoContext(*primary);
    // Stays null after a failure and in headless mode, and startModelKeepsPrefixCache() answers
    // false then.
    primary_ = primary;
    return {};
}

bool SchedulerBackend::startModelKeepsPrefixCache() {
    return primary_ != nullptr && primary_->engine != nullptr && primary_->engine->keepsPrefixCache(*primary_);
}

void SchedulerBackend::cancelAll() { scheduler_.cancelAll(); }

void SchedulerBackend::stop() { scheduler_.deinit(); }

std::optional<std::string> SchedulerBackend::defaultModel() {
    std::lock_guard lock(registry_.mutex);
    if (registry_.default_name.empty()) return std::nullopt;
    return registry_.default_name;
}

std::optional<std::string> SchedulerBackend::skipReason(std::string_view id) { return registry_.skipReason(id); }

std::optional<ModelSummary> SchedulerBackend::peek(std::string_view id) {
    model_registry::LoadedModel* entry = registry_.peek(id);
    if (!entry) return std::nullopt;
    std::lock_guard lock(registry_.mutex);
    return summarizeEntryLocked(*entry);
}

std::vector<ModelSummary> SchedulerBackend::listModels() {
    std::lock_guard lock(registry_.mutex);
    std::vector<ModelSummary> out;
    out.reserve(registry_.entries().size());
    for (const auto& e : registry_.entries()) out.push_back(summarizeEntryLocked(*e));
    return out;
}

// A successful call must be matched by a release() of the lease. The pin comes after the load,
// when the entry has its config.
base::Result<ModelLease> SchedulerBackend::ensureLoaded(std::string_view id) {
    auto entry = scheduler_.ensureLoaded(id);
    if (!entry) return std::unexpected(entry.error());
    model_registry::LoadedModel& e = **entry;
    pinAutoContext(e);
    return ModelLease{&e, e.name};
}

void SchedulerBackend::release(ModelLease& lease) {
    if (!lease.entry) return;
    scheduler::Scheduler::release(registry_, lease.entry);
    // Cleared so that a second release() of the same lease does nothing.
    lease.entry = nullptr;
}

// The lease must not have been released: the entry is dereferenced unchecked here, whereas
// contextBytes() answers 0 for a null one.
ModelSummary SchedulerBackend::summaryOf(const ModelLease& lease) {
    std::lock_guard lock(registry_.mutex);
    return summarizeEntryLocked(*lease.entry);
}

base::Result<std::string> SchedulerBackend::registerByPath(std::string_view path) {
    return registry_.registerByPath(path);
}

base::Result<void> SchedulerBackend::setDefault(std::string_view name) { return registry_.setDefault(name); }

// An id the registry cannot resolve is still an error; only the not-loaded case turns into
// success, so a repeated unload succeeds.
base::Result<void> SchedulerBackend::unload(std::string_view id) {
    auto entry = registry_.resolveEntry(id);
    if (!entry) return std::unexpected(entry.error());
    auto done = scheduler_.unload(*entry);
    if (!done && done.error().name == base::errors::kNotLoaded) return {};  // already unloaded: nothing to do
    return done;
}

// Adds what discovery finds anew and returns how many that was; entries whose folder has gone are
// not removed. An error part way leaves the models added before it registered.
base::Result<std::uint32_t> SchedulerBackend::rescan() {
    const auto& discovery = registry_.discovery();
    if (!discovery || discovery->roots.empty()) return 0u;
    model_discovery::DiscoveryResult found = model_discovery::discoverModelsMany(discovery->roots);
    registry_.replaceSkipped(std::move(found.skipped));
    std::uint32_t added = 0;
    for (const auto& model : found.models) {
        // Looked up by name and by path, so a folder registered earlier under another name is not
        // added twice. The path "/m/a/" is looked up as "/m/a".
        if (registry_.peek(model.name) || registry_.peekByPath(withoutTrailingSlashes(model.path))) continue;
        std::lock_guard lock(registry_.mutex);
        auto entry = registry_.registerStubWithArch(model.name, model.path, model.bytes_on_disk, model.model_type);
        // Another thread can take the name between the lookups and the lock; the duplicate error
        // is then passed over and not counted.
        if (entry) ++added;
        else if (entry.error().name != base::errors::kDuplicateId) return std::unexpected(entry.error());
    }
    return added;
}

// The counts and memory figures are read one after the other, so they may belong to slightly
// different moments.
RuntimeFigures SchedulerBackend::figures() {
    scheduler::SlotCounts counts = scheduler_.counts();
    RuntimeFigures f;
    f.requestsRunning = counts.live;
    f.requestsWaiting = counts.pending;
    f.activeBytes = mx::get_active_memory();
    f.peakBytes = mx::get_peak_memory();
    f.cacheBytes = mx::get_cache_memory();
    return f;
}

ContextPlan SchedulerBackend::contextPlan(const ConfigSummary& config) {
    return planContextNow(config, prefixCacheMem_);
}

std::uint64_t SchedulerBackend::contextBytes(const ModelLease& lease, std::uint32_t contextTokens) {
    if (lease.entry == nullptr || lease.entry->engine == nullptr) return 0;
    return lease.entry->engine->contextBytes(*lease.entry, contextTokens);
}

}  // namespace entry
