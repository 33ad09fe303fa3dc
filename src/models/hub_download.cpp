// Downloads from the model hub: model names, the repository listing, the choice of files,
// and one curl run per file into a ".partial" side file that is renamed when
// complete, so that an interrupted pull resumes where it stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/hub_download.h"
#include "models/curl_process.h"
#include "models/files.h"

namespace hub_download {

namespace {

using curl_process::StreamUse;

constexpr std::size_t kFetchLimit = 67'108'864;
constexpr std::size_t kReportLimit = 512;
constexpr std::size_t kStatusLimit = 256;  // curl's "-w" line of a download
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::string_view kDefaultHub = "https://huggingface.co";

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The hub's own names for itself that may stand before a repository id.
std::string_view stripHubPrefix(std::string_view argument) {
    const std::string configured = hubBaseUrl() + "/";
    for (std::string_view prefix : {std::string_view("hf.co/"), std::string_view("huggingface.co/"),
                                    std::string_view("https://huggingface.co/"), std::string_view(configured)}) {
        if (startsWithIgnoringCase(argument, prefix)) return argument.substr(prefix.size());
    }
    return argument;
}

bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool isValidIdSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
        if (!isIdCharacter(c)) return false;
    }
    return true;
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
};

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

// A path from the listing that stays inside the destination folder: relative,
// no empty, "." or ".." segment, no backslash and no control character.
bool isSafeRepoPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Percent-encodes every byte of each segment but the unreserved ones; '/' stays.
std::string encodePath(std::string_view path) {
    std::string encoded;
    for (unsigned char c : path) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return encoded;
}

// Reads both pipes of the child until they close; false when one passes the limit.
bool collectOutput(curl_process::Child& child, std::string& out, std::string& err) {
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[65536];
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
            if (sinks[i]->size() > kFetchLimit) return false;
        }
    }
    return true;
}

std::uint64_t listedSize(const nlohmann::json& item) {
    const auto lfs = item.find("lfs");
    if (lfs != item.end() && lfs->is_object()) {
        const auto size = lfs->find("size");
        if (size != lfs->end() && size->is_number_integer() && size->get<std::int64_t>() > 0) {
            return size->get<std::uint64_t>();
        }
    }
    const auto size = item.find("size");
    if (size != item.end() && size->is_number_integer()) {
        return size->is_number_unsigned() ? size->get<std::uint64_t>()
                                          : static_cast<std::uint64_t>(std::max<std::int64_t>(0, size->get<std::int64_t>()));
    }
    return 0;
}

// The files of a listing body; none when it is not a JSON array.
std::optional<std::vector<RepoFile>> parseListing(const std::string& body) {
    const nlohmann::json listing = nlohmann::json::parse(body, nullptr, false);
    if (listing.is_discarded() || !listing.is_array()) return std::nullopt;
    std::vector<RepoFile> kept;
    for (const nlohmann::json& item : listing) {
        if (!item.is_object()) continue;
        const auto type = item.find("type"), path = item.find("path");
        if (type == item.end() || !type->is_string() || *type != "file") continue;
        if (path == item.end() || !path->is_string()) continue;
        kept.push_back({path->get<std::string>(), listedSize(item)});
    }
    return kept;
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

// Reads a pipe to its end, at most `limit` bytes of it kept.
std::string readToEnd(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        if (text.size() < limit) text.append(buffer, std::min(static_cast<std::size_t>(got), limit - text.size()));
    }
}

// Whether curl's "-w" line ("{status} {Content-Range}") is a 416 whose
// total ("bytes */{total}") is `size`: the range asked for starts at the end
// of a file that is whole already.
bool rangeStartsAtTheEnd(std::string_view status, std::uint64_t size) {
    constexpr std::string_view kPrefix = "416 bytes */";
    if (!status.starts_with(kPrefix)) return false;
    status.remove_prefix(kPrefix.size());
    std::uint64_t total = 0;
    const auto [end, error] = std::from_chars(status.data(), status.data() + status.size(), total);
    return error == std::errc() && end == status.data() + status.size() && total == size;
}

// One curl run for one file; true when the file is complete under its name.
// A resumed ".partial" that is whole already is answered 416 ("Range Not
// Satisfiable") with the file's total size: it is complete as it stands when
// that total is its size and, when the listing gives one, the listed size.
bool downloadFile(const std::string& url, const std::string& dest, std::uint64_t listed_size, bool interactive) {
    auto command = curl_process::curlBaseArgs();
    const std::string partial = dest + ".partial";
    command.args.insert(command.args.end(), {"--create-dirs", "-C", "-", "-o", partial,
                                             interactive ? "--progress-bar" : "-sS", "-w",
                                             "%{http_code} %header{content-range}", url});
    auto child = curl_process::spawnProcess(command, StreamUse::null, StreamUse::pipe,
                                            interactive ? StreamUse::inherit : StreamUse::null);
    if (!child) return false;
    const std::string status = readToEnd(child->out, kStatusLimit);
    if (curl_process::waitProcess(*child) != 0) {
        const auto size = fileSize(partial);
        const bool whole = size && (listed_size == 0 || *size == listed_size) && rangeStartsAtTheEnd(status, *size);
        if (!whole) return false;
    }
    return std::rename(partial.c_str(), dest.c_str()) == 0;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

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

bool isValidRepoId(std::string_view repo_id) {
    const auto slash = repo_id.find('/');
    if (slash == std::string_view::npos) return false;
    return isValidIdSegment(repo_id.substr(0, slash)) && isValidIdSegment(repo_id.substr(slash + 1));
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
        if (!isValidRepoId(base)) return std::nullopt;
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

std::string hubBaseUrl() {
    const char* endpoint = std::getenv("HF_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') return std::string(kDefaultHub);
    std::string base(endpoint);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool wantedFile(const ModelRef& ref, std::string_view path) {
    if (!ref.file.empty()) return path == ref.file;
    if (path.empty() || path.front() == '.' || !isSafeRepoPath(path)) return false;
    if (path.find('/') != std::string_view::npos) return path.starts_with("mtp/");
    if (path.size() <= 3) return true;
    if (equalsIgnoringCase(path, "license") || equalsIgnoringCase(path, "license.txt")) return false;
    for (std::string_view excluded : {".md", ".jpg", ".jpeg", ".png", ".gif", ".webp", ".pdf"}) {
        if (endsWithIgnoringCase(path, excluded)) return false;
    }
    return true;
}

base::Result<std::string> curlFetch(const std::string& url) {
    auto command = curl_process::curlBaseArgs();
    command.args.insert(command.args.end(), {"-s", url});
    auto child = curl_process::spawnProcess(command, StreamUse::null, StreamUse::pipe, StreamUse::pipe);
    if (!child) return base::fail("FetchFailed");
    std::string out, err;
    const bool collected = collectOutput(*child, out, err);
    if (!collected) ::kill(child->pid, SIGKILL);
    if (curl_process::waitProcess(*child) != 0 || !collected) return base::fail("FetchFailed");
    return out;
}

base::Result<void> pullRepo(const ModelRef& ref, const std::string& folder, const Reporter& report,
                            bool interactive) {
    const std::string& repo = ref.repo_id;
    reportf(report, "pulling manifest for {}", repo);
    const std::string base = hubBaseUrl();
    auto body = isValidRepoId(repo) ? curlFetch(base + "/api/models/" + repo + "/tree/main?recursive=true")
                                    : base::fail("FetchFailed");
    if (!body) {
        reportf(report, "error: could not list {} (check the name, your network, or HF_TOKEN for gated repos)", repo);
        return base::fail("PullFailed");
    }
    auto listing = parseListing(*body);
    if (!listing) {
        reportf(report, "error: unexpected listing for {}", repo);
        return base::fail("PullFailed");
    }
    std::vector<RepoFile> wanted;
    std::uint64_t total = 0;
    for (RepoFile& file : *listing) {
        if (!wantedFile(ref, file.path)) continue;
        total += file.size;
        wanted.push_back(std::move(file));
    }
    if (wanted.empty()) {
        reportf(report, "error: {} has no downloadable model files", repo);
        return base::fail("PullFailed");
    }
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
        if (!downloadFile(base + "/" + repo + "/resolve/main/" + encodePath(file.path), dest, file.size, interactive)) {
            reportf(report, "error: download failed for {} (partial kept \u2014 rerun to resume)", file.path);
            return base::fail("PullFailed");
        }
    }
    reportf(report, "success: {} ready", repo);
    return {};
}

}  // namespace hub_download
