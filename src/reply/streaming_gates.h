#pragma once
// Gates for streamed replies. After each new piece of decoded text the
// streaming handlers ask whether the text may be the start of a tool call (so
// it must be buffered, not sent), and whether it is plain content, reasoning
// still in progress, or a reasoning block that has just closed and can be
// split off (see reasoning.h). While visible text streams, trailing bytes that
// may be an incomplete reasoning tag are held back.
//
// Both gates keep a small per-reply state so that each call costs work in
// proportion to the new bytes: markers are found once, as they arrive, and
// remembered. The state is zeroed ({}) at the start of a reply and after each
// split; a text shorter than the one seen last also starts over.
//
//   reply::ToolGateState tools;  reply::ThinkGateState think;
//   on each piece:  text += piece;
//                   if (reply::streamShouldBufferForTools(text, tools)) continue;
//                   switch (reply::streamThinkGateScan(text, thinking, released, promptOpened, think)) ...
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "reply/reasoning.h"

namespace reply {

enum class ThinkGateVerdict : std::uint8_t {
    pass = 0,   // no reasoning markup involved: stream the text as content
    hold = 1,   // reasoning in progress or undecided: send nothing yet
    split = 2,  // a reasoning block has closed: split the text now
};

namespace gate_detail {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Where the markers of a growing text stand, found once as bytes arrive.
struct MarkerIndex {
    std::size_t scanned = 0;
    std::size_t last_start = npos;          // "<|start|>"
    std::size_t message_after_start = npos;  // first "<|message|>" after last_start (or in the text)
    std::size_t last_eom = npos, last_eot = npos;
    std::size_t last_end_message = npos, last_message_model = npos, last_content_text = npos;
    bool any_message = false, any_eom = false;
    bool tool_opener = false;   // "<|tool_call", "<|content_invoke_tool_json|>", DSML, "<atem:"
    bool tool_tag = false;      // "<tool" followed by a blank, ">", "_" or "|"
    bool quoted_name = false;   // "\"name\""

    void update(std::string_view text);
};

// A run of bytes of one class, extended as the text grows.
struct Run {
    std::size_t from = npos;
    std::size_t end = 0;
};

// The recipient of a start/message header, worked out once per header.
enum class Recipient : std::uint8_t { none, empty, self, user, tool };
struct HeaderMemo {
    std::size_t header = npos, message = npos;
    Recipient recipient = Recipient::none;
};

}  // namespace gate_detail

struct ToolGateState {
    gate_detail::MarkerIndex markers;
    gate_detail::Run lead, afterStart, afterAssistant, name;
    gate_detail::HeaderMemo header;
};

struct ThinkGateState {
    std::uint64_t scanned = 0;           // text length at the previous scan
    std::optional<std::size_t> partial_at;  // last "<" of the previously scanned window
    std::optional<TagSpan> close;        // the think closer found so far
    bool seen_channel_open = false, seen_think_open = false, seen_channel_close = false, seen_tool_call = false;

    gate_detail::MarkerIndex markers;
    gate_detail::Run lead, name;
    gate_detail::HeaderMemo header;
};

// True when the text may be, or contain the start of, a tool call.
bool streamShouldBufferForTools(std::string_view text, ToolGateState& state);
// The same for one text on its own.
bool streamShouldBufferForTools(std::string_view text);

// Whether to pass, hold or split the text of the current phase.
// `thinkingEnabled`: the request's reasoning switch; `released`: a reasoning
// block was already split off and sent; `promptOpened`: the prompt ends with
// an open think tag (promptTailOpensThink).
ThinkGateVerdict streamThinkGateScan(std::string_view text, bool thinkingEnabled, bool released, bool promptOpened,
                                     ThinkGateState& state);

// How many trailing bytes may be an incomplete think closer (0 when none).
std::size_t partialThinkCloseSuffixLen(std::string_view text);
// Whether the text ends with an incomplete think or channel opener.
bool endsWithPartialThinkOpen(std::string_view text);
// Whether a tag (from its "<" to the end) is an incomplete "<think" or "<think:LABEL".
bool isPartialSuffixedTag(std::string_view tag);
// Whether the text after the last message-mode marker looks like a tool name being written.
bool inklingSegmentCouldBeToolName(std::string_view text);

}  // namespace reply
