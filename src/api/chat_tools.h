#pragma once
// The tool calls of a finished reply, judged against the `tools` the request
// declared: markup parsing (reply::parseToolCalls), dropping raw-JSON calls of
// undeclared tools, inferring a call from a bare argument object that fits
// exactly one tool, the parallel_tool_calls clamp, and argument repair against
// the tool's schema (buried required arguments hoisted, values coerced to the
// declared types) unless autocorrect is switched off.
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reply/tool_call_readers.h"

namespace api {

// The process-wide autocorrect switch (on by default; --no-tool-autocorrect clears it at start-up).
void setToolAutocorrect(bool on);
bool toolAutocorrect();

// `text`: the whole generated text, reasoning included. `toolsJson` may be empty.
// Errors: those of reply::parseToolCalls (OutOfMemory).
base::Result<std::vector<reply::ParsedToolCall>> parseToolCallsForRequest(std::string_view text,
                                                                         std::string_view toolsJson,
                                                                         bool parallelToolCalls);

// The "tool_calls" array of a reply: ids "call_<idNumber>_<i>", names and arguments as JSON strings.
std::string toolCallsJson(const std::vector<reply::ParsedToolCall>& calls, std::uint64_t idNumber);

}  // namespace api
