#pragma once
// The safetensors files of a cache folder: the entries whose extension is
// exactly "safetensors", and their removal.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace cache_files {

bool isSafetensorsName(const std::string& name);

// Removes every such entry directly in the folder, stopping at the first
// that fails ("fileSystemError", as when the folder cannot be listed).
base::Result<void> removeSafetensorsFiles(const std::filesystem::path& folder);

}  // namespace cache_files
