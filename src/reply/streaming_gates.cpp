/*
 * Judges a growing reply: whether it must be withheld because it is or may become a tool call, and
 * whether its reasoning is absent, still open or finished. Both gates take the whole text so far
 * and a state that the caller keeps between calls. The marker index in that state remembers where
 * markers were seen, so a call looks mainly at the new bytes and a short margin before them. This
 * relies on the text changing by growth at its end; a caller that begins a new text must begin
 * with a new state too.
 */
#include "reply/streaming_gates.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace reply {

namespace {

using gate_detail::HeaderMemo;
using gate_detail::MarkerIndex;
using gate_detail::npos;
using gate_detail::Recipient;
using gate_detail::Run;

constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kEom = "<|eom|>";
constexpr std::string_view kEot = "<|eot|>";
constexpr std::string_view kEndMessage = "<|end_message|>";
constexpr std::string_view kMessageModel = "<|message_model|>";
constexpr std::string_view kContentText = "<|content_text|>";
constexpr std::string_view kContentThinking = "<|content_thinking|>";
constexpr std::string_view kChannelThought = "<|channel>thought";
constexpr std::string_view kChannelOpen = "<|channel>";
constexpr std::string_view kChannelClose = "<channel|>";
// The literal is split before "DSML" because D is a hex digit and would otherwise be read as part
// of the \x9C escape.
constexpr std::string_view kDsmlOpener = "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C";
constexpr std::array<std::string_view, 4> kToolOpeners = {"<|tool_call", "<|content_invoke_tool_json|>", kDsmlOpener,
                                                          "<atem:"};
// Markers are at most this long; a rescan starts this far before the previous end.
constexpr std::size_t kMarkerMargin = 32;
// The longest tag of fixed length, "<|channel>thought", has 17 bytes, so at most 16 of them can
// lie in text scanned before it was complete.
constexpr std::size_t kThinkMargin = 16;
constexpr std::size_t kCloserSuffixWindow = 32;
constexpr std::size_t kMaxToolName = 64;
constexpr std::size_t kMessageModeMinimum = 15;

bool isSpaceLf(char c) { return c == ' ' || c == '\n'; }
bool isNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}
bool isLabelByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool at(std::string_view text, std::size_t pos, std::string_view marker) {
    // The first test keeps the subtraction from wrapping when pos lies past the end.
    return pos <= text.size() && text.size() - pos >= marker.size() && text.compare(pos, marker.size(), marker) == 0;
}
bool isPrefixOf(std::string_view part, std::string_view whole) {
    return part.size() <= whole.size() && whole.substr(0, part.size()) == part;
}

// Extends a run of bytes matching `pred` that starts at `from`; returns its end.
template <class Pred>
std::size_t extendRun(std::string_view text, std::size_t from, Run& run, Pred pred) {
    // A run with another start is begun anew; otherwise the scan resumes at its old end, so
    // repeated calls do not reread the bytes already matched. That is valid only while those bytes
    // stay the same.
    if (run.from != from) {
        run.from = from;
        run.end = from;
    }
    while (run.end < text.size() && pred(text[run.end])) ++run.end;
    return run.end;
}

// The recipient named by the header [header, message): the trimmed text after its first "to=".
Recipient recipientOf(std::string_view text, std::size_t header, std::size_t message, HeaderMemo& memo) {
    // Both ends of the header are known, so growth of the text cannot change the recipient and the
    // memo stays valid.
    if (memo.header == header && memo.message == message) return memo.recipient;
    const std::string_view head = text.substr(header, message - header);
    const std::size_t to = head.find("to=");
    Recipient r = Recipient::none;
    if (to != std::string_view::npos) {
        const std::string_view name = base::trim(head.substr(to + 3), base::kSpaceLf);
        // Just the exact names "self" and "user" are special; other non-empty text counts as a
        // tool. "assistant to=python" gives tool, "to=" followed by blanks gives empty, and a
        // header without "to=" gives none.
        r = name.empty() ? Recipient::empty : name == "self" ? Recipient::self : name == "user" ? Recipient::user : Recipient::tool;
    }
    memo = HeaderMemo{header, message, r};
    return r;
}

// Whether the text from `pos` is "to=" followed only by name bytes (checked incrementally).
bool toFollowedByName(std::string_view text, std::size_t pos, Run& run) {
    // A bare "to=" with no name yet also counts.
    return at(text, pos, "to=") && extendRun(text, pos + 3, run, isNameByte) == text.size();
}

bool endsWithPartialToolOpener(std::string_view text) {
    auto endsWithPrefix = [&](std::string_view opener, std::size_t shortest, std::size_t longest) {
        for (std::size_t len = shortest; len <= longest; ++len)
            if (text.size() >= len && text.substr(text.size() - len) == opener.substr(0, len)) return true;
        return false;
    };
    // The lengths cover incomplete openers; complete ones are found by MarkerIndex or by the
    // "<tool" checks in the gate. A lone '<' matches the first test, so "Hi <" is already held
    // back.
    return endsWithPrefix("<tool", 1, 5) || endsWithPrefix("<|tool_call", 2, 10) || endsWithPrefix("<atem:", 2, 6) ||
           endsWithPrefix(kDsmlOpener, 2, 10);
}

bool segmentIsToolName(std::string_view text, std::size_t start) {
    // start must not exceed the text size, or the length would wrap. An empty segment is no name,
    // and the upper limit stops a long run of name bytes from being held.
    const std::size_t len = text.size() - start;
    if (len == 0 || len > kMaxToolName) return false;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!isNameByte(text[i])) return false;
    return true;
}

// The start of the text after the last message-mode marker, or npos when there is none.
std::size_t inklingSegmentStart(const MarkerIndex& m) {
    std::size_t start = npos;
    auto consider = [&](std::size_t pos, std::string_view marker) {
        if (pos != npos && (start == npos || pos + marker.size() > start)) start = pos + marker.size();
    };
    consider(m.last_end_message, kEndMessage);
    consider(m.last_message_model, kMessageModel);
    consider(m.last_content_text, kContentText);
    return start;
}

// Bytes from `pos` up to `end` form an incomplete think or channel tag.
bool isIncompleteTag(std::string_view tag) {
    if (tag.empty()) return false;
    if ((tag.size() <= 6 && isPrefixOf(tag, "<think")) || (tag.size() <= 7 && isPrefixOf(tag, "</think"))) return true;
    if (tag.size() <= 16 && isPrefixOf(tag, kChannelThought)) return true;
    if (tag.size() <= 9 && isPrefixOf(tag, kChannelClose)) return true;
    for (std::string_view word : {std::string_view("<think:"), std::string_view("</think:")}) {
        if (!isPrefixOf(word, tag)) continue;
        // A label has no length limit here: "<think:ab" is incomplete however long the label
        // grows, while '>' or another foreign byte ends that state.
        return std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(word.size()), tag.end(), isLabelByte);
    }
    return false;
}

bool containsFrom(std::string_view text, std::size_t from, std::string_view needle) {
    return from <= text.size() && text.find(needle, from) != std::string_view::npos;
}

}  // namespace

void gate_detail::MarkerIndex::update(std::string_view text) {
    const std::size_t previous = scanned;
    const std::size_t from = previous > kMarkerMargin ? previous - kMarkerMargin : 0;
    // An occurrence is new when it was not complete in the previously scanned text.
    auto fresh = [&](std::size_t pos, std::size_t len) { return pos + len > previous; };
    for (std::size_t i = from; i < text.size(); ++i) {
        while (i < text.size() && text[i] != '<' && text[i] != '"') ++i;
        if (i >= text.size()) break;
        if (text[i] == '"') {
            if (at(text, i, "\"name\"")) quoted_name = true;
            continue;
        }
        // Start and message markers are handled once, when they become complete. Seeing an old
        // kStart again in the margin would clear message_after_start, and after
        // "<|message|>x<|start|>" the old kMessage would be taken for the one following the new
        // start. The other positions can be set again without harm.
        if (at(text, i, kStart) && fresh(i, kStart.size())) {
            last_start = i;
            message_after_start = npos;
        } else if (at(text, i, kMessage) && fresh(i, kMessage.size())) {
            any_message = true;
            if (message_after_start == npos) message_after_start = i;
        } else if (at(text, i, kEom)) {
            any_eom = true;
            last_eom = i;
        } else if (at(text, i, kEot)) {
            last_eot = i;
        } else if (at(text, i, kEndMessage)) {
            last_end_message = i;
        } else if (at(text, i, kMessageModel)) {
            last_message_model = i;
        } else if (at(text, i, kContentText)) {
            last_content_text = i;
        }
        for (std::string_view opener : kToolOpeners)
            if (at(text, i, opener)) tool_opener = true;
        // The byte after "<tool" decides: "<tool_call" counts, "<toolbox" does not. If that byte
        // has not arrived, the margin brings the tag back on the next update.
        if (at(text, i, "<tool") && i + 5 < text.size()) {
            const char n = text[i + 5];
            if (n == ' ' || n == '\t' || n == '\n' || n == '>' || n == '_' || n == '|') tool_tag = true;
        }
    }
    scanned = text.size();
}

bool streamShouldBufferForTools(std::string_view text, ToolGateState& state) {
    // Shorter text cannot be a continuation, so the state starts over. A new text that is as long
    // or longer is not noticed here.
    if (text.size() < state.markers.scanned) state = ToolGateState{};
    if (text.empty()) return false;
    MarkerIndex& m = state.markers;
    m.update(text);

    if (text.front() == '{' && m.quoted_name) return true;
    if (m.tool_opener) return true;

    // Start/message headers: a recipient that is a tool, or may still become one.
    const std::size_t lead = extendRun(text, 0, state.lead, isSpaceLf);
    std::size_t segment = npos;
    if (m.last_start != npos) {
        segment = m.last_start + kStart.size();
    } else {
        const std::string_view rest = text.substr(lead);
        // "t" and "to" may still become "to=", so they are held; "tomorrow" is released by this
        // test.
        if (!rest.empty() && rest.size() < 3 && isPrefixOf(rest, "to=")) return true;
        if (at(text, lead, "to=")) segment = lead;
    }
    if (segment != npos) {
        if (m.message_after_start != npos) {
            const Recipient r = recipientOf(text, m.last_start != npos ? m.last_start : 0, m.message_after_start, state.header);
            if (r == Recipient::tool) return true;
        } else {
            // The header has no kMessage yet. After an optional "assistant", the text is held
            // while nothing follows, while "to=" is forming, or while a name is being written, as
            // in "<|start|>assistant to=py".
            std::size_t q = extendRun(text, segment, state.afterStart, isSpaceLf);
            if (at(text, q, "assistant")) q = extendRun(text, q + 9, state.afterAssistant, isSpaceLf);
            const std::string_view left = text.substr(q);
            if (left.empty() || isPrefixOf(left, "to=") || toFollowedByName(text, q, state.name)) return true;
        }
    }

    // After a message-mode marker, "get_weather" could be a tool name and is held; a space after
    // it ends this hold.
    if (const std::size_t start = inklingSegmentStart(m); start != npos && segmentIsToolName(text, start)) return true;
    if (m.tool_tag || text.ends_with("<tool")) return true;
    return endsWithPartialToolOpener(text);
}

bool streamShouldBufferForTools(std::string_view text) {
    ToolGateState state;
    return streamShouldBufferForTools(text, state);
}

// The groups of rules are tried in order: headers, bare recipient, message mode, then tags. The
// first that reaches a verdict decides, so think tags are not examined once a header marker has
// been seen.
ThinkGateVerdict streamThinkGateScan(std::string_view text, bool thinkingEnabled, bool released, bool promptOpened,
                                     ThinkGateState& st) {
    if (text.size() < st.scanned || text.size() < st.markers.scanned) st = ThinkGateState{};
    MarkerIndex& m = st.markers;
    m.update(text);

    // Start/message headers.
    if (m.any_message || m.last_start != npos || m.any_eom) {
        if (m.message_after_start == npos) return ThinkGateVerdict::hold;
        const std::size_t segment = m.last_start != npos ? m.last_start : 0;
        switch (recipientOf(text, segment, m.message_after_start, st.header)) {
            case Recipient::self: {
                // An end marker before the current header belongs to an earlier message and does
                // not finish this one.
                const bool ended = (m.last_eom != npos && m.last_eom >= segment) || (m.last_eot != npos && m.last_eot >= segment);
                return ended ? ThinkGateVerdict::split : ThinkGateVerdict::hold;
            }
            case Recipient::none:
            case Recipient::empty:
            case Recipient::user: return ThinkGateVerdict::split;
            case Recipient::tool: return ThinkGateVerdict::hold;
        }
    }

    // A bare recipient being written.
    const std::size_t lead = extendRun(text, 0, st.lead, isSpaceLf);
    const std::string_view rest = text.substr(lead);
    if ((!rest.empty() && rest.size() < 3 && isPrefixOf(rest, "to=")) || toFollowedByName(text, lead, st.name))
        return ThinkGateVerdict::hold;

    // Message-mode markers.
    if (rest.size() >= kMessageModeMinimum) {
        std::size_t q = lead;
        if (at(text, q, kEndMessage)) q += kEndMessage.size();
        if (at(text, q, kMessageModel)) q += kMessageModel.size();
        if (at(text, q, kContentText)) return ThinkGateVerdict::pass;
        if (at(text, q, kContentThinking)) {
            // The position test excludes an end marker that stands before the thinking block. In
            // "<|end_message|><|content_thinking|>abc" it is at 0, below 15 + 20 = 35, so the
            // verdict is hold.
            const bool ended = m.last_end_message != npos && m.last_end_message >= q + kContentThinking.size();
            return ended ? ThinkGateVerdict::split : ThinkGateVerdict::hold;
        }
    }

    // Incremental scan of think and channel tags.
    if (text.size() != st.scanned || text.empty()) {
        const std::size_t scanned = static_cast<std::size_t>(st.scanned);
        std::size_t from = scanned >= kThinkMargin ? scanned - kThinkMargin : 0;
        // A labelled tag can begin before the margin. With "<think:" and a 20-byte label scanned,
        // from would be 27 - 16 = 11; the remembered '<' at 0 moves it back so that the whole tag
        // is seen.
        if (st.partial_at && *st.partial_at < scanned && isIncompleteTag(text.substr(*st.partial_at, scanned - *st.partial_at)))
            from = std::min(from, *st.partial_at);
        if (const std::size_t lt = text.substr(from).rfind('<'); lt != std::string_view::npos) st.partial_at = from + lt;

        const std::string_view region = text.substr(from);
        if (region.find(kChannelThought) != std::string_view::npos) st.seen_channel_open = true;
        if (region.find(kChannelClose) != std::string_view::npos) st.seen_channel_close = true;
        if (region.find("tool_call") != std::string_view::npos) st.seen_tool_call = true;
        if (indexOfThinkOpenTag(text, from)) st.seen_think_open = true;

        // A tool block closed by new bytes can hide a closer accepted before: look again from the start.
        if (st.seen_tool_call && containsFrom(text, from, "</tool_call")) st.close = indexOfThinkCloseTag(text, 0);
        else if (!st.close) st.close = indexOfThinkCloseTag(text, from);
        st.scanned = text.size();
    }

    const ThinkGateVerdict closerRule =
        st.seen_channel_close || st.close ? ThinkGateVerdict::split : ThinkGateVerdict::hold;
    // While reasoning is expected, text without an opener also waits for a closer. Once released
    // is set, an opener, complete or still forming, is needed to hold the text.
    if ((thinkingEnabled || promptOpened) && !released) return closerRule;
    if (st.seen_channel_open || st.seen_think_open) return closerRule;
    if ((at(text, 0, kChannelOpen) && text.size() < 18) || endsWithPartialThinkOpen(text)) return closerRule;
    return ThinkGateVerdict::pass;
}

std::size_t partialThinkCloseSuffixLen(std::string_view text) {
    const std::size_t window = text.size() > kCloserSuffixWindow ? text.size() - kCloserSuffixWindow : 0;
    // The test uses p before the decrement, so the byte at window is still visited and p is not
    // used after passing zero.
    for (std::size_t p = text.size(); p-- > window;) {
        if (text[p] != '<') continue;
        const std::string_view tag = text.substr(p);
        const std::size_t k = tag.size();
        if (k <= 7 && isPrefixOf(tag, "</think")) return k;
        // A closer with an unfinished label is held whole: "x</think:ab" gives 10. A complete
        // closer gives 0, since callers look for those first.
        if (k >= 8 && isPrefixOf("</think:", tag) && std::all_of(tag.begin() + 8, tag.end(), isLabelByte)) return k;
        if (k <= 9 && isPrefixOf(tag, kChannelClose)) return k;
    }
    return 0;
}

bool endsWithPartialThinkOpen(std::string_view text) {
    for (std::size_t len = 1; len <= 16 && len <= text.size(); ++len)
        if (text.substr(text.size() - len) == kChannelThought.substr(0, len)) return true;
    for (std::size_t len = 1; len <= 6 && len <= text.size(); ++len)
        if (text.substr(text.size() - len) == std::string_view("<think>").substr(0, len)) return true;
    const std::size_t lt = text.rfind('<');
    // Tails of up to 6 bytes were settled by the loops above, which leaves the form with a label.
    if (lt == std::string_view::npos || text.size() - lt < 7) return false;
    return isPartialSuffixedTag(text.substr(lt));
}

bool isPartialSuffixedTag(std::string_view tag) {
    if (tag.empty()) return false;
    if (tag.size() <= 6) return isPrefixOf(tag, "<think");
    // "<think:" alone is partial, because an empty range passes all_of; the complete "<think>"
    // fails the prefix test.
    return isPrefixOf("<think:", tag) && std::all_of(tag.begin() + 7, tag.end(), isLabelByte);
}

// Indexes the whole text afresh, so it needs no state. Without a message-mode marker the answer is
// false.
bool inklingSegmentCouldBeToolName(std::string_view text) {
    MarkerIndex markers;
    markers.update(text);
    const std::size_t start = inklingSegmentStart(markers);
    return start != npos && segmentIsToolName(text, start);
}

}  // namespace reply
