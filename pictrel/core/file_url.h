#pragma once
// File URLs of local locations: "file://" and the absolute path with every
// byte outside the unreserved characters and "/" percent-encoded, and back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace file_url {

// The URL of the path made absolute ("/tmp/a b" → "file:///tmp/a%20b").
std::string fileURL(const std::filesystem::path& path);

// The path of a file URL with an empty or "localhost" host; none for any
// other text, a bad percent escape, a character a URL cannot hold or an
// encoded NUL.
std::optional<std::filesystem::path> pathOfFileURL(std::string_view url);

}  // namespace file_url
