#pragma once
// A location as the user typed it (an option or a configuration value):
// relative paths are taken against the working folder, nothing else changes
// (no "~" expansion, no normalisation).
#include <filesystem>
#include <optional>
#include <string>

namespace typed_path {

std::filesystem::path located(const std::string& text);
std::optional<std::filesystem::path> located(const std::optional<std::string>& text);

}  // namespace typed_path
