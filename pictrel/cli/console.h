#pragma once
// Console lines of the image program. Everything goes to standard output and
// is flushed at once, so that progress lines and log lines keep their order.
#include <cstdio>
#include <string_view>

namespace console {

// The text as it is, without a line end.
inline void write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

inline void printLine(std::string_view line = {}) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace console
