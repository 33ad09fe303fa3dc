// POST /v1/embeddings over a scripted embedder: the reply's shape and order,
// the refusals, the token ends the pooling asks for, the length ceiling,
// "dimensions" and the base64 encoding.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "embeddings_test_support.h"
#include "fixtures/output_capture.h"

namespace embeddings_test {

using Json = nlohmann::json;
using apitest::EmbedScript;
using apitest::EmbedServer;

std::string errorMessage(const httptest::Response& r) {
    Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() ? body["error"].value("message", std::string()) : std::string();
}

TEST(Embeddings, OneTextGivesTheExactReply) {
    EmbedServer server;
    const auto r = server.post("/v1/embeddings", R"({"input":"hello","model":"my-embedder"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(r.body,
              R"({"object":"list","data":[{"object":"embedding","embedding":[5.00000000,0.50000000,-0.25000000,)"
              R"(0.00000000],"index":0}],"model":"my-embedder","usage":{"prompt_tokens":5,"total_tokens":5}})");
}

TEST(Embeddings, TextsKeepTheirOrderAndOtherElementsAreSkipped) {
    EmbedServer server;
    const Json reply = Json::parse(server.post("/v1/embeddings", R"({"input":["a",7,"bbb",null,"cc"]})").body);
    ASSERT_EQ(reply["data"].size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reply["data"][i]["index"], i);
    EXPECT_EQ(reply["data"][0]["embedding"][0], 1.0);
    EXPECT_EQ(reply["data"][1]["embedding"][0], 3.0);
    EXPECT_EQ(reply["data"][2]["embedding"][0], 2.0);
    EXPECT_EQ(reply["model"], "bert");  // no "model": the configuration's model type
    EXPECT_EQ(reply["usage"]["prompt_tokens"], 6);
    EXPECT_EQ(reply["usage"]["total_tokens"], 6);
}

TEST(Embeddings, MalformedRequestsAreRefused) {
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {"{", "Invalid JSON in request body"},
        {R"(["a"])", "Request body must be a JSON object"},
        {R"({"model":"m"})", "Missing 'input' field"},
        {R"({"input":"a","dimensions":0})", "'dimensions' must be a positive integer"},
        {R"({"input":"a","dimensions":-1})", "'dimensions' must be a positive integer"},
        {R"({"input":"a","dimensions":2.5})", "'dimensions' must be a positive integer"},
        {R"({"input":"a","dimensions":"2"})", "'dimensions' must be a positive integer"},
        {R"({"input":"a","encoding_format":"bogus"})", R"('encoding_format' must be "float" or "base64" (got "bogus"))"},
        {R"({"input":"a","encoding_format":1})", R"('encoding_format' must be "float" or "base64" (got 1))"},
        {R"({"input":42})", "'input' must be a string or array of strings"},
        {R"({"input":{"text":"a"}})", "'input' must be a string or array of strings"},
        {R"({"input":[]})", "'input' must not be empty"},
        {R"({"input":[1.5,2]})", "'input' must not be empty"},
        {R"({"input":""})", "Input at index 0 is empty: it gives no token to embed"},
        {R"({"input":["a",""]})", "Input at index 1 is empty: it gives no token to embed"},
        {R"({"input":"a","dimensions":5})", "'dimensions' must be between 1 and 4 for this model"},
    };
    EmbedServer server;
    for (const auto& c : cases) {
        const auto r = server.post("/v1/embeddings", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(errorMessage(r), c.message) << c.body;
        const Json body = Json::parse(r.body, nullptr, false);
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.body;
        EXPECT_TRUE(body["error"]["code"].is_null()) << c.body;
    }
}

TEST(Embeddings, EndsFollowThePooling) {
    // Ids are bytes: 'a' stands for the start token and 'z' for the end token.
    using apitest::embeddingTraits;
    const api::EmbeddingTraits bert = embeddingTraits("bert", true, false, 'a', 'z');
    const api::EmbeddingTraits lastToken = embeddingTraits("qwen3", false, true, 'a', 'z');
    const api::EmbeddingTraits plain = embeddingTraits("qwen3", false, false, 'a', 'z');
    const api::EmbeddingTraits bertNoSpecials = embeddingTraits("bert", true);
    using Ids = std::vector<std::uint32_t>;
    const struct {
        api::EmbeddingTraits traits;
        const char* text;
        Ids ids;
    } cases[] = {
        {bert, "mn", Ids{'a', 'm', 'n', 'z'}},
        {bert, "amnz", Ids{'a', 'm', 'n', 'z'}},
        {bert, "", Ids{'a', 'z'}},
        {bertNoSpecials, "mn", Ids{'m', 'n'}},
        {lastToken, "mn", Ids{'m', 'n', 'z'}},
        {lastToken, "mnz", Ids{'m', 'n', 'z'}},
        {plain, "mn", Ids{'m', 'n'}},
    };
    for (const auto& c : cases) {
        EmbedScript script;
        script.traits = c.traits;
        EmbedServer server(script);
        const Json reply = Json::parse(server.post("/v1/embeddings", Json{{"input", c.text}}.dump()).body);
        ASSERT_EQ(server.seen().size(), 1u) << c.text;
        EXPECT_EQ(server.seen()[0], c.ids) << c.text;
        EXPECT_EQ(reply["usage"]["prompt_tokens"], c.ids.size()) << c.text;
    }
}

TEST(Embeddings, TextsOverTheCeilingAreRefusedNotCut) {
    const std::string longText(600, 'x');
    const struct {
        std::uint32_t serverLimit, contextWindow, ceiling;
    } cases[] = {{512, 0, 512}, {0, 512, 512}, {1000, 512, 512}, {512, 2048, 512}};
    for (const auto& c : cases) {
        EmbedScript script;
        script.serverLimit = c.serverLimit;
        script.traits.contextWindow = c.contextWindow;
        EmbedServer server(script);
        fixtures::OutputCapture err(2);
        const auto r = server.post("/v1/embeddings", Json{{"input", {"fine", longText}}}.dump());
        const std::string log = err.finish();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(errorMessage(r), "Input at index 1 exceeds the maximum embedding input length: 600 tokens given, " +
                                       std::to_string(c.ceiling) + " allowed");
        EXPECT_NE(log.find("  embedding input 1 over limit: 600 > " + std::to_string(c.ceiling)), std::string::npos);
        EXPECT_EQ(log.find("POST /v1/embeddings -> 400"), std::string::npos) << log;  // that line alone
        EXPECT_TRUE(server.seen().empty());  // nothing was computed
    }
    EmbedServer unlimited;
    EXPECT_EQ(unlimited.post("/v1/embeddings", Json{{"input", longText}}.dump()).status, 200);
}

// An array of integers is one input of token ids, an array of such arrays
// several; an id the model has no row for refuses the request by name.
TEST(Embeddings, TokenIdInputs) {
    EmbedScript script;
    script.traits.vocabSize = 100;
    EmbedServer server(script);
    auto r = server.post("/v1/embeddings", R"({"input":[1,2,99]})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(server.seen(), (std::vector<std::vector<std::uint32_t>>{{1, 2, 99}}));
    r = server.post("/v1/embeddings", R"({"input":[[5],"ab",[6,7]]})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(server.seen(), (std::vector<std::vector<std::uint32_t>>{{5}, {'a', 'b'}, {6, 7}}));
    const struct {
        const char* body;
        const char* message;
    } refused[] = {
        {R"({"input":[1,100]})", "Input at index 0 holds token id 100, which is not in the model's vocabulary (ids 0 to 99)"},
        {R"({"input":[[1],[-3]]})", "Input at index 1 holds token id -3, which is not in the model's vocabulary (ids 0 to 99)"},
        {R"({"input":[[1],[18446744073709551615]]})",
         "Input at index 1 holds token id 18446744073709551615, which is not in the model's vocabulary (ids 0 to 99)"},
    };
    for (const auto& c : refused) {
        r = server.post("/v1/embeddings", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(errorMessage(r), c.message) << c.body;
    }
}

// A text longer than the ceiling's tokens can hold at the longest token's
// bytes is refused before it is tokenized; the inputs of one request hold at
// most kMaxEmbeddingBatchTokens tokens together, weighed first by their bytes
// and then by their tokens as they are tokenized.
TEST(Embeddings, LimitsAreKeptBeforeTokenizing) {
    EmbedScript script;
    script.traits.contextWindow = 512;
    script.traits.maxTokenBytes = 2;
    EmbedServer server(script);
    fixtures::OutputCapture err(2);
    auto r = server.post("/v1/embeddings", Json{{"input", {"fine", std::string(1025, 'x')}}}.dump());
    const std::string log = err.finish();
    EXPECT_NE(log.find("  embedding input 1 over limit: 1025 bytes > 512 tokens"), std::string::npos);
    EXPECT_EQ(log.find("POST /v1/embeddings -> 400"), std::string::npos) << log;  // that line alone
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorMessage(r), "Input at index 1 exceeds the maximum embedding input length: 1025 bytes given, at most "
                               "1024 allowed (512 tokens of up to 2 bytes)");
    EXPECT_EQ(server.encoded(), 0u);  // neither text was tokenized
    r = server.post("/v1/embeddings", Json{{"input", std::string(1024, 'x')}}.dump());
    EXPECT_EQ(errorMessage(r), "Input at index 0 exceeds the maximum embedding input length: 1024 tokens given, 512 allowed");

    constexpr std::size_t kCap = api::kMaxEmbeddingBatchTokens;
    EmbedScript batch;
    batch.traits.maxTokenBytes = 2;
    EmbedServer batches(batch);
    const Json overBytes = {{"input", Json::array({std::string(kCap, 'x'), std::string(kCap + 1, 'y')})}};
    r = batches.post("/v1/embeddings", overBytes.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorMessage(r), "The inputs hold " + std::to_string(2 * kCap + 1) + " bytes, at most " +
                                   std::to_string(2 * kCap) + " are embedded in one request (" + std::to_string(kCap) +
                                   " tokens of up to 2 bytes): send the inputs in smaller batches");
    EXPECT_EQ(batches.encoded(), 0u);
    const Json overTokens = {{"input", Json::array({std::string(kCap / 2, 'x'), std::string(kCap / 2, 'y'), "z"})}};
    r = batches.post("/v1/embeddings", overTokens.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorMessage(r), "The inputs hold more than " + std::to_string(kCap) +
                                   " tokens (input 2 passes the limit): at most " + std::to_string(kCap) +
                                   " tokens are embedded in one request, send the inputs in smaller batches");
    EXPECT_TRUE(batches.seen().empty());
    r = batches.post("/v1/embeddings", Json{{"input", Json::array({std::string(kCap / 2, 'x'), std::string(kCap / 2, 'y')})}}.dump());
    EXPECT_EQ(r.status, 200);
}

TEST(Embeddings, DimensionsCutAndRenormalise) {
    EmbedServer server(apitest::vectorScript({3.0f, 4.0f, 12.0f, 0.0f}));
    Json reply = Json::parse(server.post("/v1/embeddings", R"({"input":"a","dimensions":2})").body);
    const Json& cut = reply["data"][0]["embedding"];
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_NEAR(cut[0].get<double>(), 0.6, 1e-7);
    EXPECT_NEAR(cut[1].get<double>(), 0.8, 1e-7);

    reply = Json::parse(server.post("/v1/embeddings", R"({"input":"a","dimensions":4})").body);
    EXPECT_EQ(reply["data"][0]["embedding"], Json::parse("[3,4,12,0]"));  // the whole length changes nothing

    EmbedServer zeros(apitest::vectorScript({0.0f, 0.0f, 1.0f}));
    reply = Json::parse(zeros.post("/v1/embeddings", R"({"input":"a","dimensions":2})").body);
    EXPECT_EQ(reply["data"][0]["embedding"], Json::parse("[0,0]"));
}

TEST(Embeddings, Base64CarriesTheSameFloats) {
    EmbedServer server(apitest::vectorScript({0.1f, -0.7f, 1.0f / 3.0f}));
    const Json asBase64 =
        Json::parse(server.post("/v1/embeddings", R"({"input":["a","b"],"encoding_format":"base64"})").body);
    const Json asFloat = Json::parse(server.post("/v1/embeddings", R"({"input":["a","b"],"encoding_format":"float"})").body);
    ASSERT_EQ(asBase64["data"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        auto bytes = base::decodeBase64(asBase64["data"][i]["embedding"].get<std::string>());
        ASSERT_TRUE(bytes && bytes->size() == 12);
        for (int k = 0; k < 3; ++k) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + 4 * k);
            const std::uint32_t bits = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
            float value;
            std::memcpy(&value, &bits, 4);
            EXPECT_NEAR(value, asFloat["data"][i]["embedding"][k].get<double>(), 5e-9);
        }
    }
}

TEST(Embeddings, EngineFailureAndMissingEncoder) {
    EmbedServer failing(apitest::failingScript("boom"));
    fixtures::OutputCapture err(2);
    auto r = failing.post("/v1/embeddings", R"({"input":"a"})");
    EXPECT_NE(err.finish().find("  embedding error: boom"), std::string::npos);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorMessage(r), "Failed to compute embedding");
    EXPECT_EQ(Json::parse(r.body)["error"]["type"], "server_error");

    EmbedScript noEncoder;
    noEncoder.noEncoder = true;
    EmbedServer gguf(noEncoder);
    r = gguf.post("/v1/embeddings", R"({"input":"a"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorMessage(r), "Embeddings require an MLX (safetensors) model; this model has no encoder");
}

TEST(Embeddings, ValuesAreWrittenWithEightDecimals) {
    const struct {
        float value;
        const char* text;
    } cases[] = {{0.5f, "0.50000000"}, {1.0f, "1.00000000"}, {-0.25f, "-0.25000000"}, {0.0f, "0.00000000"},
                 {1e30f, "0"}, {std::nanf(""), "0"}, {INFINITY, "0"}};
    for (const auto& c : cases) EXPECT_EQ(api::formatEmbeddingValue(c.value), c.text) << c.value;
}

}  // namespace embeddings_test
