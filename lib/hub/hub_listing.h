#pragma once
// A repository listing as the hub answers it (a JSON array of entries with
// "type", "path", "size" and, for large files, "lfs": {"size", "oid"}), and which
// listed paths may become files below a local folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub_listing {

// A file of the listing: its path from the repository root and the sizes
// the hub gives, each when it is a whole number (the large-file size only
// when above zero), and a large file's SHA-256 (its "oid": 64 hexadecimal
// digits, kept in lower case) when the hub gives one.
struct ListedFile {
    std::string path;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> lfs_size;
    std::optional<std::string> lfs_sha256;
};

struct Listing {
    std::vector<ListedFile> files;
    std::size_t not_objects = 0;  // entries that are no JSON object
};

// The entries of type "file" with a string path, in listing order; other
// objects are skipped. None when the body is no JSON array.
std::optional<Listing> parseListing(const std::string& body);

// Whether a listed path names a file inside the local folder it is stored
// under: relative, no empty, "." or ".." segment, no backslash and no
// control character.
bool isSafeRepoPath(std::string_view path);

}  // namespace hub_listing
