/*
 * Turns the command line's values into the options for opening one model file. The support file
 * decides two of them together, its path and the number of draft tokens.
 */
#include "engines/keel/keel_open_options.h"

#include "base/logger.h"
#include "models/files.h"
#include "models/model_discovery.h"

namespace engines::keel {

KeelSettings settingsOf(const base::settings::Settings& values) {
    // Filled by position, so the order must follow KeelSettings' fields; swapped booleans would
    // still compile.
    return {values.keel_mtp, values.ssd_streaming, values.dspark, values.ssd_streaming_cache_experts};
}

std::optional<std::string> findKeelMtpSidecar(std::string_view modelPath) {
    const std::size_t slash = modelPath.rfind('/');
    // Only an absolute path with a named folder goes on: "/models/a.gguf" searches "/models",
    // while "a.gguf", "models/a.gguf" and "/a.gguf" give none.
    if (slash == std::string_view::npos) return std::nullopt;
    std::string folder(modelPath.substr(0, slash));
    if (folder.empty() || folder[0] != '/') return std::nullopt;
    auto entries = files::listDir(folder);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        if (!model_discovery::isMtpGgufBasename(entry.name)) continue;
        std::string candidate = files::join(folder, entry.name);
        // A matching name that is no regular file, such as a folder, is passed over and the search
        // goes on.
        if (files::regularFileSize(candidate)) return candidate;
    }
    return std::nullopt;
}

arch::keel::KeelOpenOptions openOptions(const std::string& file, const KeelSettings& settings) {
    arch::keel::KeelOpenOptions options;
    if (settings.mtp && !settings.ssdStreaming) {
        options.supportPath = findKeelMtpSidecar(file);
        if (options.supportPath) base::logging::info("[keel] MTP draft head: {}", *options.supportPath);
    }
    options.mtpDraftTokens = options.supportPath ? 4 : 0;
    options.dspark = settings.dspark;
    options.ssdStreaming = settings.ssdStreaming;
    options.expertCacheExperts = settings.ssdCacheExperts;
    return options;
}

}  // namespace engines::keel
