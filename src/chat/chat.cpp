/*
 * Turns a conversation into token ids in two steps, text first and ids second. formatChat calls
 * renderChatTemplate, which searches the template's text for certain words to learn what it
 * supports, rewrites the messages if tool support is lacking, and passes everything to the engine
 * as JSON text. If there is no template or the engine fails, fallbackFormatChat writes the text
 * from the untouched messages instead. encodePrompt then tokenizes the text and settles whether a
 * BOS id goes in front.
 */
#include "chat/chat.h"

#include <nlohmann/json.hpp>

#include "chat/builtin_formats.h"
#include "base/json_string.h"
#include "base/logger.h"
#include "base/text.h"
#include "jinja/runtime.h"
#include "reply/reasoning.h"
#include "chat/tool_prompt.h"

namespace chat {

namespace {

// A plain substring test: a word inside a template comment or a longer name, such as tools in
// has_tools, counts as a match too.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Arguments that parse as one JSON object go in verbatim; anything else as a JSON string.
void appendArguments(std::string& out, std::string_view arguments) {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so it
    // takes the string branch and the surrounding JSON stays valid. {"a":1} goes in as an object,
    // while [1] becomes the string "[1]".
    const auto parsed = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (parsed.is_object())
        out += arguments;
    else
        base::appendJsonString(out, arguments);
}

// Reasoning of earlier turns is dropped for templates that carry reasoning_strength.
std::optional<std::vector<Message>> dropEarlierReasoning(std::span<const Message> messages) {
    std::optional<std::size_t> lastUser;
    for (std::size_t k = 0; k < messages.size(); ++k)
        if (messages[k].role == "user") lastUser = k;
    // If the last user turn is message 0, or there is none, no turn qualifies; nullopt tells the
    // caller to keep its messages and spares a copy.
    if (!lastUser || *lastUser == 0) return std::nullopt;
    bool any = false;
    for (std::size_t k = 0; k < *lastUser; ++k)
        any = any || (messages[k].role == "assistant" && messages[k].reasoning_content);
    if (!any) return std::nullopt;
    std::vector<Message> copy(messages.begin(), messages.end());
    // An assistant turn after the last user message, as in a running tool exchange, keeps its
    // reasoning. For user, assistant, user, assistant the bound is 2, so just message 1 is
    // cleared.
    for (std::size_t k = 0; k < *lastUser; ++k)
        if (copy[k].role == "assistant") copy[k].reasoning_content.reset();
    return copy;
}

// Collapses runs of "</think></think>" into one closer.
std::string collapseThinkClosers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Skipping only 8 bytes, one closer, leaves the second to be compared with what follows:
        // three in a row match at 0 and 8, and the one at 16 is copied. Closers with whitespace
        // between them stay as they are.
        if (text.substr(i, 16) == "</think></think>") {
            i += 8;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

}  // namespace

std::string messagesJson(std::span<const Message> messages) {
    std::string out = "[";
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const Message& m = messages[k];
        if (k > 0) out.push_back(',');
        out += "{\"role\":";
        base::appendJsonString(out, m.role);
        out += ",\"content\":";
        // Empty content reaches the template as none, not as an empty string; the embedded
        // DeepSeek template allows for this with its "is string" tests.
        if (m.content.empty())
            out += "null";
        else
            base::appendJsonString(out, m.content);
        if (m.tool_calls) {
            out += ",\"tool_calls\":[";
            for (std::size_t c = 0; c < m.tool_calls->size(); ++c) {
                const ToolCall& call = (*m.tool_calls)[c];
                if (c > 0) out.push_back(',');
                out += "{\"type\":\"function\"";
                if (!call.id.empty()) {
                    out += ",\"id\":";
                    base::appendJsonString(out, call.id);
                }
                out += ",\"function\":{\"name\":";
                base::appendJsonString(out, call.name);
                out += ",\"arguments\":";
                appendArguments(out, call.arguments);
                out += "}}";
            }
            out.push_back(']');
        }
        if (m.tool_call_id) {
            out += ",\"tool_call_id\":";
            base::appendJsonString(out, *m.tool_call_id);
        }
        if (m.reasoning_content) {
            out += ",\"reasoning_content\":";
            base::appendJsonString(out, *m.reasoning_content);
        }
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::string extraContextJson(const ChatConfig& config, bool enableThinking,
                             std::optional<std::string_view> reasoningEffort) {
    const std::string_view tmpl = config.template_text;
    std::string out = "{";
    if (config.bos_token) {
        out += "\"bos_token\":";
        base::appendJsonString(out, *config.bos_token);
        out.push_back(',');
    }
    if (config.eos_token) {
        out += "\"eos_token\":";
        base::appendJsonString(out, *config.eos_token);
        out.push_back(',');
    }
    // This member is always written, so the optional ones before it can end in a comma and those
    // after it can begin with one.
    out += enableThinking ? "\"enable_thinking\":true" : "\"enable_thinking\":false";

    const bool thinkingMode = contains(tmpl, "thinking_mode");
    std::string_view effort;
    if (thinkingMode) {
        // An absent effort equals none of these strings and ends as "low", as does "medium";
        // "xhigh" becomes "max".
        effort = reasoningEffort == "high"                                    ? "high"
                 : (reasoningEffort == "xhigh" || reasoningEffort == "max") ? "max"
                                                                              : "low";
    } else {
        // The requested effort is not consulted here: thinking alone decides, and the word for off
        // depends on the template.
        effort = enableThinking                             ? "high"
                 : contains(tmpl, "Thinking effort level") ? "none"
                                                           : "no_think";
    }
    out += ",\"reasoning_effort\":\"" + std::string(effort) + "\"";
    if (thinkingMode) out += enableThinking ? ",\"thinking_mode\":\"thinking\"" : ",\"thinking_mode\":\"chat\"";
    if (contains(tmpl, "reasoning_strength")) {
        std::string_view strength;
        // Thinking off overrides any requested effort. With it on, an absent or unlisted value
        // such as "xhigh" gives "high", and "minimal" gives "low".
        if (!enableThinking)
            strength = "low";
        else if (!reasoningEffort)
            strength = "high";
        else if (reasoningEffort == "none" || reasoningEffort == "minimal" || reasoningEffort == "low")
            strength = "low";
        else if (reasoningEffort == "medium")
            strength = "medium";
        else
            strength = "high";
        out += ",\"reasoning_strength\":\"" + std::string(strength) + "\"";
    }
    out.push_back('}');
    return out;
}

std::vector<Message> synthesizeToolFallbackMessages(std::span<const Message> messages,
                                                    std::optional<std::string_view> tools,
                                                    std::optional<std::string_view> toolChoice, bool injectToolPrompt,
                                                    bool rewriteToolResults, bool rewriteToolCalls) {
    std::vector<Message> out;
    out.reserve(messages.size() + 1);
    const bool inject = injectToolPrompt && tools;
    std::string toolPrompt;
    if (inject) {
        appendToolSystemPrompt(toolPrompt, *tools, toolChoice);
        if (messages.empty() || messages.front().role != "system") out.push_back(Message{.role = "system", .content = toolPrompt});
    }
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const Message& m = messages[k];
        if (inject && k == 0 && m.role == "system") {
            Message system = m;
            // An empty system message takes the tool prompt alone, so that it does not begin with
            // a blank line.
            system.content = m.content.empty() ? toolPrompt : m.content + "\n\n" + toolPrompt;
            system.audio.clear();
            system.reasoning_content.reset();
            out.push_back(std::move(system));
        } else if (rewriteToolResults && m.role == "tool") {
            out.push_back(Message{.role = "user", .content = "<tool_response>\n" + m.content + "\n</tool_response>"});
        } else if (rewriteToolCalls && m.role == "assistant" && m.tool_calls) {
            // Content "hi" with one call becomes hi, a newline and the tagged call. Each call
            // block ends in a newline, which separates several calls; the resize drops the one
            // after the last. Images are carried over, audio and reasoning are not.
            std::string content = m.content;
            if (!content.empty()) content += "\n";
            for (const ToolCall& call : *m.tool_calls)
                content += "<tool_call>\n{\"name\": \"" + call.name + "\", \"arguments\": " + call.arguments +
                           "}\n</tool_call>\n";
            content.resize(base::trimRight(content, "\n").size());
            out.push_back(Message{.role = "assistant", .content = std::move(content), .images = m.images});
        } else {
            out.push_back(m);
        }
    }
    return out;
}

base::Result<std::string> renderChatTemplate(std::span<const Message> messages, const ChatConfig& config,
                                             std::optional<std::string_view> tools,
                                             std::optional<std::string_view> toolChoice, bool enableThinking,
                                             std::optional<std::string_view> reasoningEffort) {
    const std::string_view tmpl = config.template_text;
    if (tmpl.empty()) return fallbackFormatChat(messages, config, tools, toolChoice, enableThinking);

    // Templates that know nothing of tools get them as text.
    const bool namesTools = contains(tmpl, "tools");
    const bool quotesToolRole = contains(tmpl, "'tool'") || contains(tmpl, "\"tool\"");
    const bool injectToolPrompt = tools && !namesTools;
    const bool rewriteToolResults = !quotesToolRole;
    const bool rewriteToolCalls = !namesTools;
    bool hasToolTurns = false;
    for (const Message& m : messages) hasToolTurns = hasToolTurns || m.role == "tool" || m.tool_calls;

    std::span<const Message> rendered = messages;
    std::vector<Message> rewritten;
    // The copy is made only when something may have to change; otherwise the caller's messages are
    // rendered directly. Given tools alone do not cause it if the template mentions tools itself.
    if (injectToolPrompt || (rewriteToolResults && hasToolTurns)) {
        rewritten = synthesizeToolFallbackMessages(messages, tools, toolChoice, injectToolPrompt, rewriteToolResults,
                                                   rewriteToolCalls);
        rendered = rewritten;
    }
    // Tools already placed in the messages as text are not passed a second time; the engine gets a
    // null pointer instead.
    const std::optional<std::string_view> passedTools = injectToolPrompt ? std::nullopt : tools;

    if (contains(tmpl, "reasoning_strength")) {
        if (auto trimmed = dropEarlierReasoning(rendered)) {
            // The span may point into rewritten, whose old elements go away in this assignment, so
            // it must be set again right after. The trimmed copy owns its messages, so the move
            // does not read from what it replaces.
            rewritten = std::move(*trimmed);
            rendered = rewritten;
        }
    }

    // A string_view need not end in a zero byte, so the texts are copied into strings that outlive
    // the engine call.
    const std::string templateText(tmpl);
    const std::string messagesText = messagesJson(rendered);
    const std::string toolsText = passedTools ? std::string(*passedTools) : std::string();
    const std::string extraText = extraContextJson(config, enableThinking, reasoningEffort);
    char* result = jinja_render_chat(templateText.c_str(), messagesText.c_str(),
                                     passedTools ? toolsText.c_str() : nullptr, extraText.c_str(), 1);
    if (!result) {
        if (const char* error = jinja_last_error())
            base::logging::warn("jinja render failed ({}), falling back to generic chat format", error);
        // The original messages and tools go in, not the rewritten ones, because the built-in
        // formats place the tool prompt themselves. A failed render thus still yields a prompt,
        // not an error.
        return fallbackFormatChat(messages, config, tools, toolChoice, enableThinking);
    }
    // The text is copied out of the engine's buffer here, so it must come before the free.
    std::string text = collapseThinkClosers(result);
    jinja_str_free(result);

    if (!enableThinking) {
        if (!tools && contains(tmpl, "reasoning_strength") && text.ends_with("<|start|>assistant")) {
            text += " to=user<|message|>";
        } else {
            // Only the last 64 bytes are examined: a 100-byte text is cut at 36, a 40-byte one is
            // used whole. A think block found open there is closed, so the reply does not start
            // inside it.
            const std::string_view tail = std::string_view(text).substr(text.size() > 64 ? text.size() - 64 : 0);
            if (reply::promptTailOpensThink(tail)) text += "</think>";
        }
    }
    return text;
}

std::vector<std::uint32_t> encodePrompt(const tokenizer::Tokenizer& tok, const ChatConfig& config, std::string_view text) {
    std::vector<std::uint32_t> body = tok.encode(text);
    std::vector<std::uint32_t> ids;
    // The tokenizer's BOS, or else the added token the settings name ("<s>" has no fixed name).
    std::optional<std::uint32_t> bos = tok.bos_id;
    if (!bos && config.bos_token)
        if (auto it = tok.added.find(*config.bos_token); it != tok.added.end()) bos = it->second;
    // A template that already writes the BOS text gets no second BOS id.
    if (config.add_bos_token && bos && (body.empty() || body.front() != *bos)) {
        // Also reached for an empty body, where the prompt becomes the BOS id alone.
        ids.reserve(body.size() + 1);
        ids.push_back(*bos);
    }
    ids.insert(ids.end(), body.begin(), body.end());
    base::logging::debug("  prompt: {} chars -> {} tokens", text.size(), ids.size());
    return ids;
}

base::Result<std::vector<std::uint32_t>> formatChat(const tokenizer::Tokenizer& tok, std::span<const Message> messages,
                                                    const ChatConfig& config, std::optional<std::string_view> tools,
                                                    std::optional<std::string_view> toolChoice, bool enableThinking,
                                                    std::optional<std::string_view> reasoningEffort) {
    auto text = renderChatTemplate(messages, config, tools, toolChoice, enableThinking, reasoningEffort);
    if (!text) return std::unexpected(text.error());
    return encodePrompt(tok, config, *text);
}

}  // namespace chat
