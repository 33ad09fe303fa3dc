/*
 * Runs HTTP GETs on one libcurl handle and either collects the body in a string or streams it into
 * a file that may already hold its first part. Each request takes the same path: prepare resets
 * the handle and sets the shared options, the caller adds its own callbacks, and perform blocks
 * until the answer has ended. For a file, libcurl hands header lines, body pieces and progress
 * calls to one FileSink, which chooses from the status whether to append, replace or discard. Its
 * finish then closes the file and settles the record. The handle has no lock, so a session serves
 * one request at a time.
 */
#include "hub/http_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error_names.h"

namespace http_session {
namespace {

using hub_transport::AnswerHead;
using hub_transport::FileTransfer;
using hub_transport::TransferWatch;

// libcurl takes this as a wish, not a promise, so the callbacks must work with pieces of whatever
// size they get.
constexpr long kReceiveBufferBytes = 1 << 20;
constexpr auto kSilenceLimit = std::chrono::seconds(60);

// A libcurl write callback: returning anything but the number of bytes handed over would abort the
// transfer.
std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

// Owns the header list of one request. libcurl keeps only the pointer, so the object must stay in
// scope until perform has returned. With no lines the list stays null, which adds no headers to
// libcurl's own. Copying is deleted because two owners would free the list twice.
struct HeaderList {
    explicit HeaderList(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
    }
    ~HeaderList() { curl_slist_free_all(list); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    curl_slist* list = nullptr;
};

// The Authorization header of a request, when there is a token.
std::vector<std::string> headerLines(const std::optional<std::string>& token) {
    if (!token) return {};
    return {"Authorization: Bearer " + *token};
}

// The head of an answer read into memory.
std::size_t readHead(char* data, std::size_t size, std::size_t count, void* head) {
    // libcurl passes one complete header line per call and does not end it with a null, hence the
    // view with an explicit length.
    static_cast<AnswerHead*>(head)->readLine(std::string_view(data, size * count));
    return size * count;
}

// The file a transfer continues, and what the transfer has done to it so far.
class FileSink {
public:
    // Opened without O_TRUNC, since the bytes already there are what the request continues. The
    // watch is kept by reference and must outlive the sink.
    FileSink(const std::filesystem::path& path, const TransferWatch& watch)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), watch_(watch) {
        struct stat info {};
        // The size found here is where the transfer resumes: a file of 1000 bytes gives start_
        // 1000 and later the range "1000-".
        if (fd_ >= 0 && ::fstat(fd_, &info) == 0) start_ = static_cast<std::uint64_t>(info.st_size);
        transfer_.bytes = start_;
    }
    // Closes the file only if finish has not done so; finish leaves fd_ at -1.
    ~FileSink() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool opened() const { return fd_ >= 0; }
    std::uint64_t start() const { return start_; }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<FileSink*>(self)->head_.readLine(std::string_view(data, size * count));
        return size * count;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<FileSink*>(self)->write(data, size * count);
    }

    // A nonzero return makes libcurl abort. The cancellation is stored before returning, so finish
    // reports it and not libcurl's own abort error. An empty watch never stops the transfer.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* sink = static_cast<FileSink*>(self);
        if (sink->failure_) return 1;
        if (!sink->watch_ || sink->watch_(sink->transfer_)) return 0;
        sink->failure_ = base::Error{base::errors::kTransferCancelled, "The transfer was stopped"};
        return 1;
    }

    // The transfer's record once the request has ended with `status`.
    base::Result<FileTransfer> finish(const base::Result<long>& status) {
        // The first failure wins: one recorded by a callback is the cause, and the error libcurl
        // then returns is only its consequence.
        if (!failure_ && !status) failure_ = status.error();
        // mode_ is still empty when no body byte arrived, because write is what normally sets it.
        if (!mode_ && status) {
            // An answer without a body: an empty 200 still replaces the file.
            begin(*status);
            if (*mode_ == Mode::replace && !cut()) failure_ = systemError("Cannot write the download");
        }
        // Closing can report a write error that was held back until now, so its result counts,
        // unless an earlier failure already explains the outcome.
        if (fd_ >= 0 && ::close(fd_) != 0 && !failure_) failure_ = systemError("Cannot write the download");
        fd_ = -1;
        transfer_.failure = failure_;
        return transfer_;
    }

private:
    enum class Mode { append, replace, discard };

    static base::Error systemError(const std::string& action) {
        return {"fileSystemError", action + ": " + std::strerror(errno)};
    }

    // What to do with the body of the answer whose head has been read.
    void begin(long status) {
        // Runs at most once per transfer, from the first body piece or else from finish; the mode_
        // set below marks it as done.
        head_.status = status;
        hub_transport::takeAnswer(transfer_, head_);
        // A 404 page, for example, falls to discard and so never ends up in the file.
        mode_ = status == 206 ? Mode::append : status == 200 ? Mode::replace : Mode::discard;
    }

    // An empty file is left as it is: truncating it would gain nothing, and
    // ext4 flushes a file truncated to nothing when it is closed, which
    // would make the close of a large download wait for its writeback.
    bool cut() {
        if (transfer_.bytes > 0 && ::ftruncate(fd_, 0) != 0) return false;
        if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
        // The old content no longer counts: a file of 1000 bytes replaced by 300 ends with bytes
        // at 300, not 1300.
        transfer_.bytes = 0;
        return true;
    }

    // Returns `size` when all of it is stored; anything else stops libcurl.
    std::size_t write(const char* data, std::size_t size) {
        // The first body piece decides how the whole body is treated; the head is complete by
        // then.
        if (!mode_) {
            begin(head_.status);
            // With start_ at 1000, a 206 for "bytes 0-499/1500" is refused, as appending it would
            // corrupt the file. A missing range_start also compares unequal, so a 206 without a
            // readable Content-Range is refused too.
            if (*mode_ == Mode::append && head_.range_start != start_) {
                failure_ = base::Error{base::errors::kUnexpectedRange, "The server sent another part of the file than was asked"};
                return 0;
            }
            // The descriptor was opened at offset 0, so without this seek the new bytes would
            // overwrite the start of the file.
            if (*mode_ == Mode::append && ::lseek(fd_, 0, SEEK_END) < 0) return fail("Cannot write the download");
            if (*mode_ == Mode::replace && !cut()) return fail("Cannot write the download");
        }
        // Claiming the piece as taken lets libcurl read the answer to its end instead of aborting.
        if (*mode_ == Mode::discard) return size;
        // One write may store only part of the piece: if 10000 of 16384 bytes go out, the next
        // round offers the remaining 6384. The counters advance with each write, so they still
        // match the file when a later one fails.
        for (std::size_t done = 0; done < size;) {
            const ssize_t written = ::write(fd_, data + done, size - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return fail("Cannot write the download");
            done += static_cast<std::size_t>(written);
            transfer_.bytes += static_cast<std::uint64_t>(written);
            transfer_.received += static_cast<std::uint64_t>(written);
        }
        return size;
    }

    // The 0 returned here differs from the size of the piece, which stops libcurl; failure_ keeps
    // the system's reason for finish.
    std::size_t fail(const std::string& action) {
        failure_ = systemError(action);
        return 0;
    }

    int fd_;
    const TransferWatch& watch_;
    std::uint64_t start_ = 0;
    AnswerHead head_;
    std::optional<Mode> mode_;
    FileTransfer transfer_;
    std::optional<base::Error> failure_;
};

}  // namespace

// Global setup runs once per process, however many sessions are made. A null handle is not
// reported here; get and continueFile test for it before they use it.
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

// The reset drops the range, size limit and callback pointers of the previous request, whose
// targets were locals of that call, yet keeps open connections for reuse. The url is copied by
// libcurl, the header list is not.
void HttpSession::prepare(const std::string& url, curl_slist* header_list) {
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which do not suit a program with several
    // threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kSilenceLimit.count()));
    // Silence for a minute ends the transfer; so does the whole limit.
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kSilenceLimit.count()));
    // Counts from start to end, connecting and redirects included; libcurl reads 0 as no limit.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, static_cast<long>(transfer_limit_.count()));
}

// Succeeds for any answer that arrives whole, a 404 or 500 included, so callers must look at the
// status themselves.
base::Result<long> HttpSession::perform() {
    const CURLcode code = curl_easy_perform(handle_);
    if (code == CURLE_FILESIZE_EXCEEDED) return base::fail("fileTooLarge", "the answer is larger than the limit");
    if (code != CURLE_OK) return base::fail("transportError", curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// A refusal comes back as a normal response with its status and the hub's fields. After a redirect
// these belong to the last answer, because each status line clears the head.
base::Result<hub_transport::Response> HttpSession::get(const std::string& url, const std::optional<std::string>& token) {
    if (handle_ == nullptr) return base::fail("transportError", "HTTP client unavailable");
    HeaderList header_list(headerLines(token));
    prepare(url, header_list.list);
    hub_transport::Response response;
    AnswerHead head;
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, readHead);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &response.body);
    auto status = perform();
    if (!status) return std::unexpected(status.error());
    response.status = *status;
    response.error_code = head.error_code;
    response.hub_message = head.hub_message;
    return response;
}

base::Result<FileTransfer> HttpSession::continueFile(const std::string& url, const std::optional<std::string>& token,
                                                     const std::filesystem::path& path, std::uint64_t size_limit,
                                                     const TransferWatch& watch) {
    if (handle_ == nullptr) return base::fail("transportError", "HTTP client unavailable");
    FileSink sink(path, watch);
    if (!sink.opened()) {
        return base::fail("fileSystemError", "Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    HeaderList header_list(headerLines(token));
    prepare(url, header_list.list);
    const std::string range = std::to_string(sink.start()) + "-";
    // An empty file asks for no range, so the server can answer with a plain 200 and the whole
    // body.
    if (sink.start() > 0) curl_easy_setopt(handle_, CURLOPT_RANGE, range.c_str());
    if (size_limit != 0) curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(size_limit));
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, FileSink::onHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, FileSink::onBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, FileSink::onProgress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &sink);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    auto status = perform();
    // Once the request has run, its failure travels inside the record, next to the byte counts; an
    // error result is left for the cases above, where nothing began.
    return sink.finish(status);
}

}  // namespace http_session
