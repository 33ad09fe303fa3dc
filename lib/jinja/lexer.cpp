#include "jinja/lexer.h"

#include <algorithm>

#include "base/text.h"

namespace jinja {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::string peak_source(const std::string& source, std::uint64_t pos) {
    if (source.empty()) return "(no source available)";
    std::uint64_t len = source.size();
    std::uint64_t end = std::min<std::uint64_t>(pos + 40, len);
    std::uint64_t start = std::min<std::uint64_t>(pos < 40 ? 0 : pos - 40, end);
    std::string out = "...";
    for (std::uint64_t i = start; i < end; ++i) {
        if (source[i] == '\n')
            out += "\xE2\x86\xB5";
        else
            out += source[i];
    }
    out += "...\n";
    out.append(pos - start + 3, ' ');
    out += "^";
    return out;
}

std::string format_source_error(const std::string& prefix, const std::string& message, const std::string& source,
                                std::uint64_t pos) {
    return prefix + ": " + message + "\n" + peak_source(source, pos);
}

lexer::lexer() {
    escapes = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'}, {'f', '\f'},
               {'v', '\v'}, {'\\', '\\'}, {'\'', '\''}, {'"', '"'}};
    operator_table = {
        {"{%-", token::open_statement},   {"-%}", token::close_statement},
        {"{{-", token::open_expression},  {"-}}", token::close_expression},
        {"{%", token::open_statement},    {"%}", token::close_statement},
        {"{{", token::open_expression},   {"}}", token::close_expression},
        {"(", token::open_paren},         {")", token::close_paren},
        {"{", token::open_curly_bracket}, {"}", token::close_curly_bracket},
        {"[", token::open_square_bracket}, {"]", token::close_square_bracket},
        {",", token::comma},              {".", token::dot},
        {":", token::colon},              {"|", token::pipe},
        {"<=", token::comparison_operator}, {">=", token::comparison_operator},
        {"==", token::comparison_operator}, {"!=", token::comparison_operator},
        {"<", token::comparison_operator},  {">", token::comparison_operator},
        {"+", token::additive_operator},  {"-", token::additive_operator},
        {"~", token::additive_operator},  {"*", token::multiplicative_operator},
        {"/", token::multiplicative_operator}, {"%", token::multiplicative_operator},
        {"=", token::equals},
    };
}

bool lexer::is_word(char c) { return c == '_' || is_letter(c) || is_integer(c); }
bool lexer::is_integer(char c) { return c >= '0' && c <= '9'; }

lexer_result lexer::tokenize(const std::string& original) const {
    // 1. Line endings: CR LF becomes LF, a lone CR becomes LF; one final LF goes.
    std::string src;
    src.reserve(original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        char c = original[i];
        if (c == '\r') {
            if (i + 1 < original.size() && original[i + 1] == '\n') continue;
            c = '\n';
        }
        src.push_back(c);
    }
    if (!original.empty() && original.back() == '\n') src.pop_back();

    const std::size_t n = src.size();
    std::vector<token> tokens;
    std::size_t pos = 0;
    long brace_depth = 0;
    auto fail = [&](const std::string& message, std::uint64_t at) -> void {
        throw lexer_exception(message, original, at);
    };
    auto last_is = [&](std::initializer_list<token::type> kinds) {
        if (tokens.empty()) return false;
        return std::find(kinds.begin(), kinds.end(), tokens.back().t) != kinds.end();
    };
    auto read_digits = [&]() {
        std::size_t start = pos;
        while (pos < n && is_integer(src[pos])) ++pos;
        if (pos > start && pos + 1 < n && src[pos] == '.' && is_integer(src[pos + 1])) {
            ++pos;
            while (pos < n && is_integer(src[pos])) ++pos;
        }
        return src.substr(start, pos - start);
    };

    while (pos < n) {
        // 3. Text between tags.
        if (tokens.empty() || last_is({token::close_statement, token::close_expression, token::comment})) {
            std::size_t run_start = pos;
            std::size_t opener = pos;
            while (opener < n && !(src[opener] == '{' && opener + 1 < n &&
                                   (src[opener + 1] == '#' || src[opener + 1] == '%' || src[opener + 1] == '{')))
                ++opener;
            pos = opener;
            std::size_t text_end = opener;
            if (opener < n && (src[opener + 1] == '%' || src[opener + 1] == '#')) {
                std::size_t i = opener;
                while (true) {
                    if (i == 0) {
                        text_end = 0;  // only whitespace before the tag on the template's first line
                        break;
                    }
                    if (i == run_start) break;  // reached the run start without a line feed
                    char c = src[i - 1];
                    if (c == '\n') {
                        text_end = i;
                        break;
                    }
                    if (!is_space(c)) break;
                    --i;
                }
            }
            std::string text = src.substr(run_start, text_end - run_start);
            if (run_start >= 4) {
                std::string_view before(src.data() + run_start - 3, 3);
                if ((before.substr(1) == "#}" || before.substr(1) == "%}") && !text.empty() && text.front() == '\n')
                    text.erase(0, 1);
                if (before == "-#}" || before == "-}}" || before == "-%}") {
                    text.erase(0, text.size() - base::trimLeft(text, base::kSpaceTabCrLf).size());
                }
            }
            if (opener + 2 < n && src[opener + 2] == '-') {
                text.resize(base::trimRight(text, base::kSpaceTabCrLf).size());
            }
            if (!text.empty()) tokens.push_back(token{token::text, std::move(text), run_start});
            if (pos >= n) break;
        }

        // 4. Comments.
        if (pos + 1 < n && src[pos] == '{' && src[pos + 1] == '#') {
            std::size_t start = pos;
            pos += 2;
            while (!(pos + 1 < n && src[pos] == '#' && src[pos + 1] == '}')) {
                if (pos + 2 >= n) fail("missing end of comment tag", pos);
                ++pos;
            }
            tokens.push_back(token{token::comment, src.substr(start + 2, pos - start - 2), start});
            pos += 2;
            continue;
        }

        // 5. The minus of an opening tag.
        if (last_is({token::open_statement, token::open_expression}) && src[pos] == '-') {
            ++pos;
            if (pos >= n) break;
        }

        // 6. Whitespace.
        while (pos < n && is_space(src[pos])) ++pos;
        if (pos >= n) break;

        char c = src[pos];
        // 7. Signs.
        if (c == '-' || c == '+') {
            bool closes_tag = c == '-' && pos + 1 < n && (src[pos + 1] == '%' || src[pos + 1] == '}');
            if (closes_tag ||
                last_is({token::numeric_literal, token::string_literal, token::identifier, token::close_paren,
                         token::close_square_bracket})) {
                // an infix operator or the minus of a closing tag: the table reads it
            } else if (tokens.empty() || tokens.back().t == token::text) {
                fail(std::string("unexpected character: ") + c, pos);
            } else {
                std::size_t start = pos;
                ++pos;
                std::string digits = read_digits();
                if (!digits.empty())
                    tokens.push_back(token{token::numeric_literal, std::string(1, c) + digits, start});
                else
                    tokens.push_back(token{token::unary_operator, std::string(1, c), start});
                continue;
            }
        }

        // 8. Operators and tag markers.
        bool matched = false;
        for (const auto& [text, kind] : operator_table) {
            if (text == "}}" && brace_depth != 0) continue;
            if (src.compare(pos, text.size(), text) != 0) continue;
            tokens.push_back(token{kind, text, pos});
            pos += text.size();
            if (kind == token::open_expression) brace_depth = 0;
            if (kind == token::open_curly_bracket) ++brace_depth;
            if (kind == token::close_curly_bracket) --brace_depth;
            matched = true;
            break;
        }
        if (matched) continue;

        // 9. String literals.
        if (c == '\'' || c == '"') {
            std::size_t start = pos;
            ++pos;
            std::string value;
            while (true) {
                if (pos >= n) fail("unexpected end of input during consume_while", pos);
                char ch = src[pos];
                if (ch == c) break;
                if (ch == '\\') {
                    if (pos + 1 >= n) fail("unexpected end of input after escape character", pos);
                    char letter = src[pos + 1];
                    auto it = escapes.find(letter);
                    if (it == escapes.end()) fail(std::string("unknown escape character \\") + letter, pos + 1);
                    value.push_back(it->second);
                    pos += 2;
                    continue;
                }
                value.push_back(ch);
                ++pos;
            }
            ++pos;
            tokens.push_back(token{token::string_literal, std::move(value), start});
            continue;
        }

        // 10. Numbers.
        if (is_integer(c)) {
            std::size_t start = pos;
            std::string digits = read_digits();
            tokens.push_back(token{token::numeric_literal, std::move(digits), start});
            continue;
        }

        // 11. Words.
        if (c == '_' || is_letter(c)) {
            std::size_t start = pos;
            while (pos < n && is_word(src[pos])) ++pos;
            tokens.push_back(token{token::identifier, src.substr(start, pos - start), start});
            continue;
        }

        // 12. Anything else.
        fail(std::string("unexpected character: ") + c, pos);
    }
    return lexer_result{std::move(tokens), std::move(src)};
}

}  // namespace jinja
