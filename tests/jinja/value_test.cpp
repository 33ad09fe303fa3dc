// Marked template text, the value model, scopes and the JSON bridge.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "jinja/context.h"
#include "jinja/json_bridge.h"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"

using namespace jinja;

namespace value_test {

// Here string is the engine's marked string, not std::string. The pairs put the text first for
// easy reading, while string_part takes the mark first.
string parts(std::initializer_list<std::pair<const char*, bool>> list) {
    string s;
    for (const auto& [text, input] : list) s.parts.push_back(string_part{input, text});
    return s;
}

std::string describe(const string& s) {
    std::string out;
    for (const auto& p : s.parts) out += std::string(p.is_input ? "I:" : "T:") + p.val + "|";
    return out;
}

// Renders with marks kept: the gathered parts of the output.
std::string render_marked(const std::string& tmpl, const char* messages_json) {
    // These are the engine's stages run by hand, since the C interface would flatten the marks
    // away: tokens, program, context, execution.
    lexer lex;
    auto tokens = lex.tokenize(tmpl);
    program prog = parse_from_tokens(tokens);
    context ctx(tmpl);
    // The messages are wrapped in an object because the bridge binds top-level keys as variables.
    // The last argument asks for the values to be marked as input.
    global_from_json(ctx, nlohmann::ordered_json::parse(std::string("{\"messages\":") + messages_json + "}"), true);
    runtime rt{ctx};
    // Gathering joins neighbouring parts with the same mark, so expected strings show one part
    // where the template had several pieces.
    return describe(runtime::gather_string_parts(rt.execute(prog))->string_value);
}

TEST(MarkedString, PartsMarksAndHash) {
    string empty("", false);
    // Empty text still makes one part of length zero, so a count of parts says nothing about
    // whether there is text.
    EXPECT_EQ(empty.parts.size(), 1u);
    EXPECT_EQ(empty.length(), 0u);

    string target = parts({{"a", false}, {"b", true}});
    // The condition is that all parts of the source are input. A source without parts meets it
    // trivially, so the whole target gets marked.
    target.mark_input_based_on(string());
    EXPECT_EQ(describe(target), "I:a|I:b|");
    string partly = parts({{"a", false}, {"b", true}});
    // One template part in the source is enough to prevent marking. Marks the target already has
    // stay, so b is still input.
    partly.mark_input_based_on(parts({{"x", true}, {"y", false}}));
    EXPECT_EQ(describe(partly), "T:a|I:b|");

    hasher h1, h2;
    // The hash depends on the joined characters and not on where parts split or how they are
    // marked; "ab" + "c" and "a" + "bc" agree.
    parts({{"ab", false}, {"c", true}}).hash_update(h1);
    parts({{"a", true}, {"bc", false}}).hash_update(h2);
    EXPECT_EQ(h1.digest(), h2.digest());
    // A string value hashes like its plain text, so a key can be looked up by text whatever its
    // marks are.
    EXPECT_EQ(value_hasher()(mk_val<value_string_t>(parts({{"ab", false}, {"c", true}}))),
              value_hasher()(std::string_view("abc")));
}

TEST(MarkedString, StripAndCase) {
    // Stripping goes on across part borders, and parts that end up empty are dropped from the
    // list.
    EXPECT_EQ(describe(parts({{" ", true}, {"  a ", false}, {" ", true}}).strip(true, true)), "T:a|");
    // A blank part between two others is not at an end, so it stays.
    EXPECT_EQ(describe(parts({{"a", true}, {" ", false}, {"b", true}}).strip(true, true)), "I:a|T: |I:b|");
    // The characters form a set, not a prefix: x, x and y go, and a stops the scan. The right end
    // is untouched because its flag is false.
    EXPECT_EQ(string("xxyaxy", false).strip(true, false, "xy").str(), "axy");
    EXPECT_EQ(describe(string("hELLO wORLD", false).capitalize()), "T:Hello world|");
    // Each part is capitalized on its own, so WORLD becomes World. In the single part above, the
    // second word is lowered entirely.
    EXPECT_EQ(describe(parts({{"hello ", false}, {"WORLD", true}}).capitalize()), "T:Hello |I:World|");
    EXPECT_EQ(parts({{"hello   big\t", false}, {"world", false}}).titlecase().str(), "Hello   Big\tWorld");
    // The bytes of a non-ASCII letter pass through unchanged, and the t after them is not taken as
    // the start of a word.
    EXPECT_EQ(string("\xC3\xA9t\xC3\xA9", false).titlecase().str(), "\xC3\xA9t\xC3\xA9");
    // Text without letters counts as both upper and lower case, which differs from Python, where
    // both tests would be false.
    EXPECT_TRUE(string("123", false).is_uppercase() && string("123", false).is_lowercase());
    EXPECT_TRUE(string("", false).is_uppercase() && string("", false).is_lowercase());
}

TEST(Values, TextForms) {
    EXPECT_EQ(float_to_text(2.0), "2.0");
    // Floats are written with six decimals and no exponent, then trailing zeros are cut down to
    // one. So 1e-7 loses its digits, and 1e20 is written out in full.
    EXPECT_EQ(float_to_text(1e-7), "0.0");
    EXPECT_EQ(float_to_text(1e20), "100000000000000000000.0");
    EXPECT_EQ(float_to_text(1.0 / 3.0), "0.333333");
    EXPECT_EQ(float_to_text(-0.0), "-0.0");
    auto arr = mk_val<value_array_t>(std::vector<value>{mk_val<value_int_t>(1), mk_val<value_string_t>(std::string("a")),
                                                        mk_val<value_none_t>(), mk_val<value_bool_t>(true)});
    // Strings are quoted inside a container but not when printed alone.
    EXPECT_EQ(arr->as_string().str(), "[1, 'a', None, True]");
    // The comma is what tells a tuple of one item from an expression in parentheses.
    EXPECT_EQ(mk_val<value_tuple_t>(std::vector<value>{mk_val<value_string_t>(std::string("x"))})->as_string().str(), "('x',)");
    EXPECT_EQ(mk_val<value_tuple_t>()->as_string().str(), "()");
    EXPECT_EQ(mk_val<value_object_t>()->as_string().str(), "{}");
    auto fn = mk_val<value_func_t>("f", nullptr, mk_val<value_int_t>(3));
    EXPECT_EQ(fn->as_repr(), "Function<f>(3)");
    EXPECT_EQ(mk_val<value_string_t>(parts({{"a", true}, {"b", false}}))->as_repr(), "INPUT: a\nTMPL:  b\n");
    // The hint becomes part of the type name, so every message built from the type tells which
    // variable was missing.
    auto undefined = mk_val<value_undefined_t>("name");
    EXPECT_EQ(undefined->type(), "Undefined (hint: 'name')");
    try {
        // The exact message matters, so the exception is caught by hand; FAIL is reached if
        // nothing is thrown.
        undefined->as_int();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Undefined (hint: 'name') is not an int value");
    }
}

TEST(Values, EqualityOrderAndHashing) {
    auto i = [](std::int64_t v) { return mk_val<value_int_t>(v); };
    auto f = [](double v) { return mk_val<value_float_t>(v); };
    auto s = [](const char* t) { return mk_val<value_string_t>(std::string(t)); };
    // The == operator compares numbers across types, and true counts as 1.
    EXPECT_TRUE(*i(1) == *f(1.0));
    EXPECT_TRUE(*mk_val<value_bool_t>(true) == *i(1));
    EXPECT_FALSE(*f(1.5) == *i(1));
    EXPECT_FALSE(*f(NAN) == *f(NAN));
    // Values that are equal under == must have equal hashes, or 2 and 2.0 would become two
    // different keys in an object.
    EXPECT_EQ(value_hasher()(f(2.0)), value_hasher()(i(2)));
    EXPECT_EQ(value_hasher()(mk_val<value_bool_t>(true)), value_hasher()(i(1)));
    auto nested = [&] { return mk_val<value_array_t>(std::vector<value>{mk_val<value_array_t>(std::vector<value>{i(1)})}); };
    // Every call to nested builds new arrays, so the two operands share no inner array, and ==
    // gives false although both read [[1]].
    EXPECT_FALSE(*nested() == *nested());
    EXPECT_FALSE(*mk_val<value_array_t>(std::vector<value>{i(1)}) == *mk_val<value_tuple_t>(std::vector<value>{i(1)}));
    EXPECT_TRUE(*mk_val<value_none_t>() == *mk_val<value_none_t>());

    // value_compare is a separate relation with looser rules than ==: the number 1 equals the text
    // "1".
    EXPECT_TRUE(value_compare(i(1), s("1"), value_compare_op::eq));
    // Two strings are ordered as text, so "2" comes after "10". The same digits as integers, on
    // the next line, compare by size.
    EXPECT_FALSE(value_compare(s("2"), s("10"), value_compare_op::lt));
    EXPECT_TRUE(value_compare(i(2), i(10), value_compare_op::lt));
    // With none on either side the answer is false for eq and for ne alike, so ne must not be
    // treated as the negation of eq. The == operator above does find none equal to none.
    EXPECT_FALSE(value_compare(mk_val<value_none_t>(), mk_val<value_none_t>(), value_compare_op::eq));
    EXPECT_FALSE(value_compare(i(1), mk_val<value_none_t>(), value_compare_op::ne));
    EXPECT_THROW(value_compare(mk_val<value_bool_t>(true), mk_val<value_bool_t>(false), value_compare_op::gt),
                 std::runtime_error);
    // Beyond 2^53 a double cannot hold every integer, and the float form of such a value is set to
    // infinity. value_compare then sees two infinities and calls them equal, while == still tells
    // the integers apart.
    auto big = i((1LL << 53) + 1);
    EXPECT_TRUE(std::isinf(big->float_value));
    EXPECT_TRUE(value_compare(big, i((1LL << 53) + 3), value_compare_op::eq));
    EXPECT_FALSE(*big == *i((1LL << 53) + 3));
}

TEST(Values, ObjectsArraysAndArguments) {
    auto obj = mk_val<value_object_t>();
    obj->insert("a", mk_val<value_int_t>(1));
    obj->insert("b", mk_val<value_int_t>(2));
    // Inserting an existing key replaces its value and keeps its place, so a stays in front of b.
    obj->insert("a", mk_val<value_int_t>(3));
    EXPECT_EQ(obj->as_string().str(), "{'a': 3, 'b': 2}");
    auto numbers = mk_val<value_object_t>();
    numbers->insert(mk_val<value_int_t>(1), mk_val<value_string_t>(std::string("x")));
    // 1.0 finds the entry of 1. The first key stays and the value changes, which gives {1: 'y'}.
    numbers->insert(mk_val<value_float_t>(1.0), mk_val<value_string_t>(std::string("y")));
    EXPECT_EQ(numbers->as_string().str(), "{1: 'y'}");
    // An array cannot be a key, and even asking for one throws. A tuple can, so the lookup below
    // just answers false.
    EXPECT_THROW(obj->has_key(mk_val<value_array_t>()), std::runtime_error);
    auto tuple_key = mk_val<value_tuple_t>(std::vector<value>{mk_val<value_int_t>(1), mk_val<value_int_t>(2)});
    EXPECT_FALSE(obj->has_key(tuple_key));
    EXPECT_THROW(obj->at(mk_val<value_string_t>(std::string("zz"))), std::runtime_error);

    auto arr = mk_val<value_array_t>(std::vector<value>{mk_val<value_int_t>(1), mk_val<value_int_t>(2), mk_val<value_int_t>(3)});
    EXPECT_EQ(arr->at(-1)->as_int(), 3);
    try {
        // Negative indexes have the size added first: -4 + 3 = -1. The message therefore names -1
        // and not the index that was passed.
        arr->at(-4);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Index -1 out of bounds for array of size 3");
    }
    auto dflt = mk_val<value_none_t>();
    // The default comes back as the same object, not as a copy.
    EXPECT_EQ(arr->at(3, dflt), dflt);

    func_args a;
    // Position 0 is the value the filter is applied to, so the first real argument is at 1.
    a.args = {mk_val<value_int_t>(0), mk_val<value_kwarg_t>("indent", mk_val<value_int_t>(2))};
    EXPECT_EQ(a.get_kwarg_or_pos("indent", 1)->as_int(), 2);
    a.args = {mk_val<value_int_t>(0), mk_val<value_int_t>(4)};
    EXPECT_EQ(a.get_kwarg_or_pos("indent", 1)->as_int(), 4);
    // A keyword argument under another name is not taken for the positional one, although it sits
    // at index 1. The result is undefined instead of true.
    a.args = {mk_val<value_int_t>(0), mk_val<value_kwarg_t>("sort_keys", mk_val<value_bool_t>(true))};
    EXPECT_TRUE(a.get_kwarg_or_pos("indent", 1)->is_undefined());
    a.func_name = "f";
    try {
        // Index 5 needs six arguments. Keyword arguments are included in the number the message
        // reports.
        a.get_pos(5);
        FAIL();
    } catch (const raised_exception& e) {
        EXPECT_STREQ(e.what(), "Function 'f' expected at least 6 arguments, got 2");
    }
}

TEST(Context, RootAndChildScopes) {
    context root("src");
    std::string names;
    for (const auto& [k, v] : root.variables->entries) names += k->as_string().str() + ",";
    // Both spellings of each constant are ordinary variables in the root scope, and entries keep
    // the order of insertion.
    EXPECT_EQ(names, "true,True,false,False,none,None,");
    root.set_val("x", mk_val<value_array_t>());
    context child(root);
    // A child starts with the same objects as its parent, compared here by pointer.
    EXPECT_EQ(child.get_val("x"), root.get_val("x"));
    // Assignment rebinds the name in the child and leaves the parent's array alone.
    child.set_val("x", mk_val<value_int_t>(2));
    EXPECT_TRUE(is_val<value_array_t>(root.get_val("x")));
    context other(root);
    // Changing the shared array itself is visible in the parent. A fresh child is used because x
    // in the first one is now an integer.
    std::static_pointer_cast<value_array_t>(other.get_val("x"))->push_back(mk_val<value_int_t>(1));
    EXPECT_EQ(root.get_val("x")->items.size(), 1u);
    EXPECT_EQ(root.get_val("nope")->type(), "Undefined (hint: 'nope')");
    // Scopes of one render share its start time.
    EXPECT_EQ(child.start_time, root.start_time);
}

TEST(JsonBridge, MarksAndConversions) {
    // The ordered JSON type keeps the keys as written, which the checks by entry index rely on.
    auto doc = nlohmann::ordered_json::parse(R"({"k": "v", "n": 1.0, "u": 18446744073709551615})");
    value v = from_json(doc, true);
    EXPECT_TRUE(v->entries[0].second->string_value.parts[0].is_input);
    // Values are marked as input, while keys are not.
    EXPECT_FALSE(v->entries[0].first->string_value.parts[0].is_input);
    EXPECT_TRUE(is_val<value_float_t>(v->entries[1].second));
    // 2^64 - 1 does not fit a signed 64-bit integer and turns into -1.
    EXPECT_EQ(v->entries[2].second->as_int(), -1);
    // 1.0 is a float value, yet the JSON text shows it as 1.
    EXPECT_EQ(value_to_json(v, -1, ", ", ": ", false), "{\"k\": \"v\", \"n\": 1, \"u\": -1}");
    context ctx("");
    // There are no names to bind in an array, so the top level has to be an object.
    EXPECT_THROW(global_from_json(ctx, nlohmann::ordered_json::parse("[1]"), true), std::runtime_error);
}

TEST(InputMarking, CarriedThroughStringOperations) {
    const char* msgs = R"(["hello", "a b"])";
    // The slice "ello" and the following "hello" are both input and merge into one part, while the
    // literal x keeps the template mark.
    EXPECT_EQ(render_marked("A{{ messages[0] | upper }}B{{ messages[0][1:] }}{{ messages[0] ~ 'x' }}", msgs),
              "T:A|I:HELLO|T:B|I:ellohello|T:x|");
    // Of the split pieces the last one keeps the input mark. The first comes out as template text
    // and so merges with the semicolon.
    EXPECT_EQ(render_marked("{% for p in messages[1].split(' ') %}{{ p }};{% endfor %}", msgs), "T:a;|I:b|T:;|");
    // format, join and tojson each build new text without the mark, and so everything here ends up
    // in one template part.
    EXPECT_EQ(render_marked("{{ '{}!'.format(messages[0]) }}|{{ messages | join(',') }}|{{ messages[0] | tojson }}", msgs),
              "T:hello!|hello,a b|\"hello\"|");
    // The filters turn hello into heLLo and then Hello with the mark kept. The length is a number,
    // so its digits count as template text.
    EXPECT_EQ(render_marked("{{ messages[0] | replace('l', 'L') | trim | capitalize }}{{ messages[0] | length }}", msgs),
              "I:Hello|T:5|");
}

TEST(RenderBudget, EndingARenderBreaksReferenceCycles) {
    std::weak_ptr<value_t> watched;
    {
        render_budget budget(1 << 20);
        render_budget::scope active(budget);
        auto list = mk_val<value_array_t>();
        // The list now owns a reference to itself, so dropping the local pointer cannot free it by
        // reference counting alone.
        std::static_pointer_cast<value_array_t>(list)->push_back(list);  // holds itself
        auto obj = mk_val<value_object_t>();
        obj->insert("self", obj);
        // A weak pointer observes the list without keeping it alive. It is declared outside the
        // block so that it can be asked after the budget is gone.
        watched = list;
    }
    // Locals go in reverse order: the two pointers, the scope, then the budget. The expired
    // pointer shows that the cycle was broken along the way.
    EXPECT_TRUE(watched.expired());

    render_budget small(100);
    render_budget::scope active(small);
    // Creating a value is charged to the active budget, so 200 characters against 100 throw in
    // mk_val itself, without any template running.
    EXPECT_THROW(mk_val<value_string_t>(std::string(200, 'x')), std::runtime_error);
}

}  // namespace value_test
