#include "platform/folder_listing.h"

namespace folder_listing {

base::Result<std::vector<std::string>> listEntryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) return base::fail("fileSystemError", "Cannot list " + folder.string() + ": " + error.message());
    return names;
}

std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    return listEntryNames(folder).value_or(std::vector<std::string>{});
}

}  // namespace folder_listing
