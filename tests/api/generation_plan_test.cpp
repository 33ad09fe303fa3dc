// What the plan of a generation hands the model's engine to plan speculative decoding.
#include "api/generation_plan.h"

#include <gtest/gtest.h>

namespace generation_plan_test {

TEST(SpeculationAsk, TheRequestsChoicesTheServersOptionsAndWhatRulesDraftsOut) {
    http::RequestDefaults defaults;
    defaults.speculation = {.promptLookup = true, .draftLength = 7, .keyLength = 2, .mtpForced = true};
    api::PlanRequest request;
    request.speculation.promptLookup = false;
    request.speculation.promptLookupNamed = true;
    request.speculation.drafter = false;
    request.speculation.logGateScore = false;
    const speculation::Ask plain = api::speculationAsk(defaults, request);
    EXPECT_FALSE(plain.promptLookup);
    EXPECT_TRUE(plain.promptLookupNamed);
    EXPECT_EQ(plain.drafter, false);
    EXPECT_FALSE(plain.mtp.has_value());
    EXPECT_FALSE(plain.logGateScore);
    EXPECT_EQ(plain.server.draftLength, 7u);
    EXPECT_EQ(plain.server.keyLength, 2u);
    EXPECT_TRUE(plain.server.mtpForced);
    EXPECT_EQ(plain.topLogprobs, 0u);
    EXPECT_FALSE(plain.schema);
    EXPECT_FALSE(plain.penalties);
    EXPECT_TRUE(plain.greedy);  // temperature 0

    request.topLogprobs = 3;
    request.schema = R"({"type":"object"})";
    request.sampling.temperature = 0.7f;
    request.sampling.presencePenalty = 0.5f;
    const speculation::Ask ruled = api::speculationAsk(defaults, request);
    EXPECT_EQ(ruled.topLogprobs, 3u);
    EXPECT_TRUE(ruled.schema);
    EXPECT_TRUE(ruled.penalties);
    EXPECT_FALSE(ruled.greedy);
    request.sampling.presencePenalty = 0.0f;
    request.sampling.repeatPenalty = 1.1f;
    request.sampling.topK = 1;
    const speculation::Ask topOne = api::speculationAsk(defaults, request);
    EXPECT_TRUE(topOne.penalties);
    EXPECT_TRUE(topOne.greedy);
}

}  // namespace generation_plan_test
