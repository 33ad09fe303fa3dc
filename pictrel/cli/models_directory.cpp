#include "cli/models_directory.h"

#include <filesystem>

#include "core/model_registry.h"
#include "encoders/text_encoder_model_downloader.h"

namespace models_directory {

void configureModelsDirectory(const std::optional<std::string>& path) {
    if (!path) return;
    std::error_code ignored;
    std::filesystem::path folder = std::filesystem::absolute(*path, ignored).lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
    model_registry::ModelRegistry::setCustomModelsDirectory(folder);
    using text_encoder_model_downloader::TextEncoderModelDownloader;
    TextEncoderModelDownloader::setCustomModelsDirectory(folder);
    TextEncoderModelDownloader::reconfigureHubApi();
}

}  // namespace models_directory
