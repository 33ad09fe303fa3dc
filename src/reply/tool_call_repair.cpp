/*
 * Converts tool-call arguments that a model wrote in nearly valid form into JSON text, and fits
 * them to the tool's declared schema. Two recursive converters, one for loose JSON and one for
 * Gemma-4 syntax, append to a shared output string while they read and hand back the position
 * where the caller goes on. The schema functions look up what a tool declares, and
 * correctToolArguments uses them to move and convert values in the parsed arguments. The two
 * halves meet in coerce: text given for an array or object is parsed strictly first, and goes
 * through the loose emitter only when that fails.
 */
#include "reply/tool_call_repair.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/json_string.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/text.h"

namespace reply {

namespace {

// Bounds the mutual recursion of looseEmitObject and looseEmitValue, in which each nested object
// or array adds one level, so very deep input is refused instead of using up the stack.
constexpr int kLooseMaxDepth = 32;
constexpr int kGemma4MaxObjectDepth = 64;
// Compared with depth + 1, the level of the array's elements: an array met at depth 61 is
// converted, one met at depth 62 fails the whole conversion.
constexpr int kGemma4MaxArrayDepth = 63;

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipWhite(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isWhite(text[pos])) ++pos;
    return pos;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the first non-white byte from `pos` may follow a closing quote in this context.
bool quoteEndsString(std::string_view text, std::size_t pos, LooseContext context) {
    pos = skipWhite(text, pos);
    // The end of the text is enough to close a value string, as when coerce emits a text that is a
    // single value; a key still needs its colon.
    if (pos >= text.size()) return context != LooseContext::key;
    const char c = text[pos];
    switch (context) {
        case LooseContext::key: return c == ':';
        case LooseContext::member: return c == ',' || c == '}';
        case LooseContext::element: return c == ',' || c == ']';
    }
    return false;
}

}  // namespace

// Exceptions are off, so a failure shows only in the result: a caller has to test is_discarded()
// or the expected type first.
Json parseJsonStrict(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

// Without the replace handler, dump throws on a string that holds invalid UTF-8.
std::string writeJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool isJsonNumber(std::string_view t) {
    std::size_t i = 0;
    // Moves past a run of digits and tells whether there was at least one, which is what rejects
    // "-", "1." and "2e".
    auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        // Only a fraction or an exponent may follow a leading zero: for "01" the scan stops at
        // index 1 and the final length test fails.
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

std::optional<std::string_view> balancedJsonObject(std::string_view text) {
    text = base::trim(text, base::kSpaceTabCrLf);
    const std::size_t start = text.find('{');
    // A closing brace before any opening one ends the search.
    if (start == std::string_view::npos || text.substr(0, start).find('}') != std::string_view::npos) return std::nullopt;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped byte as well, so an escaped quote does not end the string and
            // expose the braces after it to counting.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 0) return std::nullopt;
            // The slice ends at the brace that brings the depth back to zero: x {"a":"}"} y gives
            // {"a":"}"}.
            if (--depth == 0) return text.substr(start, i - start + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> looseRepairToolCallJson(std::string_view text) {
    text = base::trim(text, base::kSpaceTabCrLf);
    const std::size_t start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    std::string out;
    // The returned position is only tested for presence; on failure the partly written output is
    // dropped with the local string.
    if (!looseEmitObject(out, text, start, 0)) return std::nullopt;
    return out;
}

// Handles one object whose own level is `depth`. Separators in the input are skipped and new ones
// written, so {,"a":1 "b":2,} becomes {"a":1,"b":2}. On failure `out` keeps what was already
// appended, so the caller must discard it.
std::optional<std::size_t> looseEmitObject(std::string& out, std::string_view text, std::size_t pos, int depth) {
    if (depth > kLooseMaxDepth) return std::nullopt;
    pos = skipWhite(text, pos);
    if (pos >= text.size() || text[pos] != '{') return std::nullopt;
    out += '{';
    ++pos;
    bool first = true;
    while (true) {
        while (pos < text.size() && (isWhite(text[pos]) || text[pos] == ',')) ++pos;
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == '}') {
            out += '}';
            return pos + 1;
        }
        // Keys have to be quoted here; a bare key makes the whole repair fail.
        if (text[pos] != '"') return std::nullopt;
        if (!first) out += ',';
        first = false;
        // An unclosed key makes looseEmitString return the end of the text, which the colon test
        // below then rejects.
        pos = skipWhite(text, looseEmitString(out, text, pos, LooseContext::key));
        if (pos >= text.size() || text[pos] != ':') return std::nullopt;
        out += ':';
        // The value gets this object's depth unchanged; looseEmitValue adds one only when it
        // enters a nested container.
        auto next = looseEmitValue(out, text, pos + 1, depth, LooseContext::member);
        if (!next) return std::nullopt;
        pos = *next;
    }
}

// Dispatches on the first byte after white space. `context` matters only for a string, whose
// closing quote is judged by what may follow it; array elements switch it to `element`, since
// there a "]" and not a "}" ends the list.
std::optional<std::size_t> looseEmitValue(std::string& out, std::string_view text, std::size_t pos, int depth,
                                          LooseContext context) {
    pos = skipWhite(text, pos);
    if (pos >= text.size()) return std::nullopt;
    const char c = text[pos];
    if (c == '"') return looseEmitString(out, text, pos, context);
    if (c == '{') return looseEmitObject(out, text, pos, depth + 1);
    if (c == '[') {
        if (depth >= kLooseMaxDepth) return std::nullopt;
        out += '[';
        ++pos;
        bool first = true;
        while (true) {
            while (pos < text.size() && (isWhite(text[pos]) || text[pos] == ',')) ++pos;
            if (pos >= text.size()) return std::nullopt;
            if (text[pos] == ']') {
                out += ']';
                return pos + 1;
            }
            if (!first) out += ',';
            first = false;
            auto next = looseEmitValue(out, text, pos, depth + 1, LooseContext::element);
            if (!next) return std::nullopt;
            pos = *next;
        }
    }
    // Numbers, literals and other bare words are copied up to the next delimiter without a check
    // of their spelling, which is why coerce parses the emitted text strictly afterwards.
    const std::size_t start = pos;
    while (pos < text.size() && !isWhite(text[pos]) && text[pos] != ',' && text[pos] != ']' && text[pos] != '}') ++pos;
    // No bytes before the delimiter means the value is absent, as in {"a":}, and nothing is made
    // up for it.
    if (pos == start) return std::nullopt;
    out.append(text.substr(start, pos - start));
    return pos;
}

// Cannot fail: each byte is copied or escaped, and at the end of the text the string is closed.
// With context `member`, "say "hi" now"} has its two inner quotes escaped, because h and n follow
// them, and ends at the last quote, because } follows it.
std::size_t looseEmitString(std::string& out, std::string_view text, std::size_t pos, LooseContext context) {
    out += '"';
    std::size_t i = pos + 1;
    while (i < text.size()) {
        const char c = text[i];
        // Unsigned, because where char is signed the bytes of a multi-byte UTF-8 character are
        // negative and would pass the control byte test below.
        const auto b = static_cast<unsigned char>(c);
        if (c == '"') {
            if (quoteEndsString(text, i + 1, context)) {
                out += '"';
                return i + 1;
            }
            out += "\\\"";
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) {
                // A lone backslash at the very end is doubled; left single, it would escape the
                // closing quote written after the loop.
                out += "\\\\";
                ++i;
                continue;
            }
            const char e = text[i + 1];
            if (e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't' || e == '"' || e == '/' || e == '\\') {
                out.append(text.substr(i, 2));
                i += 2;
            } else if (e == 'u' && i + 5 < text.size() && isHex(text[i + 2]) && isHex(text[i + 3]) &&
                       isHex(text[i + 4]) && isHex(text[i + 5])) {
                out.append(text.substr(i, 6));
                i += 6;
            } else {
                // Only the backslash is consumed, so \d comes out as \\d and the d is handled as
                // an ordinary byte in the next round.
                out += "\\\\";
                ++i;
            }
        } else if (b < 0x20) {
            base::appendJsonEscaped(out, text.substr(i, 1), base::JsonEscapes::every_short_form);
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    out += '"';
    return text.size();
}

// ---- Gemma-4 arguments

Gemma4Step convertGemma4Object(std::string& out, std::string_view text, std::size_t pos, int depth, bool truncated,
                               bool& stop) {
    // Too deep: ok = false is passed up unchanged through all levels, unlike `stop`, which still
    // yields a usable object.
    if (depth >= kGemma4MaxObjectDepth) return {pos, false};
    pos = skipWhite(text, pos);
    // The opening brace is optional, so a text that starts directly with its first member is read
    // as well.
    if (pos < text.size() && text[pos] == '{') ++pos;
    out += '{';
    std::vector<std::string> keys;
    while (pos < text.size()) {
        while (pos < text.size() && (isWhite(text[pos]) || text[pos] == ',')) ++pos;
        if (pos >= text.size()) break;
        if (text[pos] == '}') {
            out += '}';
            return {pos + 1, true};
        }
        const std::size_t colon = text.find(':', pos);
        // What is left holds no colon and so no further member; it is skipped and the object
        // closed with the members it has.
        if (colon == std::string_view::npos) {
            pos = text.size();
            break;
        }
        std::string_view key = base::trim(text.substr(pos, colon - pos), base::kSpaceTabCrLf);
        // The size test keeps a key that is a single quote character from being cut as if it were
        // a quoted pair.
        if (key.size() > 1 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
        // Taken before the comma is written, so that cutting back to it removes separator, key and
        // value together and leaves valid JSON.
        const std::size_t memberStart = out.size();
        if (!keys.empty()) out += ',';
        base::appendJsonString(out, key);
        out += ':';
        const Gemma4Step value = convertGemma4Value(out, text, colon + 1, depth, truncated, stop);
        if (!value.ok) return value;
        pos = value.pos;
        if (stop) {
            // The cut-off member goes, the ones before it stay: with `truncated` set, {a:1,b:[1,2
            // gives {"a":1}.
            out.resize(memberStart);
            break;
        }
        // Tested only after the value was converted, because that conversion is what finds where
        // the duplicate ends: {a:1,a:2} gives {"a":1}.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            out.resize(memberStart);  // the first occurrence of a key wins
            continue;
        }
        keys.emplace_back(key);
    }
    // A nested object that ran into the end of a truncated text was never closed, so its parent
    // must drop it too: {a:{b:1, gives {}. The outermost object is kept with its complete members.
    if (pos >= text.size() && depth > 0 && truncated) stop = true;
    out += '}';
    return {pos, true};
}

Gemma4Step convertGemma4Value(std::string& out, std::string_view text, std::size_t pos, int depth, bool truncated,
                              bool& stop) {
    pos = skipWhite(text, pos);
    if (pos >= text.size()) {
        // On a truncated call the missing value marks the member as cut off; otherwise an absent
        // value becomes an empty string.
        if (truncated) stop = true;
        else out += "\"\"";
        return {pos, true};
    }
    const std::string_view token = kGemma4StringToken;
    if (text.compare(pos, token.size(), token) == 0) {
        const std::size_t start = pos + token.size();
        const std::size_t close = text.find(token, start);
        if (close != std::string_view::npos) {
            // The content between the tokens is taken literally, and appendJsonString does the
            // escaping, so quotes and line breaks inside need no escapes in the input.
            base::appendJsonString(out, text.substr(start, close - start));
            return {close + token.size(), true};
        }
        if (truncated) {
            stop = true;
            return {text.size(), true};
        }
        // Unterminated: the rest, less a final "}" and trailing blanks or backticks.
        std::string_view rest = text.substr(start);
        rest = base::trimRight(rest, base::kSpaceTabCrLf);
        // The blanks went first so that the brace is the last byte. Just one is removed, as the
        // object's own: a rest of {x}} keeps {x}.
        if (!rest.empty() && rest.back() == '}') rest.remove_suffix(1);
        rest = base::trimRight(rest, " \t\n\r`");
        base::appendJsonString(out, rest);
        return {text.size(), true};
    }
    const char c = text[pos];
    if (c == '{') return convertGemma4Object(out, text, pos, depth + 1, truncated, stop);
    if (c == '[') {
        if (depth + 1 >= kGemma4MaxArrayDepth) return {pos, false};
        out += '[';
        ++pos;
        bool first = true;
        // Once an element sets `stop` the array ends here. Its bracket is still written, but the
        // enclosing object then removes the whole member.
        while (!stop) {
            while (pos < text.size() && (isWhite(text[pos]) || text[pos] == ',')) ++pos;
            if (pos >= text.size()) {
                if (truncated) stop = true;
                break;
            }
            if (text[pos] == ']') {
                ++pos;
                break;
            }
            if (!first) out += ',';
            first = false;
            const Gemma4Step element = convertGemma4Value(out, text, pos, depth + 1, truncated, stop);
            if (!element.ok) return element;
            pos = element.pos;
        }
        out += ']';
        return {pos, true};
    }
    if (c == '"') {
        std::size_t i = pos + 1;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        // The scan can step one past the end after a final backslash, so the bound is tested
        // before the text is cut.
        if (i < text.size()) {
            // Copied with its quotes and escapes as they stand; escaping it again would double
            // each backslash.
            out.append(text.substr(pos, i + 1 - pos));
            return {i + 1, true};
        }
        if (truncated) {
            stop = true;
            return {text.size(), true};
        }
        base::appendJsonString(out, text.substr(pos + 1));
        return {text.size(), true};
    }

    // A bare token up to the first ",", "]" or "}".
    std::size_t end = pos;
    while (end < text.size() && text[end] != ',' && text[end] != ']' && text[end] != '}') ++end;
    const std::string_view bare = base::trim(text.substr(pos, end - pos), base::kSpaceTabCrLf);
    // A bare token that touches the end of a truncated text may be incomplete, as 12 may be the
    // start of 123, so it is not trusted even if it looks like a number.
    if (end >= text.size() && truncated) stop = true;
    if (bare == "true" || bare == "false" || bare == "null" || isJsonNumber(bare)) {
        out.append(bare);
        return {end, true};
    }
    // The bare scan stops at the first comma or bracket, which may be too early for such text. In
    // a<b, c followed by a string token and }, the bare part is a<b, but the value becomes "a<b,
    // c".
    if (bare.find('\n') != std::string_view::npos || bare.find('<') != std::string_view::npos) {
        // A string whose opening token is missing: it runs to a closing token that ends the value.
        for (std::size_t t = text.find(token, pos); t != std::string_view::npos; t = text.find(token, t + 1)) {
            const std::size_t after = skipWhite(text, t + token.size());
            // A token followed by anything else counts as content, and the search goes on behind
            // it.
            if (after >= text.size() || text[after] == ',' || text[after] == '}' || text[after] == ']') {
                base::appendJsonString(out, base::trim(text.substr(pos, t - pos), base::kSpaceTabCrLf));
                return {t + token.size(), true};
            }
        }
        if (truncated) {
            stop = true;
            return {text.size(), true};
        }
        // Depth 0 means a member of the outermost object, so the last brace is taken as that
        // object's end: x<y, z} gives "x<y, z". The returned position is the brace itself, which
        // the object still has to read. Deeper values keep just the bare part.
        if (depth == 0) {
            const std::size_t lastBrace = text.rfind('}');
            const std::size_t valueEnd = lastBrace != std::string_view::npos && lastBrace >= pos ? lastBrace : text.size();
            base::appendJsonString(out, base::trim(text.substr(pos, valueEnd - pos), base::kSpaceTabCrLf));
            return {valueEnd, true};
        }
    }
    base::appendJsonString(out, bare);
    return {end, true};
}

// ---- Schema functions

const Json* toolParametersFor(const Json& tools, std::string_view name) {
    if (!tools.is_array() || tools.empty()) return nullptr;
    for (const Json& element : tools) {
        if (!element.is_object()) continue;
        auto fn = element.find("function");
        // Both operands are lvalues of the same type, so this binds to the element inside `tools`
        // without a copy; the returned pointer relies on that and is valid only while `tools`
        // stays unchanged.
        const Json& tool = fn != element.end() && fn->is_object() ? *fn : element;
        auto toolName = tool.find("name");
        if (toolName == tool.end() || !toolName->is_string() || toolName->get_ref<const std::string&>() != name) continue;
        auto schema = tool.find("parameters");
        if (schema == tool.end()) schema = tool.find("input_schema");
        // The first tool with the name decides: if its schema is missing or not an object the
        // answer is null, and later tools of that name are not tried.
        return schema != tool.end() && schema->is_object() ? &*schema : nullptr;
    }
    return nullptr;
}

std::optional<std::string> declaredJsonType(const Json& schema) {
    if (!schema.is_object()) return std::nullopt;
    auto type = schema.find("type");
    if (type == schema.end()) return std::nullopt;
    if (type->is_string()) return type->get<std::string>();
    if (type->is_array())
        for (const Json& entry : *type)
            if (entry.is_string() && entry.get_ref<const std::string&>() != "null") return entry.get<std::string>();
    return std::nullopt;
}

bool jsonTypeMatches(Json::value_t kind, std::string_view type) {
    using K = Json::value_t;
    if (kind == K::null) return true;
    // The parser stores non-negative integers as unsigned, so both kinds have to count as integer.
    const bool integer = kind == K::number_integer || kind == K::number_unsigned;
    if (type == "boolean") return kind == K::boolean;
    if (type == "integer") return integer;
    if (type == "number") return integer || kind == K::number_float;
    if (type == "string") return kind == K::string;
    if (type == "array") return kind == K::array;
    if (type == "object") return kind == K::object;
    return true;
}

// Lets correctToolArguments leave alone an argument that may rightly hold a member of this name.
// For a schema with "items" only the item's properties are examined.
bool containerItemDeclares(const Json& schema, std::string_view name) {
    if (!schema.is_object()) return false;
    const Json* used = &schema;
    if (auto items = schema.find("items"); items != schema.end()) {
        if (!items->is_object()) return false;
        used = &*items;
    }
    auto props = used->find("properties");
    return props != used->end() && props->is_object() && props->contains(name);
}

std::optional<Json> buriedParamIn(Json& container, std::string_view name, std::string_view type, bool remove) {
    const std::string key(name);
    auto member = [&](const Json& object) -> const Json* {
        auto it = object.find(key);
        // Null is ruled out explicitly because jsonTypeMatches accepts it for every type.
        if (it == object.end() || it->is_null() || !jsonTypeMatches(it->type(), type)) return nullptr;
        return &*it;
    };
    if (container.is_object()) {
        const Json* found = member(container);
        if (!found) return std::nullopt;
        // Copied before the erase, since `found` points into the container.
        Json value = *found;
        if (remove) container.erase(key);
        return value;
    }
    if (!container.is_array() || container.empty()) return std::nullopt;
    const Json* common = nullptr;
    for (const Json& element : container) {
        // One element that is no object, or lacks a fitting member, rules out the whole array.
        if (!element.is_object()) return std::nullopt;
        const Json* found = member(element);
        if (!found) return std::nullopt;
        if (common) {
            const bool comparable = found->is_boolean() || found->is_number_integer() || found->is_string();
            // Elements must agree in kind and value: [{"id":7},{"id":7}] gives 7, while 7 and 8
            // give nothing. Floats are refused from the second element on, but a single element
            // may hold one.
            if (!comparable || found->type() != common->type() || *found != *common) return std::nullopt;
        }
        common = found;
    }
    Json value = *common;
    if (remove)
        for (Json& element : container) element.erase(key);
    return value;
}

namespace {

// The value converted to the declared type, when its text allows it.
std::optional<Json> coerce(const Json& value, std::string_view type) {
    if (value.is_string()) {
        const std::string_view text = base::trim(value.get_ref<const std::string&>(), base::kSpaceTabCrLf);
        if (type == "integer") {
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // The whole trimmed text has to be consumed and in range: "42" converts, "42.0" and
            // "4x" do not.
            if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return Json(n);
            return std::nullopt;
        }
        if (type == "number") {
            // Needed before the parse, which would also accept texts such as true or [1].
            if (!isJsonNumber(text)) return std::nullopt;
            return parseJsonStrict(text);
        }
        if (type == "boolean") {
            if (text == "true" || text == "True") return Json(true);
            if (text == "false" || text == "False") return Json(false);
            return std::nullopt;
        }
        if (type == "array" || type == "object") {
            Json parsed = parseJsonStrict(text);
            // Null fits any declared type, so the text null turns into a JSON null here.
            if (!parsed.is_discarded() && jsonTypeMatches(parsed.type(), type)) return parsed;
            std::string loose;
            if (!looseEmitValue(loose, text, 0, 0, LooseContext::element)) return std::nullopt;
            parsed = parseJsonStrict(loose);
            if (!parsed.is_discarded() && jsonTypeMatches(parsed.type(), type)) return parsed;
        }
        return std::nullopt;
    }
    if (type == "integer" && value.is_number_float()) {
        const double d = value.get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -9.2e18 && d < 9.2e18)
            return Json(static_cast<std::int64_t>(d));
        return std::nullopt;
    }
    // 5 becomes "5" and true becomes "true"; arrays and objects are not turned into text.
    if (type == "string" && (value.is_number() || value.is_boolean())) return Json(writeJson(value));
    return std::nullopt;
}

bool isScalarType(std::string_view type) {
    return type == "string" || type == "integer" || type == "number" || type == "boolean";
}

}  // namespace

// Lifting runs before conversion, on the arguments as they were parsed, so a container that
// arrived as text is still a string then and is not searched. With "id" required and declared as
// an integer, and "opts" a declared object without it, {"opts":{"id":7}} becomes
// {"opts":{},"id":7}.
std::optional<std::string> correctToolArguments(const Json& tools, std::string_view name, std::string_view arguments) {
    const Json* schema = toolParametersFor(tools, name);
    if (!schema) return std::nullopt;
    Json args = parseJsonStrict(arguments);
    if (!args.is_object()) return std::nullopt;
    auto propsIt = schema->find("properties");
    if (propsIt == schema->end() || !propsIt->is_object()) return std::nullopt;
    const Json& props = *propsIt;
    bool changed = false;

    // Required scalar parameters written inside another argument move to the top level.
    auto required = schema->find("required");
    if (required != schema->end() && required->is_array()) {
        for (const Json& entry : *required) {
            if (!entry.is_string()) continue;
            const std::string& param = entry.get_ref<const std::string&>();
            // A parameter already present is left alone, even when it is null. The second test
            // also guards props[param] below, as the const operator[] requires an existing key.
            if (args.contains(param) || !props.contains(param)) continue;
            const std::optional<std::string> type = declaredJsonType(props[param]);
            if (!type || !isScalarType(*type)) continue;
            // Holds names, not references, because inserting into an ordered_json object can move
            // its members.
            std::vector<std::string> holders;
            std::optional<Json> value;
            bool agree = true;
            for (auto& [key, member] : args.items()) {
                if (!props.contains(key) || containerItemDeclares(props[key], param)) continue;
                // Only looks, without removing: nothing may change until all holders are known and
                // agree.
                std::optional<Json> found = buriedParamIn(member, param, *type, false);
                if (!found) continue;
                if (value && (found->type() != value->type() || *found != *value)) agree = false;
                value = std::move(found);
                holders.push_back(key);
            }
            if (!value || !agree) continue;
            // Runs after the loop over args.items() has ended, and before the insertion below adds
            // a new top-level member.
            for (const std::string& key : holders) buriedParamIn(args[key], param, *type, true);
            args[param] = *value;
            changed = true;
            base::logging::info("  [tool-parse] lifted required parameter '{}' of '{}' out of {} nested argument(s)", base::logging::escaped(param),
                          base::logging::escaped(name), holders.size());
        }
    }

    // Values whose kind differs from the declared type are converted where their text allows it.
    for (auto& [key, member] : args.items()) {
        if (!props.contains(key)) continue;
        const std::optional<std::string> type = declaredJsonType(props[key]);
        if (!type || jsonTypeMatches(member.type(), *type)) continue;
        // A value that cannot be converted stays as it was and does not hold up the others.
        if (std::optional<Json> converted = coerce(member, *type)) {
            member = std::move(*converted);
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    return writeJson(args);
}

}  // namespace reply
