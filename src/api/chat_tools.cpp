#include "api/chat_tools.h"

#include <atomic>

#include "chat/tool_call_extraction.h"
#include "chat/tool_call_repair.h"
#include "entry/log.h"
#include "http/server_response.h"

namespace api {
namespace {

using chat::Json;
using chat::ParsedToolCall;

std::atomic<bool> autocorrectOn{true};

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
        if (!call.inferred) return false;
        Json tools = chat::parseJsonStrict(toolsJson);
        if (!tools.is_array() || declaresTool(tools, call.name)) return false;
        logging::warn(
            "  [tool-parse] dropped inferred raw-JSON call '{}' — name not among the request's tools (data object, not "
            "a call)",
            call.name);
        return true;
    });
}

std::string_view skipBlanks(std::string_view text, std::string_view blanks) {
    auto at = text.find_first_not_of(blanks);
    return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

// Where a bare argument object may start: after the reasoning block and an optional code fence.
std::string_view bareArgumentsStart(std::string_view text) {
    for (std::string_view marker : {std::string_view("<channel|>"), std::string_view("</think>")}) {
        auto at = text.find(marker);
        if (at == std::string_view::npos) continue;
        text = skipBlanks(text.substr(at + marker.size()), "\n ");
        break;
    }
    text = skipBlanks(text, "\t\n ");
    if (text.size() >= 3 && text.starts_with("```")) {
        auto eol = text.find('\n');
        if (eol == std::string_view::npos) return {};
        text = skipBlanks(text.substr(eol + 1), "\t\n ");
    }
    return text;
}

bool toolFitsArguments(const Json& element, const Json& args) {
    if (!element.is_object()) return false;
    auto fn = element.find("function");
    if (fn == element.end() || !fn->is_object()) return false;
    auto name = fn->find("name");
    auto params = fn->find("parameters");
    if (name == fn->end() || !name->is_string() || params == fn->end() || !params->is_object()) return false;
    auto props = params->find("properties");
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
    auto object = chat::balancedJsonObject(start);
    if (!object) return std::nullopt;
    Json args = chat::parseJsonStrict(*object);
    if (!args.is_object() || args.empty()) return std::nullopt;
    Json tools = chat::parseJsonStrict(toolsJson);
    if (!tools.is_array()) return std::nullopt;
    const Json* match = nullptr;
    for (const Json& element : tools) {
        if (!toolFitsArguments(element, args)) continue;
        if (match) return std::nullopt;
        match = &element;
    }
    if (!match) return std::nullopt;
    std::string name = (*match)["function"]["name"];
    logging::info("  [tool-parse] inferred bare-args call to '{}' via unique schema match", name);
    return ParsedToolCall{name, std::string(*object), false};
}

void autocorrect(std::vector<ParsedToolCall>& calls, std::string_view toolsJson) {
    Json tools = chat::parseJsonStrict(toolsJson);
    if (!tools.is_array()) return;
    for (ParsedToolCall& call : calls) {
        auto corrected = chat::correctToolArguments(tools, call.name, call.arguments);
        if (!corrected) continue;
        call.arguments = std::move(*corrected);
        logging::info("  [tool-parse] coerced {} arguments to the declared schema types", call.name);
    }
}

}  // namespace

void setToolAutocorrect(bool on) { autocorrectOn = on; }
bool toolAutocorrect() { return autocorrectOn; }

base::Result<std::vector<ParsedToolCall>> parseToolCallsForRequest(std::string_view text, std::string_view toolsJson,
                                                                   bool parallelToolCalls) {
    auto parsed = chat::parseToolCalls(text);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<ParsedToolCall> calls = std::move(*parsed);
    if (!calls.empty() && !toolsJson.empty()) dropUndeclaredRawCalls(calls, toolsJson);
    if (calls.empty() && !toolsJson.empty())
        if (auto inferred = inferBareArgumentsCall(text, toolsJson)) calls.push_back(std::move(*inferred));
    if (!parallelToolCalls && calls.size() > 1) {
        logging::info("  parallel_tool_calls=false: clamping {} parsed calls to the first", calls.size());
        calls.resize(1);
    }
    if (toolAutocorrect() && !toolsJson.empty()) autocorrect(calls, toolsJson);
    return calls;
}

std::string toolCallsJson(const std::vector<ParsedToolCall>& calls, std::uint64_t idNumber) {
    std::string out = "[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i) out += ',';
        out += R"({"id":"call_)" + std::to_string(idNumber) + "_" + std::to_string(i) +
               R"(","type":"function","function":{"name":)" + server::jsonEscape(calls[i].name) +
               R"(,"arguments":)" + server::jsonEscape(calls[i].arguments) + "}}";
    }
    return out + "]";
}

}  // namespace api
