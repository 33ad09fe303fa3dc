#pragma once
// The image library's console log: four levels with a bracketed prefix, a
// global switch and a minimum level, two preset modes, and timing of a piece
// of work. Lines go to standard output, which is flushed after each; an open
// progress line is ended first, so that a log line is always a line of its own.
#include <chrono>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/outcome.h"

namespace zedu2_debug {

enum class Level : int { verbose = 0, info = 1, warning = 2, error = 3 };

// The level of an integer 0 to 3; any other integer gives none.
std::optional<Level> levelFromValue(int value);

// "[Zedu2:V]", "[Zedu2]", "[Zedu2:W]", "[Zedu2:E]".
std::string_view prefix(Level level);

class Zedu2Debug {
public:
    // When false nothing is printed. Initially true.
    static bool enabled();
    static void setEnabled(bool enabled);
    // Lines below this level are dropped. Initially info.
    static Level minLevel();
    static void setMinLevel(Level level);

    // Prints prefix, a space, the message and a line feed when enabled and at
    // least minLevel, on a line of its own.
    static void log(std::string_view message, Level level);
    static void verbose(std::string_view message) { log(message, Level::verbose); }
    static void info(std::string_view message) { log(message, Level::info); }
    static void warning(std::string_view message) { log(message, Level::warning); }
    static void error(std::string_view message) { log(message, Level::error); }

    // Enabled, minimum level verbose.
    static void enableDebugMode();
    // Enabled, minimum level warning.
    static void setNormalMode();

    // Runs `body` and logs at info label + ": " + the elapsed seconds as
    // "%.3f" + "s"; returns the body's result. A body returning a failed
    // std::expected logs nothing.
    template <class Body>
    static auto timed(std::string_view label, Body&& body) {
        const auto start = std::chrono::steady_clock::now();
        using Result = std::invoke_result_t<Body>;
        if constexpr (std::is_void_v<Result>) {
            body();
            logElapsed(label, start);
        } else {
            Result result = body();
            if (outcome::succeeded(result)) logElapsed(label, start);
            return result;
        }
    }

private:
    static void logElapsed(std::string_view label, std::chrono::steady_clock::time_point start);
};

// label + ": " + seconds as "%.3f" + "s".
std::string timingMessage(std::string_view label, double seconds);

}  // namespace zedu2_debug
