// Tokens, whitespace control, the syntax tree, and the exact texts of lexer
// and parser errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "render_helper.h"

namespace lexer_parser_test {

// Writes each token as its type number, a colon and its text, joined by spaces. The expected
// strings therefore rest on the numeric values of the token types: adding a type in the middle of
// that enum shifts them.
std::string tokens_of(const std::string& src) {
    jinja::lexer lex;
    std::string out;
    for (const auto& t : lex.tokenize(src).tokens) {
        if (!out.empty()) out += " ";
        out += std::to_string(t.t) + ":" + t.lexeme;
    }
    return out;
}

// Brackets mark where each text token starts and ends, so spaces and line feeds at its edges show
// up in the comparison. A source without text tokens gives an empty string.
std::string text_tokens(const std::string& src) {
    jinja::lexer lex;
    std::string out;
    for (const auto& t : lex.tokenize(src).tokens)
        if (t.t == jinja::token::text) out += "[" + t.lexeme + "]";
    return out;
}

// Catches the lexer's own exception type alone; any other exception escapes and fails the test
// that called it.
std::string lexer_error(const std::string& src) {
    jinja::lexer lex;
    try {
        lex.tokenize(src);
    } catch (const jinja::lexer_exception& e) {
        return e.what();
    }
    return "no error";
}

// Tokenizing stays outside the try, so a lexer error cannot pass for a parser error. The catch
// takes std::exception because the parser's failures do not all share one format or type.
std::string parse_error(const std::string& src) {
    jinja::lexer lex;
    auto tokens = lex.tokenize(src);
    try {
        jinja::parse_from_tokens(tokens);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Hands the lexer result to the caller through keep, so it stays alive while the returned tree is
// examined. Each call overwrites the previous result.
jinja::program parse(const std::string& src, jinja::lexer_result& keep) {
    jinja::lexer lex;
    keep = lex.tokenize(src);
    return jinja::parse_from_tokens(keep);
}

// CRLF and a lone CR both become one line feed, and a line feed at the very end is dropped.
TEST(Lexer, LineEndingsAndFinalLineFeed) {
    EXPECT_EQ(tokens_of("a\r\nb\rc\n"), "1:a\nb\nc");
    jinja::lexer lex;
    EXPECT_TRUE(lex.tokenize("").tokens.empty());
}

TEST(Lexer, WhitespaceControl) {
    // Block tags and comments swallow the spaces before them when they stand first on a line, and
    // one line feed right after them. That is why "a {% if true %}" keeps its space. Output tags
    // swallow nothing unless a minus sign asks for it, and then all whitespace on that side goes,
    // line feeds included.
    struct Case {
        const char* src;
        const char* texts;
    } cases[] = {
        {"  {% if x %}\ny\n  {% endif %}", "[y\n]"},
        {"{% if x %}   {% endif %}", "[   ]"},
        {"a {% if true %}", "[a ]"},
        {"  {% if true %}", ""},
        {"{{ x }}\nt", "[\nt]"},
        {"{{ x -}}\n  t", "[t]"},
        {"t  \n{{- x }}", "[t]"},
        {"{# c #}\nt", "[t]"},
        {"a\n  {# c #}b", "[a\n][b]"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_tokens(c.src), c.texts) << c.src;
}

TEST(Lexer, OperatorsSignsAndLiterals) {
    // A minus sign is read by what surrounds it: after a name it is a binary operator (21),
    // directly before a digit it joins the number, and before a name or a space it is a unary
    // operator (24). Braces are counted, so the }} that ends a nested object gives two closing
    // braces (15) and not the end of the output tag (11). A dot belongs to a number only if a
    // digit follows, as 1.x shows.
    struct Case {
        const char* src;
        const char* tokens;
    } cases[] = {
        {"{{ a-1 }}", "10:{{ 4:a 21:- 2:1 11:}}"},
        {"{{ (-1) }}", "10:{{ 6:( 2:-1 7:) 11:}}"},
        {"{{ -x }}", "10:{{ 24:- 4:x 11:}}"},
        {"{{ - 1 }}", "10:{{ 24:- 2:1 11:}}"},
        {"{{--1}}", "10:{{- 2:1 11:}}"},
        {"{{ {'a': {'b': 1}} }}", "10:{{ 14:{ 3:a 18:: 14:{ 3:b 18:: 2:1 15:} 15:} 11:}}"},
        {"{{ 'it\\'s' }}", "10:{{ 3:it's 11:}}"},
        {"{{ \"a\\\"b\" }}", "10:{{ 3:a\"b 11:}}"},
        {"{{ 1.x }}", "10:{{ 2:1 17:. 4:x 11:}}"},
        {"{{ 2.50 }}", "10:{{ 2:2.50 11:}}"},
        {"{%+ if x %}", "8:{% 24:+ 4:if 4:x 9:%}"},
        {"{{ a<=b!=c }}", "10:{{ 4:a 23:<= 4:b 23:!= 4:c 11:}}"},
        {"{# -x- #}", "25: -x- "},
        {"{{ 'caf\xC3\xA9' }}", "10:{{ 3:caf\xC3\xA9 11:}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens_of(c.src), c.tokens) << c.src;
}

TEST(Lexer, ErrorTexts) {
    EXPECT_EQ(lexer_error("ab {# open"),
              "lexer: missing end of comment tag\n...ab {# open...\n           ^");
    EXPECT_EQ(lexer_error("{{ 'a\\q' }}"), "lexer: unknown escape character \\q\n...{{ 'a\\q' }}...\n         ^");
    // 29 is the length of the fixed part of the message, so the character reported after it is
    // left out of the comparison. Such letters are accepted inside a string literal but not in a
    // name.
    EXPECT_EQ(lexer_error("{{ caf\xC3\xA9 }}").substr(0, 29), "lexer: unexpected character: ");
    EXPECT_EQ(lexer_error("{{ 'abc"), "lexer: unexpected end of input during consume_while\n...{{ 'abc...\n          ^");
    EXPECT_EQ(lexer_error("{{ '\\"), "lexer: unexpected end of input after escape character\n...{{ '\\...\n       ^");
    // The excerpt shows at most 40 bytes on each side, line feeds as arrows.
    std::string long_src = std::string(50, 'x') + "\n{#";
    // The source has 53 bytes and the error is at its end, so the excerpt starts at byte 13 and
    // holds 37 of the 50 letters, the line feed and {#, 40 in all. The caret follows 43 spaces: 3
    // for the dots and 40 for those bytes.
    EXPECT_EQ(lexer_error(long_src),
              "lexer: missing end of comment tag\n..." + std::string(37, 'x') + "\xE2\x86\xB5{#...\n" +
                  std::string(43, ' ') + "^");
}

TEST(Parser, ErrorTexts) {
    // Failed expectations of a given token carry the prefix and an excerpt, while the other errors
    // are bare text, so both forms are fixed here. ** is no operator: the first star is taken as
    // multiplication and the second is unexpected. The long number is above the 64-bit maximum of
    // 9223372036854775807 and is refused while parsing.
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"{{ a, b }}", "parser: Parser Error: Expected }} (Got ,)\n...{{ a, b }}...\n       ^"},
        {"{% macro m %}", "parser: Parser Error: Expected ( (Got %})\n...{% macro m %}...\n              ^"},
        {"{{ -x }}", "Unexpected token: - of type 24"},
        {"{{ 2 ** 3 }}", "Unexpected token: * of type 22"},
        {"{{ }}", "Unexpected token: }} of type 11"},
        {"{{ () }}", "Unexpected token: ) of type 7"},
        {"{% if a %}x", "Unexpected token type"},
        {"{% endif %}", "Unknown statement: endif"},
        {"{% 'x' %}", "Unknown statement"},
        {"{% for x of items %}{% endfor %}", "Expected 'in'"},
        {"{% call (x) 1() %}{% endcall %}", "Expected identifier"},
        {"{{ 12345678901234567890 }}", "stoll"},
        {"{{ a", "parser: Parser Error: Expected }} (Got )\n...{{ a...\n   ^"},
        {"{{ [1, 2", "parser: Parser Error: Unexpected EOF\n...{{ [1, 2...\n          ^"},
        {"{% for a in b %}{% endfor x %}", "parser: Parser Error: Expected %} (Got x)\n...{% for a in b %}{% endfor x %}...\n                             ^"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.src), c.error) << c.src;
}

TEST(Parser, TreeShapes) {
    jinja::lexer_result keep;
    // elif has no node type of its own: it becomes an if statement nested as the sole entry of the
    // outer alternate, and the final else belongs to that inner one.
    auto prog = parse("{% if a %}x{% elif b %}y{% else %}z{% endif %}", keep);
    auto* outer = dynamic_cast<jinja::if_statement*>(prog.body.at(0).get());
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->alternate.size(), 1u);
    auto* inner = dynamic_cast<jinja::if_statement*>(outer->alternate[0].get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->pos, 11u);  // the {% before elif
    EXPECT_EQ(inner->alternate.size(), 1u);

    // Assigning to prog destroys the previous tree, so the pointers taken from it above must not
    // be used from here on.
    prog = parse("{% for k, v in items if k %}{% endfor %}", keep);
    auto* loop = dynamic_cast<jinja::for_statement*>(prog.body.at(0).get());
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->loopvar->type(), "TupleLiteral");
    EXPECT_EQ(loop->iterable->type(), "SelectExpression");

    prog = parse("{% set a, b = 1, 2 %}{% set x %}hi{% endset %}", keep);
    auto* set1 = dynamic_cast<jinja::set_statement*>(prog.body.at(0).get());
    auto* set2 = dynamic_cast<jinja::set_statement*>(prog.body.at(1).get());
    ASSERT_TRUE(set1 && set2);
    EXPECT_EQ(set1->assignee->type(), "TupleLiteral");
    EXPECT_EQ(set1->val->type(), "TupleLiteral");
    // The block form leaves val null and puts its content in body; code that reads val has to
    // check for this first.
    EXPECT_EQ(set2->val, nullptr);
    EXPECT_EQ(set2->body.size(), 1u);

    // Shows how tightly operators bind: * before +, and == before not, so the second expression is
    // not (a == b). "is not" is a flag on the test, not a unary node around it. Filters nest from
    // the left, so the last one written, upper, is the outermost node.
    prog = parse("{{ 1 + 2 * 3 }}{{ not a == b }}{{ x is not none }}{{ x|default('y')|upper }}", keep);
    auto* add = dynamic_cast<jinja::binary_expression*>(prog.body.at(0).get());
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->op.lexeme, "+");
    EXPECT_EQ(add->right->type(), "BinaryExpression");
    auto* neg = dynamic_cast<jinja::unary_expression*>(prog.body.at(1).get());
    ASSERT_NE(neg, nullptr);
    EXPECT_EQ(neg->argument->type(), "BinaryExpression");
    auto* test = dynamic_cast<jinja::test_expression*>(prog.body.at(2).get());
    ASSERT_NE(test, nullptr);
    EXPECT_TRUE(test->negate);
    auto* upper = dynamic_cast<jinja::filter_expression*>(prog.body.at(3).get());
    ASSERT_NE(upper, nullptr);
    auto* inner_filter = dynamic_cast<jinja::filter_expression*>(upper->operand.get());
    ASSERT_NE(inner_filter, nullptr);
    EXPECT_EQ(inner_filter->filter->type(), "CallExpression");

    // Parts left out of a slice are null pointers, while empty brackets give a BlankExpression
    // node. Two string literals side by side are merged into one.
    prog = parse("{{ x[1:] }}{{ x[::-1] }}{{ x[] }}{{ 'a' 'b' }}", keep);
    auto* m0 = dynamic_cast<jinja::member_expression*>(prog.body.at(0).get());
    auto* m1 = dynamic_cast<jinja::member_expression*>(prog.body.at(1).get());
    auto* m2 = dynamic_cast<jinja::member_expression*>(prog.body.at(2).get());
    ASSERT_TRUE(m0 && m1 && m2);
    auto* s0 = dynamic_cast<jinja::slice_expression*>(m0->property.get());
    auto* s1 = dynamic_cast<jinja::slice_expression*>(m1->property.get());
    ASSERT_TRUE(s0 && s1);
    EXPECT_NE(s0->start_expr, nullptr);
    EXPECT_EQ(s0->stop_expr, nullptr);
    EXPECT_EQ(s1->start_expr, nullptr);
    ASSERT_NE(s1->step_expr, nullptr);
    // The sign is already part of the number token, so the step is a plain integer literal of -1
    // and not a unary expression.
    EXPECT_EQ(dynamic_cast<jinja::integer_literal*>(s1->step_expr.get())->val, -1);
    EXPECT_EQ(m2->property->type(), "BlankExpression");
    auto* ab = dynamic_cast<jinja::string_literal*>(prog.body.at(3).get());
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->val, "ab");

    prog = parse("{% generation %}text{% endgeneration %}", keep);
    // The two generation tags become nodes that do nothing, with the text between them as their
    // sibling, not their child.
    ASSERT_EQ(prog.body.size(), 3u);
    EXPECT_EQ(prog.body[0]->type(), "Noop");
    EXPECT_EQ(prog.body[2]->type(), "Noop");
}

TEST(Parser, HostileNestingIsRefusedNotOverflowed) {
    // Parentheses, brackets and "not" each make the parser go one level deeper per repetition. The
    // chain of + looks flat, but each sum is the left operand of the next, so its tree would be as
    // deep as the chain is long. The depth limit has to act before the unclosed brackets are
    // noticed, since the test looks for the nesting message.
    for (const std::string& src : {std::string(100000, '(') + "1", std::string(200000, '['),
                                   [] {
                                       std::string s;
                                       for (int i = 0; i < 100000; ++i) s += "not ";
                                       return s;
                                   }() + "x",
                                   "1" + [] {
                                       std::string s;
                                       for (int i = 0; i < 100000; ++i) s += " + 1";
                                       return s;
                                   }()}) {
        auto r = jinja_test::render("{{ " + src + " }}");
        ASSERT_FALSE(r.ok);
        EXPECT_NE(r.text.find("Template nesting too deep"), std::string::npos) << r.text.substr(0, 200);
    }
    // These 5000 blocks have no endif, so the check asks for a refusal without saying which error
    // is reported.
    std::string nested_ifs;
    for (int i = 0; i < 5000; ++i) nested_ifs += "{% if true %}";
    auto r = jinja_test::render(nested_ifs);
    EXPECT_FALSE(r.ok);
}

}  // namespace lexer_parser_test
