#pragma once
// Readers of one tool call (or one piece of it) in the markups models write:
// a JSON object (with its common breakages mended), a function block with
// parameter elements, a sequence of elements, the name= attribute of a tag,
// and Python-style argument lists and literals. Malformed input never fails a
// reader: it gives no result.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "reply/tool_call_repair.h"

namespace reply {

// One tool call found in model output. `arguments` is the JSON text of an
// object; `inferred` marks calls read from unmarked JSON, which the request
// handlers keep only when a tool of that name was declared.
struct ParsedToolCall {
    std::string name;
    std::string arguments;
    bool inferred = false;

    bool operator==(const ParsedToolCall&) const = default;
};

// A call written as a JSON object: {"name": ..., "arguments"|"parameters": ...}
// or, without both, the other members as arguments.
std::optional<ParsedToolCall> tryParseJsonToolCall(std::string_view text);

// The first "<function=NAME><parameter=KEY>VALUE</parameter>...</function>" block.
std::optional<ParsedToolCall> parseHermesToolCall(std::string_view text);

// A text made only of "<KEY>VALUE</KEY>" elements; "tool_name", "name" or
// "tool" names the call and every other element is an argument.
std::optional<ParsedToolCall> parseXmlElementToolCall(std::string_view text);
// The same element sequence, every element an argument: the object text.
std::optional<std::string> parseXmlElementArgsJson(std::string_view text);

// The value of a name= attribute (not preceded by a word character) in a tag's text.
std::optional<std::string_view> dsmlAttr(std::string_view tag);

// The top-level comma-separated parts of a Python-style argument list:
// quotes and brackets hide commas. A trailing comma (or an empty text) gives
// one final empty part.
class PythonicParts {
public:
    explicit PythonicParts(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next();

private:
    std::string_view text_;
    std::size_t cursor_ = 0;
};

// One Python-style literal as JSON: strings in either quote, True/False/None,
// dicts, lists, integers (underscores allowed), floats; anything else is a string.
Json pythonicLiteral(std::string_view text);

}  // namespace reply
