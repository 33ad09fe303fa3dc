#pragma once
// The scheduler's engine for media models: it accepts the folders whose
// modality is known, prepares their placeholder CPU state, estimates their
// peak memory for the load pre-flight, and loads the engine of the modality
// into the entry's slot through the row of the folder's backend. A backend
// this build lacks loads nothing: the entry holds the message that answers
// its jobs. A failed load is tried again by the entry's next request.
#include <memory>
#include <string>

#include "base/error.h"
#include "media/engine_rows.h"
#include "models/media_engines.h"
#include "scheduler/engine.h"

namespace gen {

class MediaBackend : public scheduler::Engine {
public:
    explicit MediaBackend(MediaLoaders loaders) : loaders_(std::move(loaders)) {}

    bool accepts(const std::string& path) const override;
    base::Result<scheduler::CpuState> preload(const std::string& path, std::uint32_t ctxSize) override;
    // Logs "[gen] loading <modality> engine: <path>".
    void beforeLoad(const model_registry::LoadedModel& entry) override;
    // 0 for a backend this build lacks.
    std::uint64_t mediaPeak(const model_registry::LoadedModel& entry) override;
    // Resident bytes: the peak estimate, else the recorded size, else the
    // folder's safetensors; 0 for a backend this build lacks, whose message
    // is logged once and kept in the entry.
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool warmUp) override;
    // Media models serve no token streams. Error: WrongModality.
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(model_registry::LoadedModel& entry,
                                                                     const scheduler::StreamRequest& request) override;

private:
    MediaLoaders loaders_;
};

}  // namespace gen
