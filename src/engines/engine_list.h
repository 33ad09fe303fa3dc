#pragma once
// The program's text engines, in the order they are asked whether they serve
// a model (scheduler::engineFor: the first that accepts a path serves it).
// This list is the one place outside an engine's own folder that names the
// engines and builds them; in a served program the media service stands
// before them. A new engine is one row of engine_list.cpp.
//
//   for (auto& engine : engines::programEngines(options)) config.engines.push_back(engine);
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "generate/draft_models.h"
#include "generate/kv_serving.h"
#include "scheduler/engine.h"

namespace engines {

// What the command line gives the engines beside the process settings
// (base/settings.h), which the engines read themselves.
struct EngineOptions {
    generate::KvServing kv;             // the array-runtime slots' cache storage and attention mode
    bool mtp = true;                    // load a folder's multi-token-prediction head (--no-mtp clears)
    std::uint32_t mtpDepth = 0;         // --mtp-depth (0: adaptive)
    generate::DrafterSettings drafter;  // the drafter every folder load looks for
};

// Every engine, built for these options, in the order they are asked.
std::vector<std::shared_ptr<scheduler::Engine>> programEngines(const EngineOptions& options);

// The names --engine may give: those of the engines that serve single model
// files (EngineFacts::ggufFiles), in order.
std::vector<std::string> fileEngineNames();

// The engines' lines of the version report, in the report's order.
std::string versionLines();

}  // namespace engines
