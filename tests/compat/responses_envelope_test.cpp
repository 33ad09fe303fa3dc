/*
 * Builds response objects from a parsed request and compares their text, so member order and
 * number format count as well as values. The request is first turned into an echo of its settings,
 * with defaults for what is absent or unusable; the builder then joins that echo with identity,
 * status, output and token figures. Most checks look for fragments, because created_at depends on
 * the clock, and then parse the whole object to catch broken JSON around the fragment.
 */
#include "compat/responses_envelope.h"

#include <gtest/gtest.h>

namespace responses_envelope_test {

using responses::Json;

// The id, the model and the output go in as ready JSON text, hence the inner quotes. Temperature
// and top_p are separate arguments, not read from the body by this helper.
std::string envelope(const std::string& body, float temperature = 1.0f, float topP = 1.0f,
                     responses::EnvelopeFigures figures = {}) {
    auto echo = responses::makeEcho(Json::parse(body), temperature, topP);
    return responses::buildResponsesEnvelope({R"("resp_1")", R"("m")", "in_progress", "[]"}, figures, echo);
}

// The members after "error":null, which the request shapes.
std::string echoed(const std::string& object) {
    // Cuts off the part with created_at, which changes from run to run, so the rest can be
    // compared exactly.
    auto from = object.find(R"("tools":)");
    return object.substr(from);
}

TEST(ResponsesEnvelope, DefaultsOfARequestWithoutOptionalMembers) {
    // 0.7f must print as 0.7 and not as the longer digits of the float widened to double; 1.0f
    // prints as 1.
    std::string object = envelope(R"({"input":"hi"})", 0.7f, 1.0f);
    EXPECT_TRUE(object.starts_with(R"({"id":"resp_1","object":"response","created_at":)")) << object;
    EXPECT_NE(object.find(R"(,"completed_at":null,"status":"in_progress","incomplete_details":null,"model":"m",)"
                          R"("previous_response_id":null,"instructions":null,"output":[],"error":null,)"),
              std::string::npos)
        << object;
    EXPECT_EQ(echoed(object),
              R"("tools":[],"tool_choice":"auto","truncation":"disabled","parallel_tool_calls":true,)"
              R"("text":{"format":{"type":"text"}},"top_p":1,"presence_penalty":0,"frequency_penalty":0,)"
              R"("top_logprobs":0,"temperature":0.7,"reasoning":{"effort":null,"summary":null},)"
              R"("usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0,"input_tokens_details":{"cached_tokens":0},)"
              R"("output_tokens_details":{"reasoning_tokens":0}},"max_output_tokens":null,"max_tool_calls":null,)"
              R"("store":true,"background":false,"service_tier":"default","metadata":{},"safety_identifier":null,)"
              R"("prompt_cache_key":null})");
    EXPECT_TRUE(Json::parse(object).is_object());
}

TEST(ResponsesEnvelope, EchoCases) {
    struct Case {
        std::string body;
        std::string expected;  // a fragment of the object
    };
    // Two policies for numbers out of range: top_p and the penalties are clamped (1.5 to 1, -1 to
    // 0, 2.5 to 2), while top_logprobs falls back to 0 from 21 on. Words match by exact case, so
    // "Auto" gives the default. Nested function forms are flattened, but a top-level name of the
    // wrong type blocks the nested one. A max_output_tokens of 0 wins over max_tokens and shows as
    // null. Metadata keeps its key order.
    const Case cases[] = {
        {R"({"top_p":1.5})", R"("top_p":1,)"},
        {R"({"presence_penalty":-1})", R"("presence_penalty":0,)"},
        {R"({"frequency_penalty":2.5})", R"("frequency_penalty":2,)"},
        {R"({"top_logprobs":21})", R"("top_logprobs":0,)"},
        {R"({"top_logprobs":20})", R"("top_logprobs":20,)"},
        {R"({"truncation":"Auto"})", R"("truncation":"disabled")"},
        {R"({"truncation":"auto"})", R"("truncation":"auto")"},
        {R"({"store":"no"})", R"("store":true)"},
        {R"({"parallel_tool_calls":false})", R"("parallel_tool_calls":false)"},
        {R"({"tool_choice":{"type":"function","function":{"name":"get"}}})", R"("tool_choice":{"type":"function","name":"get"})"},
        {R"({"tool_choice":{"type":"function"}})", R"("tool_choice":{"type":"function"})"},
        {R"({"tool_choice":{"type":"function","name":5,"function":{"name":"get"}}})", R"("tool_choice":{"type":"function"})"},
        {R"({"tool_choice":"any"})", R"("tool_choice":"auto")"},
        {R"({"tool_choice":"required"})", R"("tool_choice":"required")"},
        {R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}},{"type":"web_search"}]})",
         R"("tools":[{"type":"function","name":"f","description":null,"parameters":{"type":"object"},"strict":null}])"},
        {R"({"tools":[{"type":"function","name":"g","description":"d","strict":true,"parameters":[]}]})",
         R"("tools":[{"type":"function","name":"g","description":"d","parameters":null,"strict":true}])"},
        {R"({"reasoning":{"effort":"xhigh","summary":"concise"}})", R"("reasoning":{"effort":null,"summary":"concise"})"},
        {R"({"reasoning":{"effort":"low"}})", R"("reasoning":{"effort":"low","summary":null})"},
        {R"({"max_output_tokens":0,"max_tokens":100})", R"("max_output_tokens":null,)"},
        {R"({"max_tokens":100})", R"("max_output_tokens":100,)"},
        {R"({"max_output_tokens":64})", R"("max_output_tokens":64,)"},
        {R"({"max_tool_calls":0})", R"("max_tool_calls":0,)"},
        {R"({"service_tier":"a\"b"})", R"("service_tier":"a\"b",)"},
        {R"({"text":{"format":{"type":"json_object"},"verbosity":"low"}})",
         R"("text":{"format":{"type":"json_object"},"verbosity":"low"},)"},
        {R"({"response_format":{"type":"json_object"}})", R"("text":{"format":{"type":"json_object"}},)"},
        {R"({"metadata":{"z":1,"a":{"k":[1,2.5,1e40]}}})", R"("metadata":{"z":1,"a":{"k":[1,2.5,1e+40]}},)"},
        {R"({"previous_response_id":"resp_0","instructions":"be \"brief\""})",
         R"("previous_response_id":"resp_0","instructions":"be \"brief\"",)"},
    };
    for (const Case& c : cases) {
        std::string object = envelope(c.body);
        EXPECT_NE(object.find(c.expected), std::string::npos) << c.body << "\n" << object;
        // A fragment can match inside broken JSON, so the whole object must parse too.
        EXPECT_TRUE(Json::parse(object).is_object()) << object;
    }
}

TEST(ResponsesEnvelope, FinalObjectStatusUsageAndTimings) {
    auto echo = responses::makeEcho(Json::parse("{}"), 1.0f, 1.0f);
    // The first four are input, output, cached and reasoning tokens; the total of 15 is 10 + 5,
    // since cached and reasoning tokens are already part of those. The zeros are durations.
    responses::EnvelopeFigures figures{10, 5, 2, 3, 0, 0, 0};
    std::string none = responses::buildResponsesEnvelope({R"("r")", R"("m")", "incomplete", "[]", true, true}, figures, echo);
    EXPECT_NE(none.find(R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})"), std::string::npos);
    // The text must not contain the null form: a finished response has a completion time, even
    // when it is incomplete.
    EXPECT_EQ(none.find(R"("completed_at":null)"), std::string::npos);
    EXPECT_NE(none.find(R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,"input_tokens_details":{"cached_tokens":2},"output_tokens_details":{"reasoning_tokens":3}})"),
              std::string::npos);
    EXPECT_TRUE(none.ends_with(R"("prompt_cache_key":null})")) << none;  // no durations, no timings
    // One duration above 0 is enough to bring in the timings member: 1'500'000 ns read as 1.5 ms,
    // and the others appear as 0.
    figures.tokenizeNs = 1'500'000;
    Json timed = Json::parse(responses::buildResponsesEnvelope({R"("r")", R"("m")", "completed", "[]", true}, figures, echo));
    EXPECT_EQ(timed["timings"]["tokenize_ms"], 1.5);
    EXPECT_EQ(timed["timings"]["prompt_ms"], 0);
    // Not strictly greater, because both times may fall on the same clock value.
    EXPECT_GE(timed["completed_at"].get<std::int64_t>(), timed["created_at"].get<std::int64_t>());
}

}  // namespace responses_envelope_test
