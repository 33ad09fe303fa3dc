/*
 * Takes in the HTTP response of an OpenAI-style handler and rewrites it as an Ollama response.
 * Bytes gather in pending_ until the head is complete; an SSE body is then cut into events, while
 * another body stays there for finish to search for an error message. Each event passes through
 * consumeData to takeText, which writes an NDJSON line when streaming and collects the text
 * otherwise. event and streamText are shortcuts, open only after an SSE head and with no partial
 * event waiting. finish comes last and sends the closing object or the error.
 */
#include "compat/ollama_sink.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "compat/ollama_chunk.h"
#include "compat/ollama_json.h"

namespace ollama {

namespace {

using nlohmann::json;
using nlohmann::literals::operator""_json_pointer;

constexpr std::string_view kNdjsonHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n\r\n";
constexpr std::string_view kServerError = "500 Internal Server Error";

// The view points into the object's own string, so it holds only while the object lives unchanged.
std::string_view stringOr(const json& object, const char* key, std::string_view fallback = {}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get_ref<const std::string&>();
}

// {"function":{"name":…,"arguments":…}} for each named call of the event's
// delta, comma-separated; arguments that are no complete JSON document travel
// as {"raw":…}.
std::string toolCallObjects(std::string_view payload) {
    // Parsing runs without exceptions; a broken payload gives a discarded value, which is no
    // object and so yields no calls.
    const json chunk = json::parse(payload, nullptr, false);
    if (!chunk.is_object()) return {};
    const json calls = chunk.value("/choices/0/delta/tool_calls"_json_pointer, json::array());
    std::string out;
    for (const json& call : calls) {
        if (!call.is_object()) continue;
        auto function = call.find("function");
        if (function == call.end() || !function->is_object()) continue;
        std::string_view name = stringOr(*function, "name");
        if (name.empty()) continue;
        std::string_view arguments = stringOr(*function, "arguments", "{}");
        if (!out.empty()) out += ',';
        out += "{\"function\":{\"name\":";
        writeJsonString(out, name);
        out += ",\"arguments\":";
        // The arguments arrive as a string that holds JSON. A complete document is spliced in as
        // it is, so the client sees an object; the cut-off text {"city": would break the line and
        // is wrapped as a raw string.
        if (json::accept(arguments)) {
            out += arguments;
        } else {
            out += "{\"raw\":";
            writeJsonString(out, arguments);
            out += '}';
        }
        out += "}}";
    }
    return out;
}

}  // namespace

base::Result<void> Sink::event(std::string_view name, std::string_view data) {
    // Data on one line can go straight to consumeData without being framed and cut apart again.
    // Bytes waiting in pending_ came earlier and must keep their place, so in that case the base
    // class takes the event.
    const bool oneLine = data.find('\n') == std::string_view::npos && data.find('\r') == std::string_view::npos;
    if (!headParsed_ || !isSse_ || !pending_.empty() || !oneLine)
        return ByteSink::event(name, data);
    if (data != "[DONE]") consumeData(data);
    return {};
}

std::string_view Sink::createdAt() {
    const std::int64_t now = setup_.nowMs();
    // Lines written within the same millisecond reuse the formatted text. The returned view is
    // good until a later call sees a new time.
    if (now != createdMs_) {
        createdMs_ = now;
        createdText_ = formatIso8601(now);
    }
    return createdText_;
}

base::Result<void> Sink::feed(std::string_view bytes) {
    pending_ += bytes;
    // One piece may hold both the head and the first events, so the events are looked at right
    // after the head is read, in the same call.
    if (!headParsed_) readHead();
    if (headParsed_ && isSse_) consumeEvents();
    return {};
}

void Sink::readHead() {
    auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string_view head(pending_.data(), end);
    if (head.size() >= 9 && head.starts_with("HTTP/1.1 ")) {
        // "HTTP/1.1 404 Not Found" leaves "404 Not Found", the form that sendHttpJson puts back
        // behind the protocol.
        std::string_view rest = head.substr(9);
        status_ = std::string(rest.substr(0, rest.find("\r\n")));
    } else {
        status_ = std::string(kServerError);
    }
    isSse_ = base::containsIgnoringCase(head, "text/event-stream");
    // The 4 bytes of the blank line go too, so that pending_ now starts with the body.
    pending_.erase(0, end + 4);
    headParsed_ = true;
}

void Sink::consumeEvents() {
    std::size_t end;
    // An event counts as complete at its blank line; a partial one stays in pending_ for the next
    // feed.
    while ((end = pending_.find("\n\n")) != std::string::npos) {
        // Copied out before the erase, because the views cut from it below must stay valid while
        // consumeData runs.
        std::string event = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        std::string_view rest = event;
        while (!rest.empty()) {
            auto newline = rest.find('\n');
            std::string_view line = rest.substr(0, newline);
            rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
            line = base::trimRight(line, "\r");
            if (line.size() < 6 || !line.starts_with("data: ")) continue;
            std::string_view payload = line.substr(6);
            if (payload != "[DONE]") consumeData(payload);
        }
    }
}

void Sink::consumeData(std::string_view payload) {
    std::optional<Chunk> chunk = readChunk(payload);
    if (!chunk) return;
    // Counts replace earlier ones and are not added up, so the last reported value stands. They
    // are read before the check for a choice, since a chunk may carry usage and no choice at all.
    if (chunk->promptTokens) promptTokens_ = *chunk->promptTokens;
    if (chunk->completionTokens) completionTokens_ = *chunk->completionTokens;
    if (!chunk->choiceIsObject) {
        // The error is only remembered here; finish reports it once the stream is over.
        if (chunk->error) streamError_ = std::move(*chunk->error);
        else if (chunk->errorObject) streamError_ = "generation failed";
        return;
    }
    // Stored ahead of the return for empty deltas, because a finish reason often comes in a chunk
    // without text.
    if (chunk->finishReason) finishReason_ = std::move(chunk->finishReason);

    std::string_view text, reasoning;
    bool calls = false;
    switch (chunk->delta) {
        case Chunk::Delta::object:
            text = chunk->content;
            reasoning = chunk->reasoning;
            calls = chunk->toolCalls;
            break;
        // A chunk without a delta carries its text directly in the choice, as text completions do.
        case Chunk::Delta::absent: text = chunk->text; break;
        case Chunk::Delta::other: return;
    }
    // A chunk with nothing to show, such as one that only names the role, writes no line and does
    // not start the clock of the first token.
    if (text.empty() && reasoning.empty() && !calls) return;
    takeText(text, reasoning, calls ? toolCallObjects(payload) : std::string());
}

bool Sink::streamText(const http::StreamText& text) {
    // False means that nothing was taken and the text has to come by another way; empty text is
    // accepted and ignored.
    if (!headParsed_ || !isSse_ || !pending_.empty()) return false;
    if (!text.content.empty() || !text.reasoning.empty()) takeText(text.content, text.reasoning, {});
    return true;
}

void Sink::takeText(std::string_view text, std::string_view thinking, std::string_view toolCalls) {
    // The time of the first output splits the total into prompt evaluation and generation in
    // writeObject.
    if (!hasFirst_) {
        firstMs_ = setup_.nowMs();
        hasFirst_ = true;
    }
    if (setup_.stream) {
        (void)emitLine(text, thinking, toolCalls.empty() ? std::nullopt : std::optional<std::string_view>(toolCalls),
                       false);
        return;
    }
    content_ += text;
    thinking_ += thinking;
    // The pieces are joined with commas only; writeObject adds the brackets around them.
    if (!toolCalls.empty()) {
        if (!toolCalls_.empty()) toolCalls_ += ',';
        toolCalls_ += toolCalls;
    }
}

void Sink::writeObject(std::string& out, std::string_view text, std::string_view thinking,
                       std::optional<std::string_view> toolCalls, bool done) {
    out += "{\"model\":";
    writeJsonString(out, setup_.model);
    out += ",\"created_at\":";
    writeJsonString(out, createdAt());
    out += setup_.isGenerate ? ",\"response\":" : ",\"message\":{\"role\":\"assistant\",\"content\":";
    writeJsonString(out, text);
    if (!thinking.empty()) {
        out += ",\"thinking\":";
        writeJsonString(out, thinking);
    }
    // Closes the message object that only a chat answer opens. For generate the text is a plain
    // member, and tool calls are left out.
    if (!setup_.isGenerate) {
        if (toolCalls) out += fmt::format(",\"tool_calls\":[{}]", *toolCalls);
        out += '}';
    }
    if (!done) {
        out += ",\"done\":false}";
        return;
    }
    const std::int64_t now = setup_.nowMs();
    // Without any output the whole time counts as prompt evaluation. With start 1000, first 1200
    // and now 1700 ms, the total is 700000000 ns, the prompt 200000000 and the generation
    // 500000000.
    const std::int64_t first = hasFirst_ ? firstMs_ : now;
    // A clock that steps back gives 0 instead of a negative duration.
    const auto ns = [](std::int64_t ms) { return std::max<std::int64_t>(0, ms) * 1'000'000; };
    // Every reason other than "length", a missing one included, is reported as "stop".
    out += fmt::format(",\"done\":true,\"done_reason\":\"{}\"", finishReason_ == "length" ? "length" : "stop");
    if (setup_.isGenerate) out += ",\"context\":[]";
    out += fmt::format(
        ",\"total_duration\":{},\"load_duration\":0,\"prompt_eval_count\":{},\"prompt_eval_duration\":{},"
        "\"eval_count\":{},\"eval_duration\":{}}}",
        ns(now - setup_.startMs), promptTokens_, ns(first - setup_.startMs), completionTokens_, ns(now - first));
}

base::Result<void> Sink::emitLine(std::string_view text, std::string_view thinking,
                                  std::optional<std::string_view> toolCalls, bool done) {
    line_.clear();
    // The head travels in the same write as the first line. From then on fail can only append an
    // error line.
    if (!headSent_) {
        headSent_ = true;
        line_ += kNdjsonHead;
    }
    writeObject(line_, text, thinking, toolCalls, done);
    line_ += '\n';
    return setup_.writeRaw(line_);
}

base::Result<void> Sink::sendHttpJson(std::string_view status, std::string_view body) {
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Access-Control-Allow-Origin: *\r\n\r\n",
        status, body.size());
    out += body;
    return setup_.writeRaw(out);
}

base::Result<void> Sink::sendError(std::string_view status, std::string_view message) {
    std::string body = "{\"error\":";
    writeJsonString(body, message);
    body += '}';
    return sendHttpJson(status, body);
}

std::optional<std::string> Sink::extractErrorMessage() const {
    // The head has been erased and a body that is not SSE is never consumed, so pending_ holds
    // that whole body here.
    const json body = json::parse(pending_, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return std::nullopt;
    auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

base::Result<void> Sink::fail(std::string_view message) {
    if (!headSent_) return sendError(kServerError, message);
    std::string line = "{\"error\":";
    writeJsonString(line, message);
    line += "}\n";
    return setup_.writeRaw(line);
}

base::Result<void> Sink::finish() {
    // Reached when no bytes came or the head never got its blank line.
    if (!headParsed_) return sendError(kServerError, "empty upstream response");
    const std::string status = status_.value_or(std::string(kServerError));
    // An error keeps the status of the handler, and only its message is put into Ollama's form.
    if (!status.starts_with("200")) return sendError(status, extractErrorMessage().value_or("upstream error"));
    // A generation that failed after the stream began is no success.
    if (streamError_) return fail(*streamError_);
    // The text has already gone out line by line, so the closing line carries just the reason, the
    // counts and the times.
    if (setup_.stream) return emitLine({}, {}, std::nullopt, true);
    std::string body;
    // Without calls the tool_calls member is left out, not written as an empty list.
    writeObject(body, content_, thinking_,
                toolCalls_.empty() ? std::nullopt : std::optional<std::string_view>(toolCalls_), true);
    return sendHttpJson("200 OK", body);
}

}  // namespace ollama
