#include "compat/compaction_blob.h"

#include <algorithm>

#include "compat/responses_output_items.h"

namespace responses {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    auto at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        if (n > 1) group |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int v = k >= 4 - pad ? 0 : sextet(text[i + k]);
            if (v < 0) return std::nullopt;
            group = (group << 6) | std::uint32_t(v);
        }
        out += static_cast<char>((group >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

std::string encodeCompactionBlob(const std::vector<chat::Message>& messages) {
    std::string json = R"({"v":1,"msgs":[)";
    bool first = true;
    for (const auto& m : messages) {
        if (m.content.empty()) continue;
        if (!first) json += ',';
        first = false;
        json += R"({"role":)" + jsonEscape(m.role) + R"(,"content":)" + jsonEscape(m.content) + "}";
    }
    json += "]}";
    return base64Encode(json);
}

std::optional<std::vector<chat::Message>> decodeCompactionBlob(std::string_view blob) {
    if (blob.empty()) return std::nullopt;
    auto bytes = base64Decode(blob);
    if (!bytes) return std::nullopt;
    Json parsed = Json::parse(*bytes, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    auto version = parsed.find("v");
    if (version == parsed.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return std::nullopt;
    auto msgs = parsed.find("msgs");
    if (msgs == parsed.end() || !msgs->is_array() || msgs->empty()) return std::nullopt;
    std::vector<chat::Message> out;
    for (const auto& e : *msgs) {
        if (!e.is_object()) continue;
        auto role = e.find("role");
        auto content = e.find("content");
        if (role == e.end() || !role->is_string() || content == e.end() || !content->is_string()) continue;
        chat::Message m;
        m.role = role->get<std::string>();
        m.content = content->get<std::string>();
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace responses
