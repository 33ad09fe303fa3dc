#pragma once
// The numbered events of a streamed Responses turn: every payload gets the
// turn's next "sequence_number" as its last member and goes out as one named
// event through the connection's output sink (over a WebSocket bridge, the
// payload alone as one text message). The emitters write the events of one
// output item: reasoning, assistant message, function call.
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"

namespace responses {

// The numbering of one turn's events, starting at 0.
struct EventCounter {
    std::uint64_t next = 0;
};

// The payload with "sequence_number" appended as its last member. A payload
// that is no object (shorter than 2 bytes, not braced) is returned unchanged
// and takes no number.
std::string numberPayload(EventCounter& counter, std::string_view payload);

base::Result<void> sendResponsesEvent(http::Conn& conn, EventCounter& counter, std::string_view name,
                                      std::string_view payload);

// An open output item: its id and its position in the final output array.
struct ItemRef {
    std::uint32_t index = 0;
    std::string_view id;
};

// output_item.added (reasoning) and reasoning_summary_part.added.
base::Result<void> emitReasoningStart(http::Conn& conn, EventCounter& counter, ItemRef item);
// One reasoning_summary_text.delta; nothing for an empty piece.
base::Result<void> emitReasoningDelta(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view piece);
// reasoning_summary_text.done, reasoning_summary_part.done, output_item.done.
base::Result<void> emitReasoningEnd(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text);
// Start, one delta with the whole text, end.
base::Result<void> emitReasoningEvents(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text);

// output_item.added (message) and content_part.added.
base::Result<void> emitMessageStart(http::Conn& conn, EventCounter& counter, ItemRef item);
// One output_text.delta; nothing for an empty piece.
base::Result<void> emitMessageDelta(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view piece);
// output_text.done, content_part.done, output_item.done.
base::Result<void> emitMessageEnd(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text);
// Start, one delta with the whole text (none when empty), end.
base::Result<void> emitMessageEvents(http::Conn& conn, EventCounter& counter, ItemRef item, std::string_view text);

// output_item.added, function_call_arguments.delta (the whole arguments, even
// empty), function_call_arguments.done, output_item.done.
base::Result<void> emitFunctionCallEvents(http::Conn& conn, EventCounter& counter, ItemRef item,
                                          std::string_view callId, std::string_view name, std::string_view arguments);

}  // namespace responses
