/*
 * Makes typed paths absolute, falling back to the text as typed when that fails and passing an
 * absent value through as absent.
 */
#include "cli/typed_path.h"

namespace typed_path {

std::filesystem::path located(const std::string& text) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(text, error);
    return error ? std::filesystem::path(text) : path;
}

std::optional<std::filesystem::path> located(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return located(*text);
}

}  // namespace typed_path
