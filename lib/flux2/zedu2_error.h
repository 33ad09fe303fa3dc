#pragma once
// The image library's errors. Each is a base::Error whose name is the case
// and whose detail is the readable description users see.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zedu2_error {

// A component not loaded or whose files are missing.
base::Error modelNotLoaded(const std::string& text);
// Bad arguments.
base::Error invalidConfiguration(const std::string& text);
// Byte counts, shown in whole decimal gigabytes (truncated toward zero).
base::Error insufficientMemory(std::int64_t required, std::int64_t available);
base::Error weightLoadingFailed(const std::string& text);
// Image writing and conversion failures.
base::Error imageProcessingFailed(const std::string& text);
// Decoded latents that cannot become an image.
base::Error generationFailed(const std::string& text);
base::Error generationCancelled();

}  // namespace zedu2_error
