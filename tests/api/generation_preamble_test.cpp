// The refusals of the shared preamble, as each dialect answers them: a
// prompt too long to render is a 400 in the dialect's shape, a prompt that
// could not be rendered is the dialect's 500 (chat completions, Messages)
// or the handler's error with no reply (completions).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text_test_support.h"

namespace generation_preamble_test {

using nlohmann::json;

const base::Error kTooLong{"PromptTooLong", "Prompt exceeds maximum context length: 90 bytes cannot fit in 2 tokens"};
const base::Error kBroken{"TemplateError", "unknown filter"};

struct Answer {
    int status;
    std::string type;     // the error object's type
    std::string message;  // its message
};

Answer answerOf(const httptest::Response& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("error")) return {r.status, "", ""};
    return {r.status, body["error"].value("type", ""), body["error"].value("message", "")};
}

TEST(GenerationPreamble, RenderRefusalsTakeEachDialectsShape) {
    struct Case {
        std::string route;
        base::Error error;
        Answer expected;
    };
    const Case cases[] = {
        {"/v1/chat/completions", kTooLong, {400, "invalid_request_error", kTooLong.detail}},
        {"/v1/chat/completions", kBroken, {500, "server_error", "failed to render the prompt: TemplateError"}},
        {"/v1/messages", kTooLong, {400, "invalid_request_error", kTooLong.detail}},
        {"/v1/messages", kBroken, {500, "api_error", "TemplateError"}},
        {"/v1/completions", kTooLong, {400, "invalid_request_error", kTooLong.detail}},
        {"/v1/completions", kBroken, {0, "", ""}},  // the connection closes without a reply
    };
    for (const Case& c : cases) {
        apitest::Script script;
        script.renderError = c.error;
        const std::string user = R"({"role":"user","content":"hi"})";
        httptest::Response r;
        int submits = 0;
        if (c.route == "/v1/chat/completions") {
            apitest::ChatServer server(script);
            r = server.post(R"({"messages":[)" + user + "]}");
            submits = server.record.submits;
        } else {
            apitest::TextServer server(script);
            const std::string body = c.route == "/v1/messages" ? R"({"max_tokens":8,"messages":[)" + user + "]}"
                                                              : R"({"prompt":"hi"})";
            r = server.post(c.route, body);
            submits = server.record.submits;
        }
        const Answer got = answerOf(r);
        EXPECT_EQ(got.status, c.expected.status) << c.route << " " << c.error.name << ": " << r.body;
        EXPECT_EQ(got.type, c.expected.type) << c.route << " " << c.error.name;
        EXPECT_EQ(got.message, c.expected.message) << c.route << " " << c.error.name;
        EXPECT_EQ(submits, 0) << c.route;
    }
}

}  // namespace generation_preamble_test
