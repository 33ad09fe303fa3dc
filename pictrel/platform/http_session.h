#pragma once
// An HTTP client session: GET requests answered in memory, and GET requests
// whose body continues a file on disk. One connection is kept and
// reused for the requests of a session. Redirects are followed; only http
// and https are spoken.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

typedef void CURL;
struct curl_slist;

namespace http_session {

struct Response {
    long status = 0;
    std::string body;
};

// What a transfer into a file did to it.
struct FileTransfer {
    // The status of the answer whose body was written, or of the last answer
    // when none was; 0 until an answer arrives.
    long status = 0;
    std::uint64_t bytes = 0;     // the file's size now
    std::uint64_t received = 0;  // body bytes this transfer wrote
    // The whole resource's size, from Content-Range (206, 416) or from the
    // Content-Length of a 200; none when the server did not say.
    std::optional<std::uint64_t> total;
    // Whether the server takes byte ranges for the resource: it answered 206
    // or said "Accept-Ranges: bytes".
    bool rangesAccepted = false;
    // Why the transfer broke off: "transportError", "fileSystemError",
    // "unexpectedRange" (a 206 that does not start where the file ends) or
    // "cancelled" (the watcher said stop). The file keeps what arrived.
    std::optional<base::Error> failure;
};

// Called while a transfer runs: as body bytes arrive, and about once a second
// while none do. Returning false stops the transfer.
using TransferWatch = std::function<bool(const FileTransfer&)>;

class HttpSession {
public:
    // transfer_limit: the longest one whole transfer may take.
    explicit HttpSession(std::chrono::seconds transfer_limit);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // `headers` are whole header lines ("Name: value"). `timeout` is the
    // longest the server may stay silent (connecting or sending nothing).
    // Fails with "transportError" when no answer arrives.
    base::Result<Response> get(const std::string& url, const std::vector<std::string>& headers,
                               std::chrono::seconds timeout);

    // Continues the file at `path` (made when missing): asks for the bytes
    // from its size on ("Range: bytes=N-") unless it is empty. A 206 from
    // there is appended; a 200 replaces the file's content; any other answer
    // leaves the file as it was. Fails only when the file cannot be opened.
    base::Result<FileTransfer> fetchInto(const std::string& url, const std::vector<std::string>& headers,
                                         std::chrono::seconds timeout, const std::filesystem::path& path,
                                         const TransferWatch& watch = {});

    // Whether `url` parses as an absolute URL.
    static bool canFormUrl(const std::string& url);

private:
    // Sets the options every request shares; the header list must outlive the request.
    void prepare(const std::string& url, curl_slist* header_list, std::chrono::seconds timeout);
    // Runs the prepared request; the HTTP status of the last answer.
    base::Result<long> perform();

    CURL* handle_;
    std::chrono::seconds transfer_limit_;
};

}  // namespace http_session
