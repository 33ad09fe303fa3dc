#pragma once
// The hub client's transport over the external curl program (the server's
// pulls): one curl run per request, through curl_process, so that the hub
// token reaches curl through a pipe and never its command line. curl follows
// redirects, retries a failed connection three times and writes, after each
// run, the answer's status, the headers the client reads and its own error
// text, which become the transfer's record and the failure texts users see.
#include <optional>
#include <string>

#include "base/error.h"
#include "hub/hub_transport.h"

namespace curl_transport {

class CurlTransport : public hub_transport::FileTransport {
public:
    // `show_progress`: file transfers draw curl's progress bar (and curl's
    // own error lines) on standard error; otherwise nothing of curl is shown.
    explicit CurlTransport(bool show_progress) : show_progress_(show_progress) {}

    // The whole answer, its body held to 64 MiB. A refusal (400 and up) is an
    // answer with an empty body. Fails with "transportError" when no answer
    // came whole, its detail what curl and the hub told: "could not start curl
    // (is it installed and on the PATH?)", "the reply is larger than 64 MiB",
    // "cannot reach {hub address} ({curl's text})" when no answer came at all,
    // "{curl's text} (curl status N)", "curl was stopped before it finished",
    // "curl ended with status N".
    base::Result<hub_transport::Response> get(const std::string& url, const std::optional<std::string>& token) const;

    // As FileTransport says; a watch is called as the file grows (looked at
    // every 20 ms), with the status still 0: curl tells it only at the end.
    // A failure's detail is worded as get's.
    base::Result<hub_transport::FileTransfer> continueFile(const std::string& url,
                                                           const std::optional<std::string>& token,
                                                           const std::filesystem::path& path, std::uint64_t size_limit,
                                                           const hub_transport::TransferWatch& watch) override;

private:
    bool show_progress_;
};

}  // namespace curl_transport
