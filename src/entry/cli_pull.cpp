// Downloads from the model hub: the repository listing, the choice of files,
// and one curl run per file into a ".partial" side file that is renamed when
// complete, so that an interrupted pull resumes where it stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "entry/cli.h"
#include "entry/cli_curl.h"
#include "base/logger.h"

namespace cli {

namespace {

constexpr std::size_t kFetchLimit = 67'108'864;
constexpr std::size_t kReportLimit = 512;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::string_view kDefaultHub = "https://huggingface.co";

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
bool collectOutput(Child& child, std::string& out, std::string& err) {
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

bool isCompleteFile(const std::string& path, std::uint64_t size) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_size) == size;
}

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

// One curl run for one file; true when the file is complete under its name.
bool downloadFile(const std::string& url, const std::string& dest, bool interactive) {
    auto command = curlBaseArgs();
    if (!command) return false;
    const std::string partial = dest + ".partial";
    command->args.insert(command->args.end(),
                         {"--create-dirs", "-C", "-", "-o", partial, interactive ? "--progress-bar" : "-sS", url});
    auto child = spawnProcess(command->args, StreamUse::null, StreamUse::null,
                              interactive ? StreamUse::inherit : StreamUse::null);
    if (!child) return false;
    if (waitProcess(*child) != 0) return false;
    return std::rename(partial.c_str(), dest.c_str()) == 0;
}

}  // namespace

std::string hubBaseUrl() {
    const char* endpoint = std::getenv("HF_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') return std::string(kDefaultHub);
    std::string base(endpoint);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

void stderrReport(std::string_view line) { base::logging::info("{}", line); }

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
    auto command = curlBaseArgs();
    if (!command) return base::fail("FetchFailed");
    command->args.insert(command->args.end(), {"-s", url});
    auto child = spawnProcess(command->args, StreamUse::null, StreamUse::pipe, StreamUse::pipe);
    if (!child) return base::fail("FetchFailed");
    std::string out, err;
    const bool collected = collectOutput(*child, out, err);
    if (!collected) ::kill(child->pid, SIGKILL);
    if (waitProcess(*child) != 0 || !collected) return base::fail("FetchFailed");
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
        if (!downloadFile(base + "/" + repo + "/resolve/main/" + encodePath(file.path), dest, interactive)) {
            reportf(report, "error: download failed for {} (partial kept \u2014 rerun to resume)", file.path);
            return base::fail("PullFailed");
        }
    }
    reportf(report, "success: {} ready", repo);
    return {};
}

base::Result<std::string> ensureModelAvailable(std::string_view argument) {
    if (!argument.empty() && argument.front() == '/') return std::string(argument);
    const auto ref = resolveShortName(argument);
    if (!ref) {
        base::logging::err("unknown model '{}'", argument);
        printKnownAliases();
        std::exit(1);
    }
    std::string dest = modelDestPath(homeFolder(), ref->repo_id);
    if (!modelPresent(dest)) {
        if (auto pulled = pullRepo(*ref, dest, stderrReport, true); !pulled) return std::unexpected(pulled.error());
    }
    return dest;
}

}  // namespace cli
