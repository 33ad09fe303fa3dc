#include "base/base64.h"

#include <cstdint>

namespace base {
namespace {

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, std::size_t max_bytes) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    const std::size_t decoded = text.size() / 4 * 3 - padding;
    if (decoded > max_bytes) return std::nullopt;
    std::string out;
    out.reserve(decoded + 2);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const bool pad_allowed = i + 4 == text.size() && k >= 2;
            if (c == '=' && pad_allowed) {
                v[k] = 0;
                continue;
            }
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // "=" may only be followed by "=".
        if (text[i + 2] == '=' && text[i + 3] != '=') return std::nullopt;
        const std::uint32_t triple = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                     (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out += static_cast<char>((triple >> 16) & 0xff);
        out += static_cast<char>((triple >> 8) & 0xff);
        out += static_cast<char>(triple & 0xff);
    }
    out.resize(decoded);
    return out;
}

}  // namespace base
