/*
 * Builds a prompt by plain string appends in one of three turn formats; the public function at the
 * end picks the format and hands it the same messages and settings. Each format walks the messages
 * in order, puts the tool prompt near the start and leaves the reply turn open for the model. Two
 * of the formats also write the BOS text, which encodePrompt later finds as the first id and so
 * does not add again.
 */
#include "chat/builtin_formats.h"

#include "chat/tool_prompt.h"

namespace chat {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string toolPrompt(std::string_view tools, std::optional<std::string_view> toolChoice) {
    std::string prompt;
    appendToolSystemPrompt(prompt, tools, toolChoice);
    return prompt;
}

std::string chatml(std::span<const Message> messages, const ChatConfig& config, std::optional<std::string_view> tools,
                   std::optional<std::string_view> toolChoice, bool enableThinking) {
    std::string out;
    const bool firstIsSystem = !messages.empty() && messages.front().role == "system";
    // Without a leading system message the tool prompt gets a system turn of its own, even when
    // the conversation is empty; with one, the loop joins it to that message after a blank line.
    if (tools && !firstIsSystem) out += "<|im_start|>system\n" + toolPrompt(*tools, toolChoice) + "<|im_end|>\n";
    for (const Message& m : messages) {
        if (m.role == "system" && tools) {
            out += "<|im_start|>system\n" + m.content + "\n\n" + toolPrompt(*tools, toolChoice) + "<|im_end|>\n";
        } else if (m.role == "assistant" && m.tool_calls) {
            out += "<|im_start|>assistant\n";
            if (!m.content.empty()) out += m.content + "\n";
            // The arguments are pasted in unquoted, so they must already be JSON text: name f with
            // {"x":1} gives {"name": "f", "arguments": {"x":1}}.
            for (const ToolCall& call : *m.tool_calls)
                out += "<tool_call>\n{\"name\": \"" + call.name + "\", \"arguments\": " + call.arguments + "}\n</tool_call>";
            out += "<|im_end|>\n";
        } else if (m.role == "tool") {
            out += "<|im_start|>user\n<tool_response>\n" + m.content + "\n</tool_response><|im_end|>\n";
        } else {
            out += "<|im_start|>" + m.role + "\n" + m.content + "<|im_end|>\n";
        }
    }
    out += "<|im_start|>assistant\n";
    // Thinking on leaves the think block open for the model to fill; off writes an empty closed
    // block, so the reply starts after it. An empty template text never matches, so neither is
    // written then.
    if (contains(config.template_text, "enable_thinking")) out += enableThinking ? "<think>\n" : "<think>\n\n</think>\n\n";
    return out;
}

std::string llama3(std::span<const Message> messages, const ChatConfig& config, std::optional<std::string_view> tools,
                   std::optional<std::string_view> toolChoice) {
    std::string out;
    if (config.bos_token) out += *config.bos_token;
    out += "<|start_header_id|>system<|end_header_id|>\n\n";
    if (tools) out += "Environment: ipython\n";
    const bool firstIsSystem = !messages.empty() && messages.front().role == "system";
    // This format always writes a system turn, so a conversation without one gets a default text.
    out += firstIsSystem ? messages.front().content : std::string("You are a helpful assistant.");
    if (tools) out += "\n\n" + toolPrompt(*tools, toolChoice);
    out += "<|eot_id|>";
    // A leading system message went out with the header above, so the loop starts past it at 1;
    // otherwise message 0 is still to be written.
    for (std::size_t k = firstIsSystem ? 1 : 0; k < messages.size(); ++k) {
        const Message& m = messages[k];
        if (m.role == "assistant" && m.tool_calls) {
            out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
            for (const ToolCall& call : *m.tool_calls)
                out += "{\"name\": \"" + call.name + "\", \"parameters\": " + call.arguments + "}";
            out += "<|eot_id|>";
        } else if (m.role == "tool") {
            out += "<|start_header_id|>ipython<|end_header_id|>\n\n" + m.content + "<|eot_id|>";
        } else {
            out += "<|start_header_id|>" + m.role + "<|end_header_id|>\n\n" + m.content + "<|eot_id|>";
        }
    }
    out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
    return out;
}

std::string gemma(std::span<const Message> messages, const ChatConfig& config, std::optional<std::string_view> tools,
                  std::optional<std::string_view> toolChoice) {
    std::string out;
    if (config.bos_token) out += *config.bos_token;
    const bool firstIsSystem = !messages.empty() && messages.front().role == "system";
    if (tools && !firstIsSystem) out += "<start_of_turn>user\n" + toolPrompt(*tools, toolChoice) + "<end_of_turn>\n";
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const Message& m = messages[k];
        if (m.role == "tool") {
            out += "<start_of_turn>user\nTool result: " + m.content + "<end_of_turn>\n";
        } else if (k == 0 && firstIsSystem && tools) {
            // The tools go with a leading system turn, so that they are not lost.
            out += "<start_of_turn>system\n" + m.content + "\n\n" + toolPrompt(*tools, toolChoice) + "<end_of_turn>\n";
        } else {
            out += "<start_of_turn>" + m.role + "\n" + m.content + "<end_of_turn>\n";
        }
    }
    out += "<start_of_turn>model\n";
    return out;
}

}  // namespace

std::string fallbackFormatChat(std::span<const Message> messages, const ChatConfig& config,
                               std::optional<std::string_view> tools, std::optional<std::string_view> toolChoice,
                               bool enableThinking) {
    // The end token is tested first, so it wins over a template that mentions start_header_id.
    // With an empty template text the second test cannot match, which leaves ChatML or the Gemma
    // style.
    if (config.eos_token && contains(*config.eos_token, "<|im_end|>"))
        return chatml(messages, config, tools, toolChoice, enableThinking);
    if (contains(config.template_text, "start_header_id")) return llama3(messages, config, tools, toolChoice);
    return gemma(messages, config, tools, toolChoice);
}

}  // namespace chat
