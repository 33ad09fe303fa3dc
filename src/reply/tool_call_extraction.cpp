/*
 * Reads the tool calls out of a reply text, trying one markup after another. parseToolCalls cuts
 * off the reasoning block, then runs the readers in a fixed order. They share nothing but the list
 * of calls, to which they append. The first five readers run one after another whatever the
 * earlier ones found, while the later, more lenient ones run only as long as the list is empty, so
 * text already read as a call is not guessed at again. A last pass makes sure that the arguments
 * of each call are a JSON object, so it has to follow all the readers.
 */
#include "reply/tool_call_extraction.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/error_names.h"
#include "base/json_string.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/text.h"
#include "reply/reasoning.h"
#include "reply/tool_call_repair.h"

namespace reply {

namespace {

// The largest size_t value, which the code relies on: std::min(find(...), size()) turns "not
// found" into the end of the text, and in a comparison of two positions a missing marker counts as
// farther away than one that was found.
constexpr std::size_t npos = std::string_view::npos;

constexpr std::string_view kInvokeJson = "<|content_invoke_tool_json|>";
constexpr std::string_view kEndMessage = "<|end_message|>";
constexpr std::string_view kAtemInvoke = "<atem:invoke";
constexpr std::string_view kAtemInvokeClose = "</atem:invoke>";
constexpr std::string_view kAtemParameter = "<atem:parameter";
constexpr std::string_view kAtemParameterClose = "</atem:parameter>";
// The literals are split because a "\x" escape takes in all hex digits that follow it: joined up,
// "\x9C" and the D of "DSML" would be read as one escape.
constexpr std::string_view kDsmlInvoke = "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "invoke";
constexpr std::string_view kDsmlInvokeClose = "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "invoke>";
constexpr std::string_view kDsmlParameter = "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "parameter";
constexpr std::string_view kDsmlParameterClose = "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "parameter>";
constexpr std::string_view kPythonicStart = "<|tool_call_start|>";
constexpr std::string_view kPythonicEnd = "<|tool_call_end|>";
constexpr std::string_view kGemmaStart = "<|tool_call>";
constexpr std::string_view kGemmaEnd = "<tool_call|>";

// These limits are byte counts. They bound how far a reader looks past an opener, so a stray
// opener in a long text doesn't make it search all the rest for an attribute or a ">".
constexpr std::size_t kAtemNameWindow = 512;
constexpr std::size_t kAttributeWindow = 8192;
constexpr std::size_t kOpeningTagWindow = 256;
constexpr std::size_t kMaxExactCloserTag = 37;
constexpr std::size_t kMaxTagWord = 64;
constexpr std::size_t kLooseCloserWindow = 30;
constexpr std::size_t kLogExcerpt = 200;

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes 9 to 13 include vertical tab and form feed, which isWhite leaves out.
bool isBlank(char c) { return (c >= 9 && c <= 13) || c == ' '; }
bool isSpaceLf(char c) { return c == ' ' || c == '\n'; }
// The three classes differ in punctuation: names may hold ".", "_" and "-", labels "_" and "-",
// words just "_". So "web.run" is one name run but two word runs.
bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}
bool isLabelChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool isWord(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The bound check comes first because substr throws when pos is past the end. A pos equal to the
// size is allowed and matches nothing but an empty prefix, so callers may pass the position just
// after the last byte.
bool startsWith(std::string_view t, std::size_t pos, std::string_view prefix) {
    return pos <= t.size() && t.substr(pos).substr(0, prefix.size()) == prefix;
}
std::string_view excerpt(std::string_view t) { return t.substr(0, kLogExcerpt); }

// The longest run of name characters ending at `end`.
std::string_view nameRunEndingAt(std::string_view text, std::size_t end) {
    std::size_t start = end;
    while (start > 0 && isNameChar(text[start - 1])) --start;
    // Empty when the byte before "end" is no name character. In "say web.run" with end 11 the walk
    // stops at the blank and gives "web.run".
    return text.substr(start, end - start);
}

// The end of a labelled tag that starts at `pos` with `word` ("<arg_key"):
// the word then ">" or ":LABEL>". Nothing when it is not such a tag.
std::optional<std::size_t> labelledTagEnd(std::string_view text, std::size_t pos, std::string_view word) {
    if (!startsWith(text, pos, word)) return std::nullopt;
    std::size_t i = pos + word.size();
    if (i < text.size() && text[i] == '>') return i + 1;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    // A label needs at least one character. "<arg_key:x>" at 0 has its label at 9 and ">" at 10,
    // so 11 is returned, while "<arg_key:>" and "<arg_keys>" are refused. The label itself is not
    // reported, so callers do not compare the labels of opener and closer.
    const std::size_t labelStart = ++i;
    while (i < text.size() && isLabelChar(text[i])) ++i;
    if (i == labelStart || i >= text.size() || text[i] != '>') return std::nullopt;
    return i + 1;
}

void addCall(std::vector<ParsedToolCall>& calls, std::string name, std::string arguments, bool inferred = false) {
    calls.push_back(ParsedToolCall{std::move(name), std::move(arguments), inferred});
}

// ---- Step 1: invoke-JSON, searched in the whole text.

void readInvokeJson(std::string_view text, std::vector<ParsedToolCall>& calls) {
    // The tool name may stand right before the marker or in the JSON as "name", which wins.
    // "web.run", the marker, then {"args":{"q":1}} gives a call to web.run with {"q":1}.
    std::size_t from = 0;
    for (std::size_t p = text.find(kInvokeJson, from); p != npos; p = text.find(kInvokeJson, from)) {
        const std::string_view before = nameRunEndingAt(text, p);
        const std::size_t markerEnd = p + kInvokeJson.size();
        std::size_t q = markerEnd;
        while (q < text.size() && isSpaceLf(text[q])) ++q;
        std::string_view args;
        if (q < text.size() && text[q] == '{') {
            const std::optional<std::string_view> object = balancedJsonObject(text.substr(q));
            if (object) {
                args = *object;
                // The object is a view into text, so the distance between the two data pointers is
                // its offset there. The search goes on behind it, and a marker quoted inside the
                // arguments is not taken for another call.
                from = static_cast<std::size_t>(object->data() - text.data()) + object->size();
            } else {
                // An object that does not close leaves args empty: the name before the marker, if
                // there is one, still gives a call with "{}", and the search ends here.
                from = text.size();
            }
        } else {
            // Without a brace the payload runs to the end-of-message marker or, when that is
            // missing, to the end of the text.
            const std::size_t end = std::min(text.find(kEndMessage, markerEnd), text.size());
            args = base::trim(text.substr(markerEnd, end - markerEnd), base::kSpaceLf);
            from = end;
        }
        const Json parsed = parseJsonStrict(args);
        std::string name(before);
        std::string arguments = "{}";
        // Unreadable arguments do not lose the call as long as a name stands before the marker; it
        // is then added with "{}".
        if (parsed.is_discarded()) {
            if (before.empty()) continue;
        } else if (parsed.is_object()) {
            auto n = parsed.find("name");
            if (n != parsed.end() && n->is_string() && !n->get_ref<const std::string&>().empty()) {
                const std::string& written = n->get_ref<const std::string&>();
                // A name that holds "<|" has control markers mixed into it, so just the run of
                // name characters at its end is kept: "<|x|>web.run" becomes "web.run". If it ends
                // in a marker, that run is empty and the name before the invoke marker is used.
                if (written.find("<|") == std::string::npos) {
                    name = written;
                } else {
                    const std::string_view tail = nameRunEndingAt(written, written.size());
                    name = tail.empty() ? std::string(before) : std::string(tail);
                }
            }
            // Anything but an object under "args", or no such key, leaves the arguments at "{}".
            auto a = parsed.find("args");
            if (a != parsed.end() && a->is_object()) arguments = writeJson(*a);
        }
        if (!name.empty()) addCall(calls, std::move(name), std::move(arguments));
    }
}

// ---- Step 2: atem, searched in the whole text.

void readAtem(std::string_view text, std::vector<ParsedToolCall>& calls) {
    // The search resumes behind the closing tag of the call just read, so openers inside a call's
    // body are not read as calls of their own.
    std::size_t from = 0;
    for (std::size_t p = text.find(kAtemInvoke, from); p != npos; p = text.find(kAtemInvoke, from)) {
        const std::size_t markerEnd = p + kAtemInvoke.size();
        std::optional<std::string_view> attr = dsmlAttr(text.substr(markerEnd, kAtemNameWindow));
        std::string name = attr ? std::string(*attr) : std::string();
        if (name.find("<|") != std::string::npos) name = std::string(nameRunEndingAt(name, name.size()));
        if (name.empty()) {
            from = markerEnd;
            continue;
        }
        const std::size_t gt = text.find('>', markerEnd);
        // The text ended inside the opening tag, after its name. The call is kept without
        // arguments, and without a further ">" no later tag could be complete either.
        if (gt == npos) {
            addCall(calls, std::move(name), "{}");
            return;
        }
        // A missing closer is tolerated: the body then runs to the end of the text and the
        // parameters that are complete are still read.
        const std::size_t close = text.find(kAtemInvokeClose, gt + 1);
        const std::string_view body = text.substr(gt + 1, (close == npos ? text.size() : close) - gt - 1);
        Json args = Json::object();
        std::size_t cur = 0;
        while (true) {
            const std::size_t open = body.find(kAtemParameter, cur);
            if (open == npos) break;
            const std::size_t tagEnd = body.find('>', open + kAtemParameter.size());
            // A parameter whose opening tag or closer is cut off is dropped together with what
            // follows it; those read before it stay in args.
            if (tagEnd == npos) break;
            const std::optional<std::string_view> pname =
                dsmlAttr(body.substr(open + kAtemParameter.size(), tagEnd + 1 - open - kAtemParameter.size()));
            // Without a readable name the search moves on just past the marker, not past the
            // parameter, so the loop advances and a later parameter is still found.
            if (!pname) {
                cur = open + kAtemParameter.size();
                continue;
            }
            const std::size_t pclose = body.find(kAtemParameterClose, tagEnd + 1);
            if (pclose == npos) break;
            const std::string_view raw = body.substr(tagEnd + 1, pclose - tagEnd - 1);
            // The raw text is tried as JSON first and kept as a string, blanks included, when that
            // fails: 5 becomes a number, hello becomes "hello". Assigning by key means that the
            // last of several parameters with the same name wins.
            Json value = parseJsonStrict(raw);
            args[std::string(*pname)] = value.is_discarded() ? Json(std::string(raw)) : std::move(value);
            cur = pclose + kAtemParameterClose.size();
        }
        addCall(calls, std::move(name), args.empty() ? "{}" : writeJson(args));
        from = close == npos ? text.size() : close + kAtemInvokeClose.size();
    }
}

// ---- Step 3: DSML.

// The value of a string= attribute (not preceded by a word character) in a tag's text.
std::optional<std::string_view> stringAttr(std::string_view tag) {
    for (std::size_t at = tag.find("string="); at != npos; at = tag.find("string=", at + 1)) {
        // Skips a longer attribute name that happens to end in "string", such as "substring=".
        if (at > 0 && isWord(tag[at - 1])) continue;
        const std::size_t start = at + 7;
        if (start < tag.size() && (tag[start] == '"' || tag[start] == '\'')) {
            const std::size_t end = tag.find(tag[start], start + 1);
            // If the closing quote is missing, the value runs to the end of the tag text.
            return tag.substr(start + 1, (end == npos ? tag.size() : end) - start - 1);
        }
        const std::size_t end = std::min(tag.find_first_of("\t\n >", start), tag.size());
        return tag.substr(start, end - start);
    }
    return std::nullopt;
}

// Both views point into the reply text and are not copied, so a DsmlParameter must not outlive it.
// readDsml writes them out through dsmlArguments before it moves on to the next call.
struct DsmlParameter {
    std::string_view name;
    std::string_view raw;
    bool isString = false;
};

// Builds the JSON by hand so that a non-string value keeps its written form and the parameters
// keep their order. A parameter n with the raw text " 5 " gives {"n":5}, or {"n":" 5 "} when it is
// marked as a string.
std::string dsmlArguments(const std::vector<DsmlParameter>& params) {
    std::string out = "{";
    for (const DsmlParameter& p : params) {
        if (out.size() > 1) out += ',';
        base::appendJsonString(out, p.name);
        out += ':';
        const std::string_view trimmed = base::trim(p.raw, base::kSpaceTabCrLf);
        // A value declared as non-string is checked again here, because string="false" may stand
        // over text that is not JSON. Such text is quoted, which keeps the whole object parseable.
        if (p.isString || trimmed.empty() || parseJsonStrict(trimmed).is_discarded()) base::appendJsonString(out, p.raw);
        else out.append(trimmed);
    }
    out += '}';
    return out;
}

void readDsml(std::string_view r, std::vector<ParsedToolCall>& calls) {
    std::size_t from = 0;
    for (std::size_t p = r.find(kDsmlInvoke, from); p != npos; p = r.find(kDsmlInvoke, from)) {
        const std::size_t gt = r.find('>', p + kDsmlInvoke.size());
        // Unlike readAtem, this reader adds no call for an opening tag that is cut off before its
        // ">".
        if (gt == npos) return;
        const std::optional<std::string_view> name = dsmlAttr(r.substr(p + kDsmlInvoke.size(), gt - p - kDsmlInvoke.size()));
        if (!name) {
            from = gt + 1;
            continue;
        }
        std::vector<DsmlParameter> params;
        std::size_t cursor = gt + 1;
        while (true) {
            // The nearest of the three markers decides the next step: a parameter is read, a
            // closer ends the call, and a new invoke ends it too when the closer was left out.
            const std::size_t param = r.find(kDsmlParameter, cursor);
            const std::size_t close = r.find(kDsmlInvokeClose, cursor);
            const std::size_t invoke = r.find(kDsmlInvoke, cursor);
            if (param == npos && close == npos && invoke == npos) {
                from = r.size();
                break;
            }
            if (close != npos && close < param && close < invoke) {
                from = close + kDsmlInvokeClose.size();
                break;
            }
            if (invoke != npos && invoke < param) {
                // The search resumes at the new opener itself, so the outer loop reads it as the
                // next call.
                from = invoke;
                break;
            }
            // A parameter is sure to have been found here, and to be the nearest marker. Had it
            // been missing, a closer or an invoke would have compared as smaller than npos and
            // left the loop above.
            const std::size_t tagEnd = r.find('>', param + kDsmlParameter.size());
            if (tagEnd == npos) {
                from = r.size();
                break;
            }
            const std::string_view tag = r.substr(param + kDsmlParameter.size(), tagEnd - param - kDsmlParameter.size());
            const std::optional<std::string_view> pname = dsmlAttr(tag);
            const std::optional<std::string_view> stringMark = stringAttr(tag);
            const std::size_t pclose = r.find(kDsmlParameterClose, tagEnd + 1);
            // A parameter without a closer ends the reading, but the break still leads to addCall
            // below, so the call is added with the parameters collected so far.
            if (pclose == npos) {
                from = r.size();
                break;
            }
            cursor = pclose + kDsmlParameterClose.size();
            // The cursor has already moved past the closer, so a nameless parameter is skipped
            // whole.
            if (!pname) continue;
            DsmlParameter read{*pname, r.substr(tagEnd + 1, pclose - tagEnd - 1), false};
            if (stringMark) {
                // The attribute settles the type unless it is missing: "false" means the text is
                // to be read as JSON, any other value means a string. Without it, text that parses
                // as JSON is taken as such, so 5 is a number and "five" without quotes a string.
                read.isString = *stringMark != "false";
            } else {
                const std::string_view trimmed = base::trim(read.raw, base::kSpaceTabCrLf);
                read.isString = trimmed.empty() || parseJsonStrict(trimmed).is_discarded();
            }
            // A repeated name keeps its first place in the order but takes the later value: a=1,
            // b=2, a=3 gives {"a":3,"b":2}.
            auto same = std::find_if(params.begin(), params.end(), [&](const DsmlParameter& x) { return x.name == read.name; });
            if (same != params.end()) *same = read;
            else params.push_back(read);
        }
        addCall(calls, std::string(*name), dsmlArguments(params));
    }
}

// ---- Step 4: bracketed pythonic calls.

// The position of the ")" that closes a call whose "(" is just before `pos`.
std::size_t matchingParen(std::string_view text, std::size_t pos) {
    // Brackets of all three kinds share one counter, and quoted text is skipped along with
    // backslash escapes. For f(a=(1), b=")") and pos 2, the ")" at 6 closes the inner one, the one
    // at 12 is quoted, and 14 is returned.
    int depth = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' && depth == 0) {
            return i;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        }
    }
    return npos;
}

// The first "=" of a part outside quotes and brackets.
std::size_t topLevelEquals(std::string_view part) {
    // Skips strings and brackets in the same way as matchingParen. For cfg={"k=v":1} the result is
    // 3, and for the quoted text "x=1" alone it is npos, which the caller takes as a positional
    // argument.
    int depth = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '\'' || c == '"') {
            for (++i; i < part.size() && part[i] != c; ++i)
                if (part[i] == '\\') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == '=' && depth == 0) {
            return i;
        }
    }
    return npos;
}

// Reads calls one behind the other, so "a(x=1), b()" gives two. Blanks and commas between them are
// skipped, and the first thing that is not a name ends the block.
void readPythonicBlock(std::string_view body, std::vector<ParsedToolCall>& calls) {
    std::size_t pos = 0;
    while (true) {
        while (pos < body.size() && (isBlank(body[pos]) || body[pos] == ',')) ++pos;
        const std::size_t nameStart = pos;
        while (pos < body.size() && isNameChar(body[pos])) ++pos;
        if (pos == nameStart) return;
        std::string name(body.substr(nameStart, pos - nameStart));
        while (pos < body.size() && isBlank(body[pos])) ++pos;
        // A bare name counts as a call without arguments, but reading stops there, since words
        // after it can't be told from more names.
        if (pos >= body.size() || body[pos] != '(') {
            addCall(calls, std::move(name), "{}");
            return;
        }
        const std::size_t close = matchingParen(body, pos + 1);
        // The argument list was cut off. The name is kept with "{}" and nothing of the unfinished
        // list is used.
        if (close == npos) {
            addCall(calls, std::move(name), "{}");
            return;
        }
        Json args = Json::object();
        PythonicParts parts(body.substr(pos + 1, close - pos - 1));
        while (std::optional<std::string_view> part = parts.next()) {
            const std::size_t eq = topLevelEquals(*part);
            // Positional arguments have no name to be stored under and are left out.
            if (eq == npos) continue;
            const std::string key(base::trim(part->substr(0, eq), base::kSpaceTabCrLf));
            // Here the first of several equal keys wins, the opposite of readAtem and readDsml.
            if (key.empty() || args.contains(key)) continue;
            args[key] = pythonicLiteral(part->substr(eq + 1));
        }
        addCall(calls, std::move(name), writeJson(args));
        pos = close + 1;
    }
}

void readPythonic(std::string_view r, std::vector<ParsedToolCall>& calls) {
    std::size_t from = 0;
    for (std::size_t p = r.find(kPythonicStart, from); p != npos; p = r.find(kPythonicStart, from)) {
        const std::size_t start = p + kPythonicStart.size();
        const std::size_t end = r.find(kPythonicEnd, start);
        std::string_view body = base::trim(r.substr(start, (end == npos ? r.size() : end) - start), base::kSpaceTabCrLf);
        from = end == npos ? r.size() : end + kPythonicEnd.size();
        // The two brackets are removed independently, so a list that was cut off before its "]"
        // can still be read.
        if (!body.empty() && body.front() == '[') body.remove_prefix(1);
        if (!body.empty() && body.back() == ']') body.remove_suffix(1);
        readPythonicBlock(body, calls);
    }
}

// ---- Step 5: arg-key calls.

constexpr std::array<std::string_view, 6> kArgKeyMarkers = {"<tool_sep", "<arg_key", "<arg_value",
                                                            "</tool_call", "</arg_key", "</arg_value"};

// The key/value pairs of one call up to `end`; the position where reading stopped.
std::size_t readArgPairs(std::string_view r, std::size_t pos, std::size_t end, Json& args) {
    // Returns where the next search may start: behind the last whole pair, or at the opener of a
    // pair that is incomplete. The pairs before that point are already in args.
    while (true) {
        const std::size_t open = r.find("<arg_key", pos);
        if (open == npos || open >= end) return pos;
        const std::optional<std::size_t> keyStart = labelledTagEnd(r, open, "<arg_key");
        if (!keyStart) {
            pos = open + 1;
            continue;
        }
        // A key closed by "</arg_value" by mistake is accepted too. npos is left only when neither
        // closer follows.
        const std::size_t closeKey = std::min(r.find("</arg_key", *keyStart), r.find("</arg_value", *keyStart));
        if (closeKey == npos) return open;
        // The two closers can't start at the same position, so comparing the 9 bytes of
        // "</arg_key" tells which one was found.
        const std::optional<std::size_t> afterKey = r.compare(closeKey, 9, "</arg_key") == 0
                                                        ? labelledTagEnd(r, closeKey, "</arg_key")
                                                        : labelledTagEnd(r, closeKey, "</arg_value");
        if (!afterKey) return open;
        const std::string key(base::trim(r.substr(*keyStart, closeKey - *keyStart), base::kSpaceTabCrLf));
        std::size_t v = *afterKey;
        while (v < r.size() && isBlank(r[v])) ++v;
        const std::optional<std::size_t> valueStart = labelledTagEnd(r, v, "<arg_value");
        // Nothing but blanks may stand between a key and its value tag; otherwise reading stops at
        // this pair.
        if (!valueStart) return open;
        const std::size_t closeValue = r.find("</arg_value", *valueStart);
        if (closeValue == npos) return open;
        const std::optional<std::size_t> afterValue = labelledTagEnd(r, closeValue, "</arg_value");
        if (!afterValue) return open;
        // The key is trimmed but the value is stored exactly as written, and as a string even if
        // it looks like a number: 5 becomes "5". For a repeated key the first value stays.
        if (!key.empty() && !args.contains(key)) args[key] = std::string(r.substr(*valueStart, closeValue - *valueStart));
        pos = *afterValue;
    }
}

void readArgKey(std::string_view r, std::vector<ParsedToolCall>& calls) {
    std::size_t from = 0;
    for (std::size_t p = r.find("<tool_call", from); p != npos; p = r.find("<tool_call", from)) {
        std::size_t callStart = 0;
        const std::size_t after = p + 10;
        // Three openers are told apart by the byte after "<tool_call": ":" for a label, ">" for
        // the plain tag, and "s" for the wrapper "<tool_calls", which may carry a label of its
        // own.
        if (after < r.size() && r[after] == ':') {
            const std::optional<std::size_t> end = labelledTagEnd(r, p, "<tool_call");
            if (!end) {
                from = after;
                continue;
            }
            callStart = *end;
        } else if (startsWith(r, after, ">")) {
            // The plain tag is also used around JSON calls. It is taken here only if an argument
            // key stands before its closer; otherwise it is left to readToolTags.
            const std::size_t closer = std::min(r.find("</tool_call", after), r.size());
            const std::size_t argKey = r.find("<arg_key", after);
            if (argKey == npos || argKey >= closer) {
                from = after;
                continue;
            }
            callStart = after + 1;
        } else if (std::optional<std::size_t> wrapper = labelledTagEnd(r, p, "<tool_calls")) {
            std::size_t q = *wrapper;
            while (q < r.size() && isBlank(r[q])) ++q;
            if (startsWith(r, q, "<tool_call")) {  // the inner opener is read on its own
                from = *wrapper;
                continue;
            }
            callStart = *wrapper;
        } else {
            from = after;
            continue;
        }

        std::size_t marker = npos;
        std::string_view markerWord;
        // The earliest marker ends the name. Closers are in the list as well, so a call without
        // arguments, where the name is followed at once by "</tool_call", is read too.
        for (std::string_view word : kArgKeyMarkers) {
            const std::size_t at = r.find(word, callStart);
            if (at < marker) {
                marker = at;
                markerWord = word;
            }
        }
        const std::string_view name =
            marker == npos ? std::string_view() : base::trim(r.substr(callStart, marker - callStart), base::kSpaceTabCrLf);
        // Also true when no marker follows at all: a name without an end is not accepted.
        if (name.empty()) {
            from = callStart;
            continue;
        }
        std::size_t pos = marker;
        if (markerWord == "<tool_sep")
            if (std::optional<std::size_t> sepEnd = labelledTagEnd(r, marker, "<tool_sep")) pos = *sepEnd;
        const std::size_t callEnd = std::min(r.find("</tool_call", pos), r.size());
        Json args = Json::object();
        const std::size_t stopped = readArgPairs(r, pos, callEnd, args);
        addCall(calls, std::string(name), args.empty() ? "{}" : writeJson(args));
        if (callEnd < r.size()) {
            const std::optional<std::size_t> closerEnd = labelledTagEnd(r, callEnd, "</tool_call");
            // If the closer is malformed, just its 11 bytes "</tool_call" are skipped.
            from = closerEnd ? *closerEnd : callEnd + 11;
        } else {
            // Without a closer the search resumes behind the last pair read, so a following opener
            // still starts a call of its own.
            from = std::max(stopped, callStart);
        }
    }
}

// ---- Step 6: tool-tag calls.

bool isToolTagDelimiter(char c, bool slashToo) {
    return c == '\t' || c == '\n' || c == ' ' || c == '>' || c == '|' || (slashToo && c == '/');
}

// The quoted value of the first `name=` directly followed by a quote.
std::optional<std::string_view> quotedNameAttr(std::string_view window) {
    // An unquoted "name=" is passed over and the search goes on, but a quote that does not close
    // within the window ends it with nothing.
    for (std::size_t at = window.find("name="); at != npos; at = window.find("name=", at + 1)) {
        const std::size_t q = at + 5;
        if (q >= window.size() || (window[q] != '"' && window[q] != '\'')) continue;
        const std::size_t end = window.find(window[q], q + 1);
        if (end == npos) return std::nullopt;
        return window.substr(q + 1, end - q - 1);
    }
    return std::nullopt;
}

// Takes one brace off either end, as in {{"a":1}} to {"a":1}. The size test makes sure that the
// two pairs don't overlap, the shortest case being "{{}}".
std::string_view stripDoubledBraces(std::string_view candidate) {
    if (candidate.size() > 3 && candidate.substr(0, 2) == "{{" && candidate.substr(candidate.size() - 2) == "}}")
        return candidate.substr(1, candidate.size() - 2);
    return candidate;
}

bool parsesAsObject(std::string_view text) { return parseJsonStrict(text).is_object(); }

// Item 1: <tool name="f" arguments={...}/> or a paired tag. The position after the tag, when read.
std::optional<std::size_t> readAttributeForm(std::string_view r, std::size_t p, std::vector<ParsedToolCall>& calls) {
    // The name, "arguments=" and the whole object are looked for in the window alone. Nothing is
    // added to calls until the end of the tag is confirmed, so after a failure readToolTags can
    // try its other forms on the same tag.
    const std::string_view window = r.substr(p, kAttributeWindow);
    const std::optional<std::string_view> name = quotedNameAttr(window);
    const std::size_t attr = window.find("arguments=");
    if (!name || attr == npos) return std::nullopt;
    std::size_t q = attr + 10;
    // The object may be wrapped in quotes, as in arguments='{...}'. The opening one is skipped
    // here, the closing one after the object.
    if (q < window.size() && (window[q] == '"' || window[q] == '\'')) ++q;
    while (q < window.size() && (window[q] == ' ' || window[q] == '\t')) ++q;
    if (q >= window.size() || window[q] != '{') return std::nullopt;
    const std::optional<std::string_view> object = balancedJsonObject(window.substr(q));
    if (!object) return std::nullopt;
    std::size_t e = p + q + object->size();
    while (e < r.size() && (isWhite(r[e]) || r[e] == '"' || r[e] == '\'')) ++e;
    std::optional<std::size_t> end;
    if (startsWith(r, e, "/>")) {
        end = e + 2;
    } else if (startsWith(r, e, ">")) {
        // After a plain ">" a tool closer must follow with nothing but white space between. Any
        // other content means that the tag has a body, which is read elsewhere.
        std::size_t c = e + 1;
        while (c < r.size() && isWhite(r[c])) ++c;
        for (std::string_view closer : {"</tool_call>", "</tool_calls>", "</tool_request>", "</tool_requests>", "</tool>"})
            if (startsWith(r, c, closer)) end = c + closer.size();
    }
    if (!end) return std::nullopt;
    addCall(calls, std::string(*name), std::string(*object));
    return end;
}

// Tags such as <tool_result> or <tool_name> carry the word as a label, not as the name of a tool.
// The comparison ignores ASCII case.
bool isDeniedToolWord(std::string_view word) {
    const std::string lower = base::asciiLower(word);
    for (std::string_view denied : {"output", "outputs", "result", "results", "error", "errors", "response", "responses", "name"})
        if (lower == denied) return true;
    return false;
}

// Item 4: <tool_WORD>...</tool_WORD>, WORD naming the tool. The position to search on from.
std::size_t readTagWordForm(std::string_view r, std::size_t p, std::vector<ParsedToolCall>& calls) {
    const std::size_t wordStart = p + 6;
    std::size_t i = wordStart;
    while (i < r.size() && isWord(r[i])) ++i;
    const std::size_t len = i - wordStart;
    // Failures return p + 5, just behind "<tool", so tags nested further on are still found.
    // Success returns the position behind the closer.
    if (len == 0 || len > kMaxTagWord || i >= r.size() || r[i] != '>') return p + 5;
    const std::string_view word = r.substr(wordStart, len);
    if (isDeniedToolWord(word)) return p + 5;
    // The closer must repeat the word in the same case.
    const std::string closer = "</tool_" + std::string(word) + ">";
    const std::size_t close = r.find(closer, i + 1);
    if (close == npos) return p + 5;
    const std::string_view body = r.substr(i + 1, close - i - 1);
    if (std::optional<std::string> args = parseXmlElementArgsJson(body)) {
        addCall(calls, std::string(word), std::move(*args));
    } else {
        const std::string_view trimmed = base::trim(body, base::kSpaceTabCrLf);
        if (!trimmed.empty() && trimmed.front() == '{')
            if (std::optional<std::string_view> object = balancedJsonObject(trimmed); object && parsesAsObject(*object))
                addCall(calls, std::string(word), std::string(*object));
    }
    // The element is passed over even when its body could not be read and no call was added.
    return close + closer.size();
}

// Items 3 and 5 read a body with these readers in turn.
std::optional<ParsedToolCall> readExactBody(std::string_view body, const std::optional<std::string_view>& quotedName) {
    body = base::trim(body, base::kSpaceTabCrLf);
    // The two tags are 12 and 13 bytes long, so a size of at least 25 ensures that they don't
    // overlap; at exactly 25 the body becomes empty.
    if (body.size() > 24 && body.substr(0, 12) == "<parameters>" && body.substr(body.size() - 13) == "</parameters>")
        body = base::trim(body.substr(12, body.size() - 25), base::kSpaceTabCrLf);
    const std::optional<std::string_view> object = balancedJsonObject(body);
    const std::string_view candidate = stripDoubledBraces(object ? *object : body);
    // Tried before the JSON readers, so that a JSON object inside a function parameter is not
    // mistaken for the call itself.
    if (body.find("<function=") != npos)
        if (auto call = parseHermesToolCall(body)) return call;
    // With a name in the opening tag the object is taken as the arguments. Without one, the object
    // has to describe the whole call, which is what tryParseJsonToolCall is asked for.
    if (quotedName && parsesAsObject(candidate)) return ParsedToolCall{std::string(*quotedName), std::string(candidate), false};
    if (auto call = tryParseJsonToolCall(candidate)) return call;
    if (auto call = parseHermesToolCall(body)) return call;
    return parseXmlElementToolCall(body);
}

void readToolTags(std::string_view r, std::vector<ParsedToolCall>& calls) {
    std::size_t from = 0;
    for (std::size_t p = r.find("<tool", from); p != npos; p = r.find("<tool", from)) {
        // Set before any test, so that each continue below moves the search forward.
        from = p + 5;
        const std::size_t after = p + 5;
        // This is the closing marker of the Gemma form, not an opener.
        if (startsWith(r, after, "_call|")) continue;
        bool opener = after < r.size() && isToolTagDelimiter(r[after], false);
        // The suffix must be followed by a delimiter, so "<tool_callback>" does not count as
        // "_call" and goes to the tag-word form instead.
        for (std::string_view suffix : {"_call", "_calls", "_request", "_requests"}) {
            const std::size_t s = after + suffix.size();
            if (startsWith(r, after, suffix) && s < r.size() && isToolTagDelimiter(r[s], true)) opener = true;
        }
        if (!opener) {
            if (startsWith(r, after, "_")) from = readTagWordForm(r, p, calls);
            continue;
        }

        if (std::optional<std::size_t> end = readAttributeForm(r, p, calls)) {
            from = *end;
            continue;
        }

        const std::string_view window = r.substr(after, kOpeningTagWindow);
        const std::size_t gt = window.find('>');
        // An opening tag without a ">" within the window is skipped as plain text.
        if (gt == npos) continue;
        const std::optional<std::string_view> quotedName = quotedNameAttr(window.substr(0, gt));
        const std::size_t bodyStart = after + gt + 1;
        std::size_t tagEnd = p + 1;
        while (tagEnd < r.size() && isWord(r[tagEnd])) ++tagEnd;
        const std::string_view tagName = r.substr(p + 1, tagEnd - p - 1);

        const std::size_t exactClose =
            tagName.size() <= kMaxExactCloserTag ? r.find("</" + std::string(tagName) + ">", bodyStart) : npos;
        if (exactClose != npos) {
            if (std::optional<ParsedToolCall> call = readExactBody(r.substr(bodyStart, exactClose - bodyStart), quotedName))
                calls.push_back(std::move(*call));
            // The 3 stands for "</" and ">". The body is skipped whether or not it gave a call.
            from = exactClose + tagName.size() + 3;
            continue;
        }

        // No exact closer: the body runs to a later "</tool...>" or the end.
        std::size_t bodyEnd = r.size();
        for (std::size_t c = r.find("</tool", bodyStart); c != npos; c = r.find("</tool", c + 1)) {
            // The length is counted from the "<" of the closer, so up to 30 bytes may come before
            // its ">". This lets a closer with another name, such as "</tool_calls>" after
            // "<tool_call>", end the body.
            std::size_t w = c + 2;
            while (w < r.size() && w - c < kLooseCloserWindow && isWord(r[w])) ++w;
            if (w < r.size() && w - c <= kLooseCloserWindow && r[w] == '>') {
                bodyEnd = c;
                break;
            }
        }
        const std::string_view body = r.substr(bodyStart, bodyEnd - bodyStart);
        if (std::optional<std::string_view> object = balancedJsonObject(body)) {
            const std::size_t objectEnd = static_cast<std::size_t>(object->data() - r.data()) + object->size();
            if (std::optional<ParsedToolCall> call = tryParseJsonToolCall(*object)) {
                calls.push_back(std::move(*call));
                // Resumes behind the object rather than behind the body, so further calls in the
                // same unclosed stretch are found.
                from = objectEnd;
                continue;
            }
            if (quotedName) {
                // The object did not read as a call by itself, so it is taken as the arguments of
                // the tool named in the opening tag.
                addCall(calls, std::string(*quotedName), std::string(*object));
                from = objectEnd;
                continue;
            }
        }
        if (std::optional<ParsedToolCall> call = parseHermesToolCall(body)) calls.push_back(std::move(*call));
        else if (std::optional<ParsedToolCall> element = parseXmlElementToolCall(body)) calls.push_back(std::move(*element));
        // These two readers get the whole body and add at most one call; the search ends here
        // whether or not they did.
        return;
    }
}

// ---- Step 7: Gemma-4 calls.

void readGemma4(std::string_view r, std::vector<ParsedToolCall>& calls) {
    std::size_t from = 0;
    for (std::size_t p = r.find(kGemmaStart, from); p != npos; p = r.find(kGemmaStart, from)) {
        const std::size_t start = p + kGemmaStart.size();
        const std::size_t end = r.find(kGemmaEnd, start);
        const bool closed = end != npos;
        const std::string_view body = base::trim(r.substr(start, (closed ? end : r.size()) - start), base::kSpaceTabCrLf);
        from = closed ? end + kGemmaEnd.size() : r.size();

        // The body must look like call:f{...}. With {"a":1} behind the name, the brace is at 6,
        // the name is "f" and the rest is the argument text. Colons at the end of the name are
        // dropped, so "call:f:{" also gives "f".
        const std::size_t brace = body.size() > 5 && body.substr(0, 5) == "call:" ? body.find('{', 5) : npos;
        std::string_view name =
            brace == npos ? std::string_view() : base::trim(body.substr(5, brace - 5), base::kSpaceTabCrLf);
        while (!name.empty() && name.back() == ':') name = base::trim(name.substr(0, name.size() - 1), base::kSpaceTabCrLf);
        // A missing "call:" or brace leaves the name empty and ends up here too, so below this
        // point brace is a valid position.
        if (name.empty()) {
            base::logging::info("  [tool-parse] Gemma4 parse FAILED for: {}", base::logging::escaped(excerpt(body)));
            continue;
        }
        const std::string_view candidate = stripDoubledBraces(body.substr(brace));
        // Three attempts, from strict to lenient: the text as it stands, the loose repair, then
        // the conversion, which is also told whether the end marker was missing. A repaired text
        // is used only if it then parses as an object.
        if (parsesAsObject(candidate)) {
            addCall(calls, std::string(name), std::string(candidate));
            continue;
        }
        if (std::optional<std::string> loose = looseRepairToolCallJson(candidate); loose && parsesAsObject(*loose)) {
            base::logging::info("  [tool-parse] loose-repair recovered mangled Gemma 4 tool-call JSON");
            addCall(calls, std::string(name), std::move(*loose));
            continue;
        }
        std::string converted;
        bool stop = false;
        if (convertGemma4Object(converted, candidate, 0, 0, !closed, stop).ok) {
            addCall(calls, std::string(name), std::move(converted));
            continue;
        }
        base::logging::info("  [tool-parse] convertGemma4ArgsToJson FAILED for: {}", base::logging::escaped(excerpt(candidate)));
        base::logging::info("  [tool-parse] Gemma4 parse FAILED for: {}", base::logging::escaped(excerpt(body)));
    }
}

// ---- Step 9: raw JSON, marked inferred.

void readRawJson(std::string_view text, std::string_view r, std::vector<ParsedToolCall>& calls) {
    // JSON after this marker belongs to readInvokeJson. If that found no call, the same JSON is
    // not guessed at here.
    if (text.find(kInvokeJson) != npos) return;
    std::string_view t = base::trim(r, base::kSpaceTabCrLf);
    if (t.substr(0, 12) == "</tool_call>") t = base::trim(t.substr(12), base::kSpaceTabCrLf);
    // Drops the whole first line of a code fence, including a language word. The closing fence may
    // stay, since the scans below stop at the end of the JSON.
    if (t.substr(0, 3) == "```") {
        const std::size_t lf = t.find('\n');
        if (lf != npos) t = base::trim(t.substr(lf + 1), base::kSpaceTabCrLf);
    }
    const std::size_t before = calls.size();
    if (!t.empty() && t.front() == '[') {
        int depth = 0;
        std::size_t end = npos;
        for (std::size_t i = 0; i < t.size() && end == npos; ++i) {
            const char c = t[i];
            // Brackets inside strings must not count: in [{"a":"]"}] the quoted one is skipped and
            // the last byte is found as the end.
            if (c == '"') {
                for (++i; i < t.size() && t[i] != '"'; ++i)
                    if (t[i] == '\\') ++i;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if ((c == ']' || c == '}') && --depth == 0) {
                end = i;
            }
        }
        if (end != npos) {
            const Json array = parseJsonStrict(t.substr(0, end + 1));
            if (array.is_array())
                for (const Json& element : array)
                    if (element.is_object())
                        if (std::optional<ParsedToolCall> call = tryParseJsonToolCall(writeJson(element)))
                            calls.push_back(std::move(*call));
        }
    }
    if (calls.size() == before) {
        const std::size_t brace = t.find('{');
        if (brace == npos) return;
        const std::optional<std::string_view> object = balancedJsonObject(t.substr(brace));
        if (std::optional<ParsedToolCall> call = tryParseJsonToolCall(object ? *object : t.substr(brace)))
            calls.push_back(std::move(*call));
    }
    for (std::size_t i = before; i < calls.size(); ++i) calls[i].inferred = true;
}

// ---- Step 10: every arguments text is a JSON object.

void finalCheck(std::vector<ParsedToolCall>& calls) {
    for (ParsedToolCall& call : calls) {
        if (parsesAsObject(call.arguments)) continue;
        if (std::optional<std::string> loose = looseRepairToolCallJson(call.arguments); loose && parsesAsObject(*loose)) {
            call.arguments = std::move(*loose);
            continue;
        }
        base::logging::info("  [tool-parse] unrepairable args for '{}' \xE2\x86\x92 empty object (never ship invalid JSON)", base::logging::escaped(call.name));
        call.arguments = "{}";
    }
}

// The text after the reasoning block, where most markups are searched.
std::string_view regionAfterReasoning(std::string_view text) {
    if (const std::size_t channel = text.find("<channel|>"); channel != npos)
        return base::trimLeft(text.substr(channel + 10), base::kSpaceLf);
    if (const std::optional<TagSpan> close = indexOfThinkCloseTag(text, 0))
        return base::trimLeft(text.substr(close->pos + close->len), base::kSpaceLf);
    return text;
}

}  // namespace

base::Result<std::vector<ParsedToolCall>> parseToolCalls(std::string_view text) try {
    std::vector<ParsedToolCall> calls;
    const std::string_view r = regionAfterReasoning(text);
    readInvokeJson(text, calls);
    readAtem(text, calls);
    readDsml(r, calls);
    readPythonic(r, calls);
    readArgKey(r, calls);
    if (calls.empty()) readToolTags(r, calls);
    if (calls.empty()) readGemma4(r, calls);
    if (calls.empty() && r.find("<function=") != npos && r.find("<parameter=") != npos)
        if (std::optional<ParsedToolCall> call = parseHermesToolCall(r)) calls.push_back(std::move(*call));
    if (calls.empty()) readRawJson(text, r, calls);
    finalCheck(calls);
    return calls;
} catch (const std::bad_alloc&) {
    return base::fail(base::errors::kOutOfMemory, "reading tool calls");
}

}  // namespace reply
