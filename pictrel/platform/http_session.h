#pragma once
// An HTTP client session: GET requests answered in memory, and GET requests
// whose body is streamed into a temporary file. One connection is kept and
// reused for the requests of a session. Redirects are followed; only http
// and https are spoken.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

typedef void CURL;

namespace http_session {

struct Response {
    long status = 0;
    std::string body;
};

struct Download {
    long status = 0;
    // The temporary file holding the body; set only for status 200, and then
    // the caller's to move or remove.
    std::filesystem::path file;
};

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

    // The same, with the body streamed into a new hidden file in `folder`.
    base::Result<Download> download(const std::string& url, const std::vector<std::string>& headers,
                                    std::chrono::seconds timeout, const std::filesystem::path& folder);

    // Whether `url` parses as an absolute URL.
    static bool canFormUrl(const std::string& url);

private:
    base::Result<long> perform(const std::string& url, const std::vector<std::string>& headers,
                               std::chrono::seconds timeout, void* sink, std::size_t (*write)(char*, std::size_t, std::size_t, void*));

    CURL* handle_;
    std::chrono::seconds transfer_limit_;
};

}  // namespace http_session
