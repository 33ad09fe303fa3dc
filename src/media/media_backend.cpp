/*
 * Ties each media model entry to a modality, then to a backend, and lets both decide which loader
 * runs and which engine slot it fills. The modality comes from the prepared CPU state when there
 * is one, else from the model-type word of the folder. The peak estimate and the load ask the same
 * question about the build, so a backend that is absent costs zero bytes in both. The CPU state is
 * adopted only once an engine is in its slot or its absence is recorded.
 */
#include "media/media_backend.h"

#include "base/error_names.h"
#include "base/logger.h"
#include "media/audio_engine.h"
#include "media/image_engine.h"
#include "media/memory_estimate.h"
#include "media/mesh_engine.h"
#include "media/modality.h"
#include "media/video_engine.h"
#include "models/model.h"

namespace gen {

namespace {

// The entry's model-type word: peeked from its folder, else its configuration's.
std::string modelTypeOf(const model_registry::LoadedModel& entry) {
    if (auto word = peekModelType(entry.path)) return *word;
    // With no configuration on the entry yet, its architecture word is the last resort.
    return entry.config ? entry.config->model_type : entry.arch;
}

// Pass null before a CPU state exists, as the log line and the estimate do; the word is then read
// from the folder.
std::optional<Modality> modalityOf(const model_registry::LoadedModel& entry, const scheduler::CpuState* cpu) {
    if (cpu != nullptr && cpu->config) return modalityFromType(cpu->config->model_type);
    return modalityFromType(modelTypeOf(entry));
}

// The slot changes only on success, so a failed load leaves it as it was.
template <class EngineType>
base::Result<void> fill(base::Result<std::unique_ptr<EngineType>> loaded, std::unique_ptr<EngineType>& slot) {
    if (!loaded) return std::unexpected(loaded.error());
    slot = std::move(*loaded);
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
    if (auto modality = modalityOf(entry, nullptr))
        base::logging::info("[gen] loading {} engine: {}", modalityName(*modality), entry.path);
}

std::uint64_t MediaBackend::mediaPeak(const model_registry::LoadedModel& entry) {
    auto modality = modalityOf(entry, nullptr);
    // Only a known modality with an absent backend gives 0 here; an unknown modality still goes on
    // to the folder estimate.
    if (modality && !inBuild(loaders_, backendFor(*modality, peekModelType(entry.path)))) return 0;
    return estimatePeakResidentBytes(entry.path, modelTypeOf(entry));
}

base::Result<std::uint64_t> MediaBackend::load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                               bool) {
    auto modality = modalityOf(entry, &cpu);
    if (!modality) return base::fail("UnsupportedModel");
    // Set before any loader runs, so the error return below leaves it set for the next request.
    entry.reload_after_error = true;
    const MediaBackendId backend = backendFor(*modality, peekModelType(entry.path));
    MediaEngines& slots = entry.media_engines;
    // An absent backend counts as a successful load of 0 bytes: the entry is kept, and its message
    // stands in for an engine.
    if (!inBuild(loaders_, backend)) {
        UnavailableEngine unavailable{*modality, notInBuildMessage(entry.name, *modality, backend)};
        // Logged first, because the move below takes the message away.
        base::logging::err("{}", unavailable.message);
        slots.unavailable = std::move(unavailable);
        scheduler::adoptCpuState(entry, cpu);
        return 0;
    }
    base::Result<void> loaded;
    switch (*modality) {
        case Modality::image: loaded = fill(loadImageEngine(entry.path, backend, loaders_), slots.image); break;
        case Modality::audio: loaded = fill(loadAudioEngine(entry.path, backend, loaders_), slots.audio); break;
        case Modality::video: loaded = fill(loadVideoEngine(entry.path, backend, loaders_), slots.video); break;
        case Modality::mesh: loaded = fill(loadMeshEngine(entry.path, loaders_), slots.mesh); break;
    }
    // Returns before the CPU state is adopted, so a failed entry does not take it.
    if (!loaded) return std::unexpected(loaded.error());
    scheduler::adoptCpuState(entry, cpu);
    // Zero counts as no answer at each step: a peak of 0 and a recorded size of 0 both fall
    // through to the folder sum.
    if (std::uint64_t peak = mediaPeak(entry); peak != 0) return peak;
    if (entry.bytes_on_disk && *entry.bytes_on_disk != 0) return *entry.bytes_on_disk;
    return sumSafetensorsAt(entry.path);
}

base::Result<std::unique_ptr<scheduler::TokenStream>> MediaBackend::startStream(model_registry::LoadedModel&,
                                                                               const scheduler::StreamRequest&) {
    return base::fail(base::errors::kWrongModality);
}

}  // namespace gen
