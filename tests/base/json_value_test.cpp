/*
 * Parses JSON text, writes it back in several styles and compares the exact output, then checks
 * single numbers. Parsing uses ordered_json, which keeps the input's key order, so any sorting
 * seen in the output comes from the style.
 */
#include "base/json_value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace json_value_test {

using Json = nlohmann::ordered_json;

// The three ways the server writes a value back: echoed request JSON (plain
// numbers), the responses dialect (every short escape, compact numbers) and
// a schema constant's canonical text (sorted keys).
TEST(JsonValue, StylesWriteNumbersEscapesAndKeyOrder) {
    const base::JsonValueStyle responses{.escapes = base::JsonEscapes::every_short_form,
                                         .numbers = base::JsonNumbers::compact};
    struct Case {
        const char* in;
        base::JsonValueStyle style;
        const char* out;
    };
    const Case cases[] = {
        {R"({"b":1e-7,"a":[2.5e20,-0.0,1E2],"s":"\u0001\"","n":-3})", {},
         R"({"b":0.0000001,"a":[250000000000000000000,-0,100],"s":"\u0001\"","n":-3})"},
        {R"([1e40,1e-40,2.5,1.0,18446744073709551615,-7])", responses,
         R"([1e+40,1e-40,2.5,1,18446744073709551615,-7])"},
        {R"({"k\b":"\f\t"})", {}, R"({"k\u0008":"\u000c\t"})"},
        {R"({"k\b":"\f\t"})", responses, R"({"k\b":"\f\t"})"},
        {R"({"b":1,"a":{"d":[3,{"z":0,"y":1}],"c":null},"A":true})", {.sortedKeys = true},
         R"({"A":true,"a":{"c":null,"d":[3,{"y":1,"z":0}]},"b":1})"},
        {R"({"b":1,"a":2})", {}, R"({"b":1,"a":2})"},
        {R"([[],{},"",false])", {}, R"([[],{},"",false])"},
    };
    for (const Case& c : cases) {
        const Json value = Json::parse(c.in);
        const std::string written = base::jsonValue(value, c.style);
        EXPECT_EQ(written, c.out) << c.in;
        // nlohmann::json keeps its keys sorted, so this comparison ignores key order and looks at
        // the values alone.
        EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(c.in)) << c.in;  // the same value
    }
}

TEST(JsonValue, NumbersKeepTheirValueAndNonFiniteOnesAreNull) {
    // The float has to be written from its own precision. Widened to double first, 0.7f would show
    // as 0.699999988 and more digits.
    EXPECT_EQ(base::jsonNumber(0.7f, base::JsonNumbers::compact), "0.7");
    EXPECT_EQ(base::jsonNumber(0.7, base::JsonNumbers::compact), "0.7");
    // Plain style never uses an exponent here: 1e-40 has its 1 at the 40th decimal place, after 39
    // zeros.
    EXPECT_EQ(base::jsonNumber(1e-40, base::JsonNumbers::plain), "0." + std::string(39, '0') + "1");
    EXPECT_EQ(base::jsonNumber(1e-40, base::JsonNumbers::compact), "1e-40");
    // JSON has no way to write NaN or infinity, so null takes their place.
    EXPECT_EQ(base::jsonValue(Json::array({NAN, INFINITY, -INFINITY})), "[null,null,null]");
}

}  // namespace json_value_test
