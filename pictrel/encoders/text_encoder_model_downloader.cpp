#include "encoders/text_encoder_model_downloader.h"

#include "platform/user_folders.h"

namespace text_encoder_model_downloader {
namespace {

std::optional<std::filesystem::path> g_custom_models_directory;
std::optional<HubApi> g_hub_api;

HubApi makeHubApi() {
    if (g_custom_models_directory) return {g_custom_models_directory->parent_path()};
    return {user_folders::cachesFolder()};
}

}  // namespace

std::optional<std::filesystem::path> TextEncoderModelDownloader::customModelsDirectory() {
    return g_custom_models_directory;
}

void TextEncoderModelDownloader::setCustomModelsDirectory(std::optional<std::filesystem::path> folder) {
    g_custom_models_directory = std::move(folder);
}

void TextEncoderModelDownloader::reconfigureHubApi() { g_hub_api = makeHubApi(); }

const HubApi& TextEncoderModelDownloader::hubApi() {
    if (!g_hub_api) g_hub_api = makeHubApi();
    return *g_hub_api;
}

}  // namespace text_encoder_model_downloader
