#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/switches.h"
#include "generate/generator.h"
#include "constrained/schema_constraint.h"
#include "generate/suppress_mask.h"
#include "mx/ops.h"

namespace constraints_test {

std::vector<bool> maskValues(const mx::array& mask) {
    mx::array m = mx::contiguous(mask);
    mx::eval(m);
    std::vector<bool> out;
    for (std::size_t i = 0; i < m.size(); ++i) out.push_back(m.data<bool>()[i]);
    return out;
}

TEST(SuppressMask, FlagsOnlyUnusedNonTerminalSpecials) {
    tokenizer::Tokenizer tok;
    tok.special_tokens = {{"<|im_start|>", 1}, {"<|im_end|>", 2}, {"<|reserved_0|>", 3}, {"<eos>", 4},
                          {"<|tool|>", 9}};
    const std::string tmpl = "{% for m in messages %}<|im_start|>{{ m.content }}<|im_end|>{% endfor %}";
    const std::vector<std::uint32_t> eos = {4};

    auto mask = generate::installSuppressMask(tok, tmpl, eos, 8);
    ASSERT_TRUE(mask);
    // Written by the template (1, 2) and end-of-sequence (4) are exempt; 9 lies
    // outside the vocabulary and is left out.
    EXPECT_EQ(maskValues(*mask), (std::vector<bool>{false, false, false, true, false, false, false, false}));

    for (const char* on : {"1", "false", ""}) {
        const base::ScopedSwitches scoped(fixtures::switchesWith("VANTOR_SUPPRESS_RESERVED", on));
        EXPECT_TRUE(generate::installSuppressMask(tok, tmpl, eos, 8)) << on;
    }
    for (const char* off : {"0", "0ff"}) {
        const base::ScopedSwitches scoped(fixtures::switchesWith("VANTOR_SUPPRESS_RESERVED", off));
        EXPECT_FALSE(generate::installSuppressMask(tok, tmpl, eos, 8)) << off;
    }
    EXPECT_FALSE(generate::installSuppressMask(tok, "", eos, 8));
    EXPECT_FALSE(generate::installSuppressMask(tok, tmpl + "<|reserved_0|><|tool|>", eos, 8));
}

// A tiny vocabulary for JSON output. Id 0 is the end-of-sequence token and 9
// the stop token (no bytes each).
std::vector<std::string> jsonVocab() {
    return {"", "{", "}", "\"a\"", ":", "1", "x", "{\"a\":1}", "1}", "", "\"", " "};
}

class FixedModel : public generate::ForwardModel {
public:
    explicit FixedModel(std::vector<float> logits) : logits_(std::move(logits)) {}
    base::Result<mx::array> forward(const mx::array& tokens) override {
        const int L = tokens.shape(1), V = static_cast<int>(logits_.size());
        std::vector<float> all;
        for (int i = 0; i < L; ++i) all.insert(all.end(), logits_.begin(), logits_.end());
        return mx::array(all, {1, L, V});
    }
    std::vector<mx::array> stateArrays() const override { return {}; }
    const model::ModelConfig& config() const override { return config_; }

private:
    std::vector<float> logits_;
    model::ModelConfig config_;
};

struct Reply {
    std::string text;
    std::vector<std::uint32_t> tokens;
    std::string finish;
};

Reply constrainedReply(const nlohmann::ordered_json& schema, std::vector<float> logits, float temperature,
                       std::uint64_t seed = 0) {
    const auto vocab = jsonVocab();
    auto table = constrained::TokenTable::build(vocab, {0});
    auto constraint = constrained::SchemaConstraint::initFromValue(schema, table);
    EXPECT_TRUE(constraint);
    generate::SamplingParams sampling;
    sampling.temperature = temperature;
    sampling.hasSeed = true;
    sampling.seed = seed;
    sampling.schema = constraint->get();
    FixedModel model(std::move(logits));
    const std::vector<std::uint32_t> stops = {9};
    auto gen = generate::Generator::initWithOptions(model, nullptr, std::vector<std::uint32_t>{6}, 12, sampling,
                                                    stops, {});
    EXPECT_TRUE(gen);
    Reply reply;
    while (true) {
        auto token = gen->next();
        EXPECT_TRUE(token);
        if (!*token) break;
        reply.tokens.push_back(**token);
        reply.text += vocab[**token];
    }
    reply.finish = gen->finishReason;
    return reply;
}

TEST(SchemaConstraint, ClosingBraceEnablesStop) {
    const auto schema = nlohmann::ordered_json::parse(
        R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})");
    // The model prefers "x" above all, then the whole object in one token,
    // then the stop token; unconstrained it would only ever say "x".
    std::vector<float> logits = {0, 3, 1, 2, 1, 1, 9, 5, 1, 4, 1, 1};
    Reply greedy = constrainedReply(schema, logits, 0.0f);
    EXPECT_EQ(greedy.tokens, (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(greedy.finish, "stop");

    // Without the one-token object the reply is built piece by piece and
    // still ends at the stop token once the value is complete.
    logits[7] = -100.0f;
    Reply pieces = constrainedReply(schema, logits, 0.0f);
    EXPECT_EQ(pieces.text, "{\"a\":1}");
    EXPECT_EQ(pieces.finish, "stop");

    // Sampled replies always parse and carry an integer "a".
    int complete = 0;
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        Reply sampled = constrainedReply(schema, std::vector<float>(12, 0.0f), 1.0f, seed);
        if (sampled.finish != "stop") continue;  // the budget may end a long reply
        auto parsed = nlohmann::json::parse(sampled.text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << sampled.text;
        EXPECT_TRUE(parsed.at("a").is_number_integer()) << sampled.text;
        ++complete;
    }
    EXPECT_GT(complete, 0);
}

TEST(SchemaConstraint, DeadPositionWarnsOnceAndGoesFree) {
    // A string enum whose only value needs a "z" that no token can write.
    const auto schema = nlohmann::ordered_json::parse(R"({"enum":["zz"]})");
    std::vector<float> logits = {0, 1, 1, 1, 1, 1, 3, 1, 1, 0, 2, 1};
    testing::internal::CaptureStderr();
    Reply reply = constrainedReply(schema, logits, 0.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    // The opening quote is forced, then the grammar is dead and "x" (the
    // model's favourite) follows unconstrained up to the budget.
    ASSERT_GE(reply.tokens.size(), 2u);
    EXPECT_EQ(reply.tokens[0], 10u);
    EXPECT_EQ(reply.tokens[1], 6u);
    EXPECT_EQ(reply.finish, "length");
    const std::string warning = "[grammar] no token satisfies the schema at this position";
    ASSERT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find(warning), err.rfind(warning));
}

TEST(SchemaConstraint, RejectedByteWarnsAndEndsEnforcement) {
    const auto vocab = jsonVocab();
    auto table = constrained::TokenTable::build(vocab, {0});
    auto constraint = constrained::SchemaConstraint::initFromValue(
        nlohmann::ordered_json::parse(R"({"type":"object","properties":{"a":{"type":"integer"}}})"), table);
    ASSERT_TRUE(constraint);
    auto& c = **constraint;
    testing::internal::CaptureStderr();
    c.accept(1);  // "{" fits
    c.accept(6);  // "x" cannot follow it
    c.accept(6);  // free now: nothing more is checked
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[grammar] sampled token 6 produced byte 0x78 that was rejected \xE2\x80\x94 disabling further mask "
              "enforcement\n");
    EXPECT_TRUE(c.freeMode());
    EXPECT_EQ(c.buildMask({}), std::vector<std::uint8_t>(vocab.size(), 1));
}

TEST(SchemaConstraint, MaskAtPositions) {
    const auto vocab = jsonVocab();
    auto table = constrained::TokenTable::build(vocab, {0});
    auto constraint = constrained::SchemaConstraint::initFromValue(
        nlohmann::ordered_json::parse(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})"),
        table);
    ASSERT_TRUE(constraint);
    auto& c = **constraint;
    const std::vector<std::uint32_t> stops = {9};
    // Only the beginnings of the object (whitespace included) at the start.
    std::vector<std::uint8_t> expected = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(c.buildMask(stops), expected);
    for (std::uint32_t t : {1u, 3u, 4u}) c.accept(t);
    // After {"a": the value: "1" or "1}" (which also closes the object).
    expected = {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    EXPECT_EQ(c.buildMask(stops), expected);
    c.accept(8);
    // Complete: end-of-sequence and the stop id; "1}" no longer fits.
    EXPECT_EQ(c.buildMask(stops)[0], 1);
    EXPECT_EQ(c.buildMask(stops)[9], 1);
    EXPECT_EQ(c.buildMask(stops)[8], 0);
    EXPECT_FALSE(c.freeMode());

    auto bad = constrained::SchemaConstraint::initFromValue(nlohmann::ordered_json::parse(R"({"type":"nope"})"), table);
    EXPECT_FALSE(bad);
}

}  // namespace constraints_test
