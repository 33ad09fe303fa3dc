#include "engines/engine_list.h"

#include "base/settings.h"
#include "engines/keel/keel_backend.h"
#include "engines/llama/llama_backend.h"
#include "engines/native/native_backend.h"

namespace engines {
namespace {

using Make = std::shared_ptr<scheduler::Engine> (*)(const EngineOptions&);

// One row per engine, in the order they are asked: keel takes the GGUF files
// of its families, llama.cpp every other GGUF file, and the array runtime
// every model folder.
constexpr Make kRows[] = {
    [](const EngineOptions&) -> std::shared_ptr<scheduler::Engine> {
        return std::make_shared<keel::KeelBackend>(keel::settingsOf(base::settings::get()));
    },
    [](const EngineOptions&) -> std::shared_ptr<scheduler::Engine> {
        return std::make_shared<llama::LlamaBackend>(llama::settingsOf(base::settings::get()));
    },
    [](const EngineOptions& options) -> std::shared_ptr<scheduler::Engine> {
        return std::make_shared<native::NativeTextBackend>(
            options.kv, native::MtpServing{options.mtp, options.mtpDepth}, options.drafter);
    },
};

}  // namespace

std::vector<std::shared_ptr<scheduler::Engine>> programEngines(const EngineOptions& options) {
    std::vector<std::shared_ptr<scheduler::Engine>> engines;
    for (Make make : kRows) engines.push_back(make(options));
    return engines;
}

std::vector<std::string> fileEngineNames() {
    std::vector<std::string> names;
    for (const auto& engine : programEngines({}))
        if (engine->facts().ggufFiles) names.emplace_back(engine->facts().name);
    return names;
}

std::string versionLines() { return llama::versionLines() + "gguf 3\n" + keel::versionLine(); }

}  // namespace engines
