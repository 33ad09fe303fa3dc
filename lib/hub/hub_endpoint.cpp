/*
 * Builds the hub's web, listing and file addresses from one base address and tests repository ids.
 * The base is read from the environment at each call, so a changed variable counts from the next
 * address on. Ids go into addresses unencoded, which relies on callers having passed them through
 * isRepositoryId; file paths are encoded by fileAddress.
 */
#include "hub/hub_endpoint.h"

#include <cstdlib>

#include <fmt/format.h>

namespace hub_endpoint {

namespace {

constexpr std::string_view kPublicHub = "https://huggingface.co";

bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool isIdSegment(std::string_view segment) {
    // A "." or ".." would be read as a step within a path, though both consist of allowed
    // characters.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
        if (!isIdCharacter(c)) return false;
    }
    return true;
}

}  // namespace

std::string baseAddress() {
    const char* endpoint = std::getenv("HF_ENDPOINT");
    std::string base(endpoint != nullptr && *endpoint != '\0' ? std::string_view(endpoint) : kPublicHub);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

std::string repositoryWebAddress(std::string_view repo_id) { return baseAddress() + "/" + std::string(repo_id); }

std::string treeAddress(std::string_view repo_id, std::string_view folder, bool recursive) {
    std::string url = baseAddress() + "/api/models/" + std::string(repo_id) + "/tree/main";
    if (!folder.empty()) url += "/" + std::string(folder);
    if (recursive) url += "?recursive=true";
    return url;
}

std::string fileAddress(std::string_view repo_id, std::string_view path) {
    return baseAddress() + "/" + std::string(repo_id) + "/resolve/main/" + encodedPath(path);
}

std::string encodedPath(std::string_view path) {
    std::string encoded;
    // The unsigned type keeps bytes from 0x80 up positive, so each gives two hex digits: "é" in
    // UTF-8 becomes "%C3%A9". A "%" becomes "%25", so a path that is already encoded would be
    // encoded twice.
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

bool isRepositoryId(std::string_view id, bool bare_name_allowed) {
    const auto slash = id.find('/');
    if (slash == std::string_view::npos) return bare_name_allowed && isIdSegment(id);
    // Only the first slash splits the id. In "a/b/c" the second part is "b/c", whose slash is no
    // id character, so it fails.
    return isIdSegment(id.substr(0, slash)) && isIdSegment(id.substr(slash + 1));
}

}  // namespace hub_endpoint
