#pragma once
// The text-encoder library's debug log: progress notes printed only while
// the log is switched on and error lines printed always.
#include <source_location>
#include <string_view>

namespace flux_debug {

class FluxDebug {
public:
    // Off at start; the library never switches it on itself.
    static bool isEnabled();
    static void setEnabled(bool enabled);

    // "[" + the caller's file name + ":" + line + "] " + message, when on.
    static void log(std::string_view message, std::source_location where = std::source_location::current());
    // "[ERROR][" + file name + ":" + line + "] " + message, whether on or not.
    static void error(std::string_view message, std::source_location where = std::source_location::current());
};

}  // namespace flux_debug
