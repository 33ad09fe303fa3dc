#pragma once
// How the hub client moves bytes: what an answer's head says, the record of
// a request that continues a file on disk, and the transport interface the
// resumable transfer (file_fetch) runs over. Its two implementations are the
// curl program (curl_transport, the server's pulls) and a libcurl session
// (http_session, the image program's downloads).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hub_transport {

// What the head of one answer said about its body and, for a refusal, the
// hub's own account of it.
struct AnswerHead {
    long status = 0;
    std::optional<std::uint64_t> range_start;  // "Content-Range: bytes S-E/T"
    std::optional<std::uint64_t> range_total;  // T, also of "bytes */T"
    std::optional<std::uint64_t> length;       // Content-Length
    bool accepts_ranges = false;               // "Accept-Ranges: bytes"
    std::string error_code;                    // X-Error-Code
    std::string hub_message;                   // X-Error-Message

    // Takes one line of the head as it arrives: a status line starts a new
    // head (the answer after a redirect), a header line is taken by name.
    void readLine(std::string_view line);
    // Takes one header by its lower-case name; others are ignored.
    void take(std::string_view name, std::string_view value);
};

// An answer read whole into memory.
struct Response {
    long status = 0;
    std::string body;
    std::string error_code, hub_message;  // as in AnswerHead
};

// What one request that continues a file did to it.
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
    std::string error_code, hub_message;  // the hub's, of the last answer
    // Why the transfer broke off before its answer ended: "transportError"
    // (the detail is the transport's own text), "fileTooLarge" (the body
    // passed the size limit), "fileSystemError", "unexpectedRange" (a 206
    // that does not start where the file ends) or "cancelled" (the watcher
    // said stop). The file keeps what arrived.
    std::optional<base::Error> failure;
};

// The record's status, size, range and hub fields from the head of the
// answer whose body the file takes.
void takeAnswer(FileTransfer& transfer, const AnswerHead& head);

// Called while a transfer runs, as body bytes arrive or at least every few
// hundred milliseconds; returning false stops the transfer ("cancelled").
using TransferWatch = std::function<bool(const FileTransfer&)>;

class FileTransport {
public:
    virtual ~FileTransport() = default;

    // Continues the file at `path` (made when missing, with its folders when
    // the transport makes them) from its size on, asking for "Range:
    // bytes=N-" unless it is empty. A 206 from there is appended; a 200
    // (a server that ignored the range) replaces the file's content in the
    // libcurl session and is refused by the curl program ("transportError",
    // it cannot resume) with the file left as it was. A body
    // announced larger than `size_limit` bytes (0: no limit) is refused
    // before it is written ("fileTooLarge"). A refusal (400 and up) leaves
    // the file as it was. The token goes in an Authorization header.
    // Fails only when the transfer cannot begin (the file cannot be opened,
    // the transport cannot start).
    virtual base::Result<FileTransfer> continueFile(const std::string& url, const std::optional<std::string>& token,
                                                    const std::filesystem::path& path, std::uint64_t size_limit,
                                                    const TransferWatch& watch) = 0;
};

}  // namespace hub_transport
