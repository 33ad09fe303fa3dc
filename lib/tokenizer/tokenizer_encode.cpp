// Text to token ids: added-token cutting, the byte-level pre-tokenizers, the
// BPE merge loop and WordPiece.
#include <algorithm>
#include <array>
#include <queue>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "tokenizer/tokenizer.h"

namespace tokenizer {

namespace {

constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";  // U+2581

// One character of possibly invalid UTF-8: bytes that do not form a valid
// character are taken one at a time with the byte as value.
struct Char {
    char32_t cp;
    std::size_t len;
};

Char charAt(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 1) return {b0, 1};
    if (len == 0 || i + len > s.size()) return {b0, 1};
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1};
    return {cp, len};
}

// Length the first byte announces, cut at the end of the text (the merge loop's symbols).
std::size_t announcedLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    return std::min(len, s.size() - i);
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

const std::array<std::string, 256>& byteTokenText() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        for (int b = 0; b < 256; ++b) appendUtf8(t[b], byteToChar()[b]);
        return t;
    }();
    return table;
}

// ---- Character classes (Unicode general categories and White_Space) -------

bool isLetter(char32_t c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER || t == U_MODIFIER_LETTER ||
           t == U_OTHER_LETTER;
}
bool isNumber(char32_t c) {
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool isPunct(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }
bool isLineBreak(char32_t c) { return c == '\n' || c == '\r'; }
bool isLetterOrMark(char32_t c) { return isLetter(c) || isMark(c); }
bool isAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(char32_t c) { return c >= 'a' && c <= 'z'; }

// Bytes of a contraction at i ("'s", "'re", ...), or 0. Letters match case-insensitively when asked.
std::size_t contractionAt(std::string_view s, std::size_t i, bool anyCase) {
    if (i >= s.size() || s[i] != '\'' || i + 1 >= s.size()) return 0;
    auto lower = [&](std::size_t k) -> char {
        const char ch = k < s.size() ? s[k] : '\0';
        return anyCase ? base::asciiLower(ch) : ch;
    };
    const char a = lower(i + 1);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    const char b = lower(i + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
    return 0;
}

template <class Pred>
std::size_t runWhile(std::string_view s, std::size_t i, Pred pred) {
    while (i < s.size()) {
        const Char c = charAt(s, i);
        if (!pred(c.cp)) break;
        i += c.len;
    }
    return i;
}

// Whitespace rule shared by rule sets A and B: the end of the piece starting at i.
std::size_t whitespacePiece(std::string_view s, std::size_t i) {
    // A run of whitespace that holds line breaks ends after its last one.
    std::size_t end = i, last = i, count = 0, afterBreak = 0;
    while (end < s.size()) {
        const Char c = charAt(s, end);
        if (!isSpace(c.cp)) break;
        last = end;
        end += c.len;
        ++count;
        if (isLineBreak(c.cp)) afterBreak = end;
    }
    if (count == 0) return i + 1;
    if (afterBreak) return afterBreak;
    // Otherwise the whole run at the end of the text, or all of it but its last character.
    if (end == s.size() || count == 1) return end;
    return last;
}

// Rule set A: the end of the piece starting at i.
std::size_t pieceGeneral(std::string_view s, std::size_t i, std::size_t digitLimit) {
    if (std::size_t n = contractionAt(s, i, true)) return i + n;
    // Marks are not letters here: a mark ends a word and joins the symbols after it.
    const Char c = charAt(s, i);
    if (isLetter(c.cp)) return runWhile(s, i, isLetter);
    const std::size_t next = i + c.len;
    if (!isNumber(c.cp) && !isLineBreak(c.cp) && next < s.size() && isLetter(charAt(s, next).cp)) return runWhile(s, next, isLetter);
    if (isNumber(c.cp)) {
        std::size_t end = i;
        for (std::size_t n = 0; n < digitLimit && end < s.size() && isNumber(charAt(s, end).cp); ++n) end += charAt(s, end).len;
        return end;
    }
    const std::size_t j = c.cp == ' ' ? i + 1 : i;
    auto other = [](char32_t x) { return !isSpace(x) && !isLetter(x) && !isNumber(x); };
    if (j < s.size() && other(charAt(s, j).cp)) {
        std::size_t end = runWhile(s, j, other);
        while (end < s.size() && isLineBreak(static_cast<unsigned char>(s[end]))) ++end;
        return end;
    }
    return whitespacePiece(s, i);
}

// Rule set B: the end of the piece starting at i.
std::size_t pieceLlama3(std::string_view s, std::size_t i) {
    const Char c = charAt(s, i);
    const std::size_t next = i + c.len;
    std::optional<std::size_t> wordStart;
    if (isLetter(c.cp)) {
        wordStart = i;
    } else if (!isNumber(c.cp) && !isLineBreak(c.cp) && next < s.size()) {
        const char32_t n = charAt(s, next).cp;
        const bool asciiLetter = isAsciiUpper(n) || isAsciiLower(n);
        if (asciiLetter || (n >= 0x80 && isLetterOrMark(n))) wordStart = next;
    }
    if (wordStart) {
        // Capitals, then small letters; other scripts never split a word.
        std::size_t end = runWhile(s, *wordStart, [](char32_t x) { return isAsciiUpper(x) || (x >= 0x80 && isLetterOrMark(x)); });
        end = runWhile(s, end, [](char32_t x) { return isAsciiLower(x) || (x >= 0x80 && isLetterOrMark(x)); });
        return end + contractionAt(s, end, true);
    }
    if (isNumber(c.cp)) {
        std::size_t end = i;
        for (int n = 0; n < 3 && end < s.size() && isNumber(charAt(s, end).cp); ++n) end += charAt(s, end).len;
        return end;
    }
    const std::size_t j = c.cp == ' ' ? i + 1 : i;
    if (j < s.size()) {
        const char32_t cj = charAt(s, j).cp;
        if (!isSpace(cj) && !isLetter(cj) && !isNumber(cj)) {
            std::size_t end = runWhile(s, j, [](char32_t x) { return !isSpace(x) && !isLetter(x) && !isNumber(x); });
            while (end < s.size() && (isLineBreak(static_cast<unsigned char>(s[end])) || s[end] == '/')) ++end;
            return end;
        }
    }
    return whitespacePiece(s, i);
}

// The split of GPT-2's byte-level pre-tokenizer: contractions, an optional
// space with a run of letters, of numbers or of other symbols, and
// whitespace that leaves its last character to the next piece.
std::size_t pieceGpt2(std::string_view s, std::size_t i) {
    if (std::size_t n = contractionAt(s, i, false)) return i + n;
    const Char c = charAt(s, i);
    const std::size_t j = c.cp == ' ' ? i + 1 : i;
    if (j < s.size()) {
        const char32_t cj = charAt(s, j).cp;
        if (isLetter(cj)) return runWhile(s, j, isLetter);
        if (isNumber(cj)) return runWhile(s, j, isNumber);
        auto other = [](char32_t x) { return !isSpace(x) && !isLetter(x) && !isNumber(x); };
        if (other(cj)) return runWhile(s, j, other);
    }
    // Whitespace: the whole run at the end of the text; otherwise all but its last character.
    std::size_t end = i, last = i, count = 0;
    while (end < s.size()) {
        const Char w = charAt(s, end);
        if (!isSpace(w.cp)) break;
        last = end;
        end += w.len;
        ++count;
    }
    if (count == 0) return i + c.len;
    if (end == s.size() || count == 1) return end;
    return last;
}

// ---- The merge loop --------------------------------------------------------

struct Symbol {
    std::uint32_t start;
    std::uint32_t end;
    std::int32_t prev;
    std::int32_t next;
    std::uint32_t version;
};

struct Candidate {
    std::uint32_t rank;
    std::int32_t left;
    std::int32_t right;
    std::uint32_t leftVersion;
    std::uint32_t rightVersion;
};

struct LaterCandidate {
    bool operator()(const Candidate& a, const Candidate& b) const {
        return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
    }
};

// A min-heap whose storage can be taken back for reuse.
class CandidateHeap : public std::priority_queue<Candidate, std::vector<Candidate>, LaterCandidate> {
public:
    CandidateHeap(LaterCandidate order, std::vector<Candidate>&& storage)
        : std::priority_queue<Candidate, std::vector<Candidate>, LaterCandidate>(order, std::move(storage)) {}
    std::vector<Candidate> storage() && { return std::move(c); }
};

void bpePushCand(const MergeMap& merges, CandidateHeap& heap, const std::vector<Symbol>& symbols,
                 std::string_view word, std::int32_t a, std::int32_t b) {
    const Symbol& left = symbols[a];
    const Symbol& right = symbols[b];
    const MergePairView key{word.substr(left.start, left.end - left.start),
                            word.substr(right.start, right.end - right.start)};
    auto it = merges.find(key);
    if (it == merges.end()) return;
    heap.push({it->second, a, b, left.version, right.version});
}

// ---- WordPiece normalisation -----------------------------------------------

bool isChineseChar(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> kRanges[] = {
        {0x4E00, 0x9FFF},   {0x3400, 0x4DBF},   {0x20000, 0x2A6DF}, {0x2A700, 0x2B73F},
        {0x2B740, 0x2B81F}, {0x2B820, 0x2CEAF}, {0xF900, 0xFAFF},   {0x2F800, 0x2FA1F}};
    for (auto [lo, hi] : kRanges)
        if (c >= lo && c <= hi) return true;
    return false;
}

// Characters BERT's text cleaning removes: controls, format characters and private use.
bool isControl(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR;
}

bool isAsciiPunct(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Each character's full lower-case mapping on its own: no context, so a
// word-final capital sigma becomes σ, never ς.
icu::UnicodeString lowerEachCharacter(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    for (int32_t k = 0; k < text.length();) {
        const UChar32 cp = text.char32At(k);
        k += U16_LENGTH(cp);
        if (cp < 0x80) {
            out.append(static_cast<UChar>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        } else {
            icu::UnicodeString one(cp);
            out.append(one.toLower(icu::Locale::getRoot()));
        }
    }
    return out;
}

// BERT's text cleaning: control characters dropped, whitespace made a space,
// CJK ideographs set apart, accents stripped and case folded as configured.
std::string normalizeForWordPiece(std::string_view text, bool lowercase, bool stripAccents) {
    icu::UnicodeString cleaned;
    for (std::size_t i = 0; i < text.size();) {
        const Char c = charAt(text, i);
        i += c.len;
        if (c.cp == 0 || c.cp == 0xFFFD || isControl(c.cp)) continue;
        if (c.cp == '\t' || c.cp == '\n' || c.cp == '\r' || u_charType(static_cast<UChar32>(c.cp)) == U_SPACE_SEPARATOR) {
            cleaned.append(static_cast<UChar>(' '));
        } else if (isChineseChar(c.cp)) {
            cleaned.append(static_cast<UChar>(' '));
            cleaned.append(static_cast<UChar32>(c.cp));
            cleaned.append(static_cast<UChar>(' '));
        } else {
            cleaned.append(static_cast<UChar32>(c.cp));
        }
    }
    if (stripAccents) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_SUCCESS(status)) {
            icu::UnicodeString decomposed = nfd->normalize(cleaned, status);
            if (U_SUCCESS(status)) {
                icu::UnicodeString kept;
                for (int32_t k = 0; k < decomposed.length();) {
                    const UChar32 cp = decomposed.char32At(k);
                    if (u_charType(cp) != U_NON_SPACING_MARK) kept.append(cp);
                    k += U16_LENGTH(cp);
                }
                cleaned = kept;
            }
        }
    }
    if (lowercase) cleaned = lowerEachCharacter(cleaned);
    std::string out;
    cleaned.toUTF8String(out);
    return out;
}

constexpr std::size_t kMaxWordPieceChars = 100;

// ICU's NFC data; null only when ICU's data is missing, and then nothing is normalized.
const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? nfc : nullptr;
}

bool isNfc(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) return true;
    const icu::Normalizer2* nfc = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    return !nfc || (nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status) &&
                    U_SUCCESS(status));
}

// Normalization form C; bytes that are not UTF-8 pass through unchanged.
std::string toNfc(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    nfcNormalizer()->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                                  status);
    return U_SUCCESS(status) ? out : std::string(text);
}

}  // namespace

std::vector<std::string_view> Tokenizer::splitWords(std::string_view text) const {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = rules == PreTokenizerRules::gpt2      ? pieceGpt2(text, i)
                          : rules == PreTokenizerRules::llama3  ? pieceLlama3(text, i)
                                                                : pieceGeneral(text, i, digit_run_limit);
        if (end <= i) end = i + 1;
        pieces.push_back(text.substr(i, end - i));
        i = end;
    }
    return pieces;
}

template <class ToTokenText>
std::vector<std::uint32_t> Tokenizer::mergeWords(const std::vector<std::string_view>& words, ToTokenText toTokenText) const {
    std::vector<std::uint32_t> ids;
    std::string scratch;
    // Words repeat: each distinct one is merged once per call.
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> seen;
    for (std::string_view word : words) {
        if (auto it = seen.find(word); it != seen.end()) {
            const auto [start, count] = it->second;
            for (std::size_t k = 0; k < count; ++k) ids.push_back(ids[start + k]);
            continue;
        }
        const std::size_t start = ids.size();
        bpeMergeInto(toTokenText(word, scratch), ids);
        seen.emplace(word, std::make_pair(start, ids.size() - start));
    }
    return ids;
}

std::vector<std::uint32_t> Tokenizer::bpeMerge(std::string_view word) const {
    std::vector<std::uint32_t> ids;
    bpeMergeInto(word, ids);
    return ids;
}

void Tokenizer::bpeMergeInto(std::string_view word, std::vector<std::uint32_t>& ids) const {
    if (word.empty()) return;
    if (ignore_merges) {
        if (auto it = vocab.find(word); it != vocab.end()) {
            ids.push_back(it->second);
            return;
        }
    }
    // Scratch space reused across the words of one thread.
    thread_local std::vector<Symbol> symbols;
    thread_local std::vector<Candidate> heapStorage;
    symbols.clear();
    for (std::size_t i = 0; i < word.size();) {
        const std::size_t len = announcedLength(word, i);
        const auto index = static_cast<std::int32_t>(symbols.size());
        symbols.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + len), index - 1, index + 1, 0});
        i += len;
    }
    symbols.back().next = -1;

    heapStorage.clear();
    CandidateHeap heap(LaterCandidate{}, std::move(heapStorage));
    for (std::size_t k = 0; k + 1 < symbols.size(); ++k)
        bpePushCand(merges, heap, symbols, word, static_cast<std::int32_t>(k), static_cast<std::int32_t>(k + 1));
    while (!heap.empty()) {
        const Candidate top = heap.top();
        heap.pop();
        Symbol& left = symbols[top.left];
        Symbol& right = symbols[top.right];
        if (left.version != top.leftVersion || right.version != top.rightVersion) continue;
        left.end = right.end;
        ++left.version;
        ++right.version;
        left.next = right.next;
        if (right.next >= 0) symbols[right.next].prev = top.left;
        if (left.prev >= 0) bpePushCand(merges, heap, symbols, word, left.prev, top.left);
        if (left.next >= 0) bpePushCand(merges, heap, symbols, word, top.left, left.next);
    }
    heapStorage = std::move(heap).storage();

    for (std::int32_t k = 0; k >= 0; k = symbols[k].next) {
        const std::string_view text = word.substr(symbols[k].start, symbols[k].end - symbols[k].start);
        if (auto it = vocab.find(text); it != vocab.end()) {
            ids.push_back(it->second);
            continue;
        }
        for (char ch : text) {
            const auto b = static_cast<unsigned char>(ch);
            std::optional<std::uint32_t> id;
            if (byte_fallback) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                const char name[7] = {'<', '0', 'x', kHex[b >> 4], kHex[b & 0xF], '>', '\0'};
                id = tokenId(std::string_view(name, 6));
            } else {
                id = tokenId(byteTokenText()[b]);
            }
            if (id) ids.push_back(*id);
        }
    }
}

std::vector<std::uint32_t> Tokenizer::encodeByteLevel(std::string_view text) const {
    return mergeWords(splitWords(text), [](std::string_view piece, std::string& word) {
        word.clear();
        for (char ch : piece) word += byteTokenText()[static_cast<unsigned char>(ch)];
        return std::string_view(word);
    });
}

std::vector<std::uint32_t> Tokenizer::encodeWordPiece(std::string_view text) const {
    const std::string normalized = normalizeForWordPiece(text, lowercase, strip_accents);
    const std::uint32_t unk = tokenId("[UNK]").value_or(0);

    // Words: whitespace separates, punctuation stands alone.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < normalized.size();) {
        const Char c = charAt(normalized, i);
        if (isSpace(c.cp) || isAsciiPunct(c.cp) || isPunct(c.cp)) {
            if (start < i) words.push_back(std::string_view(normalized).substr(start, i - start));
            if (!isSpace(c.cp)) words.push_back(std::string_view(normalized).substr(i, c.len));
            start = i + c.len;
        }
        i += c.len;
    }
    if (start < normalized.size()) words.push_back(std::string_view(normalized).substr(start));

    std::vector<std::uint32_t> ids;
    std::string candidate;
    // Words repeat: each distinct one is spelled out once per call.
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> seen;
    for (std::string_view word : words) {
        if (auto it = seen.find(word); it != seen.end()) {
            const auto [start, count] = it->second;
            for (std::size_t k = 0; k < count; ++k) ids.push_back(ids[start + k]);
            continue;
        }
        const std::size_t wordStartIds = ids.size();
        spellWordPiece(word, unk, candidate, ids);
        seen.emplace(word, std::make_pair(wordStartIds, ids.size() - wordStartIds));
    }
    return ids;
}

void Tokenizer::spellWordPiece(std::string_view word, std::uint32_t unk, std::string& candidate,
                               std::vector<std::uint32_t>& ids) const {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < word.size(); i += charAt(word, i).len) ++chars;
    if (chars > kMaxWordPieceChars) {
        ids.push_back(unk);
        return;
    }
    const std::size_t wordStartIds = ids.size();
    for (std::size_t begin = 0; begin < word.size();) {
        // No piece is longer than the longest token text.
        std::size_t end = max_token_bytes > 0 ? std::min(word.size(), begin + max_token_bytes) : word.size();
        while (end > begin && end < word.size() && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
        bool found = false;
        while (end > begin) {
            candidate.assign(begin > 0 ? "##" : "");
            candidate.append(word.substr(begin, end - begin));
            if (auto id = tokenId(candidate)) {
                ids.push_back(*id);
                found = true;
                break;
            }
            --end;
            while (end > begin && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
        }
        if (!found) {
            // A word that cannot be spelled out in pieces is one unknown token.
            ids.resize(wordStartIds);
            ids.push_back(unk);
            return;
        }
        begin = end;
    }
}

std::vector<std::uint32_t> Tokenizer::encodeSegment(std::string_view text) const {
    switch (kind) {
        case TokenizerKind::byte_level_bpe: return encodeByteLevel(text);
        case TokenizerKind::wordpiece: return encodeWordPiece(text);
        case TokenizerKind::sentencepiece_bpe: break;
    }
    std::string marked;
    marked.reserve(text.size() + 8);
    for (char ch : text) {
        if (ch == ' ')
            marked += kSpaceMarker;
        else
            marked.push_back(ch);
    }
    if (!sp_split_before_marker) return bpeMerge(marked);
    // No merge joins a marker to a preceding non-marker, so each word can be merged on its own.
    std::vector<std::string_view> words;
    const std::string_view all = marked;
    std::size_t start = 0;
    for (std::size_t p = all.find(kSpaceMarker, 1); p != std::string_view::npos; p = all.find(kSpaceMarker, p + 3)) {
        if (all.substr(0, p).ends_with(kSpaceMarker)) continue;
        words.push_back(all.substr(start, p - start));
        start = p;
    }
    words.push_back(all.substr(start));
    return mergeWords(words, [](std::string_view word, std::string&) { return word; });
}

bool Tokenizer::prependsMarker(std::string_view stretch, bool first) const {
    if (kind != TokenizerKind::sentencepiece_bpe || !prepend_space_marker) return false;
    if (prepend_first_only && !first) return false;
    return !(prepend_unless_marked && (stretch.starts_with(' ') || stretch.starts_with(kSpaceMarker)));
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    // WordPiece puts BOS and EOS around the text; the added tokens are cut out in every kind.
    const bool wordpiece = kind == TokenizerKind::wordpiece;
    if (wordpiece && bos_id) ids.push_back(*bos_id);

    struct Entry {
        std::string_view content;
        std::uint32_t id;
    };
    std::vector<Entry> entries;
    entries.reserve(added.size());
    for (const auto& [content, id] : added)
        if (!content.empty()) entries.push_back({content, id});
    // By first byte, longest first; ties keep a fixed order (by content) so results never depend on hashing.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const auto fa = static_cast<unsigned char>(a.content[0]), fb = static_cast<unsigned char>(b.content[0]);
        if (fa != fb) return fa < fb;
        if (a.content.size() != b.content.size()) return a.content.size() > b.content.size();
        return a.content < b.content;
    });
    std::array<std::uint32_t, 257> firstByte{};
    for (const Entry& e : entries) ++firstByte[static_cast<unsigned char>(e.content[0]) + 1];
    for (std::size_t b = 1; b < firstByte.size(); ++b) firstByte[b] += firstByte[b - 1];

    bool firstSegment = true;
    auto encodeStretch = [&](std::string_view stretch) {
        std::string normalized;
        if (nfc && !isNfc(stretch)) {
            normalized = toNfc(stretch);
            stretch = normalized;
        }
        std::vector<std::uint32_t> part;
        if (prependsMarker(stretch, firstSegment)) {
            std::string marked(" ");
            marked.append(stretch);
            part = encodeSegment(marked);
        } else {
            part = encodeSegment(stretch);
        }
        firstSegment = false;
        ids.insert(ids.end(), part.begin(), part.end());
    };

    std::size_t segmentStart = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const Entry* win = nullptr;
        for (std::uint32_t k = firstByte[b]; k < firstByte[b + 1]; ++k) {
            if (text.substr(i).starts_with(entries[k].content)) {
                win = &entries[k];
                break;
            }
        }
        if (!win) {
            ++i;
            continue;
        }
        if (segmentStart < i) encodeStretch(text.substr(segmentStart, i - segmentStart));
        firstSegment = false;
        ids.push_back(win->id);
        i += win->content.size();
        segmentStart = i;
    }
    if (segmentStart < text.size()) encodeStretch(text.substr(segmentStart));
    if (wordpiece && eos_id) ids.push_back(*eos_id);
    return ids;
}

}  // namespace tokenizer
