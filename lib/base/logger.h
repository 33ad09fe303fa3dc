#pragma once
// The process-wide logger. A line is exactly its message (no timestamp, level
// word or thread tag); it goes whole to standard error and, when the file sink
// is on, to the log file, which rotates at 32 MiB into a single ".1" backup.
//
//   base::logging::info("[registry] loaded {} in {} ms", name, ms);
//
// The format string is checked at compile time; arguments are formatted only
// when the level passes. A log call never allocates from the heap and never
// reports a failure to its caller. The log file and the folders openFile()
// creates are private to the owner (0600/0700): prompts can appear in them.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace base::logging {

enum class Level : std::uint8_t { error = 0, warn = 1, info = 2, debug = 3 };

// Exact, case-sensitive "error", "warn", "info" or "debug"; anything else gives none.
std::optional<Level> levelFromString(std::string_view word);

// The configured level (default info). Written only by the entry before other threads exist.
void setLevel(Level level);
Level level();
inline bool enabled(Level l) { return static_cast<std::uint8_t>(l) <= static_cast<std::uint8_t>(level()); }

inline constexpr std::uint64_t kRotateBytes = 33'554'432;
inline constexpr std::size_t kLineBuffer = 16'384;
inline constexpr std::string_view kTruncationMarker = "\xE2\x80\xA6[vantor: log line truncated]\n";

// Writes one formatted line (the newline is added here) to standard error and the file sink.
void emitLine(fmt::string_view format, fmt::format_args args);

template <class... Args>
void emit(fmt::format_string<Args...> format, Args&&... args) {
    emitLine(format, fmt::make_format_args(args...));
}
template <class... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
    emitLine(format, fmt::make_format_args(args...));
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::warn)) emitLine(format, fmt::make_format_args(args...));
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::info)) emitLine(format, fmt::make_format_args(args...));
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::debug)) emitLine(format, fmt::make_format_args(args...));
}

// Writes text as it is (no newline added) to standard error under the lock
// that every standard-error writer of the process shares, for writers of
// their own formats (the keel engine's "keel: " lines).
void writeStderr(std::string_view text);

// "{home}/.vantor/logs/vantor-{port}.log"; an error when it is 1,024 bytes or longer.
base::Result<std::string> defaultLogPath(std::string_view home, std::uint16_t port);

// Opens (appending) the log file, creating its folders, and turns the file sink on.
// Errors: InvalidLogPath (empty or longer than 1,023 bytes), OpenLogFileFailed.
base::Result<void> openFile(std::string_view path);

// Appends one finished line to the file, rotating first when it would pass
// 32 MiB: the file becomes "{path}.1" and a new one is started. When that
// rename fails the current file is kept and written on; when the new file
// cannot be created the file copy stays off for the rest of the process.
void writeToSink(std::string_view line);

// Turns the file sink off and closes the file.
void closeFile();

// Whether the file sink is on (for tests and diagnostics).
bool fileEnabled();

}  // namespace base::logging
