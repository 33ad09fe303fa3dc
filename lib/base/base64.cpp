#include "base/base64.h"

#include <algorithm>
#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t triple = 0;
        for (std::size_t k = 0; k < 3; ++k)
            triple = (triple << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(triple >> (18 - 6 * k)) & 63] : '=';
    }
}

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
