/*
 * Turns the finished text of a reply into tool calls judged against the request's tools, and
 * writes such calls as JSON. parseToolCallsForRequest runs the stages in a fixed order: markup
 * parsing, dropping undeclared raw-JSON calls, inferring a call from bare arguments when none are
 * left, clamping to one call, then schema repair. The stages pass on one vector of calls whose
 * arguments stay JSON text; the repair helpers parse that text, change the value and write it
 * back. The one state that outlives a request is the autocorrect switch, read just before the
 * repair stage.
 */
#include "api/chat_tools.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "http/server_response.h"
#include "reply/tool_call_extraction.h"
#include "reply/tool_call_repair.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/text.h"

namespace api {
namespace {

using reply::Json;
using reply::ParsedToolCall;

// Atomic, so a request may read the switch while another thread sets it.
std::atomic<bool> autocorrectOn{true};

// Accepts both tool shapes: {"function":{"name":"x"}} and the flat {"name":"x"}. Elements of
// another kind are skipped, and the name must match exactly, case included.
bool declaresTool(const Json& tools, std::string_view name) {
    for (const Json& element : tools) {
        if (!element.is_object()) continue;
        auto fn = element.find("function");
        const Json& holder = fn != element.end() && fn->is_object() ? *fn : element;
        auto n = holder.find("name");
        if (n != holder.end() && n->is_string() && n->get_ref<const std::string&>() == name) return true;
    }
    return false;
}

// Drops calls read from unmarked JSON whose name is no declared tool.
void dropUndeclaredRawCalls(std::vector<ParsedToolCall>& calls, std::string_view toolsJson) {
    std::erase_if(calls, [&](const ParsedToolCall& call) {
        // Calls read from real markup stay even when their name is undeclared; the check is for
        // inferred ones.
        if (!call.inferred) return false;
        Json tools = reply::parseJsonStrict(toolsJson);
        // A tools value that is not an array gives nothing to judge by, so the call is kept.
        if (!tools.is_array() || declaresTool(tools, call.name)) return false;
        base::logging::warn(
            "  [tool-parse] dropped inferred raw-JSON call '{}' — name not among the request's tools (data object, not "
            "a call)",
            base::logging::escaped(call.name));
        return true;
    });
}

// Where a bare argument object may start: after the reasoning block and an optional code fence.
std::string_view bareArgumentsStart(std::string_view text) {
    // The first marker of this list that occurs in the text wins, and the break keeps the other
    // from cutting again. Without either marker the whole text is examined.
    for (std::string_view marker : {std::string_view("<channel|>"), std::string_view("</think>")}) {
        auto at = text.find(marker);
        if (at == std::string_view::npos) continue;
        text = base::trimLeft(text.substr(at + marker.size()), "\n ");
        break;
    }
    text = base::trimLeft(text, "\t\n ");
    if (text.size() >= 3 && text.starts_with("```")) {
        // Skips the rest of the fence line, so a language tag such as json goes with it.
        auto eol = text.find('\n');
        // A fence with no line after it holds no object; the empty view fails the '{' test in
        // inferBareArgumentsCall.
        if (eol == std::string_view::npos) return {};
        text = base::trimLeft(text.substr(eol + 1), "\t\n ");
    }
    return text;
}

// True when each argument key is a declared property and no required name is missing. With
// properties path and mode and required path, {"path":"a"} fits, while {"mode":"r"} lacks path and
// {"path":"a","x":1} has an unknown key. Unlike declaresTool, this needs the nested "function"
// form.
bool toolFitsArguments(const Json& element, const Json& args) {
    if (!element.is_object()) return false;
    auto fn = element.find("function");
    if (fn == element.end() || !fn->is_object()) return false;
    auto name = fn->find("name");
    auto params = fn->find("parameters");
    if (name == fn->end() || !name->is_string() || params == fn->end() || !params->is_object()) return false;
    auto props = params->find("properties");
    // A tool without declared properties has nothing to compare the keys with, so it cannot be a
    // match.
    if (props == params->end() || !props->is_object() || props->empty()) return false;
    for (const auto& [key, value] : args.items())
        if (!props->contains(key)) return false;
    auto required = params->find("required");
    if (required != params->end() && required->is_array())
        for (const Json& r : *required)
            if (r.is_string() && !args.contains(r.get_ref<const std::string&>())) return false;
    return true;
}

// One call from a bare argument object that fits exactly one declared tool.
std::optional<ParsedToolCall> inferBareArgumentsCall(std::string_view text, std::string_view toolsJson) {
    std::string_view start = bareArgumentsStart(text);
    if (!start.starts_with('{')) return std::nullopt;
    // Takes the balanced object at the start, so text after it does not stop the inference.
    auto object = reply::balancedJsonObject(start);
    if (!object) return std::nullopt;
    Json args = reply::parseJsonStrict(*object);
    // An empty object would fit any tool that has properties but requires none, so it says nothing
    // about which tool was meant.
    if (!args.is_object() || args.empty()) return std::nullopt;
    Json tools = reply::parseJsonStrict(toolsJson);
    if (!tools.is_array()) return std::nullopt;
    const Json* match = nullptr;
    for (const Json& element : tools) {
        if (!toolFitsArguments(element, args)) continue;
        // A second fitting tool makes the choice ambiguous, and no call is better than a guessed
        // one.
        if (match) return std::nullopt;
        // Points into the local tools value, so the name is copied out below before that value
        // goes away.
        match = &element;
    }
    if (!match) return std::nullopt;
    std::string name = (*match)["function"]["name"];
    base::logging::info("  [tool-parse] inferred bare-args call to '{}' via unique schema match",
                        base::logging::escaped(name));
    return ParsedToolCall{name, std::string(*object), false};
}

// A signed decimal integer; underscores are accepted between digits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Tests the neighbours in the original text: "1_000" becomes 1000, while in "_5" and
        // "1__0" an underscore stays and makes the parse fail.
        bool between = c == '_' && i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
                       std::isdigit(static_cast<unsigned char>(text[i + 1]));
        if (!between) digits += c;
    }
    std::string_view d = digits;
    // std::from_chars does not accept a leading plus sign.
    if (d.starts_with('+')) d.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), value);
    // The number must fill the whole text, so "12abc" is refused, as is a value outside the 64-bit
    // range.
    if (d.empty() || ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
    return value;
}

// Needs the number to fill the whole text. std::from_chars also reads "inf" and "nan", which JSON
// cannot express, hence the finite test.
std::optional<double> parseFinite(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Case and surrounding blanks or commas do not matter, so " True," gives true. Five characters is
// the length of "false", the longest word known here, so longer text is turned away before it is
// lowercased.
std::optional<bool> parseBooleanWord(std::string_view text) {
    text = base::trim(text, "\t\n\r ,");
    if (text.empty() || text.size() > 5) return std::nullopt;
    const std::string word = base::asciiLower(text);
    if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
    if (word == "false" || word == "no" || word == "off" || word == "0") return false;
    return std::nullopt;
}

// The value converted to the declared type, when its kind differs and its text allows it.
std::optional<Json> coerced(const Json& value, std::string_view type) {
    // In this function nullopt means "leave the value as it is", not an error. Arrays and objects
    // are recovered from strings that contain their JSON text.
    if (type == "array" || type == "object") {
        if (!value.is_string()) return std::nullopt;
        std::string_view text = base::trim(value.get_ref<const std::string&>(), base::kSpaceTabCrLf);
        if (!text.starts_with(type == "array" ? '[' : '{')) return std::nullopt;
        Json parsed = reply::parseJsonStrict(text);
        // Text that is not strict JSON gets a second chance: looseEmitValue rewrites it, and the
        // result must then pass the strict parser.
        if (parsed.is_discarded()) {
            std::string loose;
            if (!reply::looseEmitValue(loose, text, 0, 0, reply::LooseContext::element)) return std::nullopt;
            parsed = reply::parseJsonStrict(loose);
        }
        bool fits = type == "array" ? parsed.is_array() : parsed.is_object();
        return fits ? std::optional<Json>(std::move(parsed)) : std::nullopt;
    }
    if (type == "boolean") {
        // Of the integers, 0 and 1 have a boolean meaning; 2 is left unchanged.
        if (value.is_number_integer()) {
            auto n = value.get<std::int64_t>();
            return n == 0 || n == 1 ? std::optional<Json>(n == 1) : std::nullopt;
        }
        if (!value.is_string()) return std::nullopt;
        if (auto b = parseBooleanWord(value.get_ref<const std::string&>())) return Json(*b);
        return std::nullopt;
    }
    if (type == "integer" || type == "number") {
        if (!value.is_string()) return std::nullopt;
        std::string_view text = base::trim(value.get_ref<const std::string&>(), base::kSpaceTabCrLf);
        // Integers are tried first for both types, so "5" becomes 5 for a number too. "5.5"
        // becomes 5.5 for a number but stays a string for an integer.
        if (auto n = parseInteger(text)) return Json(*n);
        if (type == "number")
            if (auto d = parseFinite(text)) return Json(*d);
        return std::nullopt;
    }
    // Null, arrays and objects are not turned into text; they fall through to nullopt.
    if (type == "string") {
        if (value.is_boolean()) return Json(value.get<bool>() ? "true" : "false");
        if (value.is_number_integer()) return Json(value.dump());
        if (value.is_number_float()) return Json(fmt::format("{}", value.get<double>()));
    }
    return std::nullopt;
}

// Types hoistBuriedArguments may move; a missing array or object is not searched for.
bool isScalar(std::string_view type) {
    return type == "string" || type == "integer" || type == "number" || type == "boolean";
}

// Required scalar arguments the model wrote inside another argument move to the top level.
bool hoistBuriedArguments(Json& args, const Json& schema, std::string_view tool) {
    // Needs both "properties" and a "required" list: one gives the type to look for, the other the
    // names worth looking for.
    auto props = schema.find("properties");
    auto required = schema.find("required");
    if (props == schema.end() || !props->is_object() || required == schema.end() || !required->is_array())
        return false;
    bool changed = false;
    for (const Json& entry : *required) {
        if (!entry.is_string()) continue;
        const std::string& name = entry.get_ref<const std::string&>();
        // A value already at the top level is not replaced. The properties check also protects the
        // lookup below, since operator[] on a const object needs an existing key.
        if (args.contains(name) || !props->contains(name)) continue;
        auto type = reply::declaredJsonType((*props)[name]);
        if (!type || !isScalar(*type)) continue;
        std::optional<Json> value;
        // The search loop just records where copies were found. Removing them and adding the
        // top-level key wait until it ends, because inserting into args would disturb the
        // iteration.
        std::vector<std::string> holders;
        for (auto& [key, member] : args.items()) {
            // Undeclared members are not searched, nor are those for which containerItemDeclares
            // finds the name in their own schema, where it is in its proper place.
            if (!props->contains(key) || reply::containerItemDeclares((*props)[key], name)) continue;
            auto found = reply::buriedParamIn(member, name, *type, false);
            if (!found) continue;
            // Returns changed rather than false: an earlier name may have been hoisted already,
            // and repairEach must write that back.
            if (value && *found != *value) return changed;  // conflicting copies: stop hoisting this call
            value = std::move(found);
            holders.push_back(key);
        }
        if (!value) continue;
        // The same search with the last flag true takes the copies out of their holders. With path
        // required and found as "a" inside options, args then gets a top-level path of "a".
        for (const std::string& key : holders) reply::buriedParamIn(args[key], name, *type, true);
        args[name] = *value;
        changed = true;
        base::logging::info("  [tool-parse] hoisted misplaced required arg '{}' to the top level for {}", base::logging::escaped(name),
                            base::logging::escaped(tool));
    }
    return changed;
}

// Converts declared arguments in place, for example {"count":"5"} to {"count":5} for an integer.
// Replacing a member's value leaves the keys alone, so the iteration stays valid.
bool coerceArgumentTypes(Json& args, const Json& schema) {
    auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return false;
    bool changed = false;
    for (auto& [key, member] : args.items()) {
        if (!props->contains(key)) continue;
        auto type = reply::declaredJsonType((*props)[key]);
        if (!type) continue;
        if (auto converted = coerced(member, *type)) {
            member = std::move(*converted);
            changed = true;
        }
    }
    return changed;
}

// Applies `step` to the parsed arguments of every call whose tool has a schema.
template <typename Step>
void repairEach(std::vector<ParsedToolCall>& calls, const Json& tools, Step step) {
    for (ParsedToolCall& call : calls) {
        const Json* schema = reply::toolParametersFor(tools, call.name);
        if (!schema) continue;
        // Arguments that are not a JSON object are left exactly as the model wrote them.
        Json args = reply::parseJsonStrict(call.arguments);
        if (!args.is_object() || !step(args, *schema, call)) continue;
        // Reached when step reports a change, so untouched arguments keep their original text and
        // key order.
        call.arguments = reply::writeJson(args);
    }
}

// Hoisting comes first and is written back to the call, so the second pass parses the new
// arguments and checks hoisted values against their declared types too.
void autocorrect(std::vector<ParsedToolCall>& calls, std::string_view toolsJson) {
    Json tools = reply::parseJsonStrict(toolsJson);
    if (!tools.is_array()) return;
    repairEach(calls, tools, [](Json& args, const Json& schema, const ParsedToolCall& call) {
        return hoistBuriedArguments(args, schema, call.name);
    });
    repairEach(calls, tools, [](Json& args, const Json& schema, const ParsedToolCall& call) {
        if (!coerceArgumentTypes(args, schema)) return false;
        base::logging::info("  [tool-parse] coerced {} arguments to the declared schema types", base::logging::escaped(call.name));
        return true;
    });
}

}  // namespace

void setToolAutocorrect(bool on) { autocorrectOn = on; }
bool toolAutocorrect() { return autocorrectOn; }

// Returns an empty vector when the text holds no call; a parser error is passed on unchanged. With
// an empty toolsJson, dropping, inferring and repair are skipped, but the clamp still applies.
base::Result<std::vector<ParsedToolCall>> parseToolCallsForRequest(std::string_view text, std::string_view toolsJson,
                                                                   bool parallelToolCalls) {
    auto parsed = reply::parseToolCalls(text);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<ParsedToolCall> calls = std::move(*parsed);
    // Dropping runs before inferring, so an object first misread as a call can still be matched as
    // the bare arguments of a tool.
    if (!calls.empty() && !toolsJson.empty()) dropUndeclaredRawCalls(calls, toolsJson);
    if (calls.empty() && !toolsJson.empty())
        if (auto inferred = inferBareArgumentsCall(text, toolsJson)) calls.push_back(std::move(*inferred));
    if (!parallelToolCalls && calls.size() > 1) {
        base::logging::info("  parallel_tool_calls=false: clamping {} parsed calls to the first", calls.size());
        // Clamping before the repair spares work on calls that will not be returned.
        calls.resize(1);
    }
    if (toolAutocorrect() && !toolsJson.empty()) autocorrect(calls, toolsJson);
    return calls;
}

// With idNumber 7, two calls get the ids call_7_0 and call_7_1; no calls give "[]". The arguments
// go out as a JSON string holding JSON, so {"a":1} is written as "{\"a\":1}".
std::string toolCallsJson(const std::vector<ParsedToolCall>& calls, std::uint64_t idNumber) {
    std::string out = "[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i) out += ',';
        out += R"({"id":"call_)" + std::to_string(idNumber) + "_" + std::to_string(i) +
               R"(","type":"function","function":{"name":)" + http::jsonEscape(calls[i].name) +
               R"(,"arguments":)" + http::jsonEscape(calls[i].arguments) + "}}";
    }
    return out + "]";
}

}  // namespace api
