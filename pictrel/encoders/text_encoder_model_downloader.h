#pragma once
// Where the text encoders are looked for and downloaded: the custom models
// folder the command line sets, and the shared model-hub client made for it.
#include <filesystem>
#include <optional>

namespace text_encoder_model_downloader {

// The shared model-hub client: it stores repository <org>/<repo> at
// downloadBase / "models" / <org> / <repo>.
struct HubApi {
    std::filesystem::path downloadBase;
};

class TextEncoderModelDownloader {
public:
    // When set, text encoders are looked for and downloaded under it. Absent
    // by default; set at most once, at start-up.
    static std::optional<std::filesystem::path> customModelsDirectory();
    static void setCustomModelsDirectory(std::optional<std::filesystem::path> folder);

    // Rebuilds the shared client after customModelsDirectory changed: its
    // download base becomes the custom folder's parent, or the user's caches
    // folder when none is set.
    static void reconfigureHubApi();

    // The shared client, made on first use.
    static const HubApi& hubApi();
};

}  // namespace text_encoder_model_downloader
