/*
 * Checks which parsed tool calls survive the request's tool list: a call passes when a function
 * entry has its name at the top level and its arguments parse to a JSON object, with repeats kept
 * in order.
 */
#include "compat/responses_completion.h"

#include <gtest/gtest.h>

namespace responses_completion_test {

TEST(ResponsesCompletion, KeepsOnlyDeclaredCallsWithObjectArguments) {
    auto body = responses::Json::parse(R"({"tools":[{"type":"function","name":"get"},
        {"type":"function","function":{"name":"nested"}},{"type":"web_search","name":"search"}]})");
    std::vector<reply::ParsedToolCall> calls = {{"get", R"({"a":1})"}, {"get", "[1,2]"}, {"get", "\"x\""},
                                                {"nested", "{}"},      {"search", "{}"}, {"launch", "{}"},
                                                {"get", "{}"}};
    auto kept = responses::acceptDeclaredCalls(body, calls);
    EXPECT_EQ(kept, (std::vector<reply::ParsedToolCall>{{"get", R"({"a":1})"}, {"get", "{}"}}));
    // An object in place of the tools array declares nothing, so all calls drop.
    EXPECT_TRUE(responses::acceptDeclaredCalls(responses::Json::parse(R"({"tools":{}})"), calls).empty());
}

}  // namespace responses_completion_test
