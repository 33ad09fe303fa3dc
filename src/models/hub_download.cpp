// Downloads from the model hub: model names, the choice of files from the
// repository's listing, and one curl run per file into a ".partial" side file
// that is renamed when complete, so that an interrupted pull resumes where it
// stopped (the listing, transfer and refusal texts are lib/hub's).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/log_escape.h"
#include "base/text.h"
#include "base/utf8.h"
#include "hub/curl_transport.h"
#include "hub/file_fetch.h"
#include "hub/hub_endpoint.h"
#include "hub/hub_listing.h"
#include "hub/hub_refusals.h"
#include "hub/hub_token.h"
#include "models/files.h"
#include "models/hub_download.h"

namespace hub_download {

namespace {

using base::equalsIgnoringCase;
using base::startsWithIgnoringCase;
using hub_refusals::Asked;

constexpr std::size_t kReportLimit = 512;
constexpr std::size_t kShownNameLimit = 80;
constexpr std::uint64_t kMiB = 1'048'576;

// The hub's own names for itself that may stand before a repository id.
std::string_view stripHubPrefix(std::string_view argument) {
    const std::string configured = hub_endpoint::baseAddress() + "/";
    for (std::string_view prefix : {std::string_view("hf.co/"), std::string_view("huggingface.co/"),
                                    std::string_view("https://huggingface.co/"), std::string_view(configured)}) {
        if (startsWithIgnoringCase(argument, prefix)) return argument.substr(prefix.size());
    }
    return argument;
}

std::optional<ModelRef> lookUpAlias(std::string_view argument) {
    std::string_view family = argument, tag;
    if (const auto colon = argument.rfind(':'); colon != std::string_view::npos) {
        family = argument.substr(0, colon);
        tag = argument.substr(colon + 1);
    }
    if (tag == "latest") tag = {};
    for (const AliasRow& row : aliasTable()) {
        if (!equalsIgnoringCase(row.family, family)) continue;
        if (tag.empty() ? row.is_default : equalsIgnoringCase(row.tag, tag)) {
            return ModelRef{std::string(row.repo_id), std::string(row.file)};
        }
    }
    return std::nullopt;
}

struct RepoFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;  // the large-file digest the listing gives; empty: none
};

// A refused answer's account, after "could not list …: " or "download failed for …: ".
template <class Answer>
std::string refusalReason(const Answer& answer, Asked asked, bool token_sent) {
    return hub_refusals::pullReason(answer.status, answer.error_code, answer.hub_message, asked, token_sent);
}

void reportLine(const Reporter& report, const std::string& line) {
    if (line.size() <= kReportLimit) report(line);
}

template <class... Args>
void reportf(const Reporter& report, fmt::format_string<Args...> format, Args&&... args) {
    reportLine(report, fmt::format(format, std::forward<Args>(args)...));
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// Whether "{folder}/{path}.partial" can be a file here: no part of the path
// longer than a file name may be, and the whole within the longest path.
bool isStorablePath(std::string_view folder, std::string_view path) {
    constexpr std::string_view kPartial = ".partial";
    if (folder.size() + 1 + path.size() + kPartial.size() >= PATH_MAX) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::size_t length = end - start + (end == path.size() ? kPartial.size() : 0);
        if (length > NAME_MAX) return false;
        start = end + 1;
    }
    return true;
}

// A listing path as a report line shows it: escaped, and cut short with its length when long.
std::string shownName(std::string_view path) {
    if (path.size() <= kShownNameLimit) return fmt::format("{}", base::logging::escaped(path));
    std::string_view head = path.substr(0, kShownNameLimit);
    head.remove_suffix(base::utf8IncompleteTail(head));
    return fmt::format("{}\u2026 ({} bytes)", base::logging::escaped(head), path.size());
}

// The files of a listing body, with the sizes the pull counts (the large-file
// size first); none when it is not a JSON array.
std::optional<std::vector<RepoFile>> listedFiles(const std::string& body) {
    auto listing = hub_listing::parseListing(body);
    if (!listing) return std::nullopt;
    std::vector<RepoFile> files;
    for (hub_listing::ListedFile& file : listing->files) {
        files.push_back({std::move(file.path), file.lfs_size.value_or(file.size.value_or(0)), file.lfs_sha256.value_or("")});
    }
    return files;
}

// The size of a regular file, or none.
std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool isCompleteFile(const std::string& path, std::uint64_t size) { return fileSize(path) == size; }

// An exclusive lock on "{folder}/.pull.lock", so that two pulls of one
// repository never write the same ".partial" files at once.
class PullLock {
public:
    PullLock(const std::string& folder, const std::string& repo, const Reporter& report) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        fd_ = ::open((folder + "/.pull.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        reportf(report, "another pull of {} is running \u2014 waiting for it", repo);
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~PullLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    PullLock(const PullLock&) = delete;
    PullLock& operator=(const PullLock&) = delete;

private:
    int fd_ = -1;
};

// Why a file was not downloaded, and whether a rerun can resume its partial.
struct DownloadFailure {
    std::string reason;
    bool resumable = true;
};

// One curl run for one file into "{dest}.partial"; none when the file is
// complete under its name. A resumed partial that is whole already is
// answered 416 with the file's total size and completes; any other 416 is a
// partial that no rerun can resume. A file that passes its listed size is
// stopped and fails, and its partial is deleted, as is a whole one whose
// SHA-256 is not the listed one (file_fetch decides these).
std::optional<DownloadFailure> downloadFile(curl_transport::CurlTransport& curl, const std::string& url,
                                            const std::string& dest, const RepoFile& file,
                                            const std::optional<std::string>& token) {
    const std::string partial = dest + ".partial";
    const std::uint64_t listed_size = file.size;
    const auto fetched = file_fetch::fetchFile(
        curl, {url, token, partial, dest, listed_size, file_fetch::Resume::continueOnly, {}, file.sha256});
    switch (fetched.outcome) {
        case file_fetch::Outcome::fetched: return std::nullopt;
        case file_fetch::Outcome::tooLarge:
            return DownloadFailure{
                fmt::format("the hub sent more than the {} bytes its listing gives; the download was stopped", listed_size),
                false};
        case file_fetch::Outcome::tooShort:
            return DownloadFailure{fmt::format("the hub's answer ended after {} of the {} bytes its listing gives",
                                               fetched.transfer.bytes, listed_size)};
        case file_fetch::Outcome::corrupt:
            return DownloadFailure{
                fmt::format("the file's SHA-256 is not the {} its listing gives; it was removed, rerun to fetch it again",
                            file.sha256),
                false};
        case file_fetch::Outcome::notStarted:
        case file_fetch::Outcome::brokeOff: return DownloadFailure{fetched.error->detail};
        case file_fetch::Outcome::refused:
            return DownloadFailure{refusalReason(fetched.transfer, Asked::file, token.has_value()),
                                   fetched.transfer.status != 416};
        case file_fetch::Outcome::notMoved: break;
    }
    return DownloadFailure{fmt::format("could not rename {}: {}", partial, fetched.move_error.message())};
}

// Reports the failure line and returns PullFailed with its text.
base::Result<void> pullFailed(const Reporter& report, std::string text) {
    reportLine(report, "error: " + text);
    return base::fail("PullFailed", std::move(text));
}

}  // namespace

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string("/tmp");
}

std::string modelsRootPath(std::string_view home) {
    return std::string(home) + "/.vantor/models";
}

std::string modelDestPath(std::string_view home, std::string_view repo_id) {
    return modelsRootPath(home) + "/" + std::string(repo_id);
}

const std::vector<AliasRow>& aliasTable() {
    static const std::vector<AliasRow> rows = {
        {"gemma4", "e2b", "mlx-community/gemma-4-e2b-it-4bit", "", false},
        {"gemma4", "e2b-8bit", "mlx-community/gemma-4-e2b-it-8bit", "", false},
        {"gemma4", "e4b", "mlx-community/gemma-4-e4b-it-4bit", "", true},
        {"gemma4", "e4b-8bit", "mlx-community/gemma-4-e4b-it-8bit", "", false},
        {"gemma4", "12b", "mlx-community/gemma-4-12b-it-4bit", "", false},
        {"gemma4", "12b-8bit", "mlx-community/gemma-4-12b-it-8bit", "", false},
        {"gemma4", "26b", "mlx-community/gemma-4-26b-a4b-it-4bit", "", false},
        {"gemma4", "26b-8bit", "mlx-community/gemma-4-26b-a4b-it-8bit", "", false},
        {"gemma4", "31b", "mlx-community/gemma-4-31b-it-4bit", "", false},
        {"gemma4", "31b-8bit", "mlx-community/gemma-4-31b-it-8bit", "", false},
        {"gemma3", "12b", "mlx-community/gemma-3-12b-it-4bit", "", true},
        {"qwen3.6", "27b", "mtp-community/Qwen3.6-27B-MTP-MLX-4bit", "", true},
        {"qwen3.5", "0.8b", "mlx-community/Qwen3.5-0.8B-MLX-4bit", "", true},
        {"deepseek-v4", "flash", "dsv4-community/DeepSeek-V4-Flash-GGUF", "DeepSeek-V4-Flash-Q2_K_XL.gguf", true},
        {"hy3", "295b", "mlx-community/Hy3-oQ2e", "", true},
        {"bge-small", "en", "mlx-community/bge-small-en-v1.5-8bit", "", true},
    };
    return rows;
}

std::optional<ModelRef> resolveShortName(std::string_view argument) {
    const std::string_view rest = stripHubPrefix(argument);
    std::string_view base = rest;
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos &&
                                            rest.find('/', colon) == std::string_view::npos) {
        base = rest.substr(0, colon);
    }
    if (base.empty()) return std::nullopt;
    if (base.find('/') != std::string_view::npos) {
        if (!hub_endpoint::isRepositoryId(base)) return std::nullopt;
        return ModelRef{std::string(base), {}};
    }
    return lookUpAlias(argument);
}

bool modelPresent(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return false;
    auto entries = files::listDir(folder);
    if (!entries) return false;
    bool has_config = false, has_weights = false, has_gguf = false;
    for (const files::DirEntry& entry : *entries) {
        if (entry.kind == files::EntryKind::file) {
            if (entry.name.ends_with(".partial")) return false;
            has_config = has_config || entry.name == "config.json";
            has_weights = has_weights || entry.name.ends_with(".safetensors");
            has_gguf = has_gguf || entry.name.ends_with(".gguf");
        } else if (entry.kind == files::EntryKind::directory) {
            auto inner = files::listDir(files::join(folder, entry.name));
            if (!inner) continue;
            for (const files::DirEntry& file : *inner) {
                if (file.kind == files::EntryKind::file && file.name.ends_with(".partial")) return false;
            }
        }
    }
    return has_gguf || (has_config && has_weights);
}

bool wantedFile(const ModelRef& ref, std::string_view path) {
    if (!ref.file.empty()) return path == ref.file;
    if (path.empty() || path.front() == '.' || !hub_listing::isSafeRepoPath(path)) return false;
    if (path.find('/') != std::string_view::npos) return path.starts_with("mtp/");
    if (path.size() <= 3) return true;
    if (equalsIgnoringCase(path, "license") || equalsIgnoringCase(path, "license.txt")) return false;
    for (std::string_view excluded : {".md", ".jpg", ".jpeg", ".png", ".gif", ".webp", ".pdf"}) {
        if (endsWithIgnoringCase(path, excluded)) return false;
    }
    return true;
}

base::Result<std::string> curlFetch(const std::string& url) {
    const auto token = hub_token::fromEnvironment();
    auto answer = curl_transport::CurlTransport(false).get(url, token);
    if (!answer) return base::fail("FetchFailed", answer.error().detail);
    if (answer->status >= 400) return base::fail("FetchFailed", refusalReason(*answer, Asked::file, token.has_value()));
    return std::move(answer->body);
}

base::Result<void> pullRepo(const ModelRef& ref, const std::string& folder, const Reporter& report,
                            bool interactive) {
    const std::string& repo = ref.repo_id;
    reportf(report, "pulling manifest for {}", repo);
    if (!hub_endpoint::isRepositoryId(repo))
        return pullFailed(report, fmt::format("could not list {}: not an org/repo id", repo));
    const auto token = hub_token::fromEnvironment();
    curl_transport::CurlTransport curl(interactive);
    auto answer = curl.get(hub_endpoint::treeAddress(repo, "", true), token);
    if (!answer) return pullFailed(report, fmt::format("could not list {}: {}", repo, answer.error().detail));
    if (answer->status >= 400) {
        return pullFailed(report, fmt::format("could not list {}: {}", repo,
                                              refusalReason(*answer, Asked::repository, token.has_value())));
    }
    auto listing = listedFiles(answer->body);
    if (!listing) return pullFailed(report, fmt::format("unexpected listing for {}", repo));
    std::vector<RepoFile> wanted;
    std::uint64_t total = 0;
    for (RepoFile& file : *listing) {
        if (!wantedFile(ref, file.path)) continue;
        if (!isStorablePath(folder, file.path)) {
            reportf(report, "warning: skipping {}: its name is too long to be stored as a file", shownName(file.path));
            continue;
        }
        total += file.size;
        wanted.push_back(std::move(file));
    }
    if (wanted.empty()) return pullFailed(report, fmt::format("{} has no downloadable model files", repo));
    reportf(report, "{} files, {} MB total", wanted.size(), total / kMiB);

    const PullLock lock(folder, repo, report);
    const bool absolute = !folder.empty() && folder.front() == '/';
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const RepoFile& file = wanted[i];
        const std::string dest = folder + "/" + file.path;
        if (file.size != 0 && absolute && isCompleteFile(dest, file.size)) {
            reportf(report, "[{}/{}] {} \u2014 already complete", i + 1, wanted.size(), file.path);
            continue;
        }
        reportf(report, "[{}/{}] pulling {} ({} MB)", i + 1, wanted.size(), file.path, file.size / kMiB);
        const auto failed = downloadFile(curl, hub_endpoint::fileAddress(repo, file.path), dest, file, token);
        if (!failed) continue;
        const bool resumes = failed->resumable && fileSize(dest + ".partial").value_or(0) > 0;
        return pullFailed(report, fmt::format("download failed for {}: {}{}", file.path, failed->reason,
                                              resumes ? " (partial kept \u2014 rerun to resume)" : ""));
    }
    reportf(report, "success: {} ready", repo);
    return {};
}

}  // namespace hub_download
