#pragma once
// Standard output of the image program, which both progress lines and log
// lines share. A progress line stays open (no line end) so that the next one
// can replace it; a whole line written while one is open goes below it.
// Every write is flushed at once; writers on several threads are serialised.
#include <string>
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

// The progress of one task, reported as fractions of 0 … 1 with the text to
// show and the step the task is at (a file's name, say). On a terminal every
// report replaces the open line; elsewhere a report is a whole line when it
// reaches a further tenth (0 %, 10 %, …, 100 %) or names another step, and
// nothing otherwise, so a long transfer writes a dozen lines, not one per
// chunk. A fraction below the last one written starts a new task; a fraction
// that is no number counts as 0. Either way the next printLine starts on a
// line of its own.
class ProgressLine {
public:
    void report(double fraction, std::string_view text, std::string_view step = {});

private:
    int writtenTenth_ = -1;
    std::string writtenStep_;
};

}  // namespace console_output
