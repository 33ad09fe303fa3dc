#include "cli/diagnostic_output.h"

#include <cstdio>

namespace diagnostic_output {

void writeRaw(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void reportProgress(double fraction, const std::string& message) {
    writeRaw("\r  [" + std::to_string(static_cast<int>(fraction * 100)) + "%] " + message);
}

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace diagnostic_output
