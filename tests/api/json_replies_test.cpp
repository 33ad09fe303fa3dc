// Structured output sampled at temperature 1 on every family of text model
// the array runtime serves, and on a GGUF through llama.cpp: a JSON-schema
// object and a root enum, each asked with eight seeds, always close within
// the token budget and parse as JSON that follows the schema. Random weights favour some token strongly; when
// that token is whitespace, only a bound on whitespace runs lets the reply end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixture_kinds.h"

namespace json_replies_test {

using json = nlohmann::json;

constexpr int kSeeds = 8;

// Bounded strings and a closed set of keys: a closed reply is at most about 200
// byte tokens (the string's 6 characters may each be a 12-byte surrogate-pair
// escape, and each of the 14 gaps between tokens a "\r\n" and four spaces).
const json kObjectSchema = json::parse(R"({"type":"object","properties":{
    "city":{"type":"string","maxLength":6},"sunny":{"type":"boolean"},"level":{"enum":["low","mid","high"]}},
    "required":["city","sunny","level"],"additionalProperties":false})");
constexpr int kObjectTokens = 320;

const json kEnumSchema = json::parse(R"({"enum":["red","green","blue"]})");
constexpr int kEnumTokens = 32;

json schemaBody(const json& schema, int seed, int maxTokens) {
    return {{"model", "model"},
            {"messages", json::array({{{"role", "user"}, {"content", "Describe the weather in Oslo."}}})},
            {"temperature", 1},
            {"seed", seed},
            {"max_tokens", maxTokens},
            {"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "answer"}, {"schema", schema}}}}}};
}

bool objectConforms(const json& v) {
    if (!v.is_object() || v.size() != 3) return false;
    const bool level = v.contains("level") && (v["level"] == "low" || v["level"] == "mid" || v["level"] == "high");
    return level && v.contains("city") && v["city"].is_string() && v.contains("sunny") && v["sunny"].is_boolean();
}

bool enumConforms(const json& v) { return v == "red" || v == "green" || v == "blue"; }

std::vector<fixturekinds::FixtureKind> tokenByTokenKinds() {
    std::vector<fixturekinds::FixtureKind> out;
    for (const fixturekinds::FixtureKind& kind : fixturekinds::kinds())
        if (kind.name != "diffusion_gemma") out.push_back(kind);
    return out;
}

class JsonReplies : public ::testing::TestWithParam<fixturekinds::FixtureKind> {};

TEST_P(JsonReplies, SchemaRepliesAtTemperatureOneAlwaysParse) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    clientstest::VantorServer server(GetParam().write(dir.path()));
    ASSERT_TRUE(server.listening()) << server.log();

    json requests = json::array();
    for (int seed = 1; seed <= kSeeds; ++seed) {
        requests.push_back({{"call", "create"}, {"body", schemaBody(kObjectSchema, seed, kObjectTokens)}});
        requests.push_back({{"call", "create"}, {"body", schemaBody(kEnumSchema, seed, kEnumTokens)}});
    }
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()},
                                      std::chrono::seconds(60));
    ASSERT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out.substr(0, 2000) << server.log();
    ASSERT_EQ(run.json.size(), requests.size());

    int objects = 0, enums = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const bool object = i % 2 == 0;
        SCOPED_TRACE((object ? "object, seed " : "enum, seed ") + std::to_string(i / 2 + 1));
        const json& reply = run.json[i]["reply"];
        ASSERT_TRUE(reply.is_object()) << run.json[i].dump();
        const std::string content = reply["choices"][0]["message"]["content"].get<std::string>();
        EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop") << content;
        const json value = json::parse(content, nullptr, false);
        const bool conforms = !value.is_discarded() && (object ? objectConforms(value) : enumConforms(value));
        EXPECT_TRUE(conforms) << content;
        (object ? objects : enums) += conforms;
    }
    EXPECT_EQ(objects, kSeeds);
    EXPECT_EQ(enums, kSeeds);
}

INSTANTIATE_TEST_SUITE_P(Families, JsonReplies, ::testing::ValuesIn(tokenByTokenKinds()), fixturekinds::kindName);

}  // namespace json_replies_test
