// `pull` and `run` fetch their model through the hub downloader, reporting
// on standard error with curl's progress bar.
#include <cstdlib>

#include "base/logger.h"
#include "entry/cli.h"

namespace cli {

void stderrReport(std::string_view line) { base::logging::info("{}", line); }

base::Result<std::string> ensureModelAvailable(std::string_view argument) {
    if (!argument.empty() && argument.front() == '/') return std::string(argument);
    const auto ref = hub_download::resolveShortName(argument);
    if (!ref) {
        base::logging::err("unknown model '{}'", argument);
        printKnownAliases();
        std::exit(1);
    }
    std::string dest = hub_download::modelDestPath(hub_download::homeFolder(), ref->repo_id);
    if (!hub_download::modelPresent(dest)) {
        if (auto pulled = hub_download::pullRepo(*ref, dest, stderrReport, true); !pulled)
            return std::unexpected(pulled.error());
    }
    return dest;
}

}  // namespace cli
