// `pull` and `run` fetch their model through the hub downloader, reporting
// on standard error with curl's progress bar.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/logger.h"
#include "entry/cli.h"

namespace cli {
namespace {

// What Ctrl-C during a pull prints; set before the handler is installed and
// only read by it.
std::string interrupt_note;

void reportInterrupt(int) {
    const ssize_t written = ::write(STDERR_FILENO, interrupt_note.data(), interrupt_note.size());
    (void)written;
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
}

// While a pull runs, Ctrl-C first says what is kept and how to go on, then
// ends the process as the interrupt would have (curl, in the same process
// group, stops with it and leaves its ".partial" file).
class InterruptNote {
public:
    InterruptNote(std::string_view argument, const std::string& folder) {
        interrupt_note = fmt::format(
            "\ninterrupted: what was downloaded is kept in {} (a file cut short as .partial); run `vantor pull {}` "
            "again to resume\n",
            folder, argument);
        struct sigaction action {};
        action.sa_handler = reportInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptNote() { ::sigaction(SIGINT, &previous_, nullptr); }
    InterruptNote(const InterruptNote&) = delete;
    InterruptNote& operator=(const InterruptNote&) = delete;

private:
    struct sigaction previous_ {};
};

}  // namespace

void stderrReport(std::string_view line) { base::logging::info("{}", line); }

bool isLocalPath(std::string_view argument) {
    return argument.starts_with('/') || argument.starts_with("./") || argument.starts_with("../") ||
           argument == "." || argument == "..";
}

base::Result<std::string> ensureModelAvailable(std::string_view argument) {
    if (isLocalPath(argument)) {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(argument, error);
        return error ? std::string(argument) : absolute.lexically_normal().string();
    }
    const auto ref = hub_download::resolveShortName(argument);
    if (!ref) {
        base::logging::err("unknown model '{}'", argument);
        printKnownAliases();
        base::logging::err("a model on this machine: give its path, beginning with / or ./");
        std::exit(1);
    }
    std::string dest = hub_download::modelDestPath(hub_download::homeFolder(), ref->repo_id);
    if (!hub_download::modelPresent(dest)) {
        const InterruptNote note(argument, dest);
        if (auto pulled = hub_download::pullRepo(*ref, dest, stderrReport, true); !pulled)
            return std::unexpected(pulled.error());
    }
    return dest;
}

}  // namespace cli
