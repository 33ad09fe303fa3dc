#pragma once
// Reasoning blocks in model output: finding think tags and the other
// reasoning markups, splitting a finished output into reasoning and visible
// text, rewriting reasoning embedded in the middle of an answer, and trimming
// leaked tool-call markup. Everything works on raw bytes, case-sensitively,
// with byte offsets; nothing here allocates except normalizeEmbeddedThinkBlocks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace reply {

// Position and length of a found tag.
struct TagSpan {
    std::size_t pos = 0;
    std::size_t len = 0;
};

// The reasoning (absent rather than empty) and the visible text of one
// output; both are views into the text that was split.
struct ThinkSplit {
    std::optional<std::string_view> reasoning;
    std::string_view visible;
};

// A "<|start|>assistant to=...<|message|>" header at the start of a text.
struct VediHeaderMatch {
    enum class Kind { none, partial, reasoning, message };
    Kind kind = Kind::none;
    std::size_t body_offset = 0;  // where the message body begins (reasoning and message)
};

// The first think opener ("<think>" or "<think:LABEL>") at or after `from`.
std::optional<TagSpan> indexOfThinkOpenTag(std::string_view text, std::size_t from);
// The first think closer ("</think>" or "</think:LABEL>") at or after `from`
// that does not lie inside a <tool_call> block.
std::optional<TagSpan> indexOfThinkCloseTag(std::string_view text, std::size_t from);
// The first opener (think or "<|channel>thought") with no closer after it:
// (opener position, content start).
std::optional<std::pair<std::size_t, std::size_t>> lastUnclosedThinkOpen(std::string_view text);
// The text without trailing blanks and trailing closers.
std::string_view trimTrailingThinkClosers(std::string_view text);
// The text cut before the first leaked tool-call opener (unchanged when there is none).
std::string_view trimLeakedToolMarkup(std::string_view text);
// Whether a rendered prompt, ignoring trailing blanks, ends with an open think tag.
bool promptTailOpensThink(std::string_view prompt);
// Whether a token's text is a markup marker that streams never show.
bool isChannelMarkerToken(std::string_view token);
// Whether a special token's text is markup a reply is read by (reasoning,
// channel, message-header and tool-call markers), so it stays in the text
// the reply parser sees; any other special token has no text in a reply.
bool isReplyMarkup(std::string_view token);
// Recognises a start/message header after leading spaces and line feeds.
VediHeaderMatch vediThinkOpenerAt(std::string_view text);

// Splits a finished output; tool-call markup stays in the visible text.
// `reasoningOpen`: the prompt already opened a reasoning block (promptTailOpensThink).
ThinkSplit splitThinkBlockKeepingMarkup(std::string_view text, bool reasoningOpen);
// The same, with leaked tool-call markup trimmed from both parts.
ThinkSplit splitThinkBlock(std::string_view text, bool reasoningOpen);

// Rewrites an output whose reasoning is not a single leading block so that
// all reasoning comes first in one block; nothing when no rewrite is needed.
std::optional<std::string> normalizeEmbeddedThinkBlocks(std::string_view text);

}  // namespace reply
