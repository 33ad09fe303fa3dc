#pragma once
// The Ollama output converter. While an OpenAI handler answers an Ollama
// request, the connection hands every byte it writes to Sink::feed; the sink
// reads the HTTP head, decodes the event stream as events complete and writes
// Ollama NDJSON lines (streamed) or gathers one JSON object (whole reply),
// through its own raw writer. finish() writes the last line or the reply.
//
//   ollama::Sink sink({.model = "vantor", .stream = true, .writeRaw = toClient, .nowMs = clock, .startMs = clock()});
//   conn.attach(&sink);
//   auto handled = openAiHandler(ctx);
//   conn.attach(nullptr);
//   if (handled) sink.finish();
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/output_sink.h"

namespace ollama {

struct SinkSetup {
    std::string model;       // echoed in every reply object
    bool isGenerate = false; // response lines (/api/generate) rather than message lines (/api/chat)
    bool stream = true;      // NDJSON lines rather than one JSON object
    std::function<base::Result<void>(std::string_view)> writeRaw;  // to the client, flushed
    std::function<std::int64_t()> nowMs;                            // wall-clock milliseconds
    std::int64_t startMs = 0;
};

class Sink : public http::OllamaSink {
public:
    explicit Sink(SinkSetup setup) : setup_(std::move(setup)) {}

    // Consumes bytes the OpenAI handler wrote. A failed client write is not reported.
    base::Result<void> feed(std::string_view bytes) override;
    // One event: read at once when nothing is pending and its data is one
    // line, else fed as its framed bytes. The lines written are the same.
    base::Result<void> event(std::string_view name, std::string_view data) override;
    // A token chunk's text, taken straight into its line when the event
    // stream's head was read and nothing is pending (the line is the one its
    // event would give); false otherwise, and the writer sends the event.
    bool streamText(const http::StreamText& text) override;
    // Writes the done line, the whole reply or the error reply; the result of that write.
    base::Result<void> finish();
    // Writes {"error":…} as the last line when the NDJSON head is out, else
    // answers 500 with it (for a handler that failed without an answer of its own).
    base::Result<void> fail(std::string_view message);

    bool headSent() const { return headSent_; }

private:
    void readHead();
    void consumeEvents();
    void consumeData(std::string_view payload);
    // One chunk's text: a streamed line, or kept for the whole reply.
    void takeText(std::string_view text, std::string_view thinking, std::string_view toolCalls);
    base::Result<void> emitLine(std::string_view text, std::string_view thinking,
                                std::optional<std::string_view> toolCalls, bool done);
    void writeObject(std::string& out, std::string_view text, std::string_view thinking,
                     std::optional<std::string_view> toolCalls, bool done);
    base::Result<void> sendHttpJson(std::string_view status, std::string_view body);
    base::Result<void> sendError(std::string_view status, std::string_view message);
    std::optional<std::string> extractErrorMessage() const;
    // The time text of now, formatted again only when the millisecond changed.
    std::string_view createdAt();

    SinkSetup setup_;
    std::string pending_;
    std::optional<std::string> status_;
    std::optional<std::string> finishReason_;
    std::optional<std::string> streamError_;  // the message of an error event in the stream
    std::int64_t promptTokens_ = 0;
    std::int64_t completionTokens_ = 0;
    std::string content_, thinking_, toolCalls_;
    std::int64_t firstMs_ = 0;
    bool hasFirst_ = false;
    bool headParsed_ = false;
    bool isSse_ = false;
    bool headSent_ = false;
    std::string line_;  // the line being written
    std::int64_t createdMs_ = -1;
    std::string createdText_;
};

}  // namespace ollama
