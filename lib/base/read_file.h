#pragma once
// Reads a whole file with a size limit, reporting failures by name.
#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// The file's bytes when it holds at most `max_bytes`. Errors: FileNotFound,
// AccessDenied, IsDir, StreamTooLong (longer than max_bytes), ReadFailed.
base::Result<std::string> readFileLimited(const std::string& path, std::size_t max_bytes);

}  // namespace base
