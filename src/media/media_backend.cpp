#include "media/media_backend.h"

#include "base/logger.h"
#include "media/memory_estimate.h"
#include "media/modality.h"
#include "models/model.h"

namespace gen {

namespace {

std::string_view modalityName(Modality modality) {
    switch (modality) {
        case Modality::image: return "image";
        case Modality::audio: return "audio";
        case Modality::video: return "video";
        case Modality::mesh: break;
    }
    return "mesh";
}

// The entry's model-type word: peeked from its folder, else its configuration's.
std::string modelTypeOf(const model_registry::LoadedModel& entry) {
    if (auto word = peekModelType(entry.path)) return *word;
    return entry.config ? entry.config->model_type : entry.arch;
}

template <class EngineType>
base::Result<void> loadInto(const EngineLoader<EngineType>& loader, const std::string& folder,
                            std::unique_ptr<EngineType>& slot) {
    if (!loader) return base::fail("MediaEngineUnavailable");
    auto engine = loader(folder);
    if (!engine) return std::unexpected(engine.error());
    slot = std::move(*engine);
    return {};
}

}  // namespace

bool MediaBackend::accepts(const std::string& path) const { return detectModality(path).has_value(); }

base::Result<scheduler::CpuState> MediaBackend::preload(const std::string& path, std::uint32_t) {
    auto modality = detectModality(path);
    if (!modality) return base::fail("UnsupportedModel", "not a media model: " + path);
    return buildStubCpuState(*modality);
}

void MediaBackend::beforeLoad(const model_registry::LoadedModel& entry) {
    if (auto modality = modalityFromType(modelTypeOf(entry)))
        base::logging::info("[gen] loading {} engine: {}", modalityName(*modality), entry.path);
}

std::uint64_t MediaBackend::mediaPeak(const model_registry::LoadedModel& entry) {
    return estimatePeakResidentBytes(entry.path, modelTypeOf(entry));
}

base::Result<std::uint64_t> MediaBackend::load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                               bool) {
    auto modality = modalityFromType(cpu.config ? cpu.config->model_type : entry.arch);
    if (!modality) return base::fail("UnsupportedModel");
    MediaEngines& slots = entry.media_engines;
    base::Result<void> loaded;
    switch (*modality) {
        case Modality::image: loaded = loadInto(loaders_.image, entry.path, slots.image); break;
        case Modality::audio: loaded = loadInto(loaders_.audio, entry.path, slots.audio); break;
        case Modality::video: loaded = loadInto(loaders_.video, entry.path, slots.video); break;
        case Modality::mesh: loaded = loadInto(loaders_.mesh, entry.path, slots.mesh); break;
    }
    if (!loaded) return std::unexpected(loaded.error());
    scheduler::adoptCpuState(entry, cpu);
    if (std::uint64_t peak = mediaPeak(entry); peak != 0) return peak;
    if (entry.bytes_on_disk && *entry.bytes_on_disk != 0) return *entry.bytes_on_disk;
    return sumSafetensorsAt(entry.path);
}

base::Result<std::unique_ptr<scheduler::TokenStream>> MediaBackend::startStream(model_registry::LoadedModel&,
                                                                               const scheduler::StreamRequest&) {
    return base::fail("WrongModality");
}

}  // namespace gen
