#include "compat/responses_websocket.h"

#include <array>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/logger.h"
#include "compat/responses_input.h"
#include "http/server_conn.h"
#include "http/server_response.h"
#include "http/ws.h"

namespace responses {
namespace {

constexpr std::string_view kInvalidRequest = "invalid_request_error";

// The first quoted value of the key `key` (quote, key, quote, colon, quote)
// that begins with `prefix`, up to its closing quote; none without one.
std::optional<std::string> quotedValue(std::string_view text, std::string_view key, std::string_view prefix = {}) {
    const std::string lead = fmt::format(R"("{}":"{})", key, prefix);
    std::size_t at = text.find(lead);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(at + lead.size() - prefix.size());
    std::size_t end = value.find('"', prefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(value.substr(0, end));
}

bool endsTurn(std::string_view text) {
    static constexpr std::array kTerminal = {std::string_view(R"("type":"response.completed")"),
                                             std::string_view(R"("type":"response.failed")"),
                                             std::string_view(R"("type":"response.incomplete")")};
    for (std::string_view type : kTerminal)
        if (text.find(type) != std::string_view::npos) return true;
    return false;
}

const std::string* stringMember(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool hasType(const Json& item, std::string_view type) {
    if (!item.is_object()) return false;
    const std::string* own = stringMember(item, "type");
    return own && *own == type;
}

// One socket's turns: its bridge and its cache of unstored responses.
class Session {
public:
    Session(http::Conn& conn, const TurnRunner& runTurn) : conn_(conn), runTurn_(runTurn), bridge_(conn) {}

    base::Result<void> onMessage(std::string_view text) {
        Json message = base::parseRequestJson<Json>(text);
        if (message.is_discarded()) return refuse(400, kInvalidRequest, "Invalid JSON in request body");
        if (!message.is_object()) return refuse(400, kInvalidRequest, "Request must be a JSON object");
        if (!hasType(message, "response.create")) return refuse(400, kInvalidRequest, "Expected type=response.create");
        for (std::string_view key : {"stream", "stream_options", "background"})
            if (message.contains(key))
                return refuse(400, kInvalidRequest, "stream/stream_options/background are not allowed over WebSocket");

        std::optional<std::string> previousId;
        if (const std::string* id = stringMember(message, "previous_response_id")) previousId = *id;
        const bool fromCache = previousId && cache_.find(*previousId);
        if (previousId && !fromCache && !responseStore().get(*previousId))
            return refuse(404, "previous_response_not_found", "previous_response_id not found");
        if (auto input = message.find("input"); input != message.end())
            if (orphanFunctionCallOutputId(*input, previousId, cache_)) {
                if (fromCache) cache_.take(*previousId);
                return refuse(400, kInvalidRequest, "function_call_output references a missing call_id");
            }

        // The handler finds the previous response in the store only.
        if (fromCache) responseStore().put(cache_.take(*previousId));
        auto store = message.find("store");
        const bool unstored = store != message.end() && store->is_boolean() && !store->get<bool>();
        runTurn(turnBody(message), fromCache ? previousId : std::nullopt, unstored);
        return {};
    }

private:
    base::Result<void> refuse(int status, std::string_view code, std::string_view text) {
        return ws::sendText(conn_, errorMessage(status, code, text));
    }

    // `cachedPrevious`: the previous response's id when it came from this socket's cache.
    void runTurn(const std::string& body, const std::optional<std::string>& cachedPrevious, bool unstored) {
        bridge_.reset();
        conn_.attach(&bridge_);
        base::Result<void> ran = runTurn_(body);
        conn_.attach(nullptr);

        StoredPtr previous = cachedPrevious ? responseStore().take(*cachedPrevious) : nullptr;
        if (!ran) {
            base::logging::warn("WS handleResponses error: {}", ran.error().name);
            (void)ws::sendText(conn_, errorMessage(500, "server_error", ran.error().name));
            if (previous) cache_.put(std::move(previous));
            return;
        }
        const auto& status = bridge_.capturedStatus();
        // A continuation that did not complete drops the response it continued from.
        if (previous && (!status || *status == "completed")) cache_.put(std::move(previous));
        if (unstored && bridge_.capturedId())
            if (StoredPtr own = responseStore().take(*bridge_.capturedId())) cache_.put(std::move(own));
    }

    http::Conn& conn_;
    const TurnRunner& runTurn_;
    TurnBridge bridge_;
    LocalCache cache_;
};

// The status code of a response head ("HTTP/1.1 404 Not Found" gives 404); 0 when unreadable.
int statusOf(std::string_view head) {
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos || head.size() < space + 4) return 0;
    int status = 0;
    for (char c : head.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// The refusal of an error body as the socket's error message: the OpenAI
// shape's type and message, an Ollama-style error text, or the body itself.
std::string refusalMessage(int status, std::string_view body) {
    const Json parsed = base::parseRequestJson<Json>(body);
    const auto error = parsed.is_object() ? parsed.find("error") : parsed.end();
    if (parsed.is_object() && error != parsed.end() && error->is_object()) {
        const std::string* type = stringMember(*error, "type");
        const std::string* text = stringMember(*error, "message");
        return errorMessage(status, type ? *type : "server_error", text ? *text : std::string_view(body));
    }
    if (parsed.is_object() && error != parsed.end() && error->is_string())
        return errorMessage(status, "server_error", error->get_ref<const std::string&>());
    return errorMessage(status, "server_error", body);
}

}  // namespace

base::Result<void> TurnBridge::response(std::string_view head, std::string_view body) {
    const int status = statusOf(head);
    if (status < 400) return WsBridge::response(head, body);
    return ws::sendText(conn_, refusalMessage(status, body));
}

base::Result<void> TurnBridge::sendText(std::string_view text) {
    if (!id_) id_ = quotedValue(text, "id", "resp_");
    if (endsTurn(text))
        if (auto status = quotedValue(text, "status")) status_ = std::move(status);
    return ws::sendText(conn_, text);
}

void TurnBridge::reset() {
    id_.reset();
    status_.reset();
}

StoredPtr LocalCache::find(std::string_view id) const {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : it->second;
}

void LocalCache::put(StoredPtr record) {
    std::string id = record->id;
    records_[std::move(id)] = std::move(record);
}

StoredPtr LocalCache::take(std::string_view id) {
    auto it = records_.find(id);
    if (it == records_.end()) return nullptr;
    StoredPtr record = std::move(it->second);
    records_.erase(it);
    return record;
}

std::optional<std::string> orphanFunctionCallOutputId(const Json& input, const std::optional<std::string>& previousId,
                                                      const LocalCache& cache) {
    static const std::vector<chat::Message> kNone;
    StoredPtr previous;
    if (previousId) {
        previous = cache.find(*previousId);
        if (!previous) previous = responseStore().get(*previousId);
    }
    return unansweredCallId(input, previous ? previous->messages : kNone);
}

std::string turnBody(const Json& message) {
    std::string out = "{";
    bool hadStore = false;
    for (const auto& [key, value] : message.items()) {
        if (key == "type") continue;
        if (out.size() > 1) out += ',';
        out += http::jsonEscape(key);
        out += ':';
        if (key == "store") {
            hadStore = true;
            out += "true";
        } else {
            serializeJsonValue(out, value);
        }
    }
    if (out.size() > 1) out += ',';
    out += R"("stream":true)";
    if (!hadStore) out += R"(,"store":true)";
    out += '}';
    return out;
}

std::string errorMessage(int status, std::string_view code, std::string_view message) {
    return fmt::format(R"({{"type":"error","status":{},"error":{{"code":{},"message":{}}}}})", status,
                       http::jsonEscape(code), http::jsonEscape(message));
}

base::Result<void> handleResponsesWebSocket(http::Conn& conn, std::string_view head, const TurnRunner& runTurn) {
    Session session(conn, runTurn);
    return ws::serveConnection(conn, head, [&](std::string_view text) { return session.onMessage(text); });
}

}  // namespace responses
