#include "base/error_names.h"
#include "models/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace files {

std::string errnoName(int error_number) {
    switch (error_number) {
        case ENOENT: return base::errors::kFileNotFound;
        case ENOTDIR: return "NotDir";
        case EACCES:
        case EPERM: return "AccessDenied";
        case EISDIR: return "IsDir";
        case ENAMETOOLONG: return "NameTooLong";
        case ELOOP: return "SymLinkLoop";
        case EMFILE:
        case ENFILE: return "ProcessFdQuotaExceeded";
        default: return "Unexpected";
    }
}

namespace {

// Opens a regular file for reading. Non-blocking open keeps a FIFO from
// stalling the caller; the status check then refuses it.
base::Result<int> openRegular(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::fail(errnoName(errno), path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return base::fail(errnoName(e), path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::fail(S_ISDIR(st.st_mode) ? "IsDir" : "NotRegularFile", path);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Reads up to `limit` bytes; `more` reports whether a further byte exists.
base::Result<std::string> readUpTo(int fd, std::size_t limit, bool* more) {
    std::string out;
    std::size_t chunk = 65536;
    for (;;) {
        std::size_t want = std::min(chunk, limit + 1 - out.size());
        std::size_t old = out.size();
        out.resize(old + want);
        ssize_t n = ::read(fd, out.data() + old, want);
        if (n < 0) {
            if (errno == EINTR) {
                out.resize(old);
                continue;
            }
            return base::fail(base::errors::kReadFailed);
        }
        out.resize(old + static_cast<std::size_t>(n));
        if (n == 0 || out.size() > limit) break;
    }
    *more = out.size() > limit;
    if (*more) out.resize(limit);
    return out;
}

}  // namespace

base::Result<RegularFile> RegularFile::open(const std::string& path) {
    auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    return RegularFile(*fd);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::fdPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

base::Result<std::string> readWhole(const std::string& path, std::size_t limit) {
    auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    bool more = false;
    auto bytes = readUpTo(*fd, limit, &more);
    ::close(*fd);
    if (!bytes) return bytes;
    if (more) return base::fail(base::errors::kStreamTooLong, path);
    return bytes;
}

base::Result<std::string> readPrefix(const std::string& path, std::size_t limit) {
    auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    bool more = false;
    auto bytes = readUpTo(*fd, limit, &more);
    ::close(*fd);
    return bytes;
}

base::Result<std::vector<DirEntry>> listDir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return base::fail(errnoName(errno), path);
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) break;
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::other;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISREG(st.st_mode)) type = DT_REG;
                else if (S_ISDIR(st.st_mode)) type = DT_DIR;
                else if (S_ISLNK(st.st_mode)) type = DT_LNK;
            }
        }
        if (type == DT_REG) kind = EntryKind::file;
        else if (type == DT_DIR) kind = EntryKind::directory;
        else if (type == DT_LNK) kind = EntryKind::symlink;
        entries.push_back({std::string(name), kind});
    }
    ::closedir(dir);
    return entries;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string_view stripTrailingSlashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::string_view lastComponent(std::string_view path) {
    path = stripTrailingSlashes(path);
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace files
