#include "platform/hub_api.h"

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "hub/file_fetch.h"
#include "hub/hub_endpoint.h"
#include "hub/hub_listing.h"
#include "hub/hub_refusals.h"
#include "hub/hub_token.h"
#include "platform/folder_listing.h"
#include "platform/user_folders.h"

namespace hub_api {

namespace fs = std::filesystem;

namespace {

using hub_refusals::downloadFailed;

// A snapshot may take long on a slow line; a minute's silence still ends it.
constexpr auto kSnapshotTransferLimit = std::chrono::hours(24);

base::Error fileSystemError(const std::string& action, const std::error_code& error) {
    return {"fileSystemError", action + ": " + error.message()};
}

std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> found;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        found.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// A token no header line can carry is refused before any request.
std::optional<base::Error> unusableToken(const std::optional<std::string>& token) {
    if (!token || std::ranges::none_of(*token, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
    return downloadFailed("The hub token holds a character no header can carry");
}

base::Result<std::vector<RepoFile>> parseListing(const std::string& body) {
    auto listing = hub_listing::parseListing(body);
    if (!listing || listing->not_objects > 0) return std::unexpected(downloadFailed("Invalid JSON response"));
    std::vector<RepoFile> files;
    for (hub_listing::ListedFile& file : listing->files) files.push_back({std::move(file.path), file.size, std::move(file.lfs_sha256)});
    return files;
}

std::optional<std::uint64_t> regularFileSize(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

// "; the hub said: <message>" when it gave one.
std::string hubSaid(const std::string& message) { return message.empty() ? "" : "; the hub said: " + message; }

bool matchesAny(const std::string& path, const std::vector<std::string>& globs) {
    return std::ranges::any_of(globs, [&](const std::string& glob) { return ::fnmatch(glob.c_str(), path.c_str(), 0) == 0; });
}

}  // namespace

fs::path hubCacheSnapshots(const std::string& repoId) {
    std::string flat = repoId;
    for (std::size_t at = flat.find('/'); at != std::string::npos; at = flat.find('/', at + 2)) flat.replace(at, 1, "--");
    return user_folders::homeFolder() / ".cache" / "huggingface" / "hub" / ("models--" + flat) / "snapshots";
}

std::optional<fs::path> lastHubCacheSnapshot(const std::string& repoId) {
    const fs::path snapshots = hubCacheSnapshots(repoId);
    std::vector<std::string> names = folder_listing::entryNames(snapshots);
    if (names.empty()) return std::nullopt;
    std::ranges::sort(names);
    return snapshots / names.back();
}

base::Result<std::vector<RepoFile>> listFiles(http_session::HttpSession& session, const std::string& repoId,
                                              const std::string& folder, Listing listing,
                                              const std::optional<std::string>& token) {
    const std::string url = hub_endpoint::treeAddress(repoId, folder, listing == Listing::recursive);
    if (!http_session::HttpSession::canFormUrl(url)) return std::unexpected(downloadFailed("Invalid URL: " + url));
    if (auto refused = unusableToken(token)) return std::unexpected(*refused);
    auto response = session.get(url, token);
    if (!response) {
        return std::unexpected(downloadFailed("Cannot reach the hub at " + url + ": " + response.error().detail +
                                              ". Check the network connection, or HF_ENDPOINT when it is set"));
    }
    if (response->status == 401 || response->status == 403) {
        return std::unexpected(hub_refusals::listingRefused(response->status, repoId));
    }
    if (response->status != 200) {
        return std::unexpected(downloadFailed("HTTP " + std::to_string(response->status) + " from " + url +
                                              hubSaid(response->hub_message) + "; check the repository name"));
    }
    return parseListing(response->body);
}

FileFetch fetchFile(http_session::HttpSession& session, const std::string& repoId, const RepoFile& file,
                    const fs::path& destination, const fs::path& partial, const std::optional<std::string>& token,
                    const hub_transport::TransferWatch& watch) {
    const std::string& path = file.path;
    const std::string url = hub_endpoint::fileAddress(repoId, path);
    if (!http_session::HttpSession::canFormUrl(url)) {
        return {downloadFailed("Invalid URL: " + hub_endpoint::fileAddress(repoId, "") + path), {}, false};
    }
    if (auto refused = unusableToken(token)) return {refused, {}, false};
    const std::uint64_t listed = file.size.value_or(0);
    const auto fetched = file_fetch::fetchFile(
        session, {url, token, partial, destination, listed, file_fetch::Resume::restartOnce, watch, file.sha256.value_or("")});
    switch (fetched.outcome) {
        case file_fetch::Outcome::fetched: return {std::nullopt, fetched.transfer, false};
        case file_fetch::Outcome::notStarted:
        case file_fetch::Outcome::brokeOff: {
            if (!fetched.error || fetched.error->name != "transportError") {
                return {fetched.error, fetched.transfer, fetched.partial_kept};
            }
            const std::string kept = fetched.partial_kept ? "; what arrived is kept, run the same command again to resume"
                                                          : "; run the same command again";
            const base::Error named{fetched.error->name, path + " from " + url + ": " + fetched.error->detail + kept};
            return {named, fetched.transfer, fetched.partial_kept};
        }
        case file_fetch::Outcome::tooShort:
            return {downloadFailed(path + " from " + url + ": the hub's answer ended after " +
                                   std::to_string(fetched.transfer.bytes) + " of the " + std::to_string(listed) +
                                   " bytes its listing gives; what arrived is kept, run the same command again to resume"),
                    fetched.transfer, fetched.partial_kept};
        case file_fetch::Outcome::corrupt:
            return {downloadFailed(path + " from " + url + ": its SHA-256 is not the " + file.sha256.value_or("") +
                                   " its listing gives, twice; it was removed, run the same command again"),
                    fetched.transfer, false};
        case file_fetch::Outcome::tooLarge:
            return {downloadFailed(path + " from " + url + ": the hub sent more than the " + std::to_string(listed) +
                                   " bytes its listing gives, so the download was stopped and removed"),
                    fetched.transfer, false};
        case file_fetch::Outcome::refused:
            return {downloadFailed("Failed to download " + path + " from " + url + ": HTTP " +
                                   std::to_string(fetched.transfer.status) + hubSaid(fetched.transfer.hub_message)),
                    fetched.transfer, fetched.partial_kept};
        case file_fetch::Outcome::notMoved: break;
    }
    return {base::Error{"fileSystemError", "Cannot move the download to " + destination.string() + ": " +
                                               fetched.move_error.message()},
            fetched.transfer, true};
}

base::Result<fs::path> HubApi::snapshot(const std::string& repoId, const std::vector<std::string>& globs,
                                        const SnapshotProgressHandler& progress) const {
    if (!hub_endpoint::isRepositoryId(repoId, true)) {
        return std::unexpected(downloadFailed("Invalid repository id: " + repoId));
    }
    http_session::HttpSession session(kSnapshotTransferLimit);
    auto listed = listFiles(session, repoId, "", Listing::recursive, hub_token::fromEnvironment());
    if (!listed) return std::unexpected(listed.error());
    std::vector<RepoFile> files;
    for (RepoFile& file : *listed) {
        if (!hub_listing::isSafeRepoPath(file.path)) {
            return std::unexpected(downloadFailed("Unsafe file name in the listing: " + file.path));
        }
        if (matchesAny(file.path, globs)) files.push_back(std::move(file));
    }

    fs::path folder = models_folder_;
    for (const std::string_view piece : pieces(repoId)) folder /= piece;
    const auto total = static_cast<std::int64_t>(files.size());
    const auto report = [&](double fraction, std::int64_t completed) {
        if (progress) progress({fraction, completed, total});
    };
    for (std::int64_t i = 0; i < total; ++i) {
        const RepoFile& file = files[static_cast<std::size_t>(i)];
        const fs::path destination = folder / file.path;
        const fs::path partial = destination.string() + ".incomplete";
        if (file.size && regularFileSize(destination) == file.size) {
            report(static_cast<double>(i + 1) / static_cast<double>(total), i + 1);
            continue;
        }
        std::error_code error;
        fs::create_directories(destination.parent_path(), error);
        if (error) return std::unexpected(fileSystemError("Cannot create " + destination.parent_path().string(), error));
        if (const auto kept = regularFileSize(partial); kept && file.size && *kept > *file.size) fs::remove(partial, error);
        std::uint64_t reported = 0;
        const auto watch = [&](const hub_transport::FileTransfer& transfer) {
            const bool body = transfer.status == 200 || transfer.status == 206;
            if (body && transfer.bytes != reported && transfer.total && *transfer.total > 0) {
                reported = transfer.bytes;
                const double share = std::min(1.0, static_cast<double>(transfer.bytes) / static_cast<double>(*transfer.total));
                report((static_cast<double>(i) + share) / static_cast<double>(total), i);
            }
            return true;
        };
        const FileFetch fetched =
            fetchFile(session, repoId, file, destination, partial, hub_token::fromEnvironment(), watch);
        if (fetched.error) return std::unexpected(*fetched.error);
        report(static_cast<double>(i + 1) / static_cast<double>(total), i + 1);
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fileSystemError("Cannot create " + folder.string(), error));
    return folder;
}

}  // namespace hub_api
