#include "encoders/flux_debug.h"

#include <atomic>
#include <string>

#include "base/console_output.h"

namespace flux_debug {
namespace {

std::atomic<bool> g_enabled{false};

std::string located(std::string_view prefix, std::string_view message, const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string line(prefix);
    line += '[';
    line += file;
    line += ':' + std::to_string(where.line()) + "] ";
    line += message;
    return line;
}

}  // namespace

bool FluxDebug::isEnabled() { return g_enabled.load(); }
void FluxDebug::setEnabled(bool enabled) { g_enabled.store(enabled); }

void FluxDebug::log(std::string_view message, std::source_location where) {
    if (isEnabled()) console_output::printLine(located("", message, where));
}

void FluxDebug::error(std::string_view message, std::source_location where) {
    console_output::printLine(located("[ERROR]", message, where));
}

}  // namespace flux_debug
