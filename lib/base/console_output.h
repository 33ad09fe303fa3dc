#pragma once
// Standard output of the image program, which both progress lines and log
// lines share. A progress line stays open (no line end) so that the next one
// can replace it; a whole line written while one is open goes below it.
// Every write is flushed at once; writers on several threads are serialised.
#include <string_view>

namespace console_output {

// Whether standard output is a terminal (asked once).
bool isTerminal();

// Replaces the open line: a carriage return, the text cut to the terminal's
// width, and the rest of the row cleared. For terminals only.
void rewriteLine(std::string_view text);

// Ends the open line, if there is one.
void endLine();

// Ends the open line, then writes the line and a line end.
void printLine(std::string_view line = {});

}  // namespace console_output
