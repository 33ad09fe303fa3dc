#pragma once
// The serving paths the entry hands over to, and the routing that picks one
// from the model's kind: model files (GGUF, served by the engine that accepts
// the file first, or the one --engine names), media model folders, headless
// serving from the model roots, and array-runtime text model folders.
//
//   auto status = entry::routeModel(startup, discovery, metricsRecord);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "entry/main.h"
#include "media/engine_rows.h"
#include "media/h3_generator.h"
#include "models/model_discovery.h"
#include "scheduler/engine.h"

namespace metrics {
struct Metrics;
}
namespace model_registry {
class ModelRegistry;
struct LoadedModel;
}  // namespace model_registry

namespace entry {

// The id of a served model: the last path component after trailing '/' are
// removed, without a final ".gguf" when `strip_gguf`.
std::string modelIdFromPath(std::string_view path, bool strip_gguf);

// The registry's memory budget for an explicit --max-resident-mem (given
// flag and bytes); `automatic` applies 80 % of the device's recommended
// working set when no value was given. Logs the "[registry]" line.
std::uint64_t registryBudget(const CliOptions& options, bool automatic);

// The media backends this build carries: FLUX.2-klein, Krea and Riro-Zadu
// images (the Krea and Riro-Zadu models at the sizes each pack declares),
// Kokoro and Qwen3-TTS speech, ACE-Step music and Hunyuan3D-2.1 meshes with
// the texture painter (each paint folder at the sizes it declares), LTX
// video and MiniMax-H3 video with sound (one window or a chain of them, at
// the sizes each pack's files give).
gen::MediaLoaders builtMediaLoaders();

// What one serving path hands the server besides the options.
struct ServeTarget {
    model_registry::ModelRegistry* registry = nullptr;
    model_registry::LoadedModel* primary = nullptr;  // none: headless
    std::uint32_t ctx_size = 0;
    gen::MediaLoaders media;  // the media backends this build carries
    // The text engines served after the media service, in the order they are asked.
    std::vector<std::shared_ptr<scheduler::Engine>> engines;
    // The engine of a single model file served alone (one slot, no prefix
    // cache, no speculation); none for folders and headless serving.
    scheduler::Engine* file = nullptr;
};

// Runs the HTTP server over a scheduler for the registry until shutdown.
base::Result<int> serveTarget(const CliOptions& options, const ServeTarget& target, metrics::Metrics* metrics);

// No model named: every model under the roots loads on demand by id.
base::Result<int> runHeadlessServe(const CliOptions& options, std::optional<model_discovery::DiscoveryResult> discovery,
                                   metrics::Metrics* metrics);
// A media model folder (image, audio, video, mesh): registered (or found
// among the discovered models) as the default entry and loaded by the media
// service; a backend this build lacks ends the start-up with its message.
base::Result<int> runGenServe(const CliOptions& options, std::optional<model_discovery::DiscoveryResult> discovery,
                              gen::Modality modality, const gen::MediaLoaders& loaders, metrics::Metrics* metrics);
// The routing from the model's kind to its path. Returns the exit status.
base::Result<int> routeModel(const Startup& startup, std::optional<model_discovery::DiscoveryResult> discovery,
                             metrics::Metrics* metrics);

}  // namespace entry
