/*
 * Appends to a string the caller owns: one function quotes and escapes bytes as a JSON string, the
 * other joins the tool prompt from an intro, the tools and an optional choice text.
 */
#include "chat/json_string.h"

namespace chat {

void appendJsonString(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() + 2);
    out.push_back('"');
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void appendToolSystemPrompt(std::string& out, std::string_view toolsJson,
                            std::optional<std::string_view> toolChoice) {
    out += kToolPromptIntro;
    out += toolsJson;
    if (toolChoice) out += *toolChoice;
}

}  // namespace chat
