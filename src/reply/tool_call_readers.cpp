/*
 * Turns the text of one tool call, or one piece of it, into a name and arguments or a JSON value,
 * using file-local helpers and no state shared between calls. JSON calls pass through a ladder of
 * text rewrites until one parses, then the name and arguments are picked out of the parsed object.
 * Function blocks and element sequences are scanned by searching for their literal tags, and their
 * arguments are assembled as an object. Python-style literals are read recursively: the splitter
 * yields the parts between top-level commas, and each part goes back to the literal reader. The
 * optional-returning readers answer malformed input with an empty optional, while the literal
 * reader falls back to a plain string.
 */
#include "reply/tool_call_readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/json_string.h"
#include "base/logger.h"
#include "base/text.h"

namespace reply {

namespace {

// Bounds how many nested "name" objects are entered before the name must be a string.
constexpr int kMaxFollowedNames = 3;
constexpr std::size_t kMaxParameterName = 128;
constexpr std::size_t kMaxElementKey = 61;
// Limits the recursion of literalAt; a bracketed text at this depth is no longer split and becomes
// a string.
constexpr int kMaxLiteralDepth = 64;
constexpr int kMaxOpenBrackets = 16;

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Wider than isWhite: the range 9 to 13 also covers vertical tab and form feed.
bool isBlank(char c) { return (c >= 9 && c <= 13) || c == ' '; }
bool isWord(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads a double-quoted string with backslash escapes starting at `pos`; the position after it.
std::optional<std::size_t> skipQuoted(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::nullopt;
}

std::size_t skipSpacesTabs(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    return pos;
}

// Rewrite 1: {"name": "f", {...}} lacks the "arguments" key before the object.
std::optional<std::string> insertMissingArgumentsKey(std::string_view text) {
    const std::string_view t = base::trim(text, base::kSpaceTabCrLf);
    if (t.size() < 4 || t.front() != '{') return std::nullopt;
    // Tries each "name" in turn until one is followed by a colon, a quoted string, a comma and an
    // opening brace. For example {"name": "f", {"a":1}} becomes {"name": "f",
    // "arguments":{"a":1}}. Where the key is already there, a quote follows the comma instead of a
    // brace, so nothing is inserted.
    for (std::size_t at = t.find("\"name\""); at != std::string_view::npos; at = t.find("\"name\"", at + 1)) {
        std::size_t p = skipSpacesTabs(t, at + 6);
        if (p >= t.size() || t[p] != ':') continue;
        auto afterValue = skipQuoted(t, skipSpacesTabs(t, p + 1));
        if (!afterValue) continue;
        p = *afterValue;
        while (p < t.size() && isWhite(t[p])) ++p;
        if (p >= t.size() || t[p] != ',') continue;
        ++p;
        while (p < t.size() && isWhite(t[p])) ++p;
        if (p >= t.size() || t[p] != '{') continue;
        std::string fixed(t.substr(0, p));
        fixed += "\"arguments\":";
        fixed.append(t.substr(p));
        return fixed;
    }
    return std::nullopt;
}

// Rewrite 2: `, arguments":` has lost the key's opening quote.
std::optional<std::string> insertMissingKeyQuote(std::string_view text) {
    const std::string_view t = base::trim(text, base::kSpaceTabCrLf);
    for (std::string_view word : {std::string_view("arguments\":"), std::string_view("parameters\":")}) {
        for (std::size_t at = t.find(word); at != std::string_view::npos; at = t.find(word, at + 1)) {
            if (at == 0) continue;
            // An intact key has its opening quote right before the word and so never matches here.
            // Only a comma, or a comma and one space, counts as the place of a lost quote:
            // {"name":"f", arguments":{}} gains one before arguments.
            const bool afterComma = t[at - 1] == ',' || (t[at - 1] == ' ' && at >= 2 && t[at - 2] == ',');
            if (!afterComma) continue;
            std::string fixed(t.substr(0, at));
            fixed += '"';
            fixed.append(t.substr(at));
            return fixed;
        }
    }
    return std::nullopt;
}

// Rewrite 4: brackets left open at the end are closed, innermost first.
std::optional<std::string> closeOpenBrackets(std::string_view text) {
    const std::string_view t = base::trim(text, base::kSpaceTabCrLf);
    if (t.empty() || t.front() != '{') return std::nullopt;
    // A stack of the closers still owed. For {"name":"f","arguments":{"a":[1 it ends as } } ], and
    // appending it in reverse gives ]}}.
    std::vector<char> closers;
    bool inString = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (static_cast<int>(closers.size()) >= kMaxOpenBrackets) return std::nullopt;
            closers.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
            // A closer that does not match the innermost open bracket means the text is damaged in
            // some way other than being cut short, so appending closers is not attempted.
            if (closers.empty() || closers.back() != c) return std::nullopt;
            closers.pop_back();
        }
    }
    // Text that ends inside a string is given up, since brackets added there would become part of
    // the string.
    if (inString || closers.empty()) return std::nullopt;
    std::string fixed(t);
    fixed.append(closers.rbegin(), closers.rend());
    return fixed;
}

// Strict parsing comes first, so valid JSON is never rewritten. The second rewrite is tried only
// when the first does not apply, and a rewrite that still fails to parse is dropped: the later
// steps start again from the original text. The result is a discarded value when every step fails,
// which callers must test before use.
Json parseMended(std::string_view text) {
    Json value = parseJsonStrict(text);
    if (!value.is_discarded()) return value;
    std::optional<std::string> rewrite = insertMissingArgumentsKey(text);
    if (!rewrite) rewrite = insertMissingKeyQuote(text);
    if (rewrite) {
        value = parseJsonStrict(*rewrite);
        if (!value.is_discarded()) return value;
    }
    if (std::optional<std::string> loose = looseRepairToolCallJson(text)) {
        value = parseJsonStrict(*loose);
        if (!value.is_discarded()) {
            base::logging::info("  [tool-parse] loose-repair recovered mangled tool-call JSON (raw control bytes / unescaped quotes)");
            return value;
        }
    }
    if (std::optional<std::string> closed = closeOpenBrackets(text)) return parseJsonStrict(*closed);
    return Json(Json::value_t::discarded);
}

// Decides which parameter values are written bare into the JSON text; the rest are written as
// quoted strings.
bool isPlainHermesValue(std::string_view value) {
    return value == "true" || value == "false" || value == "null" || isJsonNumber(value);
}

// Reads the element sequence of step X; calls `onElement(key, value)` for each.
template <class OnElement>
bool readElements(std::string_view text, OnElement onElement) {
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && isBlank(text[pos])) ++pos;
        // Blank or empty text succeeds with no callbacks, so callers must check for themselves
        // that they received what they need.
        if (pos >= text.size()) return true;
        if (text[pos] != '<') return false;
        std::size_t k = pos + 1;
        while (k < text.size() && isWord(text[k])) ++k;
        const std::size_t keyLen = k - pos - 1;
        if (keyLen == 0 || keyLen > kMaxElementKey || k >= text.size() || text[k] != '>') return false;
        const std::string_view key = text.substr(pos + 1, keyLen);
        const std::string closer = "</" + std::string(key) + ">";
        // The value runs to the first closer of the same key, so other tags inside it stay as
        // plain text: <a><b>1</b></a> gives the key a and the value <b>1</b>.
        const std::size_t close = text.find(closer, k + 1);
        if (close == std::string_view::npos) return false;
        // The callback can stop the scan and fail the whole sequence by returning false.
        if (!onElement(key, text.substr(k + 1, close - k - 1))) return false;
        pos = close + closer.size();
    }
}

// Copies the digits without underscores, then converts them: 1_000 gives 1000, while _1, 1_ and
// 1__0 are refused because an underscore must stand between two digits. A number too large for 64
// bits also fails, which lets the caller try it as a float.
bool isPythonInteger(std::string_view t, std::int64_t& out) {
    std::string digits;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) digits += t[i++];
    bool lastDigit = false;
    for (; i < t.size(); ++i) {
        if (t[i] >= '0' && t[i] <= '9') {
            digits += t[i];
            lastDigit = true;
        } else if (t[i] == '_' && lastDigit && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
            lastDigit = false;
        } else {
            return false;
        }
    }
    if (!lastDigit) return false;
    // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over. The
    // digits cannot be empty here, because lastDigit is true.
    const char* begin = digits.data() + (digits[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, digits.data() + digits.size(), out);
    return ec == std::errc() && end == digits.data() + digits.size();
}

bool isPythonFloat(std::string_view t, double& out) {
    if (t.empty()) return false;
    const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, t.data() + t.size(), out);
    // The whole text must be consumed. std::from_chars also reads inf and nan, which JSON cannot
    // express, so the finite check refuses them and they end up as strings.
    return ec == std::errc() && end == t.data() + t.size() && std::isfinite(out);
}

std::string unquotePython(std::string_view inner) {
    std::string s;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // A backslash that is the last byte has nothing to escape and is kept as it is.
        if (inner[i] != '\\' || i + 1 >= inner.size()) {
            s += inner[i];
            continue;
        }
        const char e = inner[++i];
        switch (e) {
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case '"': case '\'': case '\\': s += e; break;
            // An unknown escape keeps its backslash, so \d stays \d, as in Python.
            default: s += '\\'; s += e;
        }
    }
    return s;
}

// The position of the first byte `target` outside quotes and brackets, or npos.
std::size_t findTopLevel(std::string_view text, char target) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            // The loop stops on the closing quote and the outer increment steps past it. An
            // unclosed quote swallows the rest of the text, so no target is found after it.
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == target && depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The order of the tests matters: quotes are checked first, so '5' and 'True' remain strings, and
// integers are tried before floats, so 5 does not become 5.0. Text that fits no form, such as a
// bare word, is returned as a string after trimming.
Json literalAt(std::string_view text, int depth) {
    const std::string_view t = base::trim(text, base::kSpaceTabCrLf);
    if (t.empty()) return Json("");
    if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
        return Json(unquotePython(t.substr(1, t.size() - 2)));
    if (t == "True") return Json(true);
    if (t == "False") return Json(false);
    if (t == "None") return Json(nullptr);
    if (depth < kMaxLiteralDepth && t.size() >= 2 && t.front() == '{' && t.back() == '}') {
        Json object = Json::object();
        PythonicParts parts(t.substr(1, t.size() - 2));
        while (auto part = parts.next()) {
            const std::size_t colon = findTopLevel(*part, ':');
            if (colon == std::string_view::npos) continue;
            Json key = literalAt(part->substr(0, colon), depth + 1);
            // Keys go through the same reader, so a bare word works as a key, but one that reads
            // as a number, a boolean or None drops its entry: {1: 'x', a: 2} gives {"a":2}.
            if (!key.is_string() || key.get_ref<const std::string&>().empty()) continue;
            // The first of two equal keys wins.
            if (object.contains(key.get_ref<const std::string&>())) continue;
            object[key.get<std::string>()] = literalAt(part->substr(colon + 1), depth + 1);
        }
        return object;
    }
    if (depth < kMaxLiteralDepth && t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        Json array = Json::array();
        PythonicParts parts(t.substr(1, t.size() - 2));
        // Empty parts are skipped, so the trailing comma in [1, 2,] adds no element.
        while (auto part = parts.next())
            if (!base::trim(*part, base::kSpaceTabCrLf).empty()) array.push_back(literalAt(*part, depth + 1));
        return array;
    }
    std::int64_t integer = 0;
    if (isPythonInteger(t, integer)) return Json(integer);
    double number = 0;
    if (isPythonFloat(t, number)) return Json(number);
    return Json(std::string(t));
}

}  // namespace

// Accepts arguments given as an object or as a string holding the object's text; the string is
// passed on without being parsed here. Arguments of another kind, such as null or an array, reject
// the call.
std::optional<ParsedToolCall> tryParseJsonToolCall(std::string_view text) {
    const Json parsed = parseMended(text);
    if (!parsed.is_object()) return std::nullopt;
    const Json* call = &parsed;
    auto name = call->find("name");
    if (name == call->end()) return std::nullopt;
    // Some calls are wrapped, as in {"name":{"name":"f","arguments":{}}}. Moving `call` inward
    // along with `name` makes the arguments below come from the same object as the final name.
    // Both point into `parsed`, which must stay alive until the end.
    for (int follow = 0; follow < kMaxFollowedNames && name->is_object(); ++follow) {
        call = &*name;
        name = call->find("name");
        if (name == call->end()) return std::nullopt;
    }
    if (!name->is_string()) return std::nullopt;

    ParsedToolCall result;
    result.name = name->get<std::string>();
    auto args = call->find("arguments");
    if (args == call->end()) args = call->find("parameters");
    if (args != call->end()) {
        if (args->is_string()) result.arguments = args->get<std::string>();
        else if (args->is_object()) result.arguments = writeJson(*args);
        else return std::nullopt;
        return result;
    }
    // Without an arguments key the remaining members serve as arguments:
    // {"name":"f","id":"1","x":2} gives {"x":2}. An object with nothing left, such as
    // {"name":"f"}, is not taken for a call.
    Json rest = Json::object();
    for (const auto& [key, value] : call->items())
        if (key != "name" && key != "id" && key != "type") rest[key] = value;
    if (rest.empty()) return std::nullopt;
    result.arguments = writeJson(rest);
    return result;
}

// Tolerates a cut-off block: without a closing function tag the body runs to the end of the text,
// and an unfinished parameter ends the scan while the earlier ones are kept. The numbers 10, 11
// and 12 are the lengths of the function opener, the parameter opener and the parameter closer.
std::optional<ParsedToolCall> parseHermesToolCall(std::string_view text) {
    const std::size_t open = text.find("<function=");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t gt = text.find('>', open + 10);
    if (gt == std::string_view::npos) return std::nullopt;
    ParsedToolCall call;
    call.name = std::string(base::trim(text.substr(open + 10, gt - open - 10), " \n"));

    std::size_t bodyEnd = text.find("</function>", gt + 1);
    if (bodyEnd == std::string_view::npos) bodyEnd = text.size();
    const std::string_view body = text.substr(gt + 1, bodyEnd - gt - 1);

    // The object text is built by hand, which keeps the parameters in their written order and
    // copies plain numbers digit for digit.
    std::string args = "{";
    std::vector<std::string_view> seen;
    std::size_t pos = 0;
    while (true) {
        const std::size_t p = body.find("<parameter=", pos);
        if (p == std::string_view::npos) break;
        const std::size_t nameEnd = body.find('>', p + 11);
        if (nameEnd == std::string_view::npos) break;
        const std::string_view pname = base::trim(body.substr(p + 11, nameEnd - p - 11), " \n");
        const std::size_t close = body.find("</parameter>", nameEnd + 1);
        if (close == std::string_view::npos) break;
        // Advanced before the name check, so that a skipped parameter does not stall the loop.
        pos = close + 12;
        const bool nameOk = !pname.empty() && pname.size() <= kMaxParameterName &&
                            pname.find_first_of("\t\n\r \"<>") == std::string_view::npos;
        // A parameter with an unusable name is skipped alone, and for a repeated name the first
        // value is kept.
        if (!nameOk || std::find(seen.begin(), seen.end(), pname) != seen.end()) continue;
        seen.push_back(pname);
        // Line breaks are removed first and spaces second, so the spaces inside the outer line
        // breaks go too, while a line break within outer spaces stays.
        const std::string_view value = base::trim(base::trim(body.substr(nameEnd + 1, close - nameEnd - 1), "\n"), " ");
        if (seen.size() > 1) args += ',';
        base::appendJsonString(args, pname);
        args += ':';
        // With this test 5 and true keep their JSON type, while [1,2] or hello becomes a string.
        if (isPlainHermesValue(value)) args.append(value);
        else base::appendJsonString(args, value);
    }
    args += '}';
    call.arguments = std::move(args);
    return call;
}

// The name element may stand anywhere in the sequence. A second one, or one that is blank, fails
// the whole text instead of becoming an argument. Argument values are stored untrimmed and always
// as strings, and a repeated key keeps its last value.
std::optional<ParsedToolCall> parseXmlElementToolCall(std::string_view text) {
    std::optional<std::string> name;
    Json args = Json::object();
    const bool ok = readElements(text, [&](std::string_view key, std::string_view value) {
        if (key == "tool_name" || key == "name" || key == "tool") {
            const std::string_view trimmed = base::trim(value, base::kSpaceTabCrLf);
            if (name || trimmed.empty()) return false;
            name = std::string(trimmed);
        } else {
            args[std::string(key)] = std::string(value);
        }
        return true;
    });
    if (!ok || !name) return std::nullopt;
    return ParsedToolCall{*name, writeJson(args), false};
}

std::optional<std::string> parseXmlElementArgsJson(std::string_view text) {
    Json args = Json::object();
    // Tells a text without elements, which readElements accepts, from one that held at least one.
    bool any = false;
    const bool ok = readElements(text, [&](std::string_view key, std::string_view value) {
        args[std::string(key)] = std::string(value);
        any = true;
        return true;
    });
    if (!ok || !any) return std::nullopt;
    return writeJson(args);
}

std::optional<std::string_view> dsmlAttr(std::string_view tag) {
    for (std::size_t at = tag.find("name="); at != std::string_view::npos; at = tag.find("name=", at + 1)) {
        // Skips a match that is only the tail of a longer attribute: in filename="x" name="f" the
        // result is f.
        if (at > 0 && isWord(tag[at - 1])) continue;
        const std::size_t start = at + 5;
        if (start >= tag.size()) return std::nullopt;
        const char q = tag[start];
        if (q == '"' || q == '\'') {
            const std::size_t end = tag.find(q, start + 1);
            // An unclosed quote takes the rest of the tag. The result is a view into `tag` and
            // must not outlive its buffer.
            return tag.substr(start + 1, (end == std::string_view::npos ? tag.size() : end) - start - 1);
        }
        const std::size_t end = tag.find_first_of("\t\n >", start);
        return tag.substr(start, (end == std::string_view::npos ? tag.size() : end) - start);
    }
    return std::nullopt;
}

// The cursor has three states: below the size there is text left, equal to the size one empty part
// is due, and one past the size the list is finished. For "a," the calls give "a", then an empty
// part, then nothing. The parts are views into the text given to the constructor, so that text
// must outlive them.
std::optional<std::string_view> PythonicParts::next() {
    const std::size_t n = text_.size();
    if (cursor_ > n) return std::nullopt;
    if (cursor_ == n) {
        cursor_ = n + 1;
        return text_.substr(n, 0);
    }
    // The search starts at the cursor, so the comma's position is relative to it and is added back
    // below.
    const std::size_t comma = findTopLevel(text_.substr(cursor_), ',');
    const std::size_t start = cursor_;
    if (comma == std::string_view::npos) {
        cursor_ = n + 1;
        return text_.substr(start);
    }
    cursor_ = start + comma + 1;
    return text_.substr(start, comma);
}

Json pythonicLiteral(std::string_view text) { return literalAt(text, 0); }

}  // namespace reply
