#pragma once
// The names in a folder.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace folder_listing {

// The names of the entries directly in the folder, in the order the file
// system lists them; none when it cannot be listed.
std::vector<std::string> entryNames(const std::filesystem::path& folder);

// The same names, or "fileSystemError" (with the system's message) when the
// folder cannot be listed or the listing breaks off.
base::Result<std::vector<std::string>> listEntryNames(const std::filesystem::path& folder);

}  // namespace folder_listing
