#pragma once
// The scheduler's engine for media models: it accepts the folders whose
// modality is known, prepares their placeholder CPU state, estimates their
// peak memory for the load pre-flight, and loads the engine of the modality
// into the entry's slot through that modality's loader.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "models/media_engines.h"
#include "scheduler/engine.h"

namespace gen {

template <class EngineType>
using EngineLoader = std::function<base::Result<std::unique_ptr<EngineType>>(const std::string& folder)>;

// One loader per modality; an empty one fails the load with MediaEngineUnavailable.
struct MediaLoaders {
    EngineLoader<ImageEngine> image;
    EngineLoader<AudioEngine> audio;
    EngineLoader<VideoEngine> video;
    EngineLoader<MeshEngine> mesh;
};

class MediaBackend : public scheduler::Engine {
public:
    explicit MediaBackend(MediaLoaders loaders) : loaders_(std::move(loaders)) {}

    bool accepts(const std::string& path) const override;
    base::Result<scheduler::CpuState> preload(const std::string& path, std::uint32_t ctxSize) override;
    // Logs "[gen] loading <modality> engine: <path>".
    void beforeLoad(const model_registry::LoadedModel& entry) override;
    std::uint64_t mediaPeak(const model_registry::LoadedModel& entry) override;
    // Resident bytes: the peak estimate, else the recorded size, else the folder's safetensors.
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu,
                                     bool warmUp) override;
    // Media models serve no token streams. Error: WrongModality.
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(model_registry::LoadedModel& entry,
                                                                     const scheduler::StreamRequest& request) override;

private:
    MediaLoaders loaders_;
};

}  // namespace gen
