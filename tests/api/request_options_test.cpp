/*
 * Feeds small JSON bodies to the readers of request options and compares the results, mostly
 * through tables of cases. Most readers return an optional, so the tables keep apart a field that
 * is absent or unusable (nullopt) and one that is present with a zero or default value. The tests
 * share no state and need no server. The last one works on the raw text of a body instead of a
 * parsed document.
 */
#include "api/request_options.h"

#include <gtest/gtest.h>

namespace request_options_test {

using api::RequestJson;

// The limit is cut to the room left after the prompt: 4096 - 3000 leaves 1096, while 100 fits and
// stays. With no room left the result is 1, never 0 or a wrapped subtraction.
TEST(RequestOptions, ClampMaxTokens) {
    struct Case {
        std::uint32_t max;
        std::size_t prompt;
        std::uint32_t ctx;
        std::uint32_t want;
    } cases[] = {
        {4096, 100, 0, 4096},   // no context: unchanged
        {4096, 5000, 4096, 1},  // prompt beyond the context
        {4096, 4096, 4096, 1},  // prompt fills the context
        {4096, 3000, 4096, 1096},
        {4096, 3500, 4096, 596},
        {100, 10, 4096, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::clampMaxTokens(c.max, c.prompt, c.ctx, true), c.want) << c.max << " " << c.prompt << " " << c.ctx;
    // The largest 64-bit count must be printed in full, which shows that the message does not
    // narrow it.
    EXPECT_EQ(api::contextOverflowMessage(18446744073709551615ull, 4096),
              "Prompt exceeds maximum context length: 18446744073709551615 tokens requested, 4096 available");
}

// An explicit 0 or "off" gives a default option, while an absent or unknown value gives nullopt,
// so a request that turns quantization off differs from one that says nothing. The digit 4 may
// come as a number or a string, but 4.0 is refused.
TEST(RequestOptions, KvOverrides) {
    using Scheme = api::KvOption::Scheme;
    const api::KvOption affine4{Scheme::affine, 4, 64};
    struct Case {
        const char* body;
        std::optional<api::KvOption> want;
    } cases[] = {
        {R"({"kv_quant":4})", affine4},
        {R"({"kv_quant":"4"})", affine4},
        {R"({"kv_quant":8})", api::KvOption{Scheme::affine, 8, 64}},
        {R"({"kv_quant":0})", api::KvOption{}},
        {R"({"kv_quant":"off"})", api::KvOption{}},
        {R"({"kv_quant":"turbo2"})", api::KvOption{Scheme::turbo2, 2, 64}},
        {R"({"kv_quant":"turbo4"})", api::KvOption{Scheme::turbo4, 4, 64}},
        {R"({"kv_quant":"q4"})", std::nullopt},
        {R"({"kv_quant":16})", std::nullopt},
        {R"({"kv_quant":4.0})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(api::parseKvQuantOverride(RequestJson::parse(c.body)), c.want) << c.body;
    EXPECT_EQ(api::parseKvAttnExplicit(RequestJson::parse(R"({"kv_attn_mode":"fused"})")), true);
    EXPECT_EQ(api::parseKvAttnExplicit(RequestJson::parse(R"({"kv_attn_mode":"dense"})")), false);
    // "auto" yields no value, so callers must handle three outcomes and not two.
    EXPECT_EQ(api::parseKvAttnExplicit(RequestJson::parse(R"({"kv_attn_mode":"auto"})")), std::nullopt);
}

TEST(RequestOptions, NumericReaders) {
    struct Case {
        const char* body;
        std::optional<std::uint32_t> topK;
    } cases[] = {
        {R"({"top_k":-5})", 0u}, {R"({"top_k":"40"})", std::nullopt}, {R"({"top_k":5000})", 1000u},
        {R"({"top_k":0.5})", 0u}, {R"({"top_k":40.9})", 40u},          {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(api::parseJsonTopKOpt(RequestJson::parse(c.body)), c.topK) << c.body;
    auto body = RequestJson::parse(R"({"t":3,"n":-1,"s":"1"})");
    // The last argument is the upper bound, so 3 is read as 2. The lower bound is 0, which is also
    // what the plain reader returns for a missing field.
    EXPECT_EQ(api::parseJsonFloat(body, "t", 2), 2.0f);
    EXPECT_EQ(api::parseJsonFloat(body, "n", 2), 0.0f);
    EXPECT_EQ(api::parseJsonFloatOpt(body, "s", 2), std::nullopt);
    EXPECT_EQ(api::parseJsonFloat(body, "missing", 2), 0.0f);
}

// An effort such as "high" wins over enable_thinking false, yet "none" loses to enable_thinking
// true. An unknown word still turns thinking on with the default budget of 77, while a value of
// the wrong type leaves the fallback to decide.
TEST(RequestOptions, ThinkingSwitches) {
    struct Case {
        const char* body;
        bool fallback;
        bool thinking;
        std::uint32_t budget;
    } cases[] = {
        {R"({"reasoning_effort":"high","enable_thinking":false})", false, true, 8192},
        {R"({"reasoning_effort":"none","enable_thinking":true})", false, true, 77},
        {R"({"reasoning_effort":"none"})", true, false, 77},
        {R"({"reasoning_effort":"minimal"})", false, true, 128},
        {R"({"reasoning_effort":"bogus"})", false, true, 77},
        {R"({"enable_thinking":false})", true, false, 77},
        {R"({"enable_thinking":"yes"})", true, true, 77},
        {R"({"reasoning_effort":3})", false, false, 77},
    };
    for (const auto& c : cases) {
        auto body = RequestJson::parse(c.body);
        auto effort = api::parseReasoningEffort(body, 77);
        EXPECT_EQ(api::resolveEnableThinking(body, effort, c.fallback), c.thinking) << c.body;
        EXPECT_EQ(effort.present ? effort.budgetTokens : 77u, c.budget) << c.body;
    }
    // An empty reasoning_content does not hide a filled reasoning field.
    EXPECT_EQ(api::messageReasoningFromObj(RequestJson::parse(R"({"reasoning_content":"","reasoning":"r"})")), "r");
    EXPECT_EQ(api::messageReasoningFromObj(RequestJson::parse(R"({"reasoning_content":5})")), std::nullopt);
}

// The value comes back as its exact source text, spaces included. Brackets inside strings must not
// count, even after an escaped quote, and a value that never closes gives nullopt.
TEST(RequestOptions, ExtractJsonField) {
    struct Case {
        const char* body;
        std::optional<std::string_view> want;
    } cases[] = {
        {R"({"tools" : [{"a":"]"}, [1]], "x":1})", R"([{"a":"]"}, [1]])"},
        {R"({"tools":{"k":"\"}"}})", R"({"k":"\"}"})"},
        // the first key decides, even when a later one holds an array
        {R"({"tools":"none","more":{"tools":[1]}})", std::nullopt},
        {R"({"tools":[1,2)", std::nullopt},
        {R"({"tool":[1]})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(api::extractJsonField(c.body), c.want) << c.body;
}

}  // namespace request_options_test
