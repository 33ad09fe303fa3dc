// Whether a request asks to decode with the model's multi-token-prediction head
// (what the engine plans from it is the speculation plan's, tests/generate).
#include <gtest/gtest.h>

#include "api/chat_request.h"
#include "api/generation_plan.h"

namespace mtp_request_test {

TEST(MtpRequest, ChatRequestsReadEnableMtp) {
    const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"", std::nullopt}, {R"(,"enable_mtp":true)", true}, {R"(,"enable_mtp":false)", false},
        {R"(,"enable_mtp":"yes")", false}, {R"(,"enable_mtp":1)", false}};
    for (const auto& [field, want] : cases) {
        auto parsed = api::parseChatRequest("{" + messages + field + "}", {});
        ASSERT_TRUE(parsed.request) << field;
        EXPECT_EQ(parsed.request->mtp, want) << field;
        EXPECT_EQ(api::planRequestOf(*parsed.request).speculation.mtp, want) << field;
    }
}

}  // namespace mtp_request_test
