#include "core/cache_files.h"

#include <system_error>

#include "platform/folder_listing.h"

namespace cache_files {

bool isSafetensorsName(const std::string& name) { return std::filesystem::path(name).extension() == ".safetensors"; }

base::Result<void> removeSafetensorsFiles(const std::filesystem::path& folder) {
    auto names = folder_listing::listEntryNames(folder);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
        if (!isSafetensorsName(name)) continue;
        std::error_code error;
        std::filesystem::remove(folder / name, error);
        if (error) return base::fail("fileSystemError", "Cannot remove " + name + ": " + error.message());
    }
    return {};
}

}  // namespace cache_files
