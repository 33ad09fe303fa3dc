#include "compat/responses_envelope.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "api/chat_objects.h"
#include "http/server_response.h"

namespace responses {
namespace {

const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json* objectMember(const Json& obj, const char* key) {
    const Json* m = member(obj, key);
    return m && m->is_object() ? m : nullptr;
}

std::optional<std::string> stringOf(const Json& obj, const char* key) {
    const Json* m = member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<bool> boolOf(const Json& obj, const char* key) {
    const Json* m = member(obj, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

float clampedNumber(const Json& obj, const char* key, float max) {
    const Json* m = member(obj, key);
    if (!m || !m->is_number()) return 0.0f;
    return std::clamp(m->get<float>(), 0.0f, max);
}

std::optional<std::uint32_t> positiveLimit(const Json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n == 0) return std::nullopt;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
    }
    auto n = v.get<std::int64_t>();
    if (n <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(n, 0xFFFFFFFF));
}

std::string quotedOrNull(const std::optional<std::string>& s) { return s ? http::jsonEscape(*s) : "null"; }

std::string optionalNumber(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : "null"; }

// One of the listed words as a JSON string, else null.
std::string wordOrNull(const Json* obj, const char* key, std::initializer_list<std::string_view> words) {
    if (!obj) return "null";
    auto s = stringOf(*obj, key);
    if (!s || std::find(words.begin(), words.end(), *s) == words.end()) return "null";
    return "\"" + *s + "\"";
}

// A function tool's member, from the tool itself or from its nested "function" object.
const Json* toolMember(const Json& tool, const char* key) {
    if (const Json* m = member(tool, key)) return m;
    if (const Json* fn = objectMember(tool, "function")) return member(*fn, key);
    return nullptr;
}

std::int64_t wallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string renderToolsEcho(const Json* tools) {
    std::string out = "[";
    if (tools && tools->is_array()) {
        for (const auto& tool : *tools) {
            auto type = tool.is_object() ? stringOf(tool, "type") : std::nullopt;
            if (type != "function") continue;
            if (out.size() > 1) out += ',';
            const Json* name = toolMember(tool, "name");
            const Json* description = toolMember(tool, "description");
            const Json* parameters = toolMember(tool, "parameters");
            const Json* strict = toolMember(tool, "strict");
            out += R"({"type":"function","name":)";
            out += name && name->is_string() ? jsonEscape(name->get_ref<const std::string&>()) : "\"\"";
            out += R"(,"description":)";
            out += description && description->is_string() ? jsonEscape(description->get_ref<const std::string&>())
                                                           : "null";
            out += R"(,"parameters":)";
            out += parameters && parameters->is_object() ? serializeJsonValue(*parameters) : "null";
            out += R"(,"strict":)";
            out += strict && strict->is_boolean() ? (strict->get<bool>() ? "true" : "false") : "null";
            out += '}';
        }
    }
    return out + "]";
}

std::string renderToolChoiceEcho(const Json* choice) {
    if (choice && choice->is_string()) {
        const auto& word = choice->get_ref<const std::string&>();
        if (word == "auto" || word == "none" || word == "required") return "\"" + word + "\"";
    }
    if (choice && choice->is_object() && stringOf(*choice, "type") == "function") {
        const Json* name = member(*choice, "name");
        if (!name)
            if (const Json* fn = objectMember(*choice, "function")) name = member(*fn, "name");
        if (name && name->is_string() && !name->get_ref<const std::string&>().empty())
            return R"({"type":"function","name":)" + http::jsonEscape(name->get_ref<const std::string&>()) + "}";
        return R"({"type":"function"})";
    }
    return "\"auto\"";
}

std::string renderTextEcho(const Json& body) {
    if (const Json* text = objectMember(body, "text")) return serializeJsonValue(*text);
    if (const Json* format = objectMember(body, "response_format"))
        return R"({"format":)" + serializeJsonValue(*format) + "}";
    return R"({"format":{"type":"text"}})";
}

std::string renderReasoningEcho(const Json& body) {
    const Json* reasoning = objectMember(body, "reasoning");
    return R"({"effort":)" + wordOrNull(reasoning, "effort", {"minimal", "low", "medium", "high"}) +
           R"(,"summary":)" + wordOrNull(reasoning, "summary", {"auto", "concise", "detailed"}) + "}";
}

std::string renderMetadataEcho(const Json& body) {
    if (const Json* metadata = objectMember(body, "metadata")) return serializeJsonValue(*metadata);
    return "{}";
}

std::optional<std::uint32_t> explicitOutputLimit(const Json& body) {
    if (const Json* m = member(body, "max_output_tokens")) return positiveLimit(*m);
    if (const Json* m = member(body, "max_tokens")) return positiveLimit(*m);
    return std::nullopt;
}

ResponsesEcho makeEcho(const Json& body, float temperature, float topP) {
    ResponsesEcho e;
    e.tools = renderToolsEcho(member(body, "tools"));
    e.toolChoice = renderToolChoiceEcho(member(body, "tool_choice"));
    e.text = renderTextEcho(body);
    e.reasoning = renderReasoningEcho(body);
    e.metadata = renderMetadataEcho(body);
    e.previousResponseId = stringOf(body, "previous_response_id");
    e.instructions = stringOf(body, "instructions");
    e.truncationAuto = stringOf(body, "truncation") == "auto";
    e.serviceTier = stringOf(body, "service_tier").value_or("default");
    e.safetyIdentifier = stringOf(body, "safety_identifier");
    e.promptCacheKey = stringOf(body, "prompt_cache_key");
    e.temperature = temperature;
    e.topP = topP;
    e.presencePenalty = clampedNumber(body, "presence_penalty", 2.0f);
    e.frequencyPenalty = clampedNumber(body, "frequency_penalty", 2.0f);
    if (const Json* m = member(body, "top_logprobs"); m && m->is_number_integer()) {
        auto n = m->get<std::int64_t>();
        if (n >= 0 && n <= 20) e.topLogprobs = static_cast<std::uint32_t>(n);
    }
    e.maxOutputTokens = explicitOutputLimit(body);
    if (const Json* m = member(body, "max_tool_calls"); m && m->is_number_integer() && m->get<std::int64_t>() >= 0)
        e.maxToolCalls = static_cast<std::uint32_t>(std::min<std::int64_t>(m->get<std::int64_t>(), 0xFFFFFFFF));
    e.parallelToolCalls = boolOf(body, "parallel_tool_calls").value_or(true);
    e.store = boolOf(body, "store").value_or(true);
    return e;
}

std::string buildResponsesEnvelope(const EnvelopeState& s, const EnvelopeFigures& f, const ResponsesEcho& e) {
    std::string out;
    out.reserve(1024 + s.output.size());
    out += R"({"id":)";
    out += s.idJson;
    out += R"(,"object":"response","created_at":)";
    out += std::to_string(wallSeconds());
    out += R"(,"completed_at":)";
    out += s.completed ? std::to_string(wallSeconds()) : "null";
    out += R"(,"status":")";
    out += s.status;
    out += R"(","incomplete_details":)";
    out += s.incomplete ? R"({"reason":"max_output_tokens"})" : "null";
    out += R"(,"model":)";
    out += s.modelJson;
    out += R"(,"previous_response_id":)" + quotedOrNull(e.previousResponseId);
    out += R"(,"instructions":)" + quotedOrNull(e.instructions);
    out += R"(,"output":)";
    out += s.output;
    out += R"(,"error":null,"tools":)" + e.tools;
    out += R"(,"tool_choice":)" + e.toolChoice;
    out += R"(,"truncation":)";
    out += e.truncationAuto ? R"("auto")" : R"("disabled")";
    out += R"(,"parallel_tool_calls":)";
    out += e.parallelToolCalls ? "true" : "false";
    out += R"(,"text":)" + e.text;
    out += R"(,"top_p":)" + formatFloat(e.topP);
    out += R"(,"presence_penalty":)" + formatFloat(e.presencePenalty);
    out += R"(,"frequency_penalty":)" + formatFloat(e.frequencyPenalty);
    out += R"(,"top_logprobs":)" + std::to_string(e.topLogprobs);
    out += R"(,"temperature":)" + formatFloat(e.temperature);
    out += R"(,"reasoning":)" + e.reasoning;
    out += fmt::format(
        R"(,"usage":{{"input_tokens":{},"output_tokens":{},"total_tokens":{},"input_tokens_details":{{"cached_tokens":{}}},"output_tokens_details":{{"reasoning_tokens":{}}}}})",
        f.inputTokens, f.outputTokens, std::uint64_t(f.inputTokens) + f.outputTokens, f.cachedTokens,
        f.reasoningTokens);
    out += R"(,"max_output_tokens":)" + optionalNumber(e.maxOutputTokens);
    out += R"(,"max_tool_calls":)" + optionalNumber(e.maxToolCalls);
    out += R"(,"store":)";
    out += e.store ? "true" : "false";
    out += R"(,"background":false,"service_tier":)" + http::jsonEscape(e.serviceTier);
    out += R"(,"metadata":)" + e.metadata;
    out += R"(,"safety_identifier":)" + quotedOrNull(e.safetyIdentifier);
    out += R"(,"prompt_cache_key":)" + quotedOrNull(e.promptCacheKey);
    std::string timings = api::formatTimingsObject(f.inputTokens, f.cachedTokens, f.outputTokens, f.prefillNs,
                                                   f.decodeNs, f.tokenizeNs);
    if (!timings.empty()) out += R"(,"timings":)" + timings;
    out += '}';
    return out;
}

}  // namespace responses
