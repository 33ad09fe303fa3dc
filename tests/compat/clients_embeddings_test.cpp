// The server binary computing embeddings with a tiny BERT and a tiny
// last-token-pooling decoder, asked through the npm OpenAI client (its
// default base64 encoding and "float") and through the npm Ollama client.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "../http/http_test_support.h"
#include "fixtures/bert_model.h"
#include "fixtures/last_token_embedder.h"

namespace clients_embeddings_test {

using Json = nlohmann::json;

// Euclidean length: a vector (3, 4) gives sqrt(9 + 16) = 5. The tests use it to check that the
// server returns unit vectors.
double norm(const Json& vector) {
    double sum = 0;
    for (const Json& v : vector) sum += v.get<double>() * v.get<double>();
    return std::sqrt(sum);
}

// Compares two lists of vectors component by component with an absolute tolerance. A size mismatch
// leaves this helper only, and the calling test goes on.
void expectSameVectors(const Json& a, const Json& b, double tolerance) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), b[i].size()) << i;
        for (std::size_t k = 0; k < a[i].size(); ++k)
            EXPECT_NEAR(a[i][k].get<double>(), b[i][k].get<double>(), tolerance) << i << "," << k;
    }
}

// Keeps the order of "data", so vector i belongs to input i. The reply is const, so "data" and
// "embedding" must exist: nlohmann does not insert missing keys there.
Json vectorsOf(const Json& openaiReply) {
    Json out = Json::array();
    for (const Json& item : openaiReply["data"]) out.push_back(item["embedding"]);
    return out;
}

TEST(ClientsEmbeddings, OpenAiDefaultAndFloatGetTheSameVectors) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeBertModelFolder(dir.path() / "bert", {}, "mean");
    clientstest::VantorServer server(dir.path() / "bert");
    ASSERT_TRUE(server.listening()) << server.log();

    // nlohmann turns a brace list into an object only if every element is a pair that starts with
    // a string. The outer list holds two objects, so it becomes an array, and run.json is read by
    // the same indexes.
    const Json requests = {{{"model", "bert"}, {"input", {"hello world", "a different text"}}},
                           {{"model", "bert"}, {"input", {"hello world", "a different text"}}, {"encoding_format", "float"}}};
    const auto run = clientstest::runClient("embeddings_openai.mjs", {server.baseUrl() + "/v1", requests.dump()});
    ASSERT_TRUE(run.ok()) << run.err << server.log();
    const Json byDefault = vectorsOf(run.json[0]["reply"]);
    const Json asFloat = vectorsOf(run.json[1]["reply"]);
    ASSERT_EQ(byDefault.size(), 2u);
    EXPECT_EQ(byDefault[0].size(), 32u);
    // Printed with 8 decimals, the float reply differs from the exact floats by rounding only.
    expectSameVectors(byDefault, asFloat, 6e-9);
    for (const Json& v : byDefault) EXPECT_NEAR(norm(v), 1.0, 1e-5);
    // Equal vectors for different texts would satisfy the length checks above, so the difference
    // is checked on its own.
    EXPECT_NE(byDefault[0], byDefault[1]);
    // An embedding generates no tokens, so the prompt makes up the whole total.
    EXPECT_EQ(run.json[0]["reply"]["usage"]["prompt_tokens"], run.json[0]["reply"]["usage"]["total_tokens"]);
    EXPECT_NE(server.log().find("POST /v1/embeddings (2 inputs)"), std::string::npos);
}

TEST(ClientsEmbeddings, LastTokenDecoderThroughOllamaAndOpenAiShapes) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeLastTokenEmbedder(dir.path() / "qwen3-embedder");
    clientstest::VantorServer server(dir.path() / "qwen3-embedder");
    ASSERT_TRUE(server.listening()) << server.log();

    const auto openai = httptest::call(server.port(), "POST", "/v1/embeddings", R"({"input":["one","two words"]})");
    ASSERT_EQ(openai.status, 200) << openai.body << server.log();
    const Json reply = Json::parse(openai.body);
    // The request names no model. The reply says "qwen3", while the folder and the Ollama requests
    // below use "qwen3-embedder".
    EXPECT_EQ(reply["model"], "qwen3");
    for (const Json& v : vectorsOf(reply)) EXPECT_NEAR(norm(v), 1.0, 1e-5);

    // Ollama's two embedding routes as its client library calls them.
    const Json requests = {{{"call", "embed"}, {"body", {{"model", "qwen3-embedder"}, {"input", {"one", "two words"}}}}},
                           {{"call", "embeddings"}, {"body", {{"model", "qwen3-embedder"}, {"prompt", "one"}}}}};
    const auto run = clientstest::runClient("ollama_calls.mjs", {server.baseUrl(), requests.dump()});
    ASSERT_TRUE(run.ok()) << run.err << server.log();
    const Json& embed = run.json[0]["reply"];
    // At 1e-12 there is no room for the 8-decimal rounding allowed in the test above: both routes
    // must give the same numbers.
    expectSameVectors(embed["embeddings"], vectorsOf(reply), 1e-12);
    EXPECT_EQ(embed["prompt_eval_count"], reply["usage"]["prompt_tokens"]);
    const Json& legacy = run.json[1]["reply"];
    // The older route returns one bare vector for its one prompt, so both sides are wrapped as
    // one-element lists to fit the helper.
    expectSameVectors(Json::array({legacy["embedding"]}), Json::array({vectorsOf(reply)[0]}), 1e-12);
}

// Sends its request directly over HTTP, so it needs no npm clients and has no skip.
TEST(ClientsEmbeddings, ServerLimitRefusesLongTexts) {
    fixtures::TempDir dir;
    fixtures::writeBertModelFolder(dir.path() / "bert", {}, "mean");
    clientstest::VantorServer server(dir.path() / "bert", {"--embedding-max-length", "8"});
    ASSERT_TRUE(server.listening()) << server.log();
    // The first input fits the limit of 8 and the second does not; one long text refuses the whole
    // request, and the message gives its zero-based index.
    const auto r = httptest::call(server.port(), "POST", "/v1/embeddings",
                                  R"({"input":["ok","this text is much longer than eight tokens surely"]})");
    EXPECT_EQ(r.status, 400);
    const std::string message = Json::parse(r.body)["error"]["message"];
    // Only the start and end of the message are fixed, which leaves the exact token count of the
    // text open.
    EXPECT_TRUE(message.starts_with("Input at index 1 exceeds the maximum embedding input length: ")) << message;
    EXPECT_TRUE(message.ends_with(" tokens given, 8 allowed")) << message;
}

}  // namespace clients_embeddings_test
