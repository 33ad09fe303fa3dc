#pragma once
// The memory a media model takes at its peak, from the sizes of its pack's
// safetensors files with one rule per model kind. 0 means no estimate.
#include <cstdint>
#include <string>
#include <string_view>

namespace gen {

// The sizes of the safetensors files (names of at least 12 bytes ending in
// ".safetensors", links followed) in the folder and its direct sub-folders.
std::uint64_t sumSafetensorsIn(int folderFd);
// The same for an absolute folder path (below 1,024 bytes); 0 when it does not open.
std::uint64_t sumSafetensorsAt(const std::string& folder);

// The peak resident bytes of the pack at an absolute folder path for its model-type word.
std::uint64_t estimatePeakResidentBytes(const std::string& folder, std::string_view modelType);

}  // namespace gen
