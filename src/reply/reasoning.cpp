/*
 * Separates a model's reasoning from its visible answer across several markup styles: message
 * headers, content markers, channel thoughts and think tags. splitThinkBlock first lets
 * splitThinkBlockKeepingMarkup pick the style and cut the text, then removes leaked tool-call
 * markup from both halves. The tag finders below it are shared, so the splitter and
 * normalizeEmbeddedThinkBlocks recognise the same openers. Functions returning string_view hand
 * back parts of the caller's text without copying, so that text must outlive the result.
 */
#include "reply/reasoning.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace reply {

namespace {

constexpr auto npos = std::string_view::npos;

constexpr std::string_view kChannelThought = "<|channel>thought";
constexpr std::string_view kChannelClose = "<channel|>";
// This is also a prefix of the thought opener, so code that drops a bare channel marker must first
// rule out the longer one.
constexpr std::string_view kChannel = "<|channel>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kEndMessage = "<|end_message|>";
constexpr std::string_view kMessageModel = "<|message_model|>";
constexpr std::string_view kContentThinking = "<|content_thinking|>";
constexpr std::string_view kContentText = "<|content_text|>";

bool isLabelByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool isNameByte(char c) { return isLabelByte(c) || c == '.'; }
bool isSpaceOrLf(char c) { return c == ' ' || c == '\n'; }

// Turns an empty piece into nullopt, so that blank reasoning reads as no reasoning.
std::optional<std::string_view> nonEmpty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Length of a tag "<prefix>" or "<prefix:LABEL>" at p (prefix already matched), or 0.
std::size_t taggedLength(std::string_view text, std::size_t p, std::size_t prefixLen) {
    // For "<think:ab>" with a prefix of 6, the colon is at 6 and the label runs to the '>' at 9,
    // giving length 10. "<thinking>" and the empty label "<think:>" both give 0.
    const std::size_t after = p + prefixLen;
    if (after >= text.size()) return 0;
    if (text[after] == '>') return prefixLen + 1;
    if (text[after] != ':') return 0;
    std::size_t k = after + 1;
    while (k < text.size() && isLabelByte(text[k])) ++k;
    if (k >= text.size() || text[k] != '>' || k == after + 1) return 0;
    return k - p + 1;
}

// Whether the whole text is exactly one tag "<prefix>" or "<prefix:LABEL>".
bool isExactTag(std::string_view text, std::string_view prefix) {
    // The length must equal the whole text, so anything after the '>' makes this false.
    return text.starts_with(prefix) && taggedLength(text, 0, prefix.size()) == text.size();
}

// Skips spaces and line feeds, then a "<|channel>" that does not open a thought, and the spaces after it.
std::size_t skipAfterCloser(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpaceOrLf(text[pos])) ++pos;
    if (text.substr(pos).starts_with(kChannel) && !text.substr(pos).starts_with(kChannelThought)) {
        pos += kChannel.size();
        while (pos < text.size() && isSpaceOrLf(text[pos])) ++pos;
    }
    return pos;
}

// The text after a leading "<|channel>\n" or "<|channel>" (not "<|channel>thought"), with its spaces.
std::string_view skipLeadingChannel(std::string_view s) {
    if (s.starts_with(kChannel) && !s.starts_with(kChannelThought)) {
        s.remove_prefix(kChannel.size());
        s = base::trimLeft(s, base::kSpaceLf);
    }
    return s;
}

// The visible part after a closer: trimmed, cut at a later unclosed opener, closers dropped.
std::string_view visibleAfterCloser(std::string_view rest, bool skipChannel) {
    rest = base::trimLeft(rest, base::kSpaceLf);
    if (skipChannel) rest = skipLeadingChannel(rest);
    // Text from an opener that never closes is unfinished reasoning and must not reach the visible
    // part. Closers are trimmed after this cut, since it can leave one at the end.
    if (auto open = lastUnclosedThinkOpen(rest)) rest = base::trimRight(rest.substr(0, open->first), base::kSpaceLf);
    return trimTrailingThinkClosers(rest);
}

std::string_view cutAt(std::string_view s, std::string_view marker) {
    const auto p = s.find(marker);
    return p == npos ? s : s.substr(0, p);
}

bool isPrefixOf(std::string_view part, std::string_view whole) { return whole.starts_with(part); }

// Stage 1 of the split: start/message headers.
ThinkSplit splitHeaders(std::string_view text) {
    // The first non-blank body wins for each role. "<|start|>assistant
    // to=self<|message|>plan<|eom|><|start|>assistant<|message|>Hi" gives the reasoning "plan" and
    // the visible text "Hi".
    std::optional<std::string_view> reasoning;
    std::optional<std::string_view> visible;
    std::optional<std::string_view> fallback;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        // Searching from start + 1 steps over the marker that opens this segment; from start it
        // would find the same one again and the loop would not advance.
        std::size_t next = text.find(kStart, start + 1);
        if (next == npos) next = text.size();
        const std::string_view segment = text.substr(start, next - start);
        const auto m = segment.find(kMessage);
        if (m != npos) {
            const std::string_view header = segment.substr(0, m);
            std::string_view recipient;
            if (header.size() >= 3) {
                if (auto to = header.find("to="); to != npos) recipient = base::trim(header.substr(to + 3), base::kSpaceLf);
            }
            // The two nested cuts end the body at whichever end marker comes first.
            const std::string_view body = cutAt(cutAt(segment.substr(m + kMessage.size()), "<|eom|>"), "<|eot|>");
            if (recipient == "self") {
                // An empty first body may be replaced by a later one, but a non-empty one is kept.
                if (!reasoning || reasoning->empty()) reasoning = base::trim(body, base::kSpaceLf);
            } else if (recipient.empty() || recipient == "user") {
                if (!visible && !base::trim(body, base::kSpaceLf).empty()) visible = base::trim(body, base::kSpaceLf);
            } else if (!fallback) {
                // A body addressed to some other recipient is shown only when no segment gave a
                // visible text.
                fallback = body;
            }
        } else if (first) {
            // Plain text ahead of the first header counts as the answer, unless it is itself a
            // whole or partial header, such as "to=self" with no message marker yet. Only the
            // first segment gets this treatment.
            const std::string_view cut = base::trim(cutAt(cutAt(segment, "<|eom|>"), "<|eot|>"), base::kSpaceLf);
            if (!cut.empty() && vediThinkOpenerAt(cut).kind == VediHeaderMatch::Kind::none) visible = cut;
        }
        first = false;
        start = next;
    }
    ThinkSplit split;
    if (reasoning && !reasoning->empty()) split.reasoning = reasoning;
    split.visible = visible ? *visible : fallback ? *fallback : std::string_view();
    return split;
}

// Stage 2 of the split: message-mode markers. Nothing when the text does not use them.
std::optional<ThinkSplit> splitMessageMode(std::string_view text) {
    std::string_view t = base::trimLeft(text, base::kSpaceLf);
    if (t.size() >= 15) {
        // A leftover end marker and a role marker may come before the content marker; each is
        // dropped once, in this order.
        if (t.starts_with(kEndMessage)) t.remove_prefix(kEndMessage.size());
        if (t.starts_with(kMessageModel)) t.remove_prefix(kMessageModel.size());
    }
    ThinkSplit split;
    if (t.starts_with(kContentThinking)) {
        t.remove_prefix(kContentThinking.size());
        const auto end = t.find(kEndMessage);
        // No end marker means the thinking is still running, so nothing is visible yet.
        if (end == npos) {
            split.reasoning = nonEmpty(base::trim(t, base::kSpaceLf));
            return split;
        }
        split.reasoning = nonEmpty(base::trim(t.substr(0, end), base::kSpaceLf));
        t = base::trimLeft(t.substr(end + kEndMessage.size()), base::kSpaceLf);
        // Each marker is dropped at most once and in this order, and only when they follow one
        // another without spaces between.
        for (std::string_view marker : {kEndMessage, kMessageModel, kContentText})
            if (t.starts_with(marker)) t.remove_prefix(marker.size());
        split.visible = base::trim(cutAt(t, kEndMessage), base::kSpaceLf);
        return split;
    }
    if (t.starts_with(kContentText)) {
        t.remove_prefix(kContentText.size());
        split.visible = base::trim(cutAt(t, kEndMessage), base::kSpaceLf);
        return split;
    }
    // Lets the caller go on to the channel and think styles.
    return std::nullopt;
}

// Length of a think or channel-thought opener at the very start of the text, or 0.
std::size_t leadingOpenerLength(std::string_view text) {
    if (auto open = indexOfThinkOpenTag(text, 0); open && open->pos == 0) return open->len;
    // The form with a line feed is tested first, because the shorter test below would match it too
    // and leave the line feed in the content.
    if (text.starts_with(std::string(kChannelThought) + "\n")) return kChannelThought.size() + 1;
    if (text.starts_with(kChannelThought)) return kChannelThought.size();
    return 0;
}

}  // namespace

std::optional<TagSpan> indexOfThinkOpenTag(std::string_view text, std::size_t from) {
    // A "<think" that does not form a complete tag is passed over and the search goes on behind
    // it.
    for (std::size_t p = text.find("<think", from); p != npos; p = text.find("<think", p + 6))
        if (std::size_t len = taggedLength(text, p, 6)) return TagSpan{p, len};
    return std::nullopt;
}

std::optional<TagSpan> indexOfThinkCloseTag(std::string_view text, std::size_t from) {
    // A closer inside a tool call that is itself closed later is argument text and is skipped. In
    // "<tool_call>a</think>b</tool_call></think>" the closer at 12 lies before the call's end at
    // 21 and is ignored; the one at 33 is returned.
    for (std::size_t p = text.find("</think", from); p != npos; p = text.find("</think", p + 7)) {
        const std::size_t len = taggedLength(text, p, 7);
        if (len == 0) continue;
        // Without "tool_call" earlier in the text there is no call to be inside of, so the first
        // complete tag is the answer.
        if (text.size() < 10 || text.substr(0, p).find("tool_call") == npos) return TagSpan{p, len};
        std::size_t opener = npos;
        // Takes the nearest call opener of either spelling before the closer.
        for (std::string_view marker : {std::string_view("<tool_call"), std::string_view("<|tool_call")}) {
            const std::size_t found = p == 0 ? npos : text.rfind(marker, p - 1);
            if (found != npos && (opener == npos || found > opener)) opener = found;
        }
        if (opener == npos) return TagSpan{p, len};
        const std::size_t close = text.find("</tool_call", opener);
        // The call either never ends or ended before this tag, so the tag counts as a real closer.
        if (close == npos || close < p) return TagSpan{p, len};
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> lastUnclosedThinkOpen(std::string_view text) {
    // Walks the text pair by pair, with f just past the last closed block. The result holds the
    // opener's position and the position where its content begins.
    std::size_t f = 0;
    while (true) {
        const std::size_t channel = text.find(kChannelThought, f);
        const auto think = indexOfThinkOpenTag(text, f);
        if (channel == npos && !think) return std::nullopt;
        // The earlier opener is handled first, and only a closer of its own style ends it; markup
        // of the other style in between is taken as content.
        if (think && (channel == npos || think->pos < channel)) {
            const std::size_t content = think->pos + think->len;
            const auto closer = indexOfThinkCloseTag(text, content);
            if (!closer) return std::make_pair(think->pos, content);
            f = closer->pos + closer->len;
        } else {
            const std::size_t content = channel + kChannelThought.size();
            const std::size_t closer = text.find(kChannelClose, content);
            if (closer == npos) return std::make_pair(channel, content);
            f = closer + kChannelClose.size();
        }
    }
}

std::string_view trimTrailingThinkClosers(std::string_view text) {
    // Closers can be stacked with whitespace between them, so the loop repeats until a pass
    // removes nothing: "Done</think>\n<channel|>" becomes "Done".
    while (true) {
        const std::size_t before = text.size();
        text = base::trimRight(text, base::kSpaceTabCrLf);
        if (text.ends_with(kChannelClose)) {
            text.remove_suffix(kChannelClose.size());
        } else if (text.ends_with("<tool_call|>")) {
            text.remove_suffix(12);
        } else if (text.ends_with('>')) {
            // Only the last '<' can begin a tag that ends the text; a different tag there is left
            // in place.
            const std::size_t lt = text.rfind('<');
            if (lt != npos && isExactTag(text.substr(lt), "</think")) text = text.substr(0, lt);
        }
        if (text.size() == before) return text;
    }
}

std::string_view trimLeakedToolMarkup(std::string_view text) {
    // The last entry's position matters: the code below tests for index 5 to treat that marker
    // differently.
    static constexpr std::array<std::string_view, 6> kOpeners = {
        "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C", "<|tool_call", "<tool_call", "<tool_calls:", "<atem:",
        "<|content_invoke_tool_json|>"};
    // Finds the earliest opener of any kind; everything from there on is dropped.
    std::size_t best = npos;
    std::size_t which = 0;
    for (std::size_t k = 0; k < kOpeners.size(); ++k) {
        const std::size_t p = text.find(kOpeners[k]);
        if (p != npos && (best == npos || p < best)) {
            best = p;
            which = k;
        }
    }
    if (best == npos) return text;
    std::string_view cut = text.substr(0, best);
    // With this marker the tool's name stands before it and has to go as well: "ok
    // get_time<|content_invoke_tool_json|>" becomes "ok".
    if (which == 5)
        while (!cut.empty() && isNameByte(cut.back())) cut.remove_suffix(1);
    return base::trimRight(cut, base::kSpaceTabCrLf);
}

bool promptTailOpensThink(std::string_view prompt) {
    // Templates may put line feeds after the tag, so "<think>\n" counts as open. A prompt ending
    // in "</think>" does not.
    prompt = base::trimRight(prompt, base::kSpaceTabCrLf);
    if (!prompt.ends_with('>')) return false;
    const std::size_t lt = prompt.rfind('<');
    return lt != npos && isExactTag(prompt.substr(lt), "<think");
}

bool isChannelMarkerToken(std::string_view token) {
    static constexpr std::array<std::string_view, 12> kHidden = {
        "<|channel>", "<channel|>", "<think>", "</think>", "<|content_text|>", "<|end_message|>",
        "<|message_model|>", "<|content_thinking|>", "<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};
    // Compares the whole token, so a marker inside a longer token does not match.
    return std::find(kHidden.begin(), kHidden.end(), token) != kHidden.end();
}

bool isReplyMarkup(std::string_view token) {
    // Wider than the test above: it adds further exact tokens and then any token containing one of
    // three words in either case, which covers labelled and model-specific tags without listing
    // them.
    if (isChannelMarkerToken(token)) return true;
    static constexpr std::array<std::string_view, 8> kExact = {"<|channel|>", "<|end|>",         "<|call|>",
                                                               "<|return|>",  "<|constrain|>",   "<|python_tag|>",
                                                               "[TOOL_CALLS]", "<|end_message|>"};
    if (std::find(kExact.begin(), kExact.end(), token) != kExact.end()) return true;
    const std::string lower = base::asciiLower(token);
    for (std::string_view word : {"think", "tool", "dsml"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

VediHeaderMatch vediThinkOpenerAt(std::string_view text) {
    using Kind = VediHeaderMatch::Kind;
    // Counts the bytes consumed from the start of the text, leading spaces included, so that a
    // match's length tells the caller where the body begins.
    std::size_t pos = 0;
    while (pos < text.size() && isSpaceOrLf(text[pos])) ++pos;
    std::string_view r = text.substr(pos);
    if (r.size() >= 9 && r.starts_with(kStart)) {
        r.remove_prefix(kStart.size());
        pos += kStart.size();
        // Fewer than nine bytes after the start marker may still grow into "assistant", so
        // "<|start|>assi" is partial while "<|start|>user" is none.
        if (r.size() < 9) return {isPrefixOf(r, "assistant") ? Kind::partial : Kind::none, 0};
        if (!r.starts_with("assistant")) return {Kind::none, 0};
    }
    // The role is also accepted without a start marker, and the spaces behind it are optional.
    if (r.starts_with("assistant")) {
        r.remove_prefix(9);
        pos += 9;
        while (!r.empty() && isSpaceOrLf(r.front())) {
            r.remove_prefix(1);
            ++pos;
        }
    }
    // A header that names no recipient opens a visible message.
    if (r.size() >= kMessage.size() && r.starts_with(kMessage)) return {Kind::message, pos + kMessage.size()};
    // Too short to decide: nothing at all, "t" or "to" may still become "to=", so these are
    // partial.
    if (r.size() < 3) return {isPrefixOf(r, "to=") ? Kind::partial : Kind::none, 0};
    if (!r.starts_with("to=")) return {Kind::none, 0};
    const std::size_t m = r.find(kMessage, 3);
    if (m != npos) {
        const std::string_view recipient = base::trim(r.substr(3, m - 3), base::kSpaceLf);
        // Only the recipient "self" marks reasoning. For "to=self<|message|>plan", the marker is
        // at 7 and is 11 bytes long, so the length is 18.
        return {recipient == "self" ? Kind::reasoning : Kind::message, pos + m + kMessage.size()};
    }
    const std::string_view name = r.substr(3);
    // With no message marker yet, the header can still be completed while it holds only name
    // bytes: "to=sel" is partial, "to=a b" is none.
    return {std::all_of(name.begin(), name.end(), isNameByte) ? Kind::partial : Kind::none, 0};
}

ThinkSplit splitThinkBlockKeepingMarkup(std::string_view text, bool reasoningOpen) {
    // The order of the tests decides the style. A message marker anywhere selects headers, then
    // content markers are tried, then closers, and only a text without a closer is treated as
    // unfinished reasoning or a plain answer.
    if (text.find(kMessage) != npos) return splitHeaders(text);
    if (auto split = splitMessageMode(text)) return *split;

    ThinkSplit split;
    if (const std::size_t c = text.find(kChannelClose); c != npos) {
        // Stays 0 when the text has no opener at its start: the reasoning was then opened earlier,
        // and all text before the closer belongs to it.
        std::size_t start = 0;
        if (text.starts_with(std::string(kChannelThought) + "\n"))
            start = kChannelThought.size() + 1;
        else if (text.starts_with(kChannelThought))
            start = kChannelThought.size();
        split.reasoning = start <= c ? nonEmpty(base::trim(text.substr(start, c - start), base::kSpaceLf)) : std::nullopt;
        split.visible = visibleAfterCloser(text.substr(c + kChannelClose.size()), true);
        return split;
    }
    // Works with or without a leading opener: "<think>a</think>b" and "a</think>b" both give the
    // reasoning "a" and the visible text "b".
    if (auto closer = indexOfThinkCloseTag(text, 0)) {
        std::size_t start = 0;
        if (auto open = indexOfThinkOpenTag(text, 0); open && open->pos == 0 && open->len <= closer->pos)
            start = open->len;
        split.reasoning = nonEmpty(base::trim(text.substr(start, closer->pos - start), base::kSpaceLf));
        split.visible = visibleAfterCloser(text.substr(closer->pos + closer->len), false);
        return split;
    }
    // An opener with no closer makes the whole rest reasoning and leaves the visible part empty.
    if (std::size_t len = leadingOpenerLength(text)) {
        split.reasoning = nonEmpty(base::trimLeft(text.substr(len), base::kSpaceLf));
        return split;
    }
    // Must come after the closer tests: only when nothing closes the reasoning is the entire reply
    // still part of it.
    if (reasoningOpen) {
        split.reasoning = nonEmpty(base::trimLeft(text, base::kSpaceLf));
        return split;
    }
    // The opener stands after some text, which remains visible: "Hi <think>hm" gives "Hi" and the
    // reasoning "hm".
    if (auto open = lastUnclosedThinkOpen(text)) {
        split.visible = base::trim(text.substr(0, open->first), base::kSpaceLf);
        split.reasoning = nonEmpty(base::trim(text.substr(open->second), base::kSpaceLf));
        return split;
    }
    // No reasoning at all. Only the left side is trimmed, so whitespace at the end of the answer
    // survives.
    split.visible = base::trimLeft(skipLeadingChannel(base::trimLeft(text, base::kSpaceLf)), base::kSpaceLf);
    return split;
}

ThinkSplit splitThinkBlock(std::string_view text, bool reasoningOpen) {
    ThinkSplit split = splitThinkBlockKeepingMarkup(text, reasoningOpen);
    // Runs through nonEmpty again, because reasoning that held nothing but tool markup is empty
    // after the cut.
    if (split.reasoning) split.reasoning = nonEmpty(trimLeakedToolMarkup(*split.reasoning));
    split.visible = trimLeakedToolMarkup(split.visible);
    return split;
}

// Gathers scattered reasoning blocks into one leading block, followed by the answer pieces.
// "A<think>x</think>B<think>y</think>C" becomes "<think>\nx\n\ny</think>\nA\nB\nC".
std::optional<std::string> normalizeEmbeddedThinkBlocks(std::string_view text) {
    enum class Style { unset, think, channel };
    Style style = Style::unset;
    std::vector<std::string_view> reasoning;
    std::vector<std::string_view> answers;
    bool leadingOnly = false;  // the single reasoning piece is an orphan's or a block at position 0

    // An orphan closer: reasoning that was opened by the prompt.
    const std::size_t channelClose = text.find(kChannelClose);
    const auto thinkClose = indexOfThinkCloseTag(text, 0);
    std::optional<TagSpan> closer;
    Style closerStyle = Style::unset;
    // The earlier of the two closers is the candidate for an orphan, and its style is remembered.
    if (channelClose != npos && (!thinkClose || channelClose < thinkClose->pos)) {
        closer = TagSpan{channelClose, kChannelClose.size()};
        closerStyle = Style::channel;
    } else if (thinkClose) {
        closer = thinkClose;
        closerStyle = Style::think;
    }
    std::size_t firstOpener = text.find(kChannelThought);
    if (auto open = indexOfThinkOpenTag(text, 0); open && (firstOpener == npos || open->pos < firstOpener))
        firstOpener = open->pos;
    // With no opener, the end of the text stands in for one, so that any closer found counts as
    // coming before it.
    if (firstOpener == npos) firstOpener = text.size();

    std::size_t scan = 0;
    if (closer && closer->pos < firstOpener) {
        reasoning.push_back(base::trim(text.substr(0, closer->pos), base::kSpaceLf));
        style = closerStyle;
        leadingOnly = true;
        // The main loop starts behind the orphan, so its text is not collected a second time as an
        // answer.
        scan = skipAfterCloser(text, closer->pos + closer->len);
    }

    while (true) {
        const std::size_t channel = text.find(kChannelThought, scan);
        const auto think = indexOfThinkOpenTag(text, scan);
        if (channel == npos && !think) {
            answers.push_back(text.substr(scan));
            break;
        }
        const bool isThink = think && (channel == npos || think->pos < channel);
        const std::size_t opener = isThink ? think->pos : channel;
        const std::size_t content = isThink ? think->pos + think->len : channel + kChannelThought.size();
        const std::string_view closeText = isThink ? std::string_view("</think>") : kChannelClose;
        const std::size_t close = text.find(closeText, content);
        if (close == npos) {
            // An unclosed block is not taken apart: the rest, opener included, stays in the answer
            // pieces.
            answers.push_back(text.substr(scan));
            break;
        }
        answers.push_back(text.substr(scan, opener - scan));
        reasoning.push_back(base::trim(text.substr(content, close - content), base::kSpaceLf));
        // Set anew for each block, so a second piece, or a first one with text before it, turns it
        // off.
        leadingOnly = reasoning.size() == 1 && opener == 0;
        // The first block, or the orphan before it, decides the style of the merged block when
        // styles are mixed.
        if (style == Style::unset) style = isThink ? Style::think : Style::channel;
        scan = skipAfterCloser(text, close + closeText.size());
    }

    // With no reasoning, or one piece already in front, there is nothing to gather and nullopt is
    // returned.
    if (reasoning.empty() || (reasoning.size() == 1 && leadingOnly)) return std::nullopt;

    std::string out = style == Style::channel ? "<|channel>thought\n" : "<think>\n";
    bool firstPiece = true;
    for (std::string_view piece : reasoning) {
        // Blank pieces are skipped before the separator is added, so they leave no stray empty
        // lines.
        if (piece.empty()) continue;
        if (!firstPiece) out += "\n\n";
        out += piece;
        firstPiece = false;
    }
    out += style == Style::channel ? "<channel|>\n" : "</think>\n";
    firstPiece = true;
    for (std::string_view piece : answers) {
        piece = base::trim(piece, base::kSpaceLf);
        if (piece.empty()) continue;
        if (!firstPiece) out += "\n";
        out += piece;
        firstPiece = false;
    }
    return out;
}

}  // namespace reply
