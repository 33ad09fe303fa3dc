#include "compat/responses_completion.h"

#include "api/chat_generation.h"
#include "api/chat_tools.h"
#include "api/request_diagnostics.h"
#include "api/sse_framing.h"
#include "api/streaming_token_source.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "compat/response_store.h"
#include "http/server_response.h"
#include "reply/reasoning.h"

namespace responses {
namespace {

// Whether the request's "tools" declares a flat function tool of that name.
bool declared(const Json& body, std::string_view name) {
    auto tools = body.find("tools");
    if (tools == body.end() || !tools->is_array()) return false;
    for (const auto& tool : *tools) {
        if (!tool.is_object()) continue;
        auto type = tool.find("type");
        auto own = tool.find("name");
        if (type != tool.end() && *type == "function" && own != tool.end() && own->is_string() &&
            own->get_ref<const std::string&>() == name)
            return true;
    }
    return false;
}

// The output array and the closing events of a stream, item by item.
class OutputItems {
public:
    OutputItems(http::Conn& conn, EventCounter* events) : conn_(conn), events_(events) {}

    base::Result<void> reasoning(const LiveItems& live, std::string_view text) {
        std::string id = live.reasoningStarted ? live.reasoningId : makeId("rs");
        separate();
        appendReasoningItem(out_, id, text);
        index_ = 1;
        if (!events_) return {};
        if (live.reasoningStarted) return emitReasoningEnd(conn_, *events_, {live.reasoningIndex, id}, text);
        return emitReasoningEvents(conn_, *events_, {0, id}, text);
    }

    base::Result<void> functionCall(const reply::ParsedToolCall& call, const std::string& callId) {
        std::string id = makeId("fc");
        separate();
        appendFunctionCallItem(out_, id, callId, call.name, call.arguments);
        std::uint32_t at = index_++;
        if (!events_) return {};
        return emitFunctionCallEvents(conn_, *events_, {at, id}, callId, call.name, call.arguments);
    }

    base::Result<void> message(const LiveItems& live, std::string_view text) {
        std::string id = live.messageStarted ? live.messageId : makeId("msg");
        separate();
        appendOutputTextMessage(out_, id, text);
        if (!events_) return {};
        if (live.messageStarted) return emitMessageEnd(conn_, *events_, {live.messageIndex, id}, text);
        return emitMessageEvents(conn_, *events_, {index_, id}, text);
    }

    std::string array() const { return "[" + out_ + "]"; }

private:
    void separate() {
        if (!out_.empty()) out_ += ',';
    }

    http::Conn& conn_;
    EventCounter* events_;
    std::string out_;
    std::uint32_t index_ = 0;
};

}  // namespace

std::vector<reply::ParsedToolCall> acceptDeclaredCalls(const Json& body, std::vector<reply::ParsedToolCall> calls) {
    std::vector<reply::ParsedToolCall> kept;
    for (auto& call : calls) {
        if (!declared(body, call.name)) {
            base::logging::warn("[responses] dropping undeclared tool call: {}", base::logging::escaped(call.name));
            continue;
        }
        if (!isJsonObjectString(call.arguments)) {
            base::logging::warn("[responses] dropping tool call with non-object arguments: {}", base::logging::escaped(call.name));
            continue;
        }
        kept.push_back(std::move(call));
    }
    return kept;
}

bool isJsonObjectString(std::string_view text) { return Json::parse(text, nullptr, false).is_object(); }

base::Result<void> completeTurn(http::Conn& conn, const api::ChatEngine& engine, const Turn& turn,
                                const GenerationResult& g, const LiveItems& live, EventCounter* events) {
    const TurnSettings& s = turn.settings;
    bool incomplete = g.finishReason == "length";
    std::optional<std::string> reasoning;
    if (!g.reply.reasoning.empty()) reasoning = g.reply.reasoning;
    const std::string& answer = g.reply.content;
    std::vector<reply::ParsedToolCall> calls;
    if (s.toolsInForce) calls = acceptDeclaredCalls(s.body, g.reply.calls);

    OutputItems items(conn, events);
    if (reasoning)
        if (auto w = items.reasoning(live, *reasoning); !w) return w;
    std::vector<chat::ToolCall> stored;
    for (const auto& call : calls) {
        std::string callId = makeId("call");
        if (auto w = items.functionCall(call, callId); !w) return w;
        stored.push_back(chat::ToolCall{callId, call.name, call.arguments});
    }
    if (calls.empty())
        if (auto w = items.message(live, answer); !w) return w;

    std::string status = incomplete ? "incomplete" : "completed";
    EnvelopeFigures figures{g.promptTokens, g.generatedTokens, g.cachedTokens, 0, g.prefillNs, g.decodeNs,
                            turn.tokenizeNs};
    if (reasoning)
        figures.reasoningTokens = static_cast<std::uint32_t>(engine.encodeText(*reasoning).size());
    std::string output = items.array();
    std::string object = buildResponsesEnvelope(
        {turn.idJson, turn.modelJson, status, output, /*completed=*/true, incomplete}, figures, turn.echo);

    if (s.store)
        storeResponse(responseStore(), FinishedTurn{turn.id, s.model, status, object, &turn.messages, answer,
                                                    reasoning, std::move(stored)});

    if (!events) return http::sendResponse(conn, "200 OK", "application/json", object);
    if (auto w = sendResponsesEvent(conn, *events, "response.completed",
                                    R"({"type":"response.completed","response":)" + object + "}");
        !w)
        return w;
    if (!conn.diverted()) api::logHttpSseData("[DONE]");
    return conn.streamBytes(api::kStreamDone);
}

base::Result<void> ResponsesWholeWriter::refused(const base::Error& error) {
    return api::answerOpenAiRefusal(conn_, error);
}

base::Result<void> ResponsesWholeWriter::generationFailed() {
    return http::sendErrorResponse(conn_, "500 Internal Server Error", "server_error", "generation failed",
                                   std::nullopt);
}

base::Result<void> ResponsesWholeWriter::reply(const api::WholeGeneration& g) {
    const scheduler::SlotOutcome& o = g.end.outcome;
    auto split = reply::splitPieces(api::replySplitterOptions(engine_, turn_.prompt, replyAskOf(turn_.settings)),
                                    g.pieces);
    if (!split) return std::unexpected(split.error());
    GenerationResult result{std::move(*split), g.end.reason,   static_cast<std::uint32_t>(turn_.prompt.size()),
                            o.generatedCount,  o.cachedTokens, o.prefillNs,
                            o.decodeNs};
    return completeTurn(conn_, engine_, turn_, result, LiveItems{}, nullptr);
}

api::ReplyAsk replyAskOf(const TurnSettings& s) {
    return {s.reasoningRequested, -1, s.toolsInForce, s.toolsJson, s.parallelToolCalls};
}

}  // namespace responses
