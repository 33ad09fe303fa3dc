// Global functions, tests and the filter tables of every type, as tables of
// templates with their output or the cause of their error.
#include <gtest/gtest.h>

#include <string>

#include "render_helper.h"

using jinja_test::Case;
using jinja_test::run_cases;

// Most array results go through the string filter because a bare array prints no brackets, which
// would make an empty range look like no output. The error text for range(2.5) contains the
// mangled name of a C++ type, so it depends on the compiler and standard library and changes if
// that type is renamed. A fractional end is accepted with two arguments and cut to an integer:
// range(0, 3.9) stops before 3.
TEST(Globals, FunctionsAndTests) {
    // The comparison tests follow rules of their own. '1' is eq(1) holds across types, none is not
    // eq to none, and lt compares strings as text, so '2' is not below '10', although the <
    // operator refuses strings. A zero divisor is no error in divisibleby: 0 passes and 10 does
    // not. 'odd' is test asks whether a test of that name exists. The strftime_now('%Y') case
    // checks the length alone because the year itself changes.
    const Case cases[] = {
        {"{{ range(5) | string }}|{{ range(2, 5) | string }}|{{ range(5, 0, -2) | string }}", "[0, 1, 2, 3, 4]|[2, 3, 4]|[5, 3, 1]"},
        {"{{ range(0) | string }}{{ range(3, 1) | string }}{{ range(0, 3.9) | string }}", "[][][0, 1, 2]"},
        {"{{ range(1, 10, 0) }}", "range() step argument must not be zero", true},
        {"{{ range(2.5) }}", "Function 'range' expected value of type NSt3__110shared_ptrIN5jinja11value_int_tEEE, got Float", true},
        {"{{ range() }}", "Function 'range' expected between 1 and 3 arguments, got 0", true},
        {"{{ 1 is eq(1.0) }}{{ '1' is eq(1) }}{{ none is eq(none) }}{{ 2 is lt(10) }}{{ '2' is lt('10') }}", "TrueTrueFalseTrueFalse"},
        {"{{ true is gt(false) }}", "Unsupported comparison operator for bool type", true},
        {"{{ '' is in('abc') }}{{ 'a' is in({'a': 1}) }}{{ 5 is in(U) }}", "TrueTrueFalse"},
        {"{{ 1 is in('abc') }}", "'in' test expects args[1] as string when args[0] is string, got args[1] as Integer", true},
        {"{{ 1 is in(5) }}", "'in' test expects iterable as first argument, got Integer", true},
        {"{{ [1] is in({}) }}", "Object key of unhashable type: Array", true},
        {"{{ {} is iterable }}{{ 'a' is iterable }}{{ U is sequence }}{{ (1, 2) is iterable }}{{ 1 is true }}{{ true is true }}",
         "FalseTrueTrueTrueFalseTrue"},
        {"{{ 10 is divisibleby(0) }}{{ 0 is divisibleby(0) }}{{ -3 is odd }}{{ 4 is even }}{{ 6 is divisibleby(3) }}",
         "FalseTrueTrueTrueTrue"},
        {"{{ 'odd' is test }}{{ 'foo' is test }}{{ 'ab' is lower }}{{ '1' is upper }}", "TrueFalseTrueTrue"},
        {"{{ 1.5 is number }}{{ true is number }}{{ none is none }}{{ x is undefined }}{{ range is callable }}",
         "TrueFalseTrueTrueTrue"},
        {"{{ 1 is sameas(1) }}", "NotImplemented: sameas test not implemented", true},
        {"{% set ns = namespace(a=1, b=2) %}{{ ns.keys() | string }}|{{ ns.b }}", "['a', 'b']|2"},
        {"{{ namespace(1) }}", "namespace() arguments must be kwargs", true},
        {"{{ strftime_now('') }}", "strftime_now: failed to format time", true},
        {"{{ strftime_now('%Y') | length }}", "4"},
        {"{{ raise_exception() }}", "Function 'raise_exception' expected between 1 and 999 arguments, got 0", true},
    };
    run_cases(std::begin(cases), std::end(cases));
}

// tojson works as a filter and as a global function. Its first plain argument after the value is
// ensure_ascii, not indent, which is why tojson(2) is refused and indent has to be given by name.
// An undefined value inside an array is written as null, while U | tojson in the last test of this
// file is an error, since undefined has no such filter.
TEST(JsonBridge, ToJson) {
    // Floats are written with six significant digits and no forced fraction: 1.0 becomes 1 and
    // 1234567.0 becomes 1.23457e+06, whereas printing 2.0 directly gives 2.0. Keys keep their
    // insertion order unless sort_keys is set, and then capitals come first. indent=0 still breaks
    // lines, just without leading spaces. A separators list may be short: [';'] replaces the item
    // separator and leaves the one after keys, and [] leaves both.
    const Case cases[] = {
        {"{{ {'a': 1, 'b': 'x'} | tojson }}", "{\"a\": 1, \"b\": \"x\"}"},
        {"{{ tojson([1.0, 0.5, 1234567.0, 0.00001, none, U, true]) }}", "[1, 0.5, 1.23457e+06, 1e-05, null, null, true]"},
        {"{{ [1, 2] | tojson(indent=0) }}", "[\n1,\n2\n]"},
        {"{{ {'k': [1, 2]} | tojson(indent=2) }}", "{\n  \"k\": [\n    1,\n    2\n  ]\n}"},
        {"{{ {'b': 1, 'a': 2, 'B': 3} | tojson(sort_keys=true) }}", "{\"B\": 3, \"a\": 2, \"b\": 1}"},
        {"{{ {'a': [1, 2]} | tojson(separators=[';']) }}", "{\"a\": [1;2]}"},
        {"{{ {'a': 1} | tojson(separators=[]) }}", "{\"a\": 1}"},
        {"{{ ('a\\t\"' ~ '\\n') | tojson }}", "\"a\\t\\\"\\n\""},
        {"{{ 1 | tojson(ensure_ascii=false) }}", "1"},
        {"{{ 1 | tojson(2) }}", "NotImplemented: tojson ensure_ascii=true not implemented", true},
        {"{{ tojson(range) }}", "null"},
        {"{{ 5 | string }}|{{ 2.5 | string }}|{{ 2 | float }}|{{ true | string }}", "5|2.5|2.0|True"},
    };
    run_cases(std::begin(cases), std::end(cases));
    // Strings arrive as input; the unsigned number above 2^63 wraps.
    auto r = jinja_test::render("{{ messages[0] | tojson }}", R"([{"s":"caf\u00e9\u0001","n":18446744073709551615}])");
    // 18446744073709551615 is 2^64 - 1, all 64 bits set, which read as a signed number is -1. The
    // accented letter leaves as its two UTF-8 bytes, while the control character is escaped again.
    EXPECT_EQ(r.text, "{\"s\": \"caf\xC3\xA9\\u0001\", \"n\": -1}");
}

// Lengths are counted in bytes, so the two-byte letter has length 2. The value in front of the bar
// counts as an argument, so 'a' | default reports one argument where at least two are expected.
// default replaces none and undefined, but an empty string only when its second argument is true.
TEST(StringFilters, Table) {
    // split without an argument cuts at single spaces, so two in a row leave an empty item between
    // them. replace does not scan its own output: 'aaa' with a to aa gives six letters, not an
    // endless growth. In format an explicit index does not move the automatic counter: '{}{0}{}'
    // takes a, a, b. int reads leading digits, so 42abc is 42, and 3000000000, above the 32-bit
    // maximum of 2147483647, gives 0. strip arguments are sets of characters, not prefixes. indent
    // skips the first line and blank lines unless told otherwise.
    const Case cases[] = {
        {"{{ 'a,b,,c' | split(',') | tojson }}", "[\"a\", \"b\", \"\", \"c\"]"},
        {"{{ 'a,b,c'.split(',', 1) | tojson }}|{{ 'a,b,c'.rsplit(',', 1) | tojson }}|{{ 'a,b'.split(',', 0) | tojson }}",
         "[\"a\", \"b,c\"]|[\"a,b\", \"c\"]|[\"a,b\"]"},
        {"{{ 'x y' | split | tojson }}|{{ ' x' | split | tojson }}|{{ 'a  b' | split | tojson }}",
         "[\"x\", \"y\"]|[\"\", \"x\"]|[\"a\", \"\", \"b\"]"},
        {"{{ 'abc'.split('') }}", "split() separator must not be empty", true},
        {"{{ 'abc'.rsplit('') }}", "rsplit() separator must not be empty", true},
        {"{{ '{} and {}'.format(1, 2) }}|{{ '{1}{0}'.format('a', 'b') }}|{{ '{}{0}{}'.format('a', 'b') }}", "1 and 2|ba|aab"},
        {"{{ '{{}}'.format() }}|{{ 'a}b'.format() }}", "{}|a}b"},
        {"{{ '{x}'.format(1) }}", "NotImplemented: format() only supports positional {} / {N} fields", true},
        {"{{ '{' | format }}", "format() unbalanced '{' in template string", true},
        {"{{ '{}'.format() }}", "format() missing positional argument 0", true},
        {"{{ 'aaa' | replace('a', 'aa') }}|{{ 'aaa' | replace('a', 'b', 0) }}|{{ 'ab' | replace('', '-') }}", "aaaaaa|bbb|-a-b-"},
        {"{{ 'aaa' | replace('a', 'b', 2) }}", "NotImplemented: String replace with count argument not implemented", true},
        {"{{ '42abc' | int }}|{{ 'abc' | int(default=7) }}|{{ 'ff' | int(base=16) }}|{{ '3000000000' | int }}", "42|7|255|0"},
        {"{{ '1e3' | float }}|{{ 'x' | float }}|{{ ' 0x1p4' | float }}", "1000.0|0.0|16.0"},
        {"{{ 'hello'[1:3] }}|{{ 'hello'[-3:] }}|{{ 'hello'[4:1:-1] }}|{{ 'hello' | slice(2) }}|{{ 'hello' | slice(1, 3) }}",
         "el|llo|olleh|he|el"},
        {"{{ 'hello'[::0] }}", "slice step cannot be zero", true},
        {"{{ 'a\\n\\nb' | indent(2) }}|{{ 'a\\n\\nb' | indent(2, blank=true) }}|{{ 'a\\nb\\n' | indent(2) }}|{{ '\\nb' | indent('>') }}",
         "a\n\n  b|a\n  \n  b|a\n  b\n|\n>b"},
        {"{{ 'x' | indent(first=true) }}|{{ '' | indent }}", "    x|"},
        {"{{ 'abc' | length }}|{{ '\xC3\xA9' | length }}", "3|2"},
        {"{{ none | default('x') }}|{{ U | default('x') }}|{{ '' | default('x') }}|{{ '' | default('x', true) }}", "x|x||x"},
        {"{{ 'a' | default }}", "Function 'default' expected between 2 and 3 arguments, got 1", true},
        {"{{ 'abc' | join }}", "NotImplemented: String join builtin not implemented", true},
        {"{{ 'hELLO wORLD' | capitalize }}|{{ 'hello   big\\tworld' | title }}|{{ 'aB' | upper }}{{ 'aB' | lower }}",
         "Hello world|Hello   Big\tWorld|ABab"},
        {"{{ 'xxyaxy'.lstrip('xy') }}|{{ 'xxyaxy'.rstrip('xy') }}|{{ '  a  '.strip() }}|{{ 'abc'.strip('') }}", "axy|xxya|a|abc"},
        {"{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith('bc') }}{{ 'abc'.startswith('') }}{{ 'a'.endswith('ab') }}",
         "TrueTrueTrueFalse"},
        {"{{ 'x' | wordcount }}", "Unknown (built-in) filter 'wordcount' for type String", true},
        {"{{ ('{\"a\": [1, \"b\"]}' | from_json).a[1] }}", "b"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

// Filters are looked up by the type of the value, so one name can exist for strings and be unknown
// for None, Object or Integer. Undefined is more lenient than None: U | length is 0 and none |
// length is an error. Tuples refuse append, and slicing or reversing one gives a tuple again.
TEST(OtherFilters, Table) {
    // 0.0 / 0.0 is NaN, which compares false with every number, so no sorted order is defined for
    // it; that case checks only that all five items survive. append and pop change the list
    // itself, so the order of the expressions matters: [1, 2, 3] grows to 4 items, loses the 4,
    // then the 1, and ends as [2, 3]. A negative pop index has the size added before the range
    // check, so -5 on two items is reported as -3. dictsort returns an object, not a list of
    // pairs, which is why ['b'] can be read from it.
    const Case cases[] = {
        {"{{ [3, 1, 2] | sort | string }}|{{ [3, 1, 2] | sort(reverse=true) | string }}", "[1, 2, 3]|[3, 2, 1]"},
        {"{{ [{'age': 3}, {'age': 1}] | sort(attribute='age') | map(attribute='age') | join(',') }}", "1,3"},
        {"{{ [[2, 'b'], [1, 'a']] | sort(attribute=0) | string }}", "[[1, 'a'], [2, 'b']]"},
        {"{{ [{'a': 1}, 2] | sort(attribute='a') }}",
         "sort: unsupported object attribute comparison between Integer and Object", true},
        {"{{ [1.0, 0.0 / 0.0, 3.0, 0.0 / 0.0, 2.0] | sort | length }}", "5"},
        {"{% set m = [{'role': 'system'}, {'role': 'user'}] %}{{ m | selectattr('role', 'equalto', 'system') | length }}"
         "{{ (m | rejectattr('role', 'equalto', 'system') | first).role }}",
         "1user"},
        {"{{ [1, 2, 3] | select('equalto', 2) | string }}|{{ [1, 2, 3] | reject('odd', 0) | string }}", "[2]|[2]"},
        {"{{ [{'active': true}, {'active': false}, {}] | selectattr('active') | length }}", "1"},
        {"{{ [{'role': 'a'}] | selectattr('role', 'defined') }}", "selectattr: unknown test 'role'", true},
        {"{{ ['a'] | selectattr('x') }}", "selectattr: item is not an object", true},
        {"{{ [{'name': 'a'}, {}] | map(attribute='name', default='-') | join(',') }}|{{ [[1, 2]] | map(attribute=1) | string }}",
         "a,-|[2]"},
        {"{{ [1, 2] | map('string') }}", "NotImplemented: map: filter-mapping not implemented", true},
        {"{{ ['a', 'b'] | join(', ') }}|{{ [{'n': 'x'}, {'n': 'y'}] | join(',', attribute='n') }}|{{ [1, 2.5] | join('-') }}",
         "a, b|x,y|1-2.5"},
        {"{{ [[1]] | join }}", "join() can only join arrays of strings or numerics", true},
        {"{% set x = [1, 2, 3] %}{{ x.append(4) | length }}|{{ x.pop() }}|{{ x.pop(0) }}|{{ x | string }}", "4|4|1|[2, 3]"},
        {"{{ (1, 2).append(3) }}", "Attempting to modify immutable type", true},
        {"{{ [].pop() }}", "Index -1 out of bounds for array of size 0", true},
        {"{{ [1, 2].pop(-5) }}", "Index -3 out of bounds for array of size 2", true},
        {"{{ [1, 2, 3][1:] | string }}|{{ [1, 2, 3][::-1] | string }}|{{ (1, 2, 3)[1:] | string }}|{{ [1, 2, 3] | slice(2) | string }}",
         "[2, 3]|[3, 2, 1]|(2, 3)|[1, 2]"},
        {"{{ [] | first is defined }}{{ [] | last is defined }}|{{ [1, 2] | length }}|{{ ([1, 2] | list) == [1, 2] }}",
         "FalseFalse|2|True"},
        {"{{ (1, 'a') | string }}|{{ [1, 'a', none, true] | string }}|{{ ['it\\'s'] | string }}",
         "(1, 'a')|[1, 'a', None, True]|[\"it's\"]"},
        {"{{ (1, 2) | reverse | string }}|{{ [1, 2] | reverse | string }}", "(2, 1)|[2, 1]"},
        {"{% set d = {'b': 2, 'a': 1} %}{{ d.get('k') is none }}|{{ d.get('k', 5) }}|{{ d | dictsort | string }}|"
         "{{ d | dictsort(by='value', reverse=true) | string }}|{{ d.items() | string }}|{{ (d | dictsort)['b'] }}",
         "True|5|{'a': 1, 'b': 2}|{'b': 2, 'a': 1}|[('b', 2), ('a', 1)]|2"},
        {"{{ {} | default(1) }}", "Unknown (built-in) filter 'default' for type Object", true},
        {"{{ {'a': 1} | join }}", "NotImplemented: object join not implemented", true},
        {"{{ (0 - 5) | abs }}|{{ 3.7 | int }}|{{ (0 - 3.7) | int }}|{{ true | int }}|{{ (0 - 2.5) | abs }}", "5|3|-3|1|2.5"},
        {"{{ 5 | int }}", "Unknown (built-in) filter 'int' for type Integer", true},
        {"{{ none | string }}|{{ none | map(attribute='x') | string }}|{{ none | selectattr('x') | string }}|{{ none | default('v') }}",
         "None|[]|[]|v"},
        {"{{ none | length }}", "Unknown (built-in) filter 'length' for type None", true},
        {"{{ U | length }}|{{ U | upper }}|{{ U | first is defined }}|{{ U | sort | string }}", "0||False|[]"},
        {"{{ U | tojson }}", "Unknown (built-in) filter 'tojson' for type Undefined (hint: 'U')", true},
        {"{{ range | length }}", "No builtins available for type Function", true},
    };
    run_cases(std::begin(cases), std::end(cases));
}
