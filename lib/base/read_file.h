#pragma once
// Reads a whole file with a size limit, and lists a folder's weight files,
// reporting failures by name.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The file's bytes when it holds at most `max_bytes`. Errors: FileNotFound,
// AccessDenied, IsDir, StreamTooLong (longer than max_bytes), ReadFailed.
base::Result<std::string> readFileLimited(const std::string& path, std::size_t max_bytes);

// The names of the `.safetensors` files directly in `folder`, in name order
// (none is no error). Errors: fileSystemError (the folder cannot be listed).
base::Result<std::vector<std::string>> safetensorsFilesIn(const std::filesystem::path& folder);

}  // namespace base
