#include "keel/keel_pretokenizer.h"

#include <unicode/uchar.h>

#include "keel/keel_variant.h"

namespace {

using u8 = unsigned char;

enum : std::uint8_t { kLetter = 1, kMark = 2, kNumber = 4, kPunct = 8, kSymbol = 16, kSpace = 32 };

// One character: its code point, where the next one starts and its classes;
// not valid at or past the end of what is being split.
struct Char {
    std::uint32_t cp = 0;
    std::size_t next = 0;
    std::uint8_t classes = 0;
    bool valid = false;

    bool is(std::uint8_t any) const { return valid && (classes & any) != 0; }
};

std::uint8_t classes_of(std::uint32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    const std::uint32_t category = U_GET_GC_MASK(c);
    std::uint8_t classes = u_isUWhiteSpace(c) ? kSpace : 0;
    if (category & U_GC_L_MASK) classes |= kLetter;
    if (category & U_GC_M_MASK) classes |= kMark;
    if (category & U_GC_N_MASK) classes |= kNumber;
    if (category & U_GC_P_MASK) classes |= kPunct;
    if (category & U_GC_S_MASK) classes |= kSymbol;
    return classes;
}

Char char_at(const char* text, std::size_t length, std::size_t i) {
    if (i >= length) return {};
    const auto* s = reinterpret_cast<const u8*>(text);
    const u8 lead = s[i];
    const std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    static constexpr u8 kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = lead & kLeadMask[n];
    bool ok = n != 0 && i + n <= length;
    for (std::size_t k = 1; ok && k < n; ++k) {
        ok = (s[i + k] & 0xC0) == 0x80;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok || cp > 0x10FFFF) return {lead, i + 1, kLetter, true};
    return {cp, i + n, classes_of(cp), true};
}

bool is_crlf(std::uint32_t c) { return c == '\r' || c == '\n'; }
bool ascii_letter(std::uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_punct(std::uint32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
// DeepSeek's second split: CJK ideographs U+4E00..U+9FA5, hiragana and katakana.
bool ds_cjk(const Char& c) {
    return c.valid && ((c.cp >= 0x4E00 && c.cp <= 0x9FA5) || (c.cp >= 0x3040 && c.cp <= 0x30FF));
}

// What a split reads: the whole text (GLM), or for DeepSeek's last split
// the piece the two before left, which a number or a CJK character ends.
using Reader = Char (*)(const char*, std::size_t, std::size_t);

Char ds_last_split_char(const char* text, std::size_t length, std::size_t i) {
    const Char c = char_at(text, length, i);
    return c.is(kNumber) || ds_cjk(c) ? Char{} : c;
}

template <class Pred>
std::size_t run(Reader at, const char* text, std::size_t length, std::size_t i, Pred pred) {
    for (Char c = at(text, length, i); c.valid && pred(c); c = at(text, length, i)) i = c.next;
    return i;
}

std::size_t class_run(Reader at, const char* text, std::size_t length, std::size_t i, std::uint8_t classes) {
    return run(at, text, length, i, [classes](const Char& c) { return c.is(classes); });
}

std::size_t crlf_run(Reader at, const char* text, std::size_t length, std::size_t i) {
    return run(at, text, length, i, [](const Char& c) { return is_crlf(c.cp); });
}

// \s*[\r\n]+ | \s+(?!\S) | \s+ at a whitespace character.
std::size_t whitespace_end(Reader at, const char* text, std::size_t length, std::size_t i) {
    std::size_t j = i, last_start = i, after_crlf = 0, count = 0;
    for (Char d = at(text, length, j); d.is(kSpace); d = at(text, length, j)) {
        last_start = j;
        j = d.next;
        ++count;
        if (is_crlf(d.cp)) after_crlf = j;
    }
    if (after_crlf != 0) return after_crlf;
    return count >= 2 && at(text, length, j).valid ? last_start : j;
}

// \p{N}{1,3} at a number.
std::size_t number_end(const char* text, std::size_t length, std::size_t i) {
    for (int count = 0; count < 3; ++count) {
        const Char d = char_at(text, length, i);
        if (!d.is(kNumber)) break;
        i = d.next;
    }
    return i;
}

// The end of the match of DeepSeek's last split at i, or i when none starts there.
std::size_t ds_match_end(const char* text, std::size_t length, std::size_t i) {
    const Reader at = ds_last_split_char;
    const Char c = at(text, length, i);
    if (!c.valid) return i;
    const Char next = at(text, length, c.next);
    if (ascii_punct(c.cp) && next.valid && ascii_letter(next.cp))
        return run(at, text, length, c.next, [](const Char& d) { return ascii_letter(d.cp); });
    const bool prefix = !is_crlf(c.cp) && !c.is(kLetter | kPunct | kSymbol);
    if (prefix && next.is(kLetter | kMark)) return class_run(at, text, length, c.next, kLetter | kMark);
    if (c.is(kLetter | kMark)) return class_run(at, text, length, i, kLetter | kMark);
    const bool space_before = c.cp == ' ' && next.is(kPunct | kSymbol);
    if (space_before || c.is(kPunct | kSymbol)) {
        const std::size_t j = class_run(at, text, length, space_before ? c.next : i, kPunct | kSymbol);
        return crlf_run(at, text, length, j);
    }
    if (c.is(kSpace)) return whitespace_end(at, text, length, i);
    return i;
}

std::size_t ds_piece_end(const char* text, std::size_t length, std::size_t i) {
    const Char c = char_at(text, length, i);
    if (c.is(kNumber)) return number_end(text, length, i);
    if (ds_cjk(c)) return run(char_at, text, length, i, ds_cjk);
    if (const std::size_t end = ds_match_end(text, length, i); end > i) return end;
    // Text where no alternative matches is one piece, up to where one does.
    std::size_t j = c.next;
    for (Char d = ds_last_split_char(text, length, j); d.valid && ds_match_end(text, length, j) == j;
         d = ds_last_split_char(text, length, j))
        j = d.next;
    return j;
}

std::size_t glm_piece_end(const char* text, std::size_t length, std::size_t i) {
    const Reader at = char_at;
    const Char c = at(text, length, i);
    const Char next = at(text, length, c.next);
    const auto lower = [](const Char& x) { return x.cp | 0x20; };
    if (c.cp == '\'' && next.valid) {
        const std::uint32_t a = lower(next);
        if (a == 's' || a == 't' || a == 'm' || a == 'd') return next.next;
        const Char third = at(text, length, next.next);
        if (third.valid && (((a == 'r' || a == 'v') && lower(third) == 'e') || (a == 'l' && lower(third) == 'l')))
            return third.next;
    }
    const bool prefix = !is_crlf(c.cp) && !c.is(kLetter | kNumber);
    if (prefix && next.is(kLetter)) return class_run(at, text, length, c.next, kLetter);
    if (c.is(kLetter)) return class_run(at, text, length, i, kLetter);
    if (c.is(kNumber)) return number_end(text, length, i);
    const auto other = [](const Char& d) { return !d.is(kSpace | kLetter | kNumber); };
    const bool space_before = c.cp == ' ' && next.valid && other(next);
    if (space_before || other(c)) {
        const std::size_t j = run(at, text, length, space_before ? c.next : i, other);
        return crlf_run(at, text, length, j);
    }
    return whitespace_end(at, text, length, i);
}

}  // namespace

std::size_t bpe_piece_end(std::uint32_t arch, const char* text, std::size_t length, std::size_t position) {
    const std::size_t end =
        arch == KEEL_ARCH_GLM ? glm_piece_end(text, length, position) : ds_piece_end(text, length, position);
    return end > position ? end : char_at(text, length, position).next;
}
