#pragma once
// Where a connection's answer goes. Handlers and writers hand over complete
// responses, stream framing and events; the connection's own sink frames them
// for the socket. A byte converter (the Ollama output converter) or a bridge
// (the Responses WebSocket) is attached to the connection in its place while
// it runs, so no writer needs to know which one it writes to.
#include <string_view>

#include "base/error.h"

namespace http {

// The text of one token chunk of an event stream: a chat delta's content or
// reasoning, or a completion's text. Nothing else rides on such a chunk.
struct StreamText {
    std::string_view content;
    std::string_view reasoning;
};

class OutputSink {
public:
    virtual ~OutputSink() = default;
    // One complete response: its framed head, then its body.
    virtual base::Result<void> response(std::string_view head, std::string_view body) = 0;
    // Stream framing that is no event: the stream head, keep-alive comments, the end marker.
    virtual base::Result<void> streamBytes(std::string_view bytes) = 0;
    // One event: "event: <name>\ndata: <data>\n\n", or "data: <data>\n\n" for an unnamed one.
    virtual base::Result<void> event(std::string_view name, std::string_view data) = 0;
    // Offered by a stream writer before it builds a token chunk's event: a
    // sink that reads token chunks for their text alone (the Ollama output
    // converter) takes it and returns true, and the event is not written.
    virtual bool streamText(const StreamText&) { return false; }
};

// A sink that frames everything into bytes, written in order; each call ends with a flush.
class ByteSink : public OutputSink {
public:
    base::Result<void> response(std::string_view head, std::string_view body) override;
    base::Result<void> streamBytes(std::string_view bytes) override;
    base::Result<void> event(std::string_view name, std::string_view data) override;

protected:
    virtual base::Result<void> write(std::string_view bytes) = 0;
    virtual base::Result<void> flush() = 0;
};

// Receives complete response bodies and event data, one text message each,
// while a Responses WebSocket turn runs; stream framing is not sent.
class WsBridge : public OutputSink {
public:
    virtual base::Result<void> sendText(std::string_view text) = 0;

    base::Result<void> response(std::string_view head, std::string_view body) override;
    base::Result<void> streamBytes(std::string_view bytes) override;
    base::Result<void> event(std::string_view name, std::string_view data) override;
};

// Receives every byte written while an Ollama-dialect request runs; it
// converts them and writes to the socket itself.
class OllamaSink : public ByteSink {
public:
    virtual base::Result<void> feed(std::string_view bytes) = 0;

protected:
    base::Result<void> write(std::string_view bytes) override { return feed(bytes); }
    base::Result<void> flush() override { return {}; }
};

}  // namespace http
