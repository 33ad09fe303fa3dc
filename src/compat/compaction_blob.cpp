#include "compat/compaction_blob.h"

#include <algorithm>

#include "base/base64.h"
#include "compat/responses_output_items.h"

namespace responses {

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
    return base::encodeBase64(json);
}

std::optional<std::vector<chat::Message>> decodeCompactionBlob(std::string_view blob) {
    if (blob.empty()) return std::nullopt;
    auto bytes = base::decodeBase64(blob);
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
