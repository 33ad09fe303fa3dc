/*
 * Trims and measures UTF-8 text with ICU. Trimming walks the bytes through a small decoder and
 * asks ICU whether each code point is white space. Counting and cutting both rest on one list of
 * byte offsets built from ICU's character boundaries. Nothing is kept between calls, so a caller
 * that needs both a count and a prefix pays for two passes.
 */
#include "core/caption_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <utility>
#include <vector>

namespace caption_text {
namespace {

// The code point starting at text[i] and its length in bytes (valid UTF-8).
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte. "é" is C3 A9: length 2, mask 0x1F leaves
    // 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {value, length};
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Byte offsets where each user-perceived character ends.
std::vector<std::size_t> characterEnds(std::string_view text) {
    std::vector<std::size_t> ends;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // With this empty list characterCount gives 0 and characterPrefix returns the whole text.
    if (U_FAILURE(status)) return ends;
    breaks->setText(unicode);
    std::size_t bytes = 0;
    int32_t previous = breaks->first();
    for (int32_t next = breaks->next(); next != icu::BreakIterator::DONE; next = breaks->next()) {
        // The iterator counts UTF-16 units, so each piece is turned back into UTF-8 to learn its
        // bytes: e with a combining acute ends at unit 2 but at byte 3.
        std::string piece;
        unicode.tempSubStringBetween(previous, next).toUTF8String(piece);
        bytes += piece.size();
        ends.push_back(bytes);
        previous = next;
    }
    return ends;
}

}  // namespace

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, length] = codePointAt(text, begin);
        if (!isWhiteSpace(c)) break;
        begin += length;
    }
    std::size_t end = begin;
    // end moves only past characters that are not white, so inner spaces survive: " a b " gives
    // begin 1 and end 4. All-white text leaves end at begin, hence an empty result.
    for (std::size_t i = begin; i < text.size();) {
        const auto [c, length] = codePointAt(text, i);
        i += length;
        if (!isWhiteSpace(c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t characterCount(std::string_view text) { return characterEnds(text).size(); }

std::string characterPrefix(std::string_view text, std::size_t count) {
    const std::vector<std::size_t> ends = characterEnds(text);
    if (count >= ends.size()) return std::string(text);
    return std::string(text.substr(0, count == 0 ? 0 : ends[count - 1]));
}

}  // namespace caption_text
