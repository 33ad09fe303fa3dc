#pragma once
// A cache file that processes running at once may share: written whole to
// a temporary file of the writer's own in the same folder, then renamed
// over the old one, so a reader sees the old file or the new one, never a
// part.
#include <string>
#include <string_view>

namespace gpu {

// Replaces `path` with `bytes`; a failed write leaves the old file.
void write_cache_file(const std::string& path, std::string_view bytes);
// The whole file, empty when it cannot be read.
std::string read_cache_file(const std::string& path);

}  // namespace gpu
