// Fields read from raw JSON bodies by the first occurrence of their key.
#include <gtest/gtest.h>

#include <limits>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "media/body_scan.h"

namespace body_scan_test {

// Calls the gen scanners on raw JSON text, where each looks up a quoted key and reads the value
// behind it without parsing the body as a whole. Scalars and strings come back as optionals, float
// lists use a buffer the caller passes in, and string arrays are walked by an iterator that tells
// afterwards whether it broke off. Since the scan is textual, many cases pin what malformed or
// unusual bodies give.
TEST(BodyScan, IntegersFloatsAndFlags) {
    struct IntCase {
        std::string body;
        std::optional<std::uint64_t> value;
    };
    // Digits are read up to the first other character, so 7.5 gives 7 and 12abc gives 12. A space
    // after the colon is skipped but a newline is not. The largest 64-bit value is still read,
    // while a larger one gives nothing instead of wrapping round.
    const std::vector<IntCase> ints = {
        {R"({"seed":7})", 7},
        {R"({"seed": 7})", 7},
        {"{\"seed\":\n7}", std::nullopt},
        {R"({"seed":12abc})", 12},
        {R"({"seed":-3})", std::nullopt},
        {R"({"seed":7.5})", 7},
        {R"({"seed":18446744073709551615})", 18446744073709551615ULL},
        {R"({"seed":20000000000000000000})", std::nullopt},
        {R"({"seed":"7"})", std::nullopt},
    };
    for (const auto& c : ints) EXPECT_EQ(gen::extractJsonInt(c.body, "seed"), c.value) << c.body;
    // Repeated colons and blanks before the number are skipped, so ":: 12x" gives 12. The range is
    // that of int64: -2^63 is read, +2^63 is refused. A leading plus is refused here, though the
    // float reader below takes it.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> signedInts = {
        {R"({"w":-3})", -3},
        {R"({"w":: 12x})", 12},
        {R"({"w":-})", std::nullopt},
        {R"({"w":"-3"})", std::nullopt},
        {R"({"w":+3})", std::nullopt},
        {R"({"w":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
        {R"({"w":9223372036854775808})", std::nullopt},
    };
    for (const auto& [body, value] : signedInts) EXPECT_EQ(gen::extractJsonSignedInt(body, "w"), value) << body;

    struct FloatCase {
        std::string body;
        std::optional<double> value;
    };
    // Exponents are not read: 1e3 stops at the e and gives 1.0, unlike in the float lists further
    // down. A second point is not a stopping place, so 1.2.3 is refused and not cut to 1.2.
    const std::vector<FloatCase> floats = {
        {R"({"g":1e3})", 1.0},   {R"({"g":-0.25})", -0.25}, {R"({"g":+2.5})", 2.5},
        {R"({"g":"1.5"})", std::nullopt}, {R"({"g":1.2.3})", std::nullopt}, {R"({"g":-})", std::nullopt},
    };
    for (const auto& c : floats) EXPECT_EQ(gen::extractJsonFloat(c.body, "g"), c.value) << c.body;

    EXPECT_TRUE(gen::bodyWantsTrue(R"({"stream" : true})", "stream"));
    // Blanks are allowed on both sides of the colon but a newline is not, so a body printed over
    // several lines can read as false.
    EXPECT_FALSE(gen::bodyWantsTrue("{\"stream\":\ntrue}", "stream"));
    EXPECT_FALSE(gen::bodyWantsTrue(R"({"stream":"true"})", "stream"));
}

TEST(BodyScan, FirstOccurrenceWinsEvenNested) {
    // An unescaped nested key before the top-level one is the one read.
    EXPECT_EQ(gen::extractJsonInt(R"({"opts":{"steps":3},"steps":9})", "steps"), 3u);
    // The escaped key inside a prompt does not match.
    EXPECT_EQ(gen::extractJsonInt(R"({"prompt":"say \"steps\": 5","steps":9})", "steps"), 9u);
    // The word standing as a value is the first occurrence: the field is absent.
    EXPECT_FALSE(gen::extractJsonInt(R"({"mode":"steps","steps":9})", "steps").has_value());
    // Keys longer than 62 bytes cannot be looked up.
    std::string key(63, 'k');
    EXPECT_FALSE(gen::extractJsonInt("{\"" + key + "\":1}", key).has_value());
    std::string fits(62, 'k');
    EXPECT_EQ(gen::extractJsonInt("{\"" + fits + "\":1}", fits), 1u);
}

TEST(BodyScan, StringsKeepTheirEscapes) {
    // The escaped quote does not end the string, and the text comes back with its backslash still
    // in place, so it needs unescaping before use.
    EXPECT_EQ(gen::extractJsonString(R"({"p":"a\"b","q":1})", "p"), R"(a\"b)");
    // The two backslashes form one escape, so the quote after them does close the string. Looking
    // only at the character before the quote would run on into the next field.
    EXPECT_EQ(gen::extractJsonString(R"({"p":"a\\","q":"x"})", "p"), R"(a\\)");
    EXPECT_FALSE(gen::extractJsonString(R"({"p":"open)", "p").has_value());
    EXPECT_FALSE(gen::extractJsonString(R"({"p":3})", "p").has_value());
}

TEST(BodyScan, FloatLists) {
    // Room for four values: the case with five must give nothing, not the first four.
    std::array<float, 4> buf{};
    struct Case {
        std::string body;
        std::optional<std::vector<float>> values;
    };
    // A list may stand in brackets or in a quoted string, parted by blanks or commas, and repeated
    // commas count as one. An empty list reads as absent, and one bad element, a nested list or a
    // missing bracket refuses the whole field.
    const std::vector<Case> cases = {
        {R"({"w":[1, 2, 3]})", std::vector<float>{1, 2, 3}},
        {R"({"w":"1 2 3"})", std::vector<float>{1, 2, 3}},
        {R"({"w":"1,,2,3"})", std::vector<float>{1, 2, 3}},
        {R"({"w":[1e-1]})", std::vector<float>{0.1f}},
        {R"({"w":[]})", std::nullopt},
        {R"({"w":""})", std::nullopt},
        {R"({"w":["1"]})", std::nullopt},
        {R"({"w":[[1],2]})", std::nullopt},
        {R"({"w":[1,inf]})", std::nullopt},
        {R"({"w":[1,2,3,4,5]})", std::nullopt},
        {R"({"w":1})", std::nullopt},
        {R"({"w":[1,2)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = gen::extractFloatArrayField(c.body, "w", buf);
        // Compares presence first and leaves the test on a mismatch, so that the value comparison
        // below has an expected list whenever it has a result.
        ASSERT_EQ(got.has_value(), c.values.has_value()) << c.body;
        if (got) EXPECT_EQ(std::vector<float>(got->begin(), got->end()), *c.values) << c.body;
    }
}

TEST(BodyScan, StringArrays) {
    auto collect = [](std::string_view body) {
        std::vector<std::string> out;
        auto it = gen::iterJsonStringArray(body, "a");
        // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and
        // this lambda returns one. The body must hold an array under "a", since the loop uses the
        // iterator either way.
        EXPECT_TRUE(it.has_value()) << body;
        while (auto s = it->next()) out.emplace_back(*s);
        // Read after the loop, because next() ends with an empty result both at the closing
        // bracket and at a bad element; only failed() tells them apart.
        return std::pair{out, it->failed()};
    };
    EXPECT_EQ(collect(R"({"a":["x", "y\"z"]})"), std::pair(std::vector<std::string>{"x", R"(y\"z)"}, false));
    // Elements before the bad one are still handed out, so a caller has to look at failed() before
    // trusting the list to be whole.
    EXPECT_EQ(collect(R"({"a":["x", 2]})"), std::pair(std::vector<std::string>{"x"}, true));
    EXPECT_EQ(collect(R"({"a":["x")"), std::pair(std::vector<std::string>{"x"}, true));
    EXPECT_FALSE(gen::iterJsonStringArray(R"({"a":"x"})", "a").has_value());
}

}  // namespace body_scan_test
