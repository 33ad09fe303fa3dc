#include "encoders/text_encoder_model_downloader.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base/console_output.h"
#include "core/shard_names.h"
#include "hub/http_session.h"
#include "hub/hub_token.h"
#include "platform/byte_count.h"
#include "platform/folder_listing.h"
#include "platform/user_folders.h"

namespace text_encoder_model_downloader {

namespace fs = std::filesystem;
using text_encoder_model_registry::TextEncoderModelRegistry;

namespace text_encoder_download_error {
base::Error modelNotFound() { return {"modelNotFound", "Model not found"}; }
base::Error qwen3ModelNotFound() { return {"qwen3ModelNotFound", "Qwen3 model not found"}; }
base::Error qwen3VLModelNotFound() { return {"qwen3VLModelNotFound", "Qwen3-VL model not found"}; }
base::Error qwen35ModelNotFound() { return {"qwen35ModelNotFound", "Qwen3.5 model not found"}; }
}  // namespace text_encoder_download_error

namespace {

std::optional<fs::path> g_custom_models_directory;
std::shared_ptr<const hub_api::HubApi> g_hub_api;

constexpr auto kTekkenTransferLimit = std::chrono::seconds(3600);
// A tekken.json this short is no tokenizer: it is fetched again.
constexpr std::uintmax_t kTekkenMinimumBytes = 1000;

// Place A's folder, where the shared client stores downloads.
fs::path hubDownloadDirectory() {
    if (g_custom_models_directory) return *g_custom_models_directory;
    return user_folders::cachesFolder() / "models";
}

std::shared_ptr<const hub_api::HubApi> makeHubApi() {
    ::setenv("CI_DISABLE_NETWORK_MONITOR", "1", 1);
    return std::make_shared<const hub_api::HubApi>(hubDownloadDirectory());
}

void print(const std::string& line) { console_output::printLine(line); }

bool holdsConfig(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder / "config.json", error);
}

bool isPresent(const fs::path& folder) {
    return holdsConfig(folder) && TextEncoderModelDownloader::verifyShardedModel(folder).complete;
}

std::optional<fs::path> when(const std::optional<fs::path>& folder, bool (*accepted)(const fs::path&)) {
    if (folder && accepted(*folder)) return folder;
    return std::nullopt;
}

// A: hubDownloadDirectory / <org> / <repo>.
fs::path placeA(std::string_view repoId) {
    fs::path folder = hubDownloadDirectory();
    for (std::size_t start = 0; start <= repoId.size();) {
        const std::size_t end = std::min(repoId.find('/', start), repoId.size());
        if (end > start) folder /= repoId.substr(start, end - start);
        start = end + 1;
    }
    return folder;
}

// B': the hub cache's snapshot the folder listing gives first.
std::optional<fs::path> placeBPrime(const std::string& repoId) {
    const std::vector<std::string> names = folder_listing::entryNames(hub_api::hubCacheSnapshots(repoId));
    if (names.empty()) return std::nullopt;
    return hub_api::hubCacheSnapshots(repoId) / names.front();
}

// C: modelsDirectory / "<org>--<repo>".
fs::path placeC(const std::string& repoId) {
    std::string flat;
    for (const char c : repoId) flat += c == '/' ? std::string("--") : std::string(1, c);
    return TextEncoderModelDownloader::modelsDirectory() / flat;
}

std::optional<fs::path> firstPresent(std::initializer_list<std::optional<fs::path>> candidates) {
    for (const auto& candidate : candidates) {
        if (candidate && isPresent(*candidate)) return candidate;
    }
    return std::nullopt;
}

// ["a", "b"] as users read a list of names.
std::string nameList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    return text + "]";
}

// What the four record downloads do differently.
struct Family {
    std::string_view alreadyDownloaded;
    std::optional<std::string_view> incompleteWarning;  // before a new download over a folder that changed
    bool blankLineAfterRepository;
    std::optional<std::string_view> incompleteAfterDownload;  // checked and printed after the download
    std::string_view finalLine;                               // followed by the folder's path
    std::vector<std::string> globs;
};

const Family kMistral{"Model already downloaded",
                      "Warning: Incomplete download detected. Missing files: ",
                      true,
                      "\nWarning: Download may be incomplete. Missing files: ",
                      "\nDownload complete: ",
                      {"*.json", "*.safetensors"}};
const Family kQwen3{"Qwen3 model already downloaded",
                    "Warning: Incomplete Qwen3 download detected. Missing files: ",
                    true,
                    "\nWarning: Qwen3 download may be incomplete. Missing files: ",
                    "\nQwen3 download complete: ",
                    {"*.json", "*.safetensors", "tokenizer.model"}};
const Family kQwen3VL{"Qwen3-VL model already downloaded",
                      "Warning: Incomplete Qwen3-VL download detected. Missing files: ",
                      true,
                      std::nullopt,
                      "Qwen3-VL model available at: ",
                      {"*.json", "*.safetensors", "tokenizer.model"}};
const Family kQwen35{"Qwen3.5 model already downloaded",
                     std::nullopt,
                     false,
                     std::nullopt,
                     "Qwen3.5 model available at: ",
                     {"*.json", "*.safetensors", "tokenizer.model", "*.jinja"}};

// One record download: `found` is the family's lookup; `finish` runs on the
// folder before it is returned (the Mistral family's tekken.json).
base::Result<fs::path> downloadRecord(const Family& family, const std::optional<fs::path>& found,
                                      const std::string& name, const std::string& repoId, const Progress& progress,
                                      const std::function<void(const fs::path&)>& finish) {
    const auto report = [&](double fraction, const std::string& message) {
        if (progress) progress(fraction, message);
    };
    if (found) {
        const ShardVerification verification = TextEncoderModelDownloader::verifyShardedModel(*found);
        if (verification.complete) {
            if (finish) finish(*found);
            report(1.0, std::string(family.alreadyDownloaded));
            return *found;
        }
        if (family.incompleteWarning) {
            print(std::string(*family.incompleteWarning) + nameList(verification.missing));
            print("Re-downloading...");
        }
    }
    report(0.0, "Starting download of " + name + "...");
    print("\nDownloading " + name + " from HuggingFace...");
    print("Repository: " + repoId);
    if (family.blankLineAfterRepository) print("");
    const auto client = TextEncoderModelDownloader::hubApi();
    auto folder = client->snapshot(repoId, family.globs, [&](const hub_api::SnapshotProgress& p) {
        report(p.fraction, "Downloading file " + std::to_string(p.completed) + "/" + std::to_string(p.total));
    });
    if (!folder) return std::unexpected(folder.error());
    if (family.incompleteAfterDownload) {
        const ShardVerification verification = TextEncoderModelDownloader::verifyShardedModel(*folder);
        if (!verification.complete) print(std::string(*family.incompleteAfterDownload) + nameList(verification.missing));
    }
    if (finish) finish(*folder);
    report(1.0, "Download complete!");
    print(std::string(family.finalLine) + folder->string());
    return folder;
}

bool isLongEnough(const fs::path& tekken) {
    std::ifstream in(tekken, std::ios::binary);
    std::error_code error;
    return in.is_open() && fs::file_size(tekken, error) > kTekkenMinimumBytes && !error;
}

}  // namespace

TextEncoderModelDownloader::TextEncoderModelDownloader(std::optional<std::string> hfToken)
    : hf_token_(std::move(hfToken)) {
    if (hf_token_) hub_token::exportToken(*hf_token_);
}

std::optional<fs::path> TextEncoderModelDownloader::customModelsDirectory() { return g_custom_models_directory; }

void TextEncoderModelDownloader::setCustomModelsDirectory(std::optional<fs::path> folder) {
    g_custom_models_directory = std::move(folder);
}

fs::path TextEncoderModelDownloader::modelsDirectory() {
    if (g_custom_models_directory) return *g_custom_models_directory;
    return user_folders::homeFolder() / ".mistral" / "models";
}

void TextEncoderModelDownloader::reconfigureHubApi() { g_hub_api = makeHubApi(); }

std::shared_ptr<const hub_api::HubApi> TextEncoderModelDownloader::hubApi() {
    if (!g_hub_api) g_hub_api = makeHubApi();
    return g_hub_api;
}

std::optional<fs::path> TextEncoderModelDownloader::hubCachePath(const ModelInfo& info) {
    if (const fs::path a = placeA(info.repoId); holdsConfig(a)) return a;
    return when(hub_api::lastHubCacheSnapshot(info.repoId), holdsConfig);
}

std::optional<fs::path> TextEncoderModelDownloader::findModelPath(const ModelInfo& info) {
    // A place A that holds config.json but is incomplete hides place B.
    if (const auto cached = hubCachePath(info); cached && verifyShardedModel(*cached).complete) return cached;
    return when(placeC(info.repoId), isPresent);
}

std::optional<fs::path> TextEncoderModelDownloader::findQwen3ModelPath(const Qwen3ModelInfo& info) {
    return firstPresent({placeA(info.repoId), hub_api::lastHubCacheSnapshot(info.repoId)});
}

std::optional<fs::path> TextEncoderModelDownloader::findQwen3ModelPath(Qwen3Variant variant) {
    const std::string repo(text_encoder_model_registry::facts(variant).repoId);
    return firstPresent({placeA(repo), hub_api::lastHubCacheSnapshot(repo)});
}

std::optional<fs::path> TextEncoderModelDownloader::findQwen3VLModelPath(const Qwen3VLModelInfo& info) {
    return firstPresent({placeA(info.repoId), placeBPrime(info.repoId)});
}

std::optional<fs::path> TextEncoderModelDownloader::findQwen3VLModelPath(Qwen3VLVariant variant) {
    return when(placeA(text_encoder_model_registry::facts(variant).repoId), isPresent);
}

std::optional<fs::path> TextEncoderModelDownloader::findQwen35ModelPath(const Qwen35ModelInfo& info) {
    return when(placeA(info.repoId), isPresent);
}

std::optional<fs::path> TextEncoderModelDownloader::findQwen35ModelPath(Qwen35Variant variant) {
    return when(placeA(text_encoder_model_registry::facts(variant).repoId), isPresent);
}

ShardVerification TextEncoderModelDownloader::verifyShardedModel(const fs::path& folder) {
    std::vector<std::string> weights;
    for (std::string& name : folder_listing::entryNames(folder)) {
        if (name.ends_with(".safetensors")) weights.push_back(std::move(name));
    }
    if (std::ranges::find(weights, "model.safetensors") != weights.end()) return {true, {}};
    if (weights.empty()) return {false, {"No safetensors files found"}};
    std::optional<std::uint64_t> total;
    std::string total_from;
    std::set<std::uint64_t> present;
    for (const std::string& name : weights) {
        std::string stem = name;
        for (std::size_t at = stem.find(".safetensors"); at != std::string::npos; at = stem.find(".safetensors", at)) {
            stem.erase(at, std::string_view(".safetensors").size());
        }
        const auto shard = shard_names::parseShardStem(stem);
        if (!shard) continue;
        if (!total) {
            total = shard->total;
            total_from = name;
        } else if (shard->total != *total) {
            return {false, {"Inconsistent shard totals: " + std::to_string(*total) + " vs " + std::to_string(shard->total)}};
        }
        present.insert(shard->number);
    }
    if (!total) return {true, {}};
    std::vector<std::string> missing = shard_names::missingShards(present, *total, total_from);
    return {missing.empty(), std::move(missing)};
}

std::string TextEncoderModelDownloader::formatSize(std::int64_t bytes) { return byte_count::formatSize(bytes); }

base::Result<fs::path> TextEncoderModelDownloader::download(const ModelInfo& info, const Progress& progress) {
    return downloadRecord(kMistral, findModelPath(info), info.name, info.repoId, progress,
                          [&](const fs::path& folder) { ensureTekkenJson(folder, progress); });
}

void TextEncoderModelDownloader::ensureTekkenJson(const fs::path& folder, const Progress& progress) {
    const fs::path target = folder / "tekken.json";
    if (isLongEnough(target)) return;
    if (progress) progress(0.9, "Downloading tekken.json tokenizer...");
    print("Downloading tekken.json from Mistral AI repository...");
    // Written beside the target and renamed once whole, so that a broken
    // transfer never leaves a short tekken.json that a later check keeps.
    const fs::path temporary = folder / ".tekken.json.download";
    std::error_code error;
    fs::remove(temporary, error);
    http_session::HttpSession session(kTekkenTransferLimit);
    const auto transfer = session.continueFile(TextEncoderModelRegistry::tekkenJsonURL(), std::nullopt, temporary, 0, {});
    const auto warnCouldNot = [&](const std::string& description) {
        fs::remove(temporary, error);
        print("Warning: Could not download tekken.json: " + description);
    };
    if (!transfer) return warnCouldNot(transfer.error().detail);
    if (transfer->failure) return warnCouldNot(transfer->failure->detail);
    if (transfer->status != 200 || transfer->bytes <= kTekkenMinimumBytes) {
        fs::remove(temporary, error);
        print("Warning: Failed to download tekken.json - response invalid");
        return;
    }
    fs::rename(temporary, target, error);
    if (error) return warnCouldNot(error.message());
    print("tekken.json downloaded successfully (" + byte_count::readableSize(static_cast<double>(transfer->bytes)) + ")");
}

base::Result<fs::path> TextEncoderModelDownloader::download(ModelVariant variant, const Progress& progress) {
    const auto info = TextEncoderModelRegistry::shared().model(variant);
    if (!info) return std::unexpected(text_encoder_download_error::modelNotFound());
    return download(*info, progress);
}

base::Result<fs::path> TextEncoderModelDownloader::downloadQwen3(const Qwen3ModelInfo& info, const Progress& progress) {
    return downloadRecord(kQwen3, findQwen3ModelPath(info), info.name, info.repoId, progress, {});
}

base::Result<fs::path> TextEncoderModelDownloader::downloadQwen3(Qwen3Variant variant, const Progress& progress) {
    const auto info = TextEncoderModelRegistry::shared().qwen3Model(variant);
    if (!info) return std::unexpected(text_encoder_download_error::qwen3ModelNotFound());
    return downloadQwen3(*info, progress);
}

base::Result<fs::path> TextEncoderModelDownloader::downloadQwen3VL(const Qwen3VLModelInfo& info,
                                                                   const Progress& progress) {
    return downloadRecord(kQwen3VL, findQwen3VLModelPath(info), info.name, info.repoId, progress, {});
}

base::Result<fs::path> TextEncoderModelDownloader::downloadQwen3VL(Qwen3VLVariant variant, const Progress& progress) {
    const auto info = TextEncoderModelRegistry::shared().qwen3VLModel(variant);
    if (!info) return std::unexpected(text_encoder_download_error::qwen3VLModelNotFound());
    return downloadQwen3VL(*info, progress);
}

base::Result<fs::path> TextEncoderModelDownloader::downloadQwen35(const Qwen35ModelInfo& info,
                                                                  const Progress& progress) {
    return downloadRecord(kQwen35, findQwen35ModelPath(info), info.name, info.repoId, progress, {});
}

base::Result<fs::path> TextEncoderModelDownloader::downloadQwen35(Qwen35Variant variant, const Progress& progress) {
    const auto info = TextEncoderModelRegistry::shared().qwen35Model(variant);
    if (!info) return std::unexpected(text_encoder_download_error::qwen35ModelNotFound());
    return downloadQwen35(*info, progress);
}

base::Result<fs::path> TextEncoderModelDownloader::downloadByRepoId(const std::string& repoId,
                                                                    const Progress& progress) {
    if (progress) progress(0.0, "Starting download...");
    print("\nDownloading from HuggingFace: " + repoId);
    auto folder = hubApi()->snapshot(repoId, {"*.json", "*.safetensors"});
    if (!folder) return std::unexpected(folder.error());
    if (progress) progress(1.0, "Download complete!");
    print("Model available at: " + folder->string());
    return folder;
}

base::Result<fs::path> TextEncoderModelDownloader::resolveModel(const std::string& model, const Progress& progress) {
    const TextEncoderModelRegistry& registry = TextEncoderModelRegistry::shared();
    auto info = registry.model(model);
    if (!info) {
        if (const auto variant = text_encoder_model_registry::fromRawValue<ModelVariant>(model)) info = registry.model(*variant);
    }
    if (info) {
        if (auto found = findModelPath(*info)) return *found;
        return download(*info, progress);
    }
    std::error_code error;
    const fs::path local = fs::absolute(model, error);
    if (!error && holdsConfig(local)) return local;
    return downloadByRepoId(model, progress);
}

}  // namespace text_encoder_model_downloader
