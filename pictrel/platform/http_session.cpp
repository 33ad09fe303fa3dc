#include "platform/http_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace http_session {
namespace {

constexpr long kReceiveBufferBytes = 1 << 20;

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// Writes everything or reports a short count, which makes libcurl stop.
std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* sink) {
    const int fd = *static_cast<int*>(sink);
    const std::size_t total = size * count;
    std::size_t done = 0;
    while (done < total) {
        const ssize_t written = ::write(fd, data + done, total - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return done;
        done += static_cast<std::size_t>(written);
    }
    return total;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

HttpSession::HttpSession(std::chrono::seconds transfer_limit) : transfer_limit_(transfer_limit) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
}

HttpSession::~HttpSession() { curl_easy_cleanup(handle_); }

bool HttpSession::canFormUrl(const std::string& url) {
    CURLU* parsed = curl_url();
    const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    return ok;
}

base::Result<long> HttpSession::perform(const std::string& url, const std::vector<std::string>& headers,
                                        std::chrono::seconds timeout, void* sink,
                                        std::size_t (*write)(char*, std::size_t, std::size_t, void*)) {
    if (handle_ == nullptr) return base::fail("transportError", "HTTP client unavailable");
    HeaderList header_list;
    for (const std::string& line : headers) header_list.list = curl_slist_append(header_list.list, line.c_str());

    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
    // Silence for `timeout` seconds ends the transfer; so does the whole limit.
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, static_cast<long>(transfer_limit_.count()));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, sink);

    const CURLcode code = curl_easy_perform(handle_);
    if (code != CURLE_OK) return base::fail("transportError", curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

base::Result<Response> HttpSession::get(const std::string& url, const std::vector<std::string>& headers,
                                        std::chrono::seconds timeout) {
    Response response;
    auto status = perform(url, headers, timeout, &response.body, appendToString);
    if (!status) return std::unexpected(status.error());
    response.status = *status;
    return response;
}

base::Result<Download> HttpSession::download(const std::string& url, const std::vector<std::string>& headers,
                                             std::chrono::seconds timeout, const std::filesystem::path& folder) {
    std::string name = (folder / ".download-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return base::fail("fileSystemError", "Cannot create a file in " + folder.string() + ": " + std::strerror(errno));
    int sink = fd;
    auto status = perform(url, headers, timeout, &sink, writeToFile);
    const bool closed = ::close(fd) == 0;
    Download download;
    if (status && *status == 200 && closed) {
        download.status = 200;
        download.file = name;
        return download;
    }
    std::filesystem::remove(name);
    if (!status) return std::unexpected(status.error());
    if (!closed) return base::fail("fileSystemError", "Cannot write " + name);
    download.status = *status;
    return download;
}

}  // namespace http_session
