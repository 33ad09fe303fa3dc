// Expressions and statements, rendered through the public interface: each
// case gives the template and either its output or the cause of its error.
#include <gtest/gtest.h>

#include <string>

#include "render_helper.h"

using jinja_test::Case;
using jinja_test::run_cases;

// A case ending in true expects an error and gives its cause; the others give the rendered text.
// {{ 0 and f() }} shows two rules at once: the right side is not evaluated once the left decides,
// and the result is the operand 0, not a boolean.
TEST(Evaluate, Operators) {
    // Division gives a float even between integers, so 7 / 2 is 3.5 and 1 / 0 is inf, while modulo
    // by zero is an error. The remainder takes the sign of the left side: -7 % 3 is -1, where
    // Python gives 2. Integer results past 64 bits stop at the nearest end: 9223372036854775807 +
    // 1 stays as it is. None and undefined add nothing to a string but are refused beside a
    // number, and 1 in U is False while U in [1] is an error.
    const Case cases[] = {
        {"{{ x or 'default' }}", "default"},
        {"{% set x = '' %}{{ x or 'default' }}", "default"},
        {"{{ 0 and f() }}", "0"},
        {"{{ 7 / 2 }}|{{ -7 % 3 }}|{{ 7.5 % 2 }}|{{ 1 / 0 }}|{{ 2 + 3.0 }}|{{ 2 * 3 }}", "3.5|-1|1.5|inf|5.0|6"},
        {"{{ 0.0000001 }}|{{ 1 / 3 }}|{{ 2.0 }}|{{ 0.1 + 0.2 }}", "0.0|0.333333|2.0|0.3"},
        {"{{ 10 - 2.5 }}|{{ 9223372036854775807 + 1 }}|{{ 0 - 9223372036854775807 - 9 }}",
         "7.5|9223372036854775807|-9223372036854775808"},
        {"{{ 'a' ~ 1 }}|{{ 'a' + none }}|{{ none ~ 'b' }}|{{ 'a' + U }}", "a1|a|b|a"},
        {"{{ 1 ~ 2 }}", "Unknown operator \"~\" between Integer and Integer", true},
        {"{{ none + 1 }}", "Cannot perform operation on null values", true},
        {"{{ U + 1 }}", "Cannot perform operation + on undefined values", true},
        {"{{ 'b' in 'abc' }}|{{ 1 in [1, 2] }}|{{ 'k' in {'k': 1} }}|{{ 1 in U }}|{{ 1 not in U }}",
         "True|True|True|False|True"},
        {"{{ U in [1] }}", "Cannot perform operation in on undefined values", true},
        {"{{ 'a' < 'b' }}", "Unknown operator \"<\" between String and String", true},
        {"{{ true + 1 }}", "Unknown operator \"+\" between Boolean and Integer", true},
        {"{{ [1] in [[1]] }}", "Unknown operator \"in\" between Array and Array", true},
        {"{{ [1] + (2, 3) }}|{{ 1 == 1.0 }}|{{ 1 != 2 }}|{{ 'a' == 'a' }}", "123|True|True|True"},
        {"{{ 5 % 0 }}", "Modulo by zero", true},
        {"{{ 5.0 % 0.0 }}", "Modulo by zero", true},
        {"{{ 0 - 3 }}|{{ 0 - 2.5 }}|{{ not 0 }}|{{ not not 'a' }}", "-3|-2.5|True|True"},
        {"{{ 1 if false else 2 }}|{{ 1 if false }}|{{ 3 if true }}", "2||3"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

// Reading a member that is not there gives undefined, not an error, as with [1, 2][5] and (1).x;
// an index or key of an unsuitable type does raise one. Negative indexes count from the end in
// arrays but give undefined in strings. With a key named items, d['items'] reads the stored 5 and
// d.items reads the built-in method.
TEST(Evaluate, MemberAccessAndCalls) {
    // A filter written as a bare name and one written as a call differ for a type that lacks it:
    // 42 | upper passes 42 through, 42 | upper() is an error. In the last case none, the undefined
    // name and the object print nothing, and the array prints its items without brackets or
    // commas.
    const Case cases[] = {
        {"{{ [1, 2][-1] }}|{{ [1, 2][5] is defined }}|{{ 'abc'[-1] is defined }}|{{ 'abc'[1] }}", "2|False|False|b"},
        {"{% set d = {'items': 5} %}{{ d['items'] }}|{{ d.items is callable }}", "5|True"},
        {"{{ U.attr is defined }}", "False"},
        {"{{ U() }}", "Callee is not a function: got Undefined (hint: 'U')", true},
        {"{{ 42 | upper }}|{{ ' x ' | trim }}|", "42|x|"},
        {"{{ 42 | upper() }}", "Unknown (built-in) filter 'upper' for type Integer", true},
        {"{{ [1][true] }}", "Cannot access property with non-string/non-number: got Boolean", true},
        {"{{ (1).x is defined }}", "False"},
        {"{{ (1)[none] }}", "Cannot access property with non-string: got None", true},
        {"{{ {}[[[1]]] }}", "Type: Array is not allowed as object key", true},
        {"{{ [1, 2, 3][1:] }}|{{ 'hello'[::-1] }}|{{ 'hello'[1:3] }}", "23|olleh|el"},
        {"{{ range(3)[::0] }}", "slice step cannot be zero", true},
        {"{{ x(k=1) }}", "Callee is not a function: got Undefined (hint: 'x')", true},
        {"{{ f(1=2) }}", "Keyword argument key must be identifiers", true},
        {"{{ f(*[1]) }}", "cannot exec SpreadExpression", true},
        {"{{ {}[[1]] }}", "Object key of unhashable type: Array", true},
        {"{{ 1 is foo }}", "Unknown test 'foo'", true},
        {"{{ 1 | nosuch }}", "Unknown (built-in) filter 'nosuch' for type Integer", true},
        {"{{ x.0 }}", "Static member property must be an identifier", true},
        {"{{ none }}{{ undefined_name }}{{ {'a': 1} }}|{{ [1, 'a'] }}", "|1a"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

// The else branch depends on whether an iteration ran to its end, not on whether the list was
// empty. Over [1] with continue none does, so E is printed; over [1,2] with break in the second
// round the first has finished, so nothing is.
TEST(Evaluate, Loops) {
    // A loop has one scope of its own, shared by its rounds. With n = 0 outside, the first round
    // sets 0 + 1 = 1, the second sees that 1 and sets 3, and the outer n is still 0 afterwards:
    // 130. A namespace member or an append changes the outer object itself and so outlives the
    // loop. An if on the for line filters first, so loop.index and loop.length count the two even
    // items, not the four given.
    const Case cases[] = {
        {"{% for x in [] %}a{% else %}b{% endfor %}", "b"},
        {"{% for x in U %}a{% else %}b{% endfor %}", "b"},
        {"{% for x in 'ab' %}{% endfor %}", "Expected iterable or object type in for loop: got String", true},
        {"{% for x in [1,2,3] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% endfor %}", "1"},
        {"{% for x in [1,2,3] %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% endfor %}", "13"},
        {"{% for x in [1] %}{% continue %}{% else %}E{% endfor %}", "E"},
        {"{% for x in [1,2] %}{% if loop.index == 2 %}{% break %}{% endif %}{% else %}E{% endfor %}", ""},
        {"{% for x in [1,2,3,4] if x is even %}{{ loop.index }}/{{ loop.length }};{% endfor %}", "1/2;2/2;"},
        {"{% for k in {'a': 1, 'b': 2} %}{{ k }}{% endfor %}", "ab"},
        {"{% for k, v in {'a': 1} %}{{ k }}={{ v }}{% endfor %}", "a=1"},
        {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", "Too many items to unpack", true},
        {"{% for a, b in [[1]] %}{% endfor %}", "Too few items to unpack", true},
        {"{% for a, b in [1] %}{% endfor %}", "Cannot unpack non-iterable type: Integer", true},
        {"{% for 1 in [1] %}{% endfor %}", "Invalid loop variable(s): IntegerLiteral", true},
        {"{% for a.b in [1] %}{% endfor %}", "Expected 'in'", true},
        {"{% for x in ['a','b','c'] %}{{ loop.previtem is defined }}{{ loop.nextitem }}{{ loop.revindex0 }}"
         "{{ loop.first }}{{ loop.last }};{% endfor %}",
         "Falseb2TrueFalse;Truec1FalseFalse;True0FalseTrue;"},
        {"{% for x in [1] %}{{ loop.length }}{{ loop.items is defined }}{% endfor %}", "1False"},
        {"{% set n = 0 %}{% for x in [1,2] %}{% set n = n + x %}{{ n }}{% endfor %}{{ n }}", "130"},
        {"{% set ns = namespace(n=0) %}{% for x in [1,2] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}", "3"},
        {"{% set l = [] %}{% for x in [1,2] %}{{ l.append(x) and '' }}{% endfor %}{{ l }}", "12"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

// The block form of set stores its rendered body as a string, so a{{ 1 }} becomes a1 with length
// 2. A macro body looks up outer names when it is called, not when it is defined: y is 2 by the
// time m() runs. True is an ordinary name here and can be assigned.
TEST(Evaluate, SetMacroFilterBlocks) {
    // Arguments are matched to parameters by place. In m(1, 7, c=5) the keyword stands in the
    // place of c and gives 175; in m(1, c=5) it stands in the place of b, so b prints nothing and
    // c keeps its default: 13.
    const Case cases[] = {
        {"{% set x %}a{{ 1 }}{% endset %}{{ x }}|{{ x | length }}", "a1|2"},
        {"{% set a, b = 1, 2 %}{{ b }}{{ a }}", "21"},
        {"{% set a, b = [1] %}", "Too few items to unpack in set", true},
        {"{% set a, b = 1 %}", "Cannot unpack non-iterable type in set: Integer", true},
        {"{% set a, b.c = 1, 2 %}", "Cannot unpack to non-identifier in set: MemberExpression", true},
        {"{% set x[0] = 1 %}", "Cannot assign to computed member", true},
        {"{% set x = 1 %}{% set x.y = 1 %}", "Cannot assign to member of non-object", true},
        {"{% set 1 = 2 %}", "Invalid LHS inside assignment expression: IntegerLiteral", true},
        {"{% set True = 0 %}{{ True }}", "0"},
        {"{% macro m(a, b=2, c=3) %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ m(1) }}|{{ m(1, 5) }}|{{ m(1, c=5) }}",
         "123|153|13"},
        {"{% macro m(a, b=2, c=3) %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ m(1, 7, c=5) }}", "175"},
        {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}", "Not enough arguments provided to macro 'm'", true},
        {"{% macro 'm'() %}{% endmacro %}", "Macro name must be an identifier", true},
        {"{% macro m(1) %}{% endmacro %}{{ m(2) }}", "Invalid parameter type in macro 'm'", true},
        {"{% macro f(n) %}{% if n > 0 %}{{ n }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(3) }}", "321"},
        {"{% set y = 1 %}{% macro m() %}{{ y }}{% endmacro %}{% set y = 2 %}{{ m() }}", "2"},
        {"{% filter upper %}ab{{ 'c' }}{% endfilter %}", "ABC"},
        {"{% filter replace('a', 'b') %}aa{% endfilter %}", "bb"},
        {"{% call m() %}x{% endcall %}", "cannot exec CallStatement", true},
        {"{# note #}{% generation %}g{% endgeneration %}", "g"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(Evaluate, ErrorPositionReport) {
    // The position is that of the operator, not of the start of the expression: ~ is the sixth
    // character, counted from 1. The caret line has 8 spaces, 3 for the leading dots and 5 for the
    // characters before ~.
    auto r = jinja_test::render("{{ 1 ~ 2 }}");
    EXPECT_EQ(r.text,
              "\n------------\nWhile executing BinaryExpression at line 1, column 6 in source:\n"
              "...{{ 1 ~ 2 }}...\n        ^\nError: Unknown operator \"~\" between Integer and Integer");
    // Not-implemented errors carry no position.
    EXPECT_EQ(jinja_test::render("{{ [1] | unique }}").text, "NotImplemented: Array unique builtin not implemented");
}

TEST(Evaluate, InputMarksSurviveStringOperations) {
    // The rendered text is the same whatever the marks; marks are checked on
    // the gathered value in value_test. Here: text from input flows through.
    const char* msgs = R"([{"role":"user","content":"  Hello World  "}])";
    // The parentheses make split work on the filtered string. trim has to come before split, since
    // the separator is a single space and each outer space would otherwise add an empty item and
    // so an extra dash to the joined text.
    auto r = jinja_test::render("{{ (messages[0].content | trim | lower).split(' ') | join('-') }}", msgs);
    EXPECT_EQ(r.text, "hello-world");
}
