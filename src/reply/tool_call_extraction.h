#pragma once
// Finds the tool calls in the finished output of one request (reasoning
// included), in every markup the supported model families write:
//
//   1 invoke-JSON   name<|content_invoke_tool_json|>{"args":{...}}
//   2 atem          <atem:invoke name="f"><atem:parameter name="k">v</atem:parameter></atem:invoke>
//   3 DSML          <｜DSML｜invoke name="f"><｜DSML｜parameter name="k" string="true">v</｜DSML｜parameter>...
//   4 pythonic      <|tool_call_start|>[f(a=1, b='x'), g()]<|tool_call_end|>
//   5 arg-key       <tool_call>f<arg_key>k</arg_key><arg_value>v</arg_value></tool_call>
//   6 tool-tag      <tool_call>{"name":"f","arguments":{...}}</tool_call>, <tool name="f" arguments={...}/>, ...
//   7 Gemma-4       <|tool_call>call:f{k:<|"|>v<|"|>}<tool_call|>
//   8 function      <function=f><parameter=k>v</parameter></function>
//   9 raw JSON      {"name":"f","arguments":{...}} with no markup (marked `inferred`)
//
// Families 1-5 always run; 6-9 only while nothing was found. Families 1 and 2
// search the whole text; the others search only after the reasoning block.
// Every returned arguments text parses as a JSON object: what cannot be
// repaired becomes "{}" (with a log line). The caller cuts the markup out of
// the answer, makes call ids, and drops `inferred` calls of unknown tools.
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reply/tool_call_readers.h"

namespace reply {

// An empty list when there is no call; the only error is OutOfMemory.
base::Result<std::vector<ParsedToolCall>> parseToolCalls(std::string_view text);

}  // namespace reply
