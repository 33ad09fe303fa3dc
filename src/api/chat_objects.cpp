#include "api/chat_objects.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/server_response.h"

namespace api {
namespace {

std::string bytesArray(std::string_view text) {
    std::string out = "[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(static_cast<unsigned char>(text[i]));
    }
    return out + "]";
}

std::string logprobText(float value) { return fmt::format("{:.6f}", value); }

}  // namespace

std::string formatChatUsage(std::uint32_t prompt, std::uint32_t generated, std::uint32_t cached,
                            std::string_view extra) {
    return fmt::format(
        R"({{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{},"prompt_tokens_details":{{"cached_tokens":{}}}{}}})",
        prompt, generated, static_cast<std::uint32_t>(prompt + generated), cached, extra);
}

std::string formatTimingsObject(std::uint32_t prompt, std::uint32_t cached, std::uint32_t generated,
                                std::uint64_t prefillNs, std::uint64_t decodeNs, std::uint64_t formatNs) {
    if (prefillNs == 0 && decodeNs == 0 && formatNs == 0) return {};
    double promptRate = 0;
    if (prefillNs != 0) promptRate = double(prompt > cached ? prompt - cached : 0) * 1e9 / double(prefillNs);
    double genRate = decodeNs != 0 ? double(generated) * 1e9 / double(decodeNs) : 0;
    return fmt::format(
        R"({{"prompt_n":{},"cached_n":{},"prompt_ms":{:.3f},"prompt_per_second":{:.3f},"predicted_n":{},"predicted_ms":{:.3f},"predicted_per_second":{:.3f},"tokenize_ms":{:.3f}}})",
        prompt, cached, double(prefillNs) / 1e6, promptRate, generated, double(decodeNs) / 1e6, genRate,
        double(formatNs) / 1e6);
}

std::string formatLogprobsObject(const TokenTextFn& tokenText, std::span<const std::uint32_t> ids,
                                 std::span<const scheduler::LogprobEntry> entries) {
    std::size_t n = std::min(ids.size(), entries.size());
    std::string out = R"({"content":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        std::string text = tokenText(ids[i]);
        out += R"({"token":)" + http::jsonEscape(text) + R"(,"logprob":)" + logprobText(entries[i].logprob) +
               R"(,"bytes":)" + bytesArray(text) + R"(,"top_logprobs":[)";
        for (std::size_t a = 0; a < entries[i].alternatives.size(); ++a) {
            const auto& alt = entries[i].alternatives[a];
            std::string altText = tokenText(alt.token);
            if (a) out += ',';
            out += R"({"token":)" + http::jsonEscape(altText) + R"(,"logprob":)" + logprobText(alt.logprob) +
                   R"(,"bytes":)" + bytesArray(altText) + "}";
        }
        out += "]}";
    }
    return out + "]}";
}

}  // namespace api
