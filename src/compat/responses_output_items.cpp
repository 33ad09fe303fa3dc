#include "compat/responses_output_items.h"

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/random_hex.h"

namespace responses {
namespace {

// The dialect's JSON: every short escape, numbers in the compact form.
constexpr base::JsonValueStyle kResponsesJson{.escapes = base::JsonEscapes::every_short_form,
                                              .numbers = base::JsonNumbers::compact};

}  // namespace

std::string jsonEscape(std::string_view text) { return base::jsonString(text, kResponsesJson.escapes); }

std::string formatDouble(double value) { return base::jsonNumber(value, kResponsesJson.numbers); }
std::string formatFloat(float value) { return base::jsonNumber(value, kResponsesJson.numbers); }

void serializeJsonValue(std::string& out, const Json& value) { base::appendJsonValue(out, value, kResponsesJson); }

std::string serializeJsonValue(const Json& value) { return base::jsonValue(value, kResponsesJson); }

std::string makeId(std::string_view prefix) { return fmt::format("{}_{}", prefix, base::randomHex(16)); }

void appendReasoningItem(std::string& out, std::string_view id, std::string_view text) {
    out += R"({"type":"reasoning","id":)";
    out += jsonEscape(id);
    out += R"(,"summary":[{"type":"summary_text","text":)";
    out += jsonEscape(text);
    out += "}]}";
}

void appendFunctionCallItem(std::string& out, std::string_view id, std::string_view callId, std::string_view name,
                            std::string_view arguments) {
    out += R"({"type":"function_call","id":)";
    out += jsonEscape(id);
    out += R"(,"call_id":)";
    out += jsonEscape(callId);
    out += R"(,"name":)";
    out += jsonEscape(name);
    out += R"(,"arguments":)";
    out += jsonEscape(arguments);
    out += R"(,"status":"completed"})";
}

void appendOutputTextMessage(std::string& out, std::string_view id, std::string_view text) {
    out += R"({"type":"message","id":)";
    out += jsonEscape(id);
    out += R"(,"role":"assistant","status":"completed","content":[{"type":"output_text","text":)";
    out += jsonEscape(text);
    out += R"(,"annotations":[]}]})";
}

}  // namespace responses
