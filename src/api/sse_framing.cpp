#include "api/sse_framing.h"

#include <ctime>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "api/request_diagnostics.h"
#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

std::string deltaJson(const Delta& d) {
    std::string out = "{";
    auto add = [&](std::string_view member) {
        if (out.size() > 1) out += ',';
        out += member;
    };
    if (d.role) add(R"("role":")" + *d.role + "\"");
    if (d.content) add(R"("content":)" + http::jsonEscape(*d.content));
    if (d.reasoningContent) add(R"("reasoning_content":)" + http::jsonEscape(*d.reasoningContent));
    if (d.toolCalls) add(R"("tool_calls":)" + *d.toolCalls);
    return out + "}";
}

// A token chunk that carries text and nothing else.
bool isTextOnly(const Delta& d, const std::optional<Finish>& finish, const std::optional<std::string>& logprobs) {
    return !d.role && !d.toolCalls && !finish && !logprobs && (d.content || d.reasoningContent);
}

}  // namespace

std::string chunkJson(std::uint64_t id, std::string_view model, const Delta& delta,
                      const std::optional<Finish>& finish, const std::optional<std::string>& logprobs) {
    std::string escapedModel = http::jsonEscape(model);
    std::string finishValue = "null";
    if (finish) {
        finishValue = "\"" + finish->reason + "\"";
        if (finish->reason == "length" && finish->detail == "repetition_loop")
            finishValue += R"(,"finish_details":{"type":"repetition_loop"})";
    }
    std::string lp = logprobs ? R"(,"logprobs":)" + *logprobs : std::string();
    return fmt::format(
        R"({{"id":"chatcmpl-{}","object":"chat.completion.chunk","created":{},"model":{},"system_fingerprint":"vantor","choices":[{{"index":0,"delta":{},"finish_reason":{}{}}}],"usage":null}})",
        id, static_cast<long long>(std::time(nullptr)), escapedModel, deltaJson(delta), finishValue, lp);
}

base::Result<void> sendSSEData(http::Conn& conn, std::string_view json) {
    logHttpSseData(json);
    return conn.event({}, json);
}

base::Result<void> sendSSEChunk(http::Conn& conn, std::uint64_t id, std::string_view model, const Delta& delta,
                                const std::optional<Finish>& finish, const std::optional<std::string>& logprobs) {
    if (isTextOnly(delta, finish, logprobs)) {
        http::StreamText text;
        if (delta.content) text.content = *delta.content;
        if (delta.reasoningContent) text.reasoning = *delta.reasoningContent;
        if (conn.streamText(text)) return {};
    }
    return sendSSEData(conn, chunkJson(id, model, delta, finish, logprobs));
}

base::Result<void> sendStreamKeepalive(http::Conn& conn) {
    return conn.streamBytes(kKeepalive);
}

base::Result<void> beatStreamKeepalive(http::Conn& conn) {
    std::int64_t now = http::monotonicMs();
    if (now - conn.lastWriteMs < static_cast<std::int64_t>(conn.keepAliveMs)) return {};
    auto sent = sendStreamKeepalive(conn);
    if (sent) conn.stampWrite();
    return sent;
}

}  // namespace api
