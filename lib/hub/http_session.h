#pragma once
// The hub client's transport over libcurl (the image program's downloads):
// GET requests answered in memory, and GET requests whose body continues a
// file on disk. One connection is kept and reused for the requests of a
// session. Redirects are followed, and the Authorization header is dropped
// when one leaves the host asked; only http and https are spoken. A request
// that stays silent for a minute (connecting or sending nothing) ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "hub/hub_transport.h"

typedef void CURL;
struct curl_slist;

namespace http_session {

class HttpSession : public hub_transport::FileTransport {
public:
    // transfer_limit: the longest one whole transfer may take.
    explicit HttpSession(std::chrono::seconds transfer_limit);
    ~HttpSession() override;
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Fails with "transportError" (libcurl's text) when no answer arrives.
    base::Result<hub_transport::Response> get(const std::string& url, const std::optional<std::string>& token);

    // As FileTransport says; a watch is called as body bytes arrive and about
    // once a second while none do. Any answer but 200 and 206 leaves the file
    // as it was.
    base::Result<hub_transport::FileTransfer> continueFile(const std::string& url,
                                                           const std::optional<std::string>& token,
                                                           const std::filesystem::path& path, std::uint64_t size_limit,
                                                           const hub_transport::TransferWatch& watch) override;

    // Whether `url` parses as an absolute URL.
    static bool canFormUrl(const std::string& url);

private:
    // Sets the options every request shares; the header list must outlive the request.
    void prepare(const std::string& url, curl_slist* header_list);
    // Runs the prepared request; the HTTP status of the last answer.
    base::Result<long> perform();

    CURL* handle_;
    std::chrono::seconds transfer_limit_;
};

}  // namespace http_session
