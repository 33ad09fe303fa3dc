#pragma once
// Repair of tool-call arguments that models write as almost-JSON: the
// balanced-object finder, the loose re-emitter that turns near-JSON into
// strict JSON (unescaped quotes and raw control bytes inside strings,
// missing, doubled or trailing commas), the converter of Gemma-4's argument
// syntax, and the schema functions with which arguments are checked against
// the parameter schema a request declared for the tool.
//
// All functions are pure and log nothing, except correctToolArguments, which
// logs what it lifts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace reply {

using Json = nlohmann::ordered_json;

// Strict JSON parsing (one value spanning the input, white space aside); a
// discarded value on failure.
Json parseJsonStrict(std::string_view text);
// Compact JSON text; bytes that are not UTF-8 inside strings become U+FFFD.
std::string writeJson(const Json& value);
// Whether the text is exactly one JSON number ("-1.5e3", not "inf" or "0x1").
bool isJsonNumber(std::string_view text);

// The first brace-balanced object of the text (after trimming), braces inside
// double-quoted strings ignored.
std::optional<std::string_view> balancedJsonObject(std::string_view text);

// The first object of the text re-emitted as strict JSON (text after it is ignored).
std::optional<std::string> looseRepairToolCallJson(std::string_view text);

// What may follow a string or value being re-emitted.
enum class LooseContext { key, member, element };

// The loose emitters append to `out` and return the position after what they
// read, or nothing when the text cannot be read as near-JSON (Malformed).
// Objects deeper than 32 and arrays at depth 32 or more are Malformed.
std::optional<std::size_t> looseEmitObject(std::string& out, std::string_view text, std::size_t pos, int depth);
std::optional<std::size_t> looseEmitValue(std::string& out, std::string_view text, std::size_t pos, int depth,
                                          LooseContext context);
// `pos` is the opening double quote. A quote ends the string only when what
// follows it fits the context; otherwise it is content and is escaped.
std::size_t looseEmitString(std::string& out, std::string_view text, std::size_t pos, LooseContext context);

// Gemma-4 argument syntax: bare keys, strings framed by the token <|"|>.
// `truncated`: the call had no closing marker; `stop` is shared by all
// nesting levels and drops the member that was cut off.
struct Gemma4Step {
    std::size_t pos = 0;
    bool ok = false;
};
inline constexpr std::string_view kGemma4StringToken = "<|\"|>";
Gemma4Step convertGemma4Object(std::string& out, std::string_view text, std::size_t pos, int depth, bool truncated,
                               bool& stop);
Gemma4Step convertGemma4Value(std::string& out, std::string_view text, std::size_t pos, int depth, bool truncated,
                              bool& stop);

// The parameter schema ("parameters", else "input_schema") of the first tool
// named `name` in a tools array (OpenAI or Anthropic form); null when absent.
const Json* toolParametersFor(const Json& tools, std::string_view name);
// A schema's "type": the string itself, or the first non-"null" entry of an array.
std::optional<std::string> declaredJsonType(const Json& schema);
// Whether a value of this kind fits a declared type (null fits every type;
// an unknown type name accepts everything).
bool jsonTypeMatches(Json::value_t kind, std::string_view type);
// Whether the schema (or, for an array schema, its items) declares `name` among its properties.
bool containerItemDeclares(const Json& schema, std::string_view name);
// A parameter buried one level down: the member `name` of an object, or the
// common value of `name` in every object of an array; removed when `remove`.
std::optional<Json> buriedParamIn(Json& container, std::string_view name, std::string_view type, bool remove);

// The request handlers' argument corrections against the declared schema:
// required scalar parameters buried inside another argument are lifted to the
// top level, and values whose kind does not match their declared type are
// converted where their text allows it. Returns the corrected arguments text,
// or nothing when no change was made (no schema, arguments not an object, or
// nothing to correct).
std::optional<std::string> correctToolArguments(const Json& tools, std::string_view name, std::string_view arguments);

}  // namespace reply
