#include "compat/ollama_sink.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compat/ollama_json.h"

namespace ollama {

namespace {

using nlohmann::json;

constexpr std::string_view kNdjsonHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n\r\n";
constexpr std::string_view kServerError = "500 Internal Server Error";

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

std::string_view stringOr(const json& object, const char* key, std::string_view fallback = {}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get_ref<const std::string&>();
}

// A count that is a non-negative integer; none otherwise.
std::optional<std::int64_t> countOf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    std::int64_t value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return value;
}

// {"function":{"name":…,"arguments":…}} for each named call, comma-separated;
// arguments that are no complete JSON document travel as {"raw":…}.
std::string toolCallObjects(const json& calls) {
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

// The message of an error event: {"error":{"message":…}} or {"error":"…"}.
std::optional<std::string> errorEventMessage(const json& object) {
    auto error = object.find("error");
    if (error == object.end()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
        std::string_view message = stringOr(*error, "message", "generation failed");
        return std::string(message);
    }
    return std::nullopt;
}

}  // namespace

base::Result<void> Sink::feed(std::string_view bytes) {
    pending_ += bytes;
    if (!headParsed_) readHead();
    if (headParsed_ && isSse_) consumeEvents();
    return {};
}

void Sink::readHead() {
    auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string_view head(pending_.data(), end);
    if (head.size() >= 9 && head.starts_with("HTTP/1.1 ")) {
        std::string_view rest = head.substr(9);
        status_ = std::string(rest.substr(0, rest.find("\r\n")));
    } else {
        status_ = std::string(kServerError);
    }
    isSse_ = containsIgnoringCase(head, "text/event-stream");
    pending_.erase(0, end + 4);
    headParsed_ = true;
}

void Sink::consumeEvents() {
    std::size_t end;
    while ((end = pending_.find("\n\n")) != std::string::npos) {
        std::string event = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        std::string_view rest = event;
        while (!rest.empty()) {
            auto newline = rest.find('\n');
            std::string_view line = rest.substr(0, newline);
            rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.size() < 6 || !line.starts_with("data: ")) continue;
            std::string_view payload = line.substr(6);
            if (payload != "[DONE]") consumeData(payload);
        }
    }
}

void Sink::consumeData(std::string_view payload) {
    const json chunk = json::parse(payload, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) return;
    if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
        if (auto p = countOf(*usage, "prompt_tokens")) promptTokens_ = *p;
        if (auto c = countOf(*usage, "completion_tokens")) completionTokens_ = *c;
    }
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
        if (auto message = errorEventMessage(chunk)) streamError_ = std::move(*message);
        return;
    }
    const json& choice = (*choices)[0];
    if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string())
        finishReason_ = reason->get<std::string>();

    std::string_view text, reasoning;
    const json* calls = nullptr;
    if (auto delta = choice.find("delta"); delta != choice.end()) {
        if (!delta->is_object()) return;
        text = stringOr(*delta, "content");
        reasoning = stringOr(*delta, "reasoning_content");
        if (auto tc = delta->find("tool_calls"); tc != delta->end() && tc->is_array() && !tc->empty()) calls = &*tc;
    } else {
        text = stringOr(choice, "text");
    }
    if (text.empty() && reasoning.empty() && !calls) return;
    if (!hasFirst_) {
        firstMs_ = setup_.nowMs();
        hasFirst_ = true;
    }
    const std::string toolText = calls ? toolCallObjects(*calls) : std::string();
    if (setup_.stream) {
        (void)emitLine(text, reasoning, toolText.empty() ? std::nullopt : std::optional<std::string_view>(toolText),
                       false);
        return;
    }
    content_ += text;
    thinking_ += reasoning;
    if (!toolText.empty()) {
        if (!toolCalls_.empty()) toolCalls_ += ',';
        toolCalls_ += toolText;
    }
}

void Sink::writeObject(std::string& out, std::string_view text, std::string_view thinking,
                       std::optional<std::string_view> toolCalls, bool done) {
    out += "{\"model\":";
    writeJsonString(out, setup_.model);
    out += ",\"created_at\":";
    writeJsonString(out, formatIso8601(setup_.nowMs()));
    out += setup_.isGenerate ? ",\"response\":" : ",\"message\":{\"role\":\"assistant\",\"content\":";
    writeJsonString(out, text);
    if (!thinking.empty()) {
        out += ",\"thinking\":";
        writeJsonString(out, thinking);
    }
    if (!setup_.isGenerate) {
        if (toolCalls) out += fmt::format(",\"tool_calls\":[{}]", *toolCalls);
        out += '}';
    }
    if (!done) {
        out += ",\"done\":false}";
        return;
    }
    const std::int64_t now = setup_.nowMs();
    const std::int64_t first = hasFirst_ ? firstMs_ : now;
    const auto ns = [](std::int64_t ms) { return std::max<std::int64_t>(0, ms) * 1'000'000; };
    out += fmt::format(",\"done\":true,\"done_reason\":\"{}\"", finishReason_ == "length" ? "length" : "stop");
    if (setup_.isGenerate) out += ",\"context\":[]";
    out += fmt::format(
        ",\"total_duration\":{},\"load_duration\":0,\"prompt_eval_count\":{},\"prompt_eval_duration\":{},"
        "\"eval_count\":{},\"eval_duration\":{}}}",
        ns(now - setup_.startMs), promptTokens_, ns(first - setup_.startMs), completionTokens_, ns(now - first));
}

base::Result<void> Sink::emitLine(std::string_view text, std::string_view thinking,
                                  std::optional<std::string_view> toolCalls, bool done) {
    std::string out;
    if (!headSent_) {
        headSent_ = true;
        out += kNdjsonHead;
    }
    writeObject(out, text, thinking, toolCalls, done);
    out += '\n';
    return setup_.writeRaw(out);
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
    if (!headParsed_) return sendError(kServerError, "empty upstream response");
    const std::string status = status_.value_or(std::string(kServerError));
    if (!status.starts_with("200")) return sendError(status, extractErrorMessage().value_or("upstream error"));
    // A generation that failed after the stream began is no success.
    if (streamError_) return fail(*streamError_);
    if (setup_.stream) return emitLine({}, {}, std::nullopt, true);
    std::string body;
    writeObject(body, content_, thinking_,
                toolCalls_.empty() ? std::nullopt : std::optional<std::string_view>(toolCalls_), true);
    return sendHttpJson("200 OK", body);
}

}  // namespace ollama
