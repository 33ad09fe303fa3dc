#include "base/json_string.h"

#include "base/utf8.h"

namespace base {
namespace {

// The letter of a control byte's short form under `style`, or 0 when it has none.
char shortForm(unsigned char b, JsonEscapes style) {
    if (style == JsonEscapes::unicode_only) return 0;
    switch (b) {
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case 0x08: return style == JsonEscapes::every_short_form ? 'b' : 0;
        case 0x0C: return style == JsonEscapes::every_short_form ? 'f' : 0;
        default: return 0;
    }
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view bytes, JsonEscapes style) {
    if (!isValidUtf8(bytes)) {
        appendJsonEscaped(out, lossyUtf8(bytes), style);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (b >= 0x20) {
            out.push_back(ch);
        } else if (const char letter = shortForm(b, style)) {
            out.push_back('\\');
            out.push_back(letter);
        } else {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
}

void appendJsonString(std::string& out, std::string_view bytes, JsonEscapes style) {
    out.reserve(out.size() + bytes.size() + 2);
    out.push_back('"');
    appendJsonEscaped(out, bytes, style);
    out.push_back('"');
}

std::string jsonString(std::string_view bytes, JsonEscapes style) {
    std::string out;
    appendJsonString(out, bytes, style);
    return out;
}

}  // namespace base
