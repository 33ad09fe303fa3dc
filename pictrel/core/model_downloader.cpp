/*
 * Finds, downloads, verifies and deletes model folders. A download first looks for a complete copy
 * on disk, and otherwise lists the hub repository, keeps the weight and config files, and fetches
 * them one after another into the registry's local path. Bytes go through a hidden partial file
 * beside the destination, which lets a later run resume. Failures travel up as base::Error values,
 * and a pending interruption is noticed both between files and during a transfer. Finding, sizing
 * and deleting all rest on findModelPath, which accepts folders that pass verifyModel.
 */
#include "core/model_downloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/error_names.h"
#include "base/text.h"
#include "core/shard_names.h"
#include "flux2/zedu2_debug.h"
#include "hub/hub_refusals.h"
#include "hub/hub_token.h"
#include "platform/byte_count.h"
#include "platform/folder_listing.h"
#include "platform/hub_api.h"
#include "platform/interruption.h"
#include "platform/user_folders.h"

namespace model_downloader {

namespace fs = std::filesystem;
using model_registry::ModelRegistry;
using model_registry::TextEncoderVariant;
using model_registry::TransformerVariant;
using model_registry::VAEVariant;
using zedu2_debug::Zedu2Debug;

namespace download_error {

base::Error modelNotFound(const std::string& text) { return {"modelNotFound", "Model not found: " + text}; }

// The hub client refuses with the same error.
base::Error downloadFailed(const std::string& text) { return hub_refusals::downloadFailed(text); }

// Joins the names with commas, so two missing files read as "a, b"; the separator is left out
// before the first.
base::Error verificationFailed(const std::vector<std::string>& missing) {
    std::string joined;
    for (const std::string& name : missing) joined += (joined.empty() ? "" : ", ") + name;
    return {"verificationFailed", "Verification failed, missing files: " + joined};
}

base::Error insufficientSpace(std::int64_t required, std::int64_t available) {
    return {"insufficientSpace", "Insufficient disk space: need " + Zedu2ModelDownloader::formatSize(required) +
                                     ", have " + Zedu2ModelDownloader::formatSize(available)};
}

// Uses the shared kInterrupted name, so callers can tell an interruption from other failures by
// name. An empty text leaves out the colon.
base::Error interrupted(const std::string& text) {
    return {base::errors::kInterrupted, "Download interrupted" + (text.empty() ? "" : ": " + text)};
}

}  // namespace download_error

namespace {

constexpr auto kTransferLimit = std::chrono::seconds(3600);

// The text encoder's repository is the same for every variant, and whatever is neither transformer
// nor text encoder is treated as the VAE. A new component kind would need its own branch here and
// in subfolder.
std::string repoId(const ModelComponent& component) {
    if (const auto* v = std::get_if<TransformerVariant>(&component.value())) return std::string(v->huggingFaceRepo());
    if (std::holds_alternative<TextEncoderVariant>(component.value())) {
        return "mistralai/Mistral-Small-3.2-24B-Instruct-2506";
    }
    return std::string(VAEVariant(VAEVariant::standard).huggingFaceRepo());
}

// nullopt means the files sit at the repository root; fetchFileList turns it into an empty path.
std::optional<std::string> subfolder(const ModelComponent& component) {
    if (const auto* v = std::get_if<TransformerVariant>(&component.value())) {
        if (auto sub = v->huggingFaceSubfolder()) return std::string(*sub);
        return std::nullopt;
    }
    if (std::holds_alternative<TextEncoderVariant>(component.value())) return std::nullopt;
    return std::string(VAEVariant(VAEVariant::standard).huggingFaceSubfolder());
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Either file marks a model folder. The error_code overloads make an unreadable or absent path
// count as false instead of throwing.
bool holdsConfig(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / "config.json", error) || fs::is_regular_file(folder / "model_index.json", error);
}

// The hub's own cache, which the program only reads.
fs::path hubCacheFolder() { return user_folders::homeFolder() / ".cache" / "huggingface" / "hub"; }


// A name from a listing is stored under its last path component; that must
// name a plain file inside the folder.
bool isSafeFileName(const std::string& name) {
    // lastComponent has already cut at forward slashes, so "a/.." arrives here as ".." and "a/" as
    // an empty name. An embedded NUL would end the path early in system calls.
    return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Best effort: an iteration error ends the walk and the sum so far is returned, so a missing
// folder counts as 0.
std::int64_t directorySize(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        // lstat does not follow links, so a symlink adds its own size and not that of its target.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) total += info.st_size;
    }
    return total;
}

// Whether `path` lies inside `root` (both made absolute and normal first).
bool liesUnder(const fs::path& path, const fs::path& root) {
    std::error_code error;
    const fs::path inner = fs::weakly_canonical(path, error);
    const fs::path outer = fs::weakly_canonical(root, error);
    // The comparison goes by path component, not by character, so /data/models2 is not taken to
    // lie under /data/models.
    auto [root_end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // The root itself does not count as inside, which keeps deleteModel from removing the whole
    // models folder.
    return root_end == outer.end() && inner != outer;
}

base::Error fileSystemError(const std::string& action, const std::error_code& error) {
    return {"fileSystemError", action + ": " + error.message()};
}

// Where a file lies while it is fetched: a hidden name a later run finds.
fs::path partialPath(const fs::path& destination) {
    // For model.safetensors this gives .model.safetensors.partial in the same folder.
    // removeLeftovers recognizes partial files by this pattern, so the two must change together.
    return destination.parent_path() / ("." + destination.filename().string() + ".partial");
}

// Removes what unfinished downloads left in the folder that no run can
// continue: the unnamed temporary files of earlier versions
// (".download-XXXXXX") and partial files of names the listing no longer has.
void removeLeftovers(const fs::path& folder, const std::vector<std::string>& file_names) {
    // Partial names that belong to the current listing are collected first, because those files
    // can still be resumed and must survive.
    std::set<std::string> partials;
    for (const std::string& name : file_names) partials.insert(partialPath(folder / name).filename().string());
    for (const std::string& name : folder_listing::entryNames(folder)) {
        const bool unnamed =
            name.starts_with(".download-") && name.size() == std::string_view(".download-XXXXXX").size();
        const bool orphan = name.starts_with(".") && endsWith(name, ".partial") && !partials.contains(name);
        std::error_code error;
        // Directories and other non-regular entries are left alone even when their name matches.
        if ((!unnamed && !orphan) || !fs::is_regular_file(folder / name, error)) continue;
        // The size has to be read before the removal; if that fails the file is still removed and
        // logged with 0 bytes.
        const auto size = fs::file_size(folder / name, error);
        const std::int64_t bytes = error ? 0 : static_cast<std::int64_t>(size);
        if (fs::remove(folder / name, error)) {
            Zedu2Debug::info("Removed " + name + " (" + Zedu2ModelDownloader::formatSize(bytes) +
                             "), left by an interrupted download");
        }
    }
}

// The report of a file whose bytes arrive; the file's share of the
// component begins at `offset` and is `share` wide.
FileProgress fileProgress(const hub_transport::FileTransfer& transfer, const std::string& name, double offset,
                          double share, std::chrono::steady_clock::time_point started) {
    // Stays 0 while the total is unknown or zero, which also avoids dividing by zero. For the
    // second of four files, offset and share are both 0.25, so a half-finished transfer reports
    // 0.375 overall.
    double done = 0;
    if (transfer.total && *transfer.total > 0) {
        done = std::min(1.0, static_cast<double>(transfer.bytes) / static_cast<double>(*transfer.total));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return {offset + done * share, name, transfer.bytes, transfer.total, transfer.received, elapsed.count()};
}

// What the user is told when a signal stopped the transfer of `name`.
base::Error interruptedDuring(const std::string& name, const hub_transport::FileTransfer& transfer, bool kept) {
    // There are three outcomes: a kept partial tells the user to rerun, a transfer that had no
    // bytes needs no detail, and otherwise the message says that the partial copy is gone.
    if (kept) {
        return download_error::interrupted(Zedu2ModelDownloader::formatSize(static_cast<std::int64_t>(transfer.bytes)) +
                                           " of " + name + " kept; run the same command again to resume");
    }
    if (transfer.bytes == 0) return download_error::interrupted("");
    return download_error::interrupted("the hub cannot resume " + name + ", so its partial copy was removed");
}

}  // namespace

Zedu2ModelDownloader::Zedu2ModelDownloader(std::optional<std::string> hf_token)
    : hf_token_(std::move(hf_token)), session_(kTransferLimit) {
    if (hf_token_) hub_token::exportToken(*hf_token_);
}

// Looks in the registry's local path, then in the models directory under the repository's name,
// then in the hub cache snapshot. The first folder with both a config file and complete weights
// wins, so a half-finished download in one place does not hide a full copy in a later one.
std::optional<fs::path> Zedu2ModelDownloader::findModelPath(const ModelComponent& component) {
    const std::string repo = repoId(component);
    std::vector<fs::path> candidates{ModelRegistry::localPath(component)};
    fs::path under_root = ModelRegistry::modelsDirectory();
    // Each part of the repository name becomes a folder level, so "owner/name" maps to owner/name
    // under the models directory.
    for (std::string_view piece : base::splitNonEmpty(repo, '/')) under_root /= piece;
    candidates.push_back(under_root);
    for (const fs::path& candidate : candidates) {
        if (holdsConfig(candidate) && verifyModel(candidate).complete) return candidate;
    }
    const auto snapshot = hub_api::lastHubCacheSnapshot(repo);
    if (snapshot && holdsConfig(*snapshot) && verifyModel(*snapshot).complete) return snapshot;
    return std::nullopt;
}

// Judges completeness from file names alone, without opening the weights or checking their sizes.
// A known single-file name settles it at once; otherwise the shard numbers found are compared with
// the total that the shard names state.
Verification Zedu2ModelDownloader::verifyModel(const fs::path& folder) {
    std::vector<std::string> weights;
    for (std::string& name : folder_listing::entryNames(folder)) {
        if (endsWith(name, ".safetensors")) weights.push_back(std::move(name));
    }
    if (weights.empty()) return {false, {"No safetensors files found"}};
    for (const std::string& name : weights) {
        if (name == "model.safetensors" || name == "diffusion_pytorch_model.safetensors" ||
            name.starts_with("flux-2-klein")) {
            return {true, {}};
        }
    }
    std::optional<std::uint64_t> total;
    std::string total_from;
    std::set<std::uint64_t> present;
    for (const std::string& name : weights) {
        const auto shard = shard_names::parseShardStem(std::string_view(name).substr(0, name.size() - std::string_view(".safetensors").size()));
        if (!shard) continue;
        // The first name that parses sets the expected total, and later names add only their
        // number. With shards 1 and 3 of 3 present, number 2 is reported missing.
        if (!total) {
            total = shard->total;
            total_from = name;
        }
        present.insert(shard->number);
    }
    // Weights that follow no shard pattern give nothing to count against, so their presence is
    // enough.
    if (!total) return {true, {}};
    std::vector<std::string> missing = shard_names::missingShards(present, *total, total_from);
    // Braced initializers are evaluated left to right, so empty() is read before the vector is
    // moved from.
    return {missing.empty(), std::move(missing)};
}

base::Result<std::vector<hub_api::RepoFile>> Zedu2ModelDownloader::fetchFileList(
    const std::string& repo_id, const std::optional<std::string>& subfolder) {
    return hub_api::listFiles(session_, repo_id, subfolder.value_or(""), hub_api::Listing::direct, hf_token_);
}

// Fetches one file through its partial path. A cancelled transfer is turned into an interruption
// message that says whether a rerun can resume; other errors are passed on unchanged.
base::Result<void> Zedu2ModelDownloader::downloadFile(const std::string& repo_id, const hub_api::RepoFile& file,
                                                      const fs::path& destination,
                                                      const hub_transport::TransferWatch& watch) {
    const fs::path partial = partialPath(destination);
    const std::string name = destination.filename().string();
    std::error_code error;
    // This check only feeds the log line; fetchFile is given the partial path either way.
    if (const auto kept = fs::file_size(partial, error); !error && kept > 0) {
        Zedu2Debug::info("Resuming " + name + " at " + formatSize(static_cast<std::int64_t>(kept)));
    }
    const hub_api::FileFetch fetched = hub_api::fetchFile(session_, repo_id, file, destination, partial, hf_token_, watch);
    if (!fetched.error) return {};
    if (fetched.error->name == base::errors::kTransferCancelled) return std::unexpected(interruptedDuring(name, fetched.transfer, fetched.partialKept));
    return std::unexpected(*fetched.error);
}

base::Result<fs::path> Zedu2ModelDownloader::download(const ModelComponent& component, const Progress& progress,
                                                      const FileProgressCallback& file_progress) {
    const auto report = [&](double fraction, const std::string& message) {
        if (progress) progress(fraction, message);
    };
    // A complete copy ends the call before any network access, even if it lies in the hub cache
    // and not in the registry's path.
    if (const auto found = findModelPath(component); found && verifyModel(*found).complete) {
        report(1.0, "Model already downloaded");
        return *found;
    }
    const std::string repo = repoId(component);
    const std::string name = component.displayName();
    report(0.0, "Fetching file list for " + name + "...");
    Zedu2Debug::info("Downloading " + name + " from " + repo);

    auto listed = fetchFileList(repo, subfolder(component));
    if (!listed) return std::unexpected(listed.error());
    std::vector<hub_api::RepoFile> files;
    for (hub_api::RepoFile& file : *listed) {
        const std::string& path = file.path;
        // Other files in the listing, such as readme or image files, are skipped.
        if (endsWith(path, ".safetensors") || endsWith(path, ".json") || path == "tokenizer.model") {
            files.push_back(std::move(file));
        }
    }
    if (files.empty()) return std::unexpected(download_error::modelNotFound("No model files found in " + repo));
    // Every name is checked before the folder is created or a byte is written, so one bad name
    // refuses the whole listing.
    for (const hub_api::RepoFile& file : files) {
        if (!isSafeFileName(lastComponent(file.path))) {
            return std::unexpected(download_error::downloadFailed("Unsafe file name in the listing: " + file.path));
        }
    }

    const fs::path folder = ModelRegistry::localPath(component);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fileSystemError("Cannot create " + folder.string(), error));
    // Runs parallel to files: index i in both refers to the same entry, and the loop below relies
    // on that.
    std::vector<std::string> file_names;
    for (const hub_api::RepoFile& file : files) file_names.push_back(lastComponent(file.path));
    removeLeftovers(folder, file_names);

    std::int64_t total_bytes = 0;
    const double count = static_cast<double>(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Catches an interruption that arrives between two files, when no transfer is running to
        // be cancelled.
        if (interruption::requested()) return std::unexpected(download_error::interrupted(""));
        const std::string& file_name = file_names[i];
        report(static_cast<double>(i) / count, "Downloading " + file_name + "...");
        const auto started = std::chrono::steady_clock::now();
        const auto watch = [&](const hub_transport::FileTransfer& transfer) {
            // Progress is reported only for 200 (whole body) and 206 (resumed range), so the body
            // of an error reply is not counted as file data.
            if (file_progress && (transfer.status == 200 || transfer.status == 206)) {
                file_progress(fileProgress(transfer, file_name, static_cast<double>(i) / count, 1.0 / count, started));
            }
            // Returning false asks the transfer to stop; downloadFile then turns the cancellation
            // into an interruption error.
            return !interruption::requested();
        };
        // The first failure ends the download, and files finished before it stay in the folder.
        if (auto fetched = downloadFile(repo, files[i], folder / file_name, watch); !fetched) {
            return std::unexpected(fetched.error());
        }
        // A size that cannot be read is left out of the total and does not fail the download.
        if (const auto size = fs::file_size(folder / file_name, error); !error) total_bytes += static_cast<std::int64_t>(size);
        Zedu2Debug::info("Downloaded " + file_name + " (" + formatSize(total_bytes) + " total)");
    }
    report(1.0, "Download complete: " + formatSize(total_bytes));
    return folder;
}

// Fetches the dev transformer for the configured quantization and then the VAE, stopping at the
// first error; the text encoder is not fetched here.
base::Result<void> Zedu2ModelDownloader::downloadAll(const quantization_config::Zedu2QuantizationConfig& config,
                                                     const Progress& progress) {
    // Maps each download onto a third of the bar: the transformer at half gives 0.5 / 3, about
    // 0.17, and the VAE at half gives 1.5 / 3 = 0.5. The closing report then sets 1.0.
    const auto scaled = [&](double offset) -> Progress {
        if (!progress) return {};
        // offset is copied because it ends with the outer lambda's call, while progress may be
        // held by reference since it outlives both downloads.
        return [&progress, offset](double fraction, const std::string& message) {
            progress((offset + fraction) / 3.0, message);
        };
    };
    const auto transformer = TransformerVariant::variant(zedu2_config::Zedu2Model::dev, config.transformer);
    if (auto done = download(ModelComponent::transformer(transformer), scaled(0.0)); !done) {
        return std::unexpected(done.error());
    }
    if (auto done = download(ModelComponent::vae(), scaled(1.0)); !done) return std::unexpected(done.error());
    if (progress) progress(1.0, "All models downloaded");
    return {};
}

// Succeeds without doing anything when no complete copy is found, so an incomplete folder is not
// removed by this call.
base::Result<void> Zedu2ModelDownloader::deleteModel(const ModelComponent& component) {
    const auto found = findModelPath(component);
    if (!found) return {};
    // findModelPath may return a hub cache snapshot, which this program only reads. The second
    // test also covers a models folder that contains that cache. A refusal is logged as a warning
    // and still returns success.
    if (!liesUnder(*found, ModelRegistry::modelsDirectory()) || liesUnder(*found, hubCacheFolder())) {
        Zedu2Debug::warning("Not deleting " + component.displayName() + ": " + found->string() +
                            " lies outside the models folder");
        return {};
    }
    std::error_code error;
    fs::remove_all(*found, error);
    if (error) return std::unexpected(fileSystemError("Cannot delete " + found->string(), error));
    Zedu2Debug::info("Deleted " + component.displayName());
    return {};
}

std::int64_t Zedu2ModelDownloader::downloadedSize() {
    std::int64_t total = 0;
    for (const ModelComponent& component : {ModelComponent::transformer(TransformerVariant::qint8),
                                            ModelComponent::transformer(TransformerVariant::bf16), ModelComponent::vae()}) {
        // Components without a complete copy add nothing, so partial downloads are not part of the
        // sum.
        if (const auto found = findModelPath(component)) total += directorySize(*found);
    }
    return total;
}

std::string Zedu2ModelDownloader::formatSize(std::int64_t bytes) { return byte_count::formatSize(bytes); }

}  // namespace model_downloader
