#pragma once
// How a media job talks to its client while it runs: the job's stream
// context (progress and preview events when the client asked for a stream,
// and the cancel probe of the client socket), and the error event.
#include <optional>
#include <string_view>

#include "http/server_conn.h"
#include "models/media_engines.h"

namespace gen_sse {

// The head of an event-stream answer.
inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n\r\n";

// Progress events longer than this are dropped; previews longer than kPreviewBytes.
inline constexpr std::size_t kProgressEventBytes = 256;
inline constexpr std::size_t kPreviewBytes = 2 * 1024 * 1024;

class StreamCtx : public gen::ProgressHooks {
public:
    StreamCtx(http::Conn& conn, bool stream) : conn_(conn), stream_(stream) {}

    // data: {"type":"progress","stage":..,"step":..,"total":..} while streaming;
    // a failed write marks the client gone.
    void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) override;
    // data: {"type":"preview",..,"fmt":"jpeg","data":<base64>} while streaming and the client is there.
    void preview(const Preview& preview) override;
    // True once the client has gone: sticky, else a non-blocking probe of the
    // socket (error, hang-up, or an orderly close seen by a one-byte peek).
    bool cancelled() override;

    bool streaming() const { return stream_; }

private:
    http::Conn& conn_;
    bool stream_;
    bool cancelled_ = false;
};

// The value behind the body's first "fast" (past tabs, spaces and colons):
// true for the four bytes true, false for the five bytes false, else none.
std::optional<bool> bodyBool(std::string_view body);

// data: {"type":"error","message":<escaped, at most 512 bytes>}; write failures are ignored.
void sendError(http::Conn& conn, std::string_view message);

}  // namespace gen_sse
