#include "base/console_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace console_output {
namespace {

std::mutex g_mutex;
bool g_line_open = false;

void put(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The text cut to fit `columns` - 1 character cells (a full row would make
// the terminal wrap, and the next carriage return would no longer reach the
// start). Characters are counted as UTF-8 sequences.
std::string_view fitted(std::string_view text, std::size_t columns) {
    std::size_t cells = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++cells == columns) return text.substr(0, i);
    }
    return text;
}

// The terminal's width; 0 when it does not say.
std::size_t terminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace

bool isTerminal() {
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

void rewriteLine(std::string_view text) {
    const std::size_t columns = terminalColumns();
    std::string line = "\r";
    line += columns > 1 ? fitted(text, columns) : text;
    line += "\x1b[K";
    std::lock_guard lock(g_mutex);
    put(line);
    g_line_open = true;
}

void endLine() {
    std::lock_guard lock(g_mutex);
    if (g_line_open) put("\n");
    g_line_open = false;
}

void printLine(std::string_view line) {
    std::lock_guard lock(g_mutex);
    std::string text = g_line_open ? "\n" : "";
    text += line;
    text += '\n';
    put(text);
    g_line_open = false;
}

void ProgressLine::report(double fraction, std::string_view text, std::string_view step) {
    if (isTerminal()) {
        rewriteLine(text);
        return;
    }
    const int tenth = fraction >= 1.0 ? 10 : fraction > 0.0 ? static_cast<int>(fraction * 10.0) : 0;
    if (tenth < writtenTenth_) writtenTenth_ = -1;
    if (tenth <= writtenTenth_ && step == writtenStep_) return;
    writtenTenth_ = std::max(tenth, writtenTenth_);
    writtenStep_ = step;
    printLine(text);
}

}  // namespace console_output
