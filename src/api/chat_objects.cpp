#include "api/chat_objects.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/server_response.h"

namespace api {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is broken:
// cut short, overlong, a surrogate or above U+10FFFF.
std::size_t validSequenceAt(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b = byte(0);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range the second byte may take
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) low = 0xA0;   // overlong below U+0800
        if (b == 0xED) high = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) low = 0x90;   // overlong below U+10000
        if (b == 0xF4) high = 0x8F;  // above U+10FFFF
    }
    if (len == 0 || i + len > text.size() || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    return len;
}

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

std::string jsonEscapeLossy(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = validSequenceAt(text, i);
        if (len == 0) {
            // One replacement for the lead byte and the continuation bytes its sequence announced.
            auto b = static_cast<unsigned char>(text[i]);
            std::size_t announced = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            std::size_t end = i + 1;
            while (end < text.size() && end < i + announced && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                ++end;
            clean += "\xEF\xBF\xBD";
            i = end;
        } else {
            clean.append(text.substr(i, len));
            i += len;
        }
    }
    return http::jsonEscape(clean);
}

std::string formatLogprobsObject(const TokenTextFn& tokenText, std::span<const std::uint32_t> ids,
                                 std::span<const scheduler::LogprobEntry> entries) {
    std::size_t n = std::min(ids.size(), entries.size());
    std::string out = R"({"content":[)";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        std::string text = tokenText(ids[i]);
        out += R"({"token":)" + jsonEscapeLossy(text) + R"(,"logprob":)" + logprobText(entries[i].logprob) +
               R"(,"bytes":)" + bytesArray(text) + R"(,"top_logprobs":[)";
        for (std::size_t a = 0; a < entries[i].alternatives.size(); ++a) {
            const auto& alt = entries[i].alternatives[a];
            std::string altText = tokenText(alt.token);
            if (a) out += ',';
            out += R"({"token":)" + jsonEscapeLossy(altText) + R"(,"logprob":)" + logprobText(alt.logprob) +
                   R"(,"bytes":)" + bytesArray(altText) + "}";
        }
        out += "]}";
    }
    return out + "]}";
}

}  // namespace api
