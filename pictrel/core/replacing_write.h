#pragma once
// Writing a file so that a reader sees either the old content or the new,
// never a torn one: the content goes to "<path>.partial" first, which is
// then renamed over the path.
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace replacing_write {

// Runs write on the temporary path, then renames it over `path`. When write
// fails or the rename does ("fileWriteError"), the temporary is removed and
// `path` keeps what it held.
base::Result<void> writeReplacing(const std::filesystem::path& path,
                                  const std::function<base::Result<void>(const std::string&)>& write);

// The text written as bytes through writeReplacing; "fileWriteError" when
// the temporary cannot be written.
base::Result<void> writeTextReplacing(const std::filesystem::path& path, const std::string& text);

}  // namespace replacing_write
