#include "models/model_registry.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/error_names.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "models/files.h"
#include "models/hub_download.h"
#include "models/model.h"

namespace model_registry {

std::string_view stateName(State state) {
    switch (state) {
        case State::unloaded: return "unloaded";
        case State::loading: return "loading";
        case State::ready: return "ready";
        case State::error: return "error";
        case State::evicting: return "evicting";
    }
    return "unloaded";
}

LoadedModel::LoadedModel(std::string name_, std::string path_, std::optional<std::uint64_t> bytes_on_disk_,
                         std::string arch_)
    : name(std::move(name_)), path(std::move(path_)), bytes_on_disk(bytes_on_disk_), arch(std::move(arch_)) {}

LoadedModel::~LoadedModel() { unloadResident(); }

void LoadedModel::unloadResident() {
    codec.reset();
    engine_record.reset();
    media_engines = {};
    engine = nullptr;
    media_busy = false;
    tokenize_cache.reset();
}

base::Result<const GrammarTokenTable*> LoadedModel::grammarTokenBytes(
    const std::function<TokenTableSource(const tokenizer::Tokenizer&)>& describe) {
    std::lock_guard<std::mutex> lock(grammar_mutex_);
    if (grammar_) return grammar_.get();
    if (!tokenizer) return base::fail("NoTokenizer");
    base::logging::info("[grammar] building token-byte table for {} (one-time, ~50ms)", base::logging::escaped(name));
    TokenTableSource source = describe(*tokenizer);
    std::uint64_t largest = 0;
    bool any = false;
    for (std::uint32_t id : source.vocab_ids) largest = std::max<std::uint64_t>(largest, id), any = true;
    for (std::uint32_t id : source.added_ids) largest = std::max<std::uint64_t>(largest, id), any = true;
    auto table = std::make_unique<GrammarTokenTable>();
    table->bytes.resize(any ? largest + 1 : 0);
    std::unordered_set<std::uint32_t> added(source.added_ids.begin(), source.added_ids.end());
    for (std::uint32_t id : source.vocab_ids) {
        if (added.contains(id) || !source.decode_one) continue;
        if (auto bytes = source.decode_one(id)) table->bytes[id] = std::move(*bytes);
    }
    table->end_token_id = source.end_token_id;
    grammar_ = std::move(table);
    return grammar_.get();
}

// ---- registry ----

base::Result<std::unique_ptr<ModelRegistry>> ModelRegistry::init(std::optional<model_discovery::DiscoveryResult> discovery,
                                                                 std::uint32_t max_resident, std::uint64_t budget_bytes) {
    std::unique_ptr<ModelRegistry> registry(new ModelRegistry());
    registry->max_resident = max_resident == 0 ? 1 : max_resident;
    registry->budget_bytes = budget_bytes;
    if (discovery) {
        for (const auto& model : discovery->models) {
            auto entry = registry->registerStubWithArch(model.name, model.path, model.bytes_on_disk, model.model_type);
            if (!entry) return std::unexpected(entry.error());
        }
        registry->discovery_ = std::move(discovery);
    }
    return registry;
}

ModelRegistry::~ModelRegistry() = default;

LoadedModel* ModelRegistry::findLocked(std::string_view name) const {
    auto it = models_.find(name);
    return it == models_.end() ? nullptr : it->second;
}

LoadedModel* ModelRegistry::findByPathLocked(std::string_view path) const {
    std::string_view wanted = files::stripTrailingSlashes(path);
    if (wanted.empty()) return nullptr;
    for (const auto& entry : entries_)
        if (files::stripTrailingSlashes(entry->path) == wanted) return entry.get();
    return nullptr;
}

base::Result<LoadedModel*> ModelRegistry::registerStubWithArch(std::string_view name, std::string_view path,
                                                               std::optional<std::uint64_t> bytes_on_disk,
                                                               std::string_view arch) {
    if (findLocked(name)) return base::fail(base::errors::kDuplicateId, std::string(name));
    auto entry = std::make_unique<LoadedModel>(std::string(name), std::string(path), bytes_on_disk, std::string(arch));
    LoadedModel* raw = entry.get();
    entries_.push_back(std::move(entry));
    models_.emplace(std::string_view(raw->name), raw);
    return raw;
}

std::string ModelRegistry::nameForPath(std::string_view path) const {
    std::vector<std::string> roots;
    if (discovery_) roots = discovery_->roots;
    roots.push_back(hub_download::modelsRootPath(hub_download::homeFolder()));
    if (auto discovered = model_discovery::nameUnderRoots(roots, path)) return *discovered;
    return std::string(files::lastComponent(path));
}

base::Result<std::string> ModelRegistry::registerByPath(std::string_view path) {
    std::string_view last = files::lastComponent(path);
    if (last.empty()) return base::fail("InvalidModelPath");
    if (LoadedModel* known = peekByPath(path)) return known->name;
    const std::string name = nameForPath(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (LoadedModel* known = findLocked(name)) return known->name;
    }

    std::string_view stripped = files::stripTrailingSlashes(path);
    std::size_t slash = stripped.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return base::fail("InvalidModelPath");
    std::string parent(stripped.substr(0, slash));
    std::string entry(last);
    if (!files::isDirectory(parent)) return base::fail("ModelDirNotFound");
    std::string folder = files::join(parent, entry);

    std::string arch;
    std::optional<std::uint64_t> bytes;
    model_discovery::GgufScan gguf;
    if (files::isDirectory(folder)) gguf = model_discovery::scanLlmGguf(folder);
    if (gguf.file_name) {
        arch = "gguf";
        bytes = gguf.file_bytes;
    } else {
        model_discovery::PeekResult peek = model_discovery::peekConfig(parent, entry);
        switch (peek.kind) {
            case model_discovery::PeekResult::Kind::ok: break;
            case model_discovery::PeekResult::Kind::unsupported_type: return base::fail("UnsupportedArch", peek.text);
            case model_discovery::PeekResult::Kind::unsupported_quant: return base::fail("UnsupportedQuantMode", peek.text);
            case model_discovery::PeekResult::Kind::none: return base::fail("ModelDirNotFound", peek.text);
        }
        arch = std::move(peek.text);
        std::string_view needed = arch == "AudioVideo" ? "connector.safetensors"
                                  : arch == "minimax_h3" ? "transformer.safetensors"
                                                         : "";
        if (!needed.empty() && !files::regularFileSize(files::join(folder, needed))) return base::fail("IncompleteMediaPack");
        if (auto listing = files::listDir(folder)) {
            for (const auto& item : *listing) {
                if (item.name.size() < 12 || !item.name.ends_with(".safetensors")) continue;
                if (item.kind != files::EntryKind::file && item.kind != files::EntryKind::symlink) continue;
                if (auto size = files::regularFileSize(files::join(folder, item.name))) bytes = bytes.value_or(0) + *size;
            }
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    if (LoadedModel* known = findLocked(name)) return known->name;
    auto added = registerStubWithArch(name, stripped, bytes, arch);
    if (!added) return std::unexpected(added.error());
    return (*added)->name;
}

base::Result<LoadedModel*> ModelRegistry::resolveEntry(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (name.empty() || name == "vantor") {
        if (default_name.empty()) return base::fail(base::errors::kNoDefaultModel);
        name = default_name;
    }
    LoadedModel* entry = findLocked(name);
    if (!entry) return base::fail(base::errors::kUnknownModelId, std::string(name));
    return entry;
}

base::Result<void> ModelRegistry::setDefault(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex);
    LoadedModel* entry = findLocked(name);
    if (!entry) return base::fail(base::errors::kUnknownModelId, std::string(name));
    default_name = entry->name;
    return {};
}

LoadedModel* ModelRegistry::peek(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex);
    return findLocked(name);
}

LoadedModel* ModelRegistry::peekByPath(std::string_view path) {
    std::lock_guard<std::mutex> lock(mutex);
    return findByPathLocked(path);
}

std::optional<std::string> ModelRegistry::skipReason(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!discovery_) return std::nullopt;
    for (const model_discovery::SkippedFolder& folder : discovery_->skipped)
        if (folder.name == name) return folder.reason;
    return std::nullopt;
}

void ModelRegistry::replaceSkipped(std::vector<model_discovery::SkippedFolder> skipped) {
    std::lock_guard<std::mutex> lock(mutex);
    if (discovery_) discovery_->skipped = std::move(skipped);
}

bool ModelRegistry::tryBeginLoadLocked(LoadedModel& entry) {
    if (entry.state != State::unloaded) return false;
    entry.state = State::loading;
    cond.notify_all();
    return true;
}

void ModelRegistry::releaseReservationLocked(LoadedModel& entry) {
    reserved_bytes -= std::min(reserved_bytes, entry.reserved);
    entry.reserved = 0;
}

void ModelRegistry::reserveLocked(LoadedModel& entry, std::uint64_t bytes) {
    releaseReservationLocked(entry);
    entry.reserved = bytes;
    reserved_bytes += bytes;
}

std::uint32_t ModelRegistry::countLoadedLocked() const {
    std::uint32_t count = 0;
    for (const auto& entry : entries_)
        if (entry->state == State::ready || entry->state == State::evicting) ++count;
    return count;
}

std::optional<std::uint32_t> ModelRegistry::planEvictionsLocked(std::string_view requested, Victims& victims) {
    std::uint64_t freed = 0;
    std::uint32_t n = 0;
    auto rollback = [&] {
        for (std::uint32_t i = 0; i < n; ++i) {
            victims[i]->state = State::ready;
            cond.notify_all();
        }
    };
    for (;;) {
        std::uint32_t loaded = countLoadedLocked();
        std::uint64_t committed = committed_bytes - std::min(committed_bytes, freed);
        bool fits_memory = budget_bytes == 0 || committed + reserved_bytes <= budget_bytes;
        bool fits_count = loaded - n < max_resident;
        if (fits_memory && fits_count) return n;

        LoadedModel* oldest = nullptr;
        std::int64_t oldest_stamp = std::numeric_limits<std::int64_t>::max();
        for (const auto& entry : entries_) {
            if (entry->state != State::ready || entry->refcount.load(std::memory_order_acquire) != 0) continue;
            if (entry->name == requested) continue;
            auto stamp = static_cast<std::int64_t>(entry->last_used);
            if (stamp < oldest_stamp) {
                oldest_stamp = stamp;
                oldest = entry.get();
            }
        }
        if (!oldest || n == kMaxVictims) {
            rollback();
            return std::nullopt;
        }
        oldest->state = State::evicting;
        cond.notify_all();
        freed += oldest->bytes_resident;
        victims[n++] = oldest;
    }
}

std::vector<LoadedModel*> ModelRegistry::planIdleEvictionsLocked(std::chrono::steady_clock::duration idle,
                                                                 std::chrono::steady_clock::time_point now) {
    std::vector<LoadedModel*> idle_entries;
    for (const auto& entry : entries_) {
        if (entry->state != State::ready || entry->refcount.load(std::memory_order_acquire) != 0) continue;
        if (entry->media_busy || now - entry->last_used_at < idle) continue;
        entry->state = State::evicting;
        idle_entries.push_back(entry.get());
    }
    if (!idle_entries.empty()) cond.notify_all();
    return idle_entries;
}

void ModelRegistry::waitForRefcountZeroLocked(std::unique_lock<std::mutex>& lock, LoadedModel& entry) {
    cond.wait(lock, [&] { return entry.refcount.load(std::memory_order_acquire) == 0; });
}

void ModelRegistry::markReadyLocked(LoadedModel& entry, std::uint64_t resident_bytes) {
    releaseReservationLocked(entry);
    entry.bytes_resident = resident_bytes;
    entry.state = State::ready;
    entry.load_error.reset();
    entry.last_used = ++lru_clock;
    entry.last_used_at = std::chrono::steady_clock::now();
    committed_bytes += resident_bytes;
    if (default_name.empty() && entry.config && !entry.config->embedding_only &&
        !model_discovery::isMediaModelType(entry.config->model_type)) {
        default_name = entry.name;
        base::logging::info("[registry] default model -> {} (first chat-capable load on a headless server)",
                            base::logging::escaped(entry.name));
    }
    cond.notify_all();
}

void ModelRegistry::markErrorLocked(LoadedModel& entry, base::Error error) {
    releaseReservationLocked(entry);
    entry.load_error = std::move(error);
    entry.state = State::error;
    cond.notify_all();
}

void ModelRegistry::markUnloadedLocked(LoadedModel& entry) {
    releaseReservationLocked(entry);
    entry.state = State::unloaded;
    entry.bytes_resident = 0;
    entry.load_error.reset();
    cond.notify_all();
}

void ModelRegistry::settleUnloadedLocked(LoadedModel& entry, std::uint64_t former_resident_bytes) {
    committed_bytes -= std::min(committed_bytes, former_resident_bytes);
    entry.bytes_resident = 0;
    entry.state = State::unloaded;
    entry.load_error.reset();
    cond.notify_all();
}

base::Error ModelRegistry::loadErrorOf(const std::optional<base::Error>& failure) {
    if (failure && (failure->name == base::errors::kInsufficientMemory || failure->name == base::errors::kOutOfMemory))
        return base::Error{base::errors::kInsufficientMemory, {}};
    return base::Error{base::errors::kLoadFailed, failure ? failure->text() : std::string()};
}

}  // namespace model_registry
