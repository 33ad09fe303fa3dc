// Whether a request decodes with the model's multi-token-prediction head.
#include <gtest/gtest.h>

#include "api/chat_request.h"
#include "api/generation_plan.h"
#include "fixtures/output_capture.h"

namespace {

TEST(MtpRequest, EnableMtpAndTheModelsDefault) {
    struct Case {
        const char* what;
        std::optional<bool> asked;
        api::MtpOffer offer;
        bool serverMtp;
        bool on;
    };
    const Case cases[] = {
        {"dense model with a head", std::nullopt, {6, false}, false, true},
        {"expert model with a head", std::nullopt, {6, true}, false, false},
        {"expert model under --mtp", std::nullopt, {6, true}, true, true},
        {"asked for, expert model", true, {6, true}, false, true},
        {"asked for, no head", true, {0, false}, true, false},
        {"refused", false, {6, false}, true, false},
        {"no head", std::nullopt, {0, false}, true, false},
    };
    for (const Case& c : cases) {
        http::RequestDefaults defaults;
        defaults.mtp = c.serverMtp;
        api::PlanRequest request;
        request.mtp = c.asked;
        EXPECT_EQ(api::multiTokenPrediction(defaults, c.offer, request), c.on) << c.what;
    }
    api::PlanRequest logprobs;
    logprobs.topLogprobs = 2;
    fixtures::OutputCapture err(2);
    EXPECT_FALSE(api::multiTokenPrediction({}, {6, false}, logprobs));
    EXPECT_EQ(err.finish(), "  mtp=disabled (logprobs requested)\n");
    api::PlanRequest schema;
    schema.schema = R"({"type":"object"})";
    EXPECT_FALSE(api::multiTokenPrediction({}, {6, false}, schema));
}

TEST(MtpRequest, ChatRequestsReadEnableMtp) {
    const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"", std::nullopt}, {R"(,"enable_mtp":true)", true}, {R"(,"enable_mtp":false)", false},
        {R"(,"enable_mtp":"yes")", false}, {R"(,"enable_mtp":1)", false}};
    for (const auto& [field, want] : cases) {
        auto parsed = api::parseChatRequest("{" + messages + field + "}", {});
        ASSERT_TRUE(parsed.request) << field;
        EXPECT_EQ(parsed.request->mtp, want) << field;
        EXPECT_EQ(api::planRequestOf(*parsed.request).mtp, want) << field;
    }
}

}  // namespace
