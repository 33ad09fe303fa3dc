/*
 * Pins the exact text of the JSON that responses are built from: escaped strings, numbers, ids,
 * output items and numbered event payloads. Most checks compare whole strings, so key order and
 * spacing matter as much as values. Written values are also parsed again to show that nothing was
 * lost, and ids, being random, are checked by shape and spread instead.
 */
#include "compat/responses_output_items.h"

#include <fmt/format.h>
#include <set>

#include <gtest/gtest.h>

#include "compat/responses_events.h"

namespace responses_output_items_test {

using responses::Json;

TEST(ResponsesJson, EscapesControlBytesAndKeepsUtf8) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{"ab\"c\n", R"("ab\"c\n")"}, Case{"", R"("")"}, Case{"\x1f", R"("\u001f")"},
                          Case{"\x1b", R"("\u001b")"}, Case{"\b\f\t\r\\/", R"("\b\f\t\r\\/")"},
                          Case{"\x7f\xC3\xA9", "\"\x7f\xC3\xA9\""}})
        EXPECT_EQ(responses::jsonEscape(c.in), c.out);
}

TEST(ResponsesJson, WritesParsedValuesBack) {
    struct Case {
        std::string in, out;
    };
    // Object keys keep their input order. A whole float loses its fraction, so 1.0 is written as
    // 1, and the largest unsigned 64-bit integer must not pass through a double, which would round
    // it.
    for (const Case& c : {Case{R"({"b":1,"a":[true,null,{"x":"y"}]})", R"({"b":1,"a":[true,null,{"x":"y"}]})"},
                          Case{"2.5", "2.5"}, Case{"1.0", "1"}, Case{"-7", "-7"}, Case{"0.1", "0.1"},
                          Case{"18446744073709551615", "18446744073709551615"},
                          // Magnitudes whose plain text passes 32 characters keep their value.
                          Case{"1e40", "1e+40"}, Case{"1e-40", "1e-40"}, Case{"-2.5e-35", "-2.5e-35"}}) {
        std::string written = responses::serializeJsonValue(Json::parse(c.in));
        EXPECT_EQ(written, c.out) << c.in;
        // Equality here goes by numeric value, so 1 read back still matches the parsed 1.0.
        EXPECT_EQ(Json::parse(written), Json::parse(c.in)) << c.in;
    }
    // 0.7f widened to double is about 0.69999999, so the text has to be the shortest one that fits
    // a float.
    EXPECT_EQ(responses::formatFloat(0.7f), "0.7");
    EXPECT_EQ(responses::formatFloat(2.0f), "2");
}

// Ids carry 128 random bits: nothing in one tells the next.
TEST(ResponsesJson, IdsAreUnguessable) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = responses::makeId("resp");
        // Four letters and an underscore, then 32 hex digits of four bits each.
        ASSERT_EQ(id.size(), 5u + 32u) << id;
        EXPECT_TRUE(id.starts_with("resp_")) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
        // Stored without the prefix, so the places 0, 15 and 31 below index the hex digits
        // directly.
        seen.insert(id.substr(5));
    }
    EXPECT_EQ(seen.size(), 64u);
    // Every hex digit place varies across the ids, the first as much as the last.
    for (std::size_t place : {0u, 15u, 31u}) {
        std::set<char> digits;
        for (const std::string& id : seen) digits.insert(id[place]);
        // A digit place that is fixed, such as the leading zeros of a counter, shows one value and
        // fails; 64 random ids show more than four of the sixteen with near certainty.
        EXPECT_GT(digits.size(), 4u) << place;
    }
    EXPECT_TRUE(responses::makeId("msg").starts_with("msg_"));
}

TEST(ResponsesJson, OutputItems) {
    std::string out;
    // The arguments go in as a JSON string, with their quotes escaped, not as a nested object. The
    // helpers append to the buffer, hence the clear between items.
    responses::appendFunctionCallItem(out, "fc_1", "call_1", "get", R"({"x":1})");
    EXPECT_EQ(out,
              R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get","arguments":"{\"x\":1}","status":"completed"})");
    out.clear();
    responses::appendReasoningItem(out, "rs_1", "plan");
    EXPECT_EQ(out, R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"plan"}]})");
    out.clear();
    responses::appendOutputTextMessage(out, "msg_1", "Hi\n");
    EXPECT_EQ(out,
              R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hi\n","annotations":[]}]})");
}

TEST(ResponsesEvents, NumbersPayloads) {
    // One counter runs through all the calls, so the order of the checks matters.
    responses::EventCounter counter;
    EXPECT_EQ(responses::numberPayload(counter, R"({"type":"a"})"), R"({"type":"a","sequence_number":0})");
    // An empty object gets no comma before the number. The next check shows the same for one
    // holding just whitespace, which is kept as it was.
    EXPECT_EQ(responses::numberPayload(counter, "{}"), R"({"sequence_number":1})");
    EXPECT_EQ(responses::numberPayload(counter, "{ \n\t}"), "{ \n\t\"sequence_number\":2}");
    // Not an object: sent as it is, no number taken.
    EXPECT_EQ(responses::numberPayload(counter, "x"), "x");
    EXPECT_EQ(responses::numberPayload(counter, "[1]"), "[1]");
    // Three objects took 0, 1 and 2, and the two other payloads took none, so the next number is
    // 3.
    EXPECT_EQ(counter.next, 3u);
}

}  // namespace responses_output_items_test
