/*
 * Builds the chat settings of a model folder from its files; the tokenizer settings are read first
 * and are required. The template comes from the first source that has one: that JSON, then the
 * separate template file, then the embedded text if config.json names a deepseek_v4 model. With
 * none of them it stays empty and the built-in formats take over. Settings of an unexpected JSON
 * type count as absent, not as errors. In thinking mode the embedded template drops the reasoning
 * of assistant turns before the last user or tool turn, unless tools are given.
 */
#include "chat/chat_config.h"

#include <new>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/read_file.h"
#include "base/logger.h"
#include "base/error_names.h"

namespace chat {

namespace {

using json = nlohmann::json;

// The limits are exclusive: each read is given the limit minus one, so 10 * 1024 * 1024 =
// 10,485,760 here asks for at most 10,485,759 bytes.
constexpr std::size_t kTokenizerConfigLimit = 10'485'760;
constexpr std::size_t kTemplateFileLimit = 1'048'576;
// For config.json, which is read only when no template was found; going over the limit counts as
// "not DeepSeek", not as an error.
constexpr std::size_t kModelConfigLimit = 4'194'304;

// A template from "chat_template": a string, or the "default" entry of a list of named templates.
std::optional<std::string> templateFromConfig(const json& config) {
    auto it = config.find("chat_template");
    if (it == config.end()) return std::nullopt;
    // An empty string counts as found too: chat_template.jinja is then not read, and the empty
    // template text selects the built-in formats.
    if (it->is_string()) return it->get<std::string>();
    if (!it->is_array()) return std::nullopt;
    std::optional<std::string> first;
    for (const json& entry : *it) {
        if (!entry.is_object()) continue;
        auto text = entry.find("template");
        if (text == entry.end() || !text->is_string()) continue;
        // Kept in case no entry is named default. A list of tool_use, default gives the second
        // template; tool_use, rag gives the first. Entries without a string template are skipped
        // before this point, even one named default.
        if (!first) first = text->get<std::string>();
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string() && name->get<std::string>() == "default")
            return text->get<std::string>();
    }
    return first;
}

// A token text given as a string, or as an added-token object with a string "content".
std::optional<std::string> tokenText(const json& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
        auto content = it->find("content");
        if (content != it->end() && content->is_string()) return content->get<std::string>();
    }
    // Null, a number or an object without string content leaves the token unset, just like a
    // missing key.
    return std::nullopt;
}

bool isDeepSeekV4(const std::string& folder) {
    auto text = base::readFileLimited(folder + "/config.json", kModelConfigLimit - 1);
    // Any failure here means no: a missing or malformed config.json leaves the template empty and
    // does not fail the load. Bad JSON parses to a discarded value, not an exception, and the
    // object test rejects it.
    if (!text) return false;
    const json config = json::parse(*text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!config.is_object()) return false;
    auto type = config.find("model_type");
    return type != config.end() && type->is_string() && type->get<std::string>() == "deepseek_v4";
}

}  // namespace

base::Result<ChatConfig> loadChatConfig(const std::string& folder) {
    // Only running out of memory is turned into an error result by this block; other exceptions
    // pass on to the caller.
    try {
        auto text = base::readFileLimited(folder + "/tokenizer_config.json", kTokenizerConfigLimit - 1);
        // A failed read ends the load even if chat_template.jinja exists.
        if (!text) return std::unexpected(text.error());
        auto parsed = base::parseJson(*text, "tokenizer_config.json");
        if (!parsed) return std::unexpected(parsed.error());
        // Valid JSON that is not an object, such as [], is treated as {}: no token texts, no BOS,
        // and the search goes on to the template file.
        const json config = parsed->is_object() ? std::move(*parsed) : json::object();

        ChatConfig result;
        if (auto found = templateFromConfig(config)) {
            result.template_text = std::move(*found);
        } else {
            auto file = base::readFileLimited(folder + "/chat_template.jinja", kTemplateFileLimit - 1);
            if (file) {
                result.template_text = std::move(*file);
            } else if (file.error().name == base::errors::kStreamTooLong || file.error().name == base::errors::kReadFailed) {
                // A template file that is too long or fails while being read stops the load
                // instead of giving way to another format. Other errors, a missing file among
                // them, go on to the next case.
                return std::unexpected(file.error());
            } else if (isDeepSeekV4(folder)) {
                base::logging::info("chat: deepseek_v4 checkpoint ships no chat_template \xE2\x80\x94 using the embedded DSV4 transcription");
                // The embedded text mentions tools, quotes 'tool' and uses thinking_mode, so
                // renderChatTemplate passes it the tools and tool turns unchanged, and
                // extraContextJson adds the mode and picks low, high or max.
                result.template_text = std::string(kDeepSeekV4Template);
            }
        }
        result.bos_token = tokenText(config, "bos_token");
        result.eos_token = tokenText(config, "eos_token");
        auto addBos = config.find("add_bos_token");
        // The type is tested before the value is read, since get would throw on a non-boolean; the
        // string "true" or the number 1 gives false.
        result.add_bos_token = addBos != config.end() && addBos->is_boolean() && addBos->get<bool>();
        return result;
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory);
    }
}

}  // namespace chat

namespace chat {

// Context: messages, tools, add_generation_prompt, thinking_mode ("chat" or
// "thinking") and reasoning_effort ("low", "high" or "max").
const std::string_view kDeepSeekV4Template = R"TPL({%- set thinking_mode = thinking_mode if thinking_mode is defined else 'chat' -%}
{%- set reasoning_effort = reasoning_effort if reasoning_effort is defined else 'low' -%}
{%- set thinking = thinking_mode == 'thinking' -%}
{%- set has_tools = tools is defined and tools is not none and tools | length > 0 -%}
{%- set ns = namespace(last_user=-1, prev_tool=false) -%}
{%- for m in messages -%}
{%- if m.role in ['user', 'developer', 'tool'] -%}{%- set ns.last_user = loop.index0 -%}{%- endif -%}
{%- endfor -%}
{%- set has_system = messages | length > 0 and messages[0].role == 'system' -%}
{{- '<｜begin▁of▁sentence｜>' -}}
{%- if thinking and reasoning_effort == 'high' -%}
{{- 'Reasoning Effort: Absolute maximum with no shortcuts permitted.\nReason through every step of the problem before answering, and check each intermediate result.\nDo not skip, merge or summarise steps of your reasoning.\n\n' -}}
{%- elif thinking and reasoning_effort == 'max' -%}
{{- 'Reasoning Effort: Beyond maximum — exhaustive, relentless, and uncompromising.\nExplore every interpretation, alternative and edge case step by step before answering.\nVerify each conclusion again before you commit to it.\n\n' -}}
{%- endif -%}
{%- if has_system -%}{{- messages[0].content if messages[0].content is string else '' -}}{%- endif -%}
{%- if has_tools -%}
{{- '\n\n## Tools\n\nYou can call tools by writing one DSML invocation block at the end of your answer, in this form:\n\n' -}}
{{- '<｜DSML｜tool_calls>\n<｜DSML｜invoke name="$TOOL_NAME">\n<｜DSML｜parameter name="$PARAMETER_NAME" string="true|false">$PARAMETER_VALUE</｜DSML｜parameter>\n...\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>\n\n' -}}
{{- 'Give string parameters verbatim with string="true"; give all other types as JSON with string="false".\n' -}}
{{- 'When you reason before calling tools, reason inside <think>...</think> first, then write the tool calls.\n\n' -}}
{{- '### Available Tool Schemas\n\n' -}}
{%- for tool in tools -%}{{- (tool.function if tool.function is defined else tool) | tojson -}}{{- '\n' -}}{%- endfor -%}
{{- '\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.' -}}
{%- endif -%}
{%- for m in messages -%}
{%- set content = m.content if m.content is string else '' -%}
{%- if m.role == 'system' -%}
{%- if not loop.first -%}{{- content -}}{%- endif -%}
{%- elif m.role == 'user' or m.role == 'developer' -%}
{{- '<｜User｜>' + content -}}
{%- elif m.role == 'tool' -%}
{%- if ns.prev_tool -%}{{- '\n\n' -}}{%- else -%}{{- '<｜User｜>' -}}{%- endif -%}
{{- '<tool_result>' + content + '</tool_result>' -}}
{%- elif m.role == 'assistant' -%}
{{- '<｜Assistant｜>' -}}
{%- if thinking and (has_tools or loop.index0 > ns.last_user) -%}
{{- '<think>' -}}{%- if m.reasoning_content is defined and m.reasoning_content is string -%}{{- m.reasoning_content -}}{%- endif -%}{{- '</think>' -}}
{%- else -%}
{{- '</think>' -}}
{%- endif -%}
{{- content -}}
{%- if m.tool_calls is defined and m.tool_calls -%}
{{- '\n\n<｜DSML｜tool_calls>\n' -}}
{%- for call in m.tool_calls -%}
{{- '<｜DSML｜invoke name="' + call.function.name + '">\n' -}}
{%- if call.function.arguments is mapping -%}
{%- for key, value in call.function.arguments.items() -%}
{{- '<｜DSML｜parameter name="' + key + '" string="' + ('true' if value is string else 'false') + '">' -}}
{{- value if value is string else value | tojson -}}
{{- '</｜DSML｜parameter>\n' -}}
{%- endfor -%}
{%- endif -%}
{{- '</｜DSML｜invoke>\n' -}}
{%- endfor -%}
{{- '</｜DSML｜tool_calls>' -}}
{%- endif -%}
{{- '<｜end▁of▁sentence｜>' -}}
{%- endif -%}
{%- set ns.prev_tool = m.role == 'tool' -%}
{%- endfor -%}
{%- if add_generation_prompt -%}
{{- '<｜Assistant｜>' -}}{{- '<think>' if thinking else '</think>' -}}
{%- endif -%}
)TPL";

}  // namespace chat
