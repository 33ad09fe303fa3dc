/*
 * Formats and writes the console output that diagnostic commands share: raw streamed text, a
 * progress callback and generation figures. Text goes to standard output and is flushed at once
 * where this code writes it directly.
 */
#include "cli/diagnostic_output.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "base/console_output.h"

namespace diagnostic_output {

void writeRaw(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::function<void(double fraction, const std::string& message)> progressReporter() {
    // Held by shared pointer because a std::function may be copied: all copies then advance the
    // same progress line.
    auto line = std::make_shared<console_output::ProgressLine>();
    return [line](double fraction, const std::string& message) {
        // A fraction that is no number, or one far out of range, has no
        // whole percentage.
        const double percent = fraction * 100;
        // The cast drops the fraction, so 0.376 shows as 37. The bound keeps the value within int,
        // and a NaN fails the comparison and takes the "?" branch.
        const std::string shown = std::abs(percent) < 1e9 ? std::to_string(static_cast<int>(percent)) : "?";
        line->report(fraction, "  [" + shown + "%] " + message, message);
    };
}

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

void printStats(const generate_parameters::GenerationResult& result) {
    console_output::printLine("--- Stats ---");
    console_output::printLine("Prompt tokens: " + std::to_string(result.promptTokens));
    console_output::printLine("Generated tokens: " + std::to_string(result.generatedTokens));
    console_output::printLine("Time: " + oneDecimal(result.totalTime) + "s");
    console_output::printLine("Speed: " + oneDecimal(result.tokensPerSecond) + " tok/s");
}

}  // namespace diagnostic_output
