/*
 * Keeps the log switch and the minimum level in two process-wide atomics, so threads can read and
 * change them without a lock. A message goes through log, which tests both, adds the level's
 * prefix and prints; the presets only store new values, and timing lines take the same path at
 * info level.
 */
#include "flux2/zedu2_debug.h"

#include <atomic>

#include "base/console_output.h"

namespace zedu2_debug {
namespace {

std::atomic<bool> g_enabled{true};
std::atomic<Level> g_min_level{Level::info};

}  // namespace

std::optional<Level> levelFromValue(int value) {
    if (value < 0 || value > 3) return std::nullopt;
    return static_cast<Level>(value);
}

std::string_view prefix(Level level) {
    switch (level) {
        case Level::verbose: return "[Zedu2:V]";
        case Level::info: return "[Zedu2]";
        case Level::warning: return "[Zedu2:W]";
        case Level::error: return "[Zedu2:E]";
    }
    // Reached only by a Level that was cast from an integer outside 0 to 3.
    return "[Zedu2]";
}

bool Zedu2Debug::enabled() { return g_enabled.load(); }
void Zedu2Debug::setEnabled(bool enabled) { g_enabled.store(enabled); }
Level Zedu2Debug::minLevel() { return g_min_level.load(); }
void Zedu2Debug::setMinLevel(Level level) { g_min_level.store(level); }

void Zedu2Debug::log(std::string_view message, Level level) {
    // Levels compare by number: at a minimum of warning (2), info (1) is dropped and error (3) is
    // printed.
    if (!enabled() || level < minLevel()) return;
    std::string line(prefix(level));
    line += ' ';
    line += message;
    console_output::printLine(line);
}

void Zedu2Debug::enableDebugMode() {
    setEnabled(true);
    setMinLevel(Level::verbose);
}

void Zedu2Debug::setNormalMode() {
    setEnabled(true);
    setMinLevel(Level::warning);
}

void Zedu2Debug::logElapsed(std::string_view label, std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    info(timingMessage(label, elapsed.count()));
}

std::string timingMessage(std::string_view label, double seconds) {
    char digits[64];
    // Three decimals: label "load" with 1.5 seconds becomes "load: 1.500s".
    std::snprintf(digits, sizeof digits, "%.3f", seconds);
    return std::string(label) + ": " + digits + "s";
}

}  // namespace zedu2_debug
