/*
 * Turns raw strings cut from a request body into usable bytes. speechInput finds the field, checks
 * its size while still escaped, and only then unescapes it in a single left-to-right pass; base64
 * decoding is independent of that path.
 */
#include "media/body_decode.h"

#include <cstdint>
#include <string>

#include "base/base64.h"
#include "base/range_refusal.h"
#include "media/body_scan.h"

namespace gen {

namespace {

// The base64 alphabet and its padding character.
constexpr std::string_view kBase64Characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16-bit code point of four hex digits; none when one is not a digit.
int hexCodePoint(std::string_view four) {
    int value = 0;
    for (char c : four) {
        int digit = hexValue(c);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Three bytes are the longest form needed, since four hex digits stop at 0xFFFF. For example, 0xE9
// becomes C3 A9 and 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char shortEscape(char c) {
    switch (c) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return c;  // the quote, slash and backslash too
    }
}

}  // namespace

std::string jsonUnescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= raw.size()) break;
        char escaped = raw[i + 1];
        if (escaped != 'u') {
            out += shortEscape(escaped);
            i += 2;
            continue;
        }
        if (raw.size() - (i + 2) < 4) {
            i += 2;
            continue;
        }
        int cp = hexCodePoint(raw.substr(i + 2, 4));
        // Each half of a surrogate pair is dropped separately, so a character sent as a pair
        // vanishes from the text.
        if (cp < 0) out += '\0';
        else if (cp < 0xD800 || cp > 0xDFFF) appendUtf8(out, static_cast<unsigned>(cp));
        i += 6;
    }
    return out;
}

base::Result<std::string> base64DecodeAlloc(std::string_view text) {
    if (auto bytes = base::decodeBase64(text)) return std::move(*bytes);
    // The length decides first: "AB*" is InvalidPadding despite its foreign byte, while "AB*=" is
    // InvalidCharacter.
    const bool foreign = text.find_first_not_of(kBase64Characters) != std::string_view::npos;
    return base::fail(text.size() % 4 == 0 && foreign ? "InvalidCharacter" : "InvalidPadding");
}

std::expected<std::string, std::string> speechInput(std::string_view body) {
    auto input = extractJsonString(body, "input");
    if (!input) input = extractJsonString(body, "text");
    if (!input) return std::unexpected("missing 'input'");
    if (input->size() > kMaxSpeechInputBytes)
        return std::unexpected(base::rangeRefusal("input", 1, kMaxSpeechInputBytes, std::to_string(input->size()), "bytes"));
    std::string text = jsonUnescape(*input);
    if (text.empty()) return std::unexpected("empty 'input'");
    return text;
}

}  // namespace gen
