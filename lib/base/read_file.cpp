/*
 * Loads a whole file into memory up to a byte cap and lists a folder's .safetensors names. Failing
 * system calls become named errors: openError translates errno for the open and the fstat, while
 * the read loop reports its own. The loop, not the size fstat gave, enforces the cap.
 */
#include "base/error_names.h"
#include "base/read_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

std::unexpected<base::Error> openError(int error, const std::string& path) {
    switch (error) {
        case ENOENT:
        // ENOTDIR means a parent in the path is not a folder, so nothing can exist under it.
        case ENOTDIR: return base::fail(base::errors::kFileNotFound, path);
        case EACCES:
        case EPERM: return base::fail("AccessDenied", path);
        case EISDIR: return base::fail("IsDir", path);
        default: return base::fail(base::errors::kReadFailed, path);
    }
}

}  // namespace

base::Result<std::string> readFileLimited(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return openError(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return openError(error, path);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return base::fail("IsDir", path);
    }
    std::string data;
    // Only saves reallocations: a file over the cap reserves nothing, and one that grows or
    // reports size 0 is still read correctly below.
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= max_bytes) data.reserve(st.st_size);
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal arrived before any byte was read, so the same read is repeated.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return error == EISDIR ? base::fail("IsDir", path) : base::fail(base::errors::kReadFailed, path);
        }
        if (got == 0) break;
        // With a cap of 10, a file of 10 bytes passes and one of 11 fails.
        if (data.size() + static_cast<std::size_t>(got) > max_bytes) {
            ::close(fd);
            return base::fail(base::errors::kStreamTooLong, path);
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

base::Result<std::vector<std::string>> safetensorsFilesIn(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::string> names;
    // Both steps report through `error` instead of throwing; it is tested before `it` is used
    // again.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".safetensors")) names.push_back(std::move(name));
    }
    if (error) return base::fail("fileSystemError", "Cannot list " + folder.string() + ": " + error.message());
    // Directory order is unspecified, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace base
