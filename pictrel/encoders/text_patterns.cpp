#include "encoders/text_patterns.h"

#include <memory>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace text_patterns {
namespace {

std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::UnicodeString& text, std::string_view pattern,
                                              unsigned flags) {
    std::uint32_t icuFlags = 0;
    if (flags & caseInsensitive) icuFlags |= UREGEX_CASE_INSENSITIVE;
    if (flags & dotMatchesLineBreaks) icuFlags |= UREGEX_DOTALL;
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = std::make_unique<icu::RegexMatcher>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size()))), text,
        icuFlags, status);
    if (U_FAILURE(status)) return nullptr;
    return matcher;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> firstGroup(std::string_view text, std::string_view pattern, unsigned flags) {
    const icu::UnicodeString subject = unicode(text);
    const auto matcher = matcherFor(subject, pattern, flags);
    if (!matcher || !matcher->find() || matcher->groupCount() < 1) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString group = matcher->group(1, status);
    if (U_FAILURE(status)) return std::nullopt;
    return utf8(group);
}

std::string removeAll(std::string_view text, std::string_view pattern) {
    const icu::UnicodeString subject = unicode(text);
    const auto matcher = matcherFor(subject, pattern, none);
    if (!matcher) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(), status);
    return U_FAILURE(status) ? std::string(text) : utf8(replaced);
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString subject = unicode(text);
    return utf8(subject.toLower());
}

std::string trimmed(std::string_view text) {
    const icu::UnicodeString subject = unicode(text);
    std::int32_t begin = 0, end = subject.length();
    while (begin < end && u_isUWhiteSpace(subject.char32At(begin))) begin = subject.moveIndex32(begin, 1);
    while (end > begin) {
        const std::int32_t last = subject.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(subject.char32At(last))) break;
        end = last;
    }
    return utf8(icu::UnicodeString(subject, begin, end - begin));
}

}  // namespace text_patterns
