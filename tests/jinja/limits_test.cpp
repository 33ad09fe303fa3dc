// Templates come from downloaded model folders: hostile ones must end in a
// clear error, never a crash, a hang or an exhausted machine.
#include <gtest/gtest.h>

#include <string>

#include "render_helper.h"

namespace limits_test {

// Renders and expects a failure whose text contains `needle`.
void expect_refused(const std::string& tmpl, const std::string& needle, const char* messages = "[]") {
    // When a render fails, r.text holds the error, so the needle is searched in the error and
    // never in output. ASSERT_FALSE returns from this helper alone, so the later expectations of
    // the calling test still run. A render that wrongly succeeds reports its size rather than its
    // text, which could be huge.
    auto r = jinja_test::render(tmpl, messages);
    ASSERT_FALSE(r.ok) << tmpl.substr(0, 200) << " rendered " << r.text.size() << " bytes";
    EXPECT_NE(r.text.find(needle), std::string::npos) << tmpl.substr(0, 200) << "\n" << r.text.substr(0, 400);
}

// A tuple doubled 40 times: 2^40 leaves, shared.
const std::string doubled =
    "{% set ns = namespace(x=(1, 2)) %}{% for i in range(40) %}{% set ns.x = (ns.x, ns.x) %}{% endfor %}"
    "{% set x = ns.x %}";

TEST(Limits, RecursionLoopsAndRanges) {
    expect_refused("{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}", "Macro recursion limit exceeded (100 nested calls)");
    // The outer range is exactly at the item limit and the inner one is far below it, so neither
    // range is refused. The 10,000,000 iterations they ask for together trip the loop counter.
    expect_refused("{% for i in range(100000) %}{% for j in range(100) %}{% endfor %}{% endfor %}",
                   "Loop iteration limit exceeded (200000 iterations per render)");
    expect_refused("{{ range(100001) | length }}", "range() result too large (more than 100000 items)");
    // The span is 2^64 - 2, which does not fit a signed 64-bit count. It must be refused as too
    // large, not wrapped into a small or negative length.
    expect_refused("{{ range(0 - 9223372036854775807, 9223372036854775807) | length }}", "range() result too large");
    EXPECT_EQ(jinja_test::render("{{ range(100000) | length }}").text, "100000");
    // With a step of 2^62 the items are -(2^63 - 1), -(2^62 - 1), 1 and 2^62 + 1. The next
    // addition would pass the largest 64-bit integer, so counting has to stop without computing
    // it.
    EXPECT_EQ(jinja_test::render("{{ range(0 - 9223372036854775807, 9223372036854775807, 4611686018427387904) | length }}")
                  .text,
              "4");
}

TEST(Limits, TextGrowth) {
    // Doubling one character 64 times would take 2^64 bytes, so the limit has to act while the
    // text is being built.
    expect_refused("{% set s = 'x' %}{% for i in range(64) %}{% set s = s ~ s %}{% endfor %}{{ s }}",
                   "Template text limit exceeded");
    // Each round turns one 'a' into ten, so growth inside a filter has to count as well as growth
    // by the ~ operator.
    expect_refused("{% set s = 'aaaaaaaaaa' %}{% for i in range(20) %}{% set s = s | replace('a', 'aaaaaaaaaa') %}"
                   "{% endfor %}",
                   "Template text limit exceeded");
    expect_refused("{{ 'a\\nb' | indent(10000000000) }}", "Template text limit exceeded");
    // List growth runs into the same limit as text, with the same message.
    expect_refused("{% set l = [1] %}{% for i in range(64) %}{% set l = l + l %}{% endfor %}",
                   "Template text limit exceeded");
}

TEST(Limits, SharedValuesCannotExplodeWalks) {
    // The value takes little memory because both halves of a tuple are the same object, but a walk
    // that follows both halves doubles its work at each level. The needle is kept short because it
    // does not matter which limit stops the walk.
    expect_refused(doubled + "{{ x }}", "limit exceeded");
    expect_refused(doubled + "{{ x | tojson }}", "limit exceeded");
    expect_refused(doubled + "{{ x | string }}", "limit exceeded");
    // Comparing a value with itself is refused too.
    expect_refused(doubled + "{{ x == x }}", "limit exceeded");
    expect_refused(doubled + "{{ {x: 1} }}", "limit exceeded");
}

TEST(Limits, DeepAndCyclicValues) {
    auto nested = [](int depth) {
        // Each iteration wraps the previous list in a new one, so depth 2 gives [[[]]].
        return "{% set ns = namespace(x=[]) %}{% for i in range(" + std::to_string(depth) +
               ") %}{% set ns.x = [ns.x] %}{% endfor %}{% set x = ns.x %}";
    };
    // Building is not bound by the 512 levels; that limit meets code that walks the value. Here
    // nothing prints x, so the test is about freeing 100000 nested lists.
    EXPECT_EQ(jinja_test::render(nested(100000) + "ok").text, "ok");  // released without deep recursion
    const std::string deep = nested(2000);
    expect_refused(deep + "{{ x | tojson }}", "Value nesting limit exceeded (512 levels)");
    expect_refused(deep + "{{ x }}", "Value nesting limit exceeded (512 levels)");
    // The list contains itself, so printing it would never reach a leaf and the depth limit is
    // what ends the walk.
    expect_refused("{% set a = [] %}{{ a.append(a) | length }}{{ a }}", "Value nesting limit exceeded");
    expect_refused("{% set d = {} %}{% set d.self = d %}{{ d | tojson }}", "Value nesting limit exceeded");
    // A cycle that is never walked is no error.
    EXPECT_EQ(jinja_test::render("{% set a = [] %}{% set b = a.append(a) %}done").text, "done");

    std::string nested_json = std::string(100000, '[') + std::string(100000, ']');
    expect_refused("{{ messages }}", "Value nesting limit exceeded", nested_json.c_str());
}

TEST(Limits, OddArithmeticAndSlices) {
    expect_refused("{{ 1 % 0 }}", "Modulo by zero");
    // There is no floor division operator in this dialect, so the second slash is a parse error.
    // The message shows the token type as a number, which ties this line to the numbering of the
    // token types.
    expect_refused("{{ 1 // 0 }}", "Unexpected token: / of type 22");
    // Steps and bounds at the edge of 64 bits must not overflow when added to an index. The first
    // slice takes index 0 and then leaves the string, the second clamps its start to 0, and the
    // third starts at the last item and stops.
    EXPECT_EQ(jinja_test::render("{{ 'abcdef'[::9223372036854775807] }}|{{ 'abc'[0 - 9223372036854775807:] }}"
                                 "|{{ range(5)[::0 - 9223372036854775807] | string }}")
                  .text,
              "a|abc|[4]");
    // An unusable base gives the default 0, the product stays at the largest integer instead of
    // wrapping to -2, and 7 divided by -1 leaves no remainder.
    EXPECT_EQ(jinja_test::render("{{ 'ff' | int(base=99) }}|{{ 9223372036854775807 * 2 }}|{{ 7 is divisibleby(0 - 1) }}")
                  .text,
              "0|9223372036854775807|True");
}

}  // namespace limits_test
