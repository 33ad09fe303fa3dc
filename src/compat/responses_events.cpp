/*
 * Writes the JSON of each output-item event with fmt templates and sends it as a named event. An
 * emitter lists its events in wire order for sendAll, which passes each to sendResponsesEvent,
 * where numberPayload stamps it from the EventCounter. That counter is the only state carried
 * between calls, so one turn must use a single counter throughout. A streamed item needs its start
 * call first, then a delta call per piece, then its end call with the whole text, because no text
 * is gathered here.
 */
#include "compat/responses_events.h"

#include <fmt/format.h>

#include "api/sse_events.h"
#include "base/text.h"
#include "http/server_response.h"

namespace responses {
namespace {

using http::jsonEscape;

// Sends the events in order, stopping at the first failure.
base::Result<void> sendAll(http::Conn& conn, EventCounter& counter,
                           std::initializer_list<std::pair<std::string_view, std::string>> events) {
    // The payloads are complete before the loop starts, but numbers are given out one at a time as
    // events are sent. After a failure the remaining events are neither sent nor numbered.
    for (const auto& [name, payload] : events)
        if (auto sent = sendResponsesEvent(conn, counter, name, payload); !sent) return sent;
    return {};
}

// "item_id":ID,"output_index":N
std::string itemAt(ItemRef item) { return fmt::format(R"("item_id":{},"output_index":{})", jsonEscape(item.id), item.index); }

// The summary goes in unescaped, so it must already be a JSON array: "[]" when the item opens, the
// finished part list when it closes.
std::string reasoningItem(ItemRef item, std::string_view summary) {
    return fmt::format(R"({{"type":"reasoning","id":{},"summary":{}}})", jsonEscape(item.id), summary);
}

// Content must be a ready JSON array. The status is placed between quotes without escaping, so it
// has to be a plain word such as "in_progress".
std::string messageItem(ItemRef item, std::string_view status, std::string_view content) {
    return fmt::format(R"({{"type":"message","id":{},"role":"assistant","status":"{}","content":{}}})",
                       jsonEscape(item.id), status, content);
}

// The type repeats the name the event is sent under. Where the payload travels alone, this member
// is all that tells the receiver which event it is, so the two must stay equal.
std::string itemEvent(std::string_view type, ItemRef item, std::string_view itemJson) {
    return fmt::format(R"({{"type":"{}","output_index":{},"item":{}}})", type, item.index, itemJson);
}

}  // namespace

// Edits the text without parsing it. With next at 4, {"type":"x"} becomes
// {"type":"x","sequence_number":4} and next moves to 5, while {} becomes {"sequence_number":4}.
std::string numberPayload(EventCounter& counter, std::string_view payload) {
    // The size test has to come first: front() and back() are undefined on an empty view, and
    // size() - 2 below would wrap around.
    if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}') return std::string(payload);
    std::string_view inner = payload.substr(1, payload.size() - 2);
    // An object holding only whitespace counts as empty, since a comma with no member before it
    // would be invalid JSON.
    const bool empty = base::trim(inner).empty();
    std::string out(payload.substr(0, payload.size() - 1));
    if (!empty) out += ',';
    out += R"("sequence_number":)";
    out += std::to_string(counter.next++);
    out += '}';
    return out;
}

base::Result<void> sendResponsesEvent(http::Conn& conn, EventCounter& counter, std::string_view name,
                                      std::string_view payload) {
    // The number is taken before the write, so an event whose send fails has still used one up.
    return api::sendAnthropicEvent(conn, name, numberPayload(counter, payload));
}

// The item opens with an empty summary, and its one part is then announced at summary_index 0, the
// index that the later delta and done events use as well.
base::Result<void> emitReasoningStart(http::Conn& conn, EventCounter& counter, ItemRef item) {
    return sendAll(conn, counter,
                   {{"response.output_item.added", itemEvent("response.output_item.added", item, reasoningItem(item, "[]"))},
                    {"response.reasoning_summary_part.added",
                     fmt::format(R"({{"type":"response.reasoning_summary_part.added",{},"summary_index":0,"part":{{"type":"summary_text","text":""}}}})",
                                 itemAt(item))}});
}

base::Result<void> emitReasoningDelta(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view piece) {
    // Returning before the send leaves the counter alone, so an empty piece makes no gap in the
    // sequence numbers.
    if (piece.empty()) return {};
    return sendResponsesEvent(
        conn, counter, "response.reasoning_summary_text.delta",
        fmt::format(R"({{"type":"response.reasoning_summary_text.delta",{},"summary_index":0,"delta":{}}})",
                    itemAt(item), jsonEscape(piece)));
}

// The text should equal all the delta pieces joined, since each of the three closing events
// repeats it in full.
base::Result<void> emitReasoningEnd(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text) {
    // jsonEscape returns the text with its surrounding quotes, which is why the templates put no
    // quotes around these placeholders.
    std::string quoted = jsonEscape(text);
    std::string summary = R"([{"type":"summary_text","text":)" + quoted + "}]";
    return sendAll(
        conn, counter,
        {{"response.reasoning_summary_text.done",
          fmt::format(R"({{"type":"response.reasoning_summary_text.done",{},"summary_index":0,"text":{}}})", itemAt(item), quoted)},
         {"response.reasoning_summary_part.done",
          fmt::format(R"({{"type":"response.reasoning_summary_part.done",{},"summary_index":0,"part":{{"type":"summary_text","text":{}}}}})",
                      itemAt(item), quoted)},
         {"response.output_item.done", itemEvent("response.output_item.done", item, reasoningItem(item, summary))}});
}

// For reasoning that is already complete. It sends six events, or five when the text is empty,
// because the delta is then left out.
base::Result<void> emitReasoningEvents(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text) {
    if (auto w = emitReasoningStart(conn, counter, item); !w) return w;
    if (auto w = emitReasoningDelta(conn, counter, item, text); !w) return w;
    return emitReasoningEnd(conn, counter, item, text);
}

// The item is added with an empty content array, and the text part follows as a separate event at
// content_index 0.
base::Result<void> emitMessageStart(http::Conn& conn, EventCounter& counter, ItemRef item) {
    return sendAll(
        conn, counter,
        {{"response.output_item.added", itemEvent("response.output_item.added", item, messageItem(item, "in_progress", "[]"))},
         {"response.content_part.added",
          fmt::format(R"({{"type":"response.content_part.added",{},"content_index":0,"part":{{"type":"output_text","text":"","annotations":[]}}}})",
                      itemAt(item))}});
}

base::Result<void> emitMessageDelta(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view piece) {
    if (piece.empty()) return {};
    return sendResponsesEvent(conn, counter, "response.output_text.delta",
                              fmt::format(R"({{"type":"response.output_text.delta",{},"content_index":0,"delta":{}}})",
                                          itemAt(item), jsonEscape(piece)));
}

base::Result<void> emitMessageEnd(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text) {
    std::string quoted = jsonEscape(text);
    // One rendered part serves both content_part.done and the content of the finished item, so the
    // two cannot differ.
    std::string part = R"({"type":"output_text","text":)" + quoted + R"(,"annotations":[]})";
    return sendAll(
        conn, counter,
        {{"response.output_text.done",
          fmt::format(R"({{"type":"response.output_text.done",{},"content_index":0,"text":{}}})", itemAt(item), quoted)},
         {"response.content_part.done",
          fmt::format(R"({{"type":"response.content_part.done",{},"content_index":0,"part":{}}})", itemAt(item), part)},
         {"response.output_item.done",
          itemEvent("response.output_item.done", item, messageItem(item, "completed", "[" + part + "]"))}});
}

// Each step runs only if the one before it succeeded, so nothing more is written after a failed
// send.
base::Result<void> emitMessageEvents(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text) {
    if (auto w = emitMessageStart(conn, counter, item); !w) return w;
    if (auto w = emitMessageDelta(conn, counter, item, text); !w) return w;
    return emitMessageEnd(conn, counter, item, text);
}

base::Result<void> emitFunctionCallEvents(http::Conn& conn, EventCounter& counter, ItemRef item,
                                          std::string_view callId, std::string_view name, std::string_view arguments) {
    // Arguments are JSON text carried inside a JSON string, so they are escaped like any other
    // text: {"a":1} goes out as "{\"a\":1}".
    std::string id = jsonEscape(item.id), call = jsonEscape(callId), fn = jsonEscape(name), args = jsonEscape(arguments);
    // Expects argsJson already quoted. The opening event passes an empty JSON string, because the
    // arguments only arrive with the delta, and the closing event passes them whole.
    auto callItem = [&](std::string_view argsJson, std::string_view status) {
        return fmt::format(R"({{"type":"function_call","id":{},"call_id":{},"name":{},"arguments":{},"status":"{}"}})",
                           id, call, fn, argsJson, status);
    };
    return sendAll(
        conn, counter,
        {{"response.output_item.added", itemEvent("response.output_item.added", item, callItem(R"("")", "in_progress"))},
         {"response.function_call_arguments.delta",
          fmt::format(R"({{"type":"response.function_call_arguments.delta",{},"delta":{}}})", itemAt(item), args)},
         {"response.function_call_arguments.done",
          fmt::format(R"({{"type":"response.function_call_arguments.done",{},"arguments":{}}})", itemAt(item), args)},
         {"response.output_item.done", itemEvent("response.output_item.done", item, callItem(args, "completed"))}});
}

}  // namespace responses
