/*
 * Trims, folds, compares, searches and splits text byte by byte, keeping no state between calls.
 * Trimming and splitting return views into the caller's characters, which must outlive the
 * results. The prefix test and the searches rest on equalsIgnoringCase, which folds both sides one
 * byte at a time.
 */
#include "base/text.h"

#include <algorithm>

namespace base {

std::string_view trimLeft(std::string_view text, std::string_view chars) {
    const std::size_t first = text.find_first_not_of(chars);
    // When every character is trimmed, first is npos, and substr(npos) would throw
    // std::out_of_range.
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trimRight(std::string_view text, std::string_view chars) {
    const std::size_t last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) { return trimRight(trimLeft(text, chars), chars); }

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::size_t findIgnoringCase(std::string_view text, std::string_view word, std::size_t from) {
    // Testing at <= text.size() first keeps the subtraction from wrapping. An empty word matches
    // at from, even at the very end.
    for (std::size_t at = from; at <= text.size() && word.size() <= text.size() - at; ++at)
        if (equalsIgnoringCase(text.substr(at, word.size()), word)) return at;
    return std::string_view::npos;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    return findIgnoringCase(text, word) != std::string_view::npos;
}

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= text.size();) {
        // A missing separator counts as one at the end: "a,,b" gives ends 1, 2 and 4, skips the
        // empty piece, then stops at start 5.
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace base
