/*
 * Turns local paths into file URLs and back, working on bytes rather than characters. Encoding
 * escapes more than decoding demands: a raw "+" or ":" is accepted on the way in but written as an
 * escape on the way out. Decoding yields nothing at the first byte or escape it cannot accept,
 * never a partial path.
 */
#include "core/file_url.h"

#include <cctype>
#include <string_view>

namespace file_url {
namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters a URL path may hold unescaped.
bool allowedInPath(unsigned char c) {
    return unreserved(c) || c == '/' || c == ':' || c == '@' ||
           std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            // A raw space, "?" or "#" ends here, so a URL with a query or fragment is refused
            // instead of becoming part of a file name.
            if (!allowedInPath(c)) return std::nullopt;
            bytes += static_cast<char>(c);
            continue;
        }
        // An escape cut off by the end of the text gets -1 and is refused below. "%41" gives 4 *
        // 16 + 1 = 65, "A".
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return bytes;
}

}  // namespace

std::string fileURL(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char byte : std::filesystem::absolute(path).string()) {
        // Unsigned, because a negative char would index kHex out of range after the shift. "é"
        // becomes "%C3%A9", one escape for each byte.
        const unsigned char c = static_cast<unsigned char>(byte);
        if (unreserved(c) || c == '/') {
            url += byte;
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

std::optional<std::filesystem::path> pathOfFileURL(std::string_view url) {
    constexpr std::string_view kScheme = "file://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with('/')) return std::nullopt;
    auto decoded = percentDecoded(rest);
    if (!decoded) return std::nullopt;
    return std::filesystem::path(*decoded);
}

}  // namespace file_url
