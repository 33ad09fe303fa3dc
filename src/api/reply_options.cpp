#include "api/reply_options.h"

#include "api/chat_tools.h"
#include "api/request_diagnostics.h"
#include "api/streaming_token_source.h"
#include "base/log_escape.h"
#include "base/logger.h"

namespace api {

std::string firstTokens(const ChatEngine& engine, std::string_view text, std::uint32_t budget) {
    auto ids = engine.encodeText(text);
    if (ids.size() <= budget) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < budget; ++i) out += engine.tokenText(ids[i]);
    return out;
}

reply::SplitterOptions replySplitterOptions(const ChatEngine& engine, std::span<const std::uint32_t> prompt,
                                            const ReplyAsk& ask) {
    reply::SplitterOptions o;
    o.thinking = ask.thinking;
    o.promptOpensReasoning = promptOpensThink(engine, prompt);
    o.reasoningBudget = ask.reasoningBudget;
    o.toolsPresent = ask.toolsPresent;
    o.truncate = [&engine](std::string_view text, std::uint32_t budget) { return firstTokens(engine, text, budget); };
    o.countTokens = [&engine](std::string_view text) { return engine.encodeText(text).size(); };
    o.parseToolCalls = [toolsJson = ask.toolsJson, parallel = ask.parallelToolCalls](std::string_view text) {
        base::logging::debug("  checking {} bytes of generated text for tool calls", text.size());
        base::logging::debug("  raw generated text before tool parse ({}b): {}", text.size(),
                             base::logging::escaped(text.substr(0, 4000)));
        dumpRawToolText(toolsJson, text);
        return parseToolCallsForRequest(text, toolsJson, parallel);
    };
    return o;
}

ReplyAsk replyAskOf(const ChatRequest& r) {
    return {r.thinking, r.reasoningBudget, r.toolsPresent, r.toolsJson.value_or(""), r.parallelToolCalls};
}

}  // namespace api
