#pragma once
// Ctrl-C and termination requests during work that must leave its files in
// order. While a scope is open, the first SIGINT or SIGTERM only records the
// request, which the work polls and answers by stopping cleanly; a second one
// ends the program at once, as it would have without the scope.
namespace interruption {

class Scope {
public:
    // Takes over SIGINT and SIGTERM, except a signal the process ignores.
    Scope();
    // Gives the signals back to their former handling. When one arrived, it
    // is raised again, so that the program ends as that signal ends it and
    // whoever started it sees an interrupted program.
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Whether a signal has asked the work to stop.
bool requested();

}  // namespace interruption
