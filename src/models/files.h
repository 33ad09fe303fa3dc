#pragma once
// Small file-system helpers shared by the model modules: bounded reads of
// regular files, folder listings and file status. Every error is named after
// what went wrong (FileNotFound, AccessDenied, IsDir, NotRegularFile,
// StreamTooLong, ReadFailed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace files {

enum class EntryKind : std::uint8_t { file, directory, symlink, other };

struct DirEntry {
    std::string name;
    EntryKind kind;
};

// The whole content of a regular file (links followed) of at most `limit`
// bytes; a longer file gives StreamTooLong.
base::Result<std::string> readWhole(const std::string& path, std::size_t limit);
// The first bytes of a regular file, at most `limit`; an early end is not an error.
base::Result<std::string> readPrefix(const std::string& path, std::size_t limit);
// A regular file held open, so that what was checked is what gets read:
// fdPath() names this very file ("/proc/self/fd/N") for readers that take a path.
class RegularFile {
public:
    // Errors: the open error, IsDir, NotRegularFile. FIFOs and devices never block the open.
    static base::Result<RegularFile> open(const std::string& path);
    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RegularFile& operator=(RegularFile&&) = delete;
    ~RegularFile();
    int fd() const { return fd_; }
    std::string fdPath() const;

private:
    explicit RegularFile(int fd) : fd_(fd) {}
    int fd_;
};

// The entries of a folder (without "." and ".."), in the listing's order.
base::Result<std::vector<DirEntry>> listDir(const std::string& path);
bool isDirectory(const std::string& path);
// The size of a regular file (links followed); none for anything else.
std::optional<std::uint64_t> regularFileSize(const std::string& path);
// `folder` + "/" + `name`, with no slash doubled at the joint.
std::string join(std::string_view folder, std::string_view name);
// The path without its trailing slashes.
std::string_view stripTrailingSlashes(std::string_view path);
// The last component of a path (trailing slashes ignored); empty for "" or "/".
std::string_view lastComponent(std::string_view path);
// The error name of an errno value from opening a file or folder.
std::string errnoName(int error_number);

}  // namespace files
