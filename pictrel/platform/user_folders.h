#pragma once
// The current user's folders.
#include <filesystem>

namespace user_folders {

// $HOME, else the home folder of the user database entry.
std::filesystem::path homeFolder();

// The per-user caches folder: $XDG_CACHE_HOME when it is an absolute path,
// else ~/.cache.
std::filesystem::path cachesFolder();

}  // namespace user_folders
