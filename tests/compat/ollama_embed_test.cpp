// Ollama's /api/embed and /api/embeddings over the OpenAI embeddings handler
// with a scripted embedder: the rewritten request, the two reply shapes and
// the errors in Ollama's form.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../api/embeddings_test_support.h"
#include "fixtures/output_capture.h"

namespace ollama_embed_test {

using Json = nlohmann::json;
using apitest::EmbedServer;

// The first component is the token count, which tells the vectors apart: "bbb" has three tokens
// and gives [3, 0.5, -0.25, 0].
Json vectorFor(int tokens) { return Json::array({tokens, 0.5, -0.25, 0}); }

TEST(OllamaEmbed, EmbedRepliesWithEveryVectorInOrder) {
    EmbedServer server;
    // The three inputs differ in length and are not sorted by it, so the expected order 1, 3, 2
    // shows any mix-up.
    auto r = server.post("/api/embed", R"({"model":"nomic","input":["a","bbb","cc"]})");
    ASSERT_EQ(r.status, 200);
    Json reply = Json::parse(r.body);
    EXPECT_EQ(reply["model"], "nomic");
    EXPECT_EQ(reply["embeddings"], Json::array({vectorFor(1), vectorFor(3), vectorFor(2)}));
    EXPECT_TRUE(reply["total_duration"].is_number_integer());
    EXPECT_GE(reply["total_duration"].get<std::int64_t>(), 0);
    EXPECT_EQ(reply["total_duration"].get<std::int64_t>() % 1'000'000, 0);  // milliseconds in nanoseconds
    EXPECT_EQ(reply["load_duration"], 0);
    // The sum over all inputs: 1 + 3 + 2.
    EXPECT_EQ(reply["prompt_eval_count"], 6);
    // With the five members checked above, a count of five means the reply has no others.
    std::vector<std::string> keys;
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 5u);

    // A string is one input; "prompt" stands in for a missing "input"; no model name gives "vantor".
    for (const char* body : {R"({"input":"abcd"})", R"({"prompt":"abcd"})"}) {
        reply = Json::parse(server.post("/api/embed", body).body);
        EXPECT_EQ(reply["embeddings"], Json::array({vectorFor(4)})) << body;
        EXPECT_EQ(reply["model"], "vantor") << body;
    }
}

TEST(OllamaEmbed, LegacyPathAnswersTheFirstVectorOnly) {
    EmbedServer server;
    // The whole object is compared, so the legacy reply must hold nothing but the one vector,
    // without model or durations.
    EXPECT_EQ(Json::parse(server.post("/api/embeddings", R"({"model":"m","prompt":"ab"})").body),
              Json({{"embedding", vectorFor(2)}}));
    // An array prompt is forwarded whole; the answer is its first vector.
    EXPECT_EQ(Json::parse(server.post("/api/embeddings", R"({"prompt":["abc","d"]})").body),
              Json({{"embedding", vectorFor(3)}}));
    // One upstream request for each post: the array prompt was not split into one request per
    // element.
    EXPECT_EQ(server.seen().size(), 2u);
}

TEST(OllamaEmbed, InvalidRequestsAndUpstreamRefusals) {
    // The legacy path takes only "prompt", so "input" does not help there. On /api/embed a prompt
    // replaces a missing input but not a wrong one: {"input":5,"prompt":"a"} is refused.
    const struct {
        const char* path;
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {"/api/embeddings", R"({"input":"a"})", 400, "invalid request: prompt is required"},
        {"/api/embed", R"({"model":"m"})", 400, "invalid request: input is required"},
        {"/api/embed", R"({"input":5})", 400, "invalid request: input is required"},
        {"/api/embed", R"({"input":5,"prompt":"a"})", 400, "invalid request: input is required"},
        {"/api/embed", "not json", 400, "invalid request: input is required"},
        {"/api/embed", R"(["a"])", 400, "invalid request: input is required"},
        // Forwarded unchanged; the embeddings handler refuses it.
        {"/api/embed", R"({"input":[1,2]})", 400, "'input' must not be empty"},
    };
    EmbedServer server;
    for (const auto& c : cases) {
        // Captures descriptor 2, standard error, and has to begin before the request whose log
        // line is looked for.
        fixtures::OutputCapture err(2);
        const auto r = server.post(c.path, c.body);
        const std::string log = err.finish();
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, Json({{"error", c.error}}).dump()) << c.path << " " << c.body;
        if (std::string_view(c.error).starts_with("invalid request")) {
            // The expected log line has /api/embed for the legacy path as well. A refusal by the
            // embeddings handler has a different error text and is left out of this check.
            EXPECT_NE(log.find("POST /api/embed -> 400 (invalid request)"), std::string::npos) << c.body;
        }
    }
}

TEST(OllamaEmbed, EngineFailureIsA500InOllamaForm) {
    // The engine's own message "boom" must not show in the reply; the client gets the handler's
    // general text.
    EmbedServer server(apitest::failingScript("boom"));
    const auto r = server.post("/api/embed", R"({"input":"a"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Failed to compute embedding"})");
}

}  // namespace ollama_embed_test
