#include "base/utf8.h"

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length a lead byte announces (1 for ASCII and for bytes that lead nothing).
// The lossy rule and the held-back tail both read it, so a text replaced piece
// by piece as it arrives gets the replacements of the whole text.
std::size_t announced(unsigned char b) { return b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

}  // namespace

std::size_t utf8SequenceAt(std::string_view text, std::size_t i) {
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
        if (!continuation(byte(k))) return 0;
    return len;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8SequenceAt(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void appendLossyUtf8(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t len = utf8SequenceAt(text, i)) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        const std::size_t limit = i + announced(static_cast<unsigned char>(text[i]));
        std::size_t end = i + 1;
        while (end < text.size() && end < limit && continuation(static_cast<unsigned char>(text[end]))) ++end;
        out.append(kReplacement);
        i = end;
    }
}

std::string lossyUtf8(std::string_view text) {
    std::string out;
    appendLossyUtf8(out, text);
    return out;
}

std::size_t utf8IncompleteTail(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(text[n - back]);
        if (continuation(b)) continue;  // look further back for the lead byte
        return announced(b) > back ? back : 0;
    }
    return 0;
}

}  // namespace base
