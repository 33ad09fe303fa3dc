/*
 * Checks which requests share a cache key and which entry the token cache gives up when full. Keys
 * come from promptKey over a whole chat request, and the cache maps a key to token ids.
 */
#include "api/tokenize_cache.h"

#include <gtest/gtest.h>

namespace tokenize_cache_test {

api::ChatRequest withToolCall(std::string id) {
    api::ChatRequest r;
    chat::Message m;
    m.role = "assistant";
    m.tool_calls = std::vector<chat::ToolCall>{{std::move(id), "f", "{}"}};
    r.messages.push_back(m);
    return r;
}

TEST(TokenizeCache, KeyIgnoresToolCallIdsButNotSwitches) {
    EXPECT_EQ(api::promptKey(withToolCall("a")), api::promptKey(withToolCall("b")));
    auto effort = withToolCall("a");
    effort.reasoningEffort = "low";
    EXPECT_NE(api::promptKey(effort), api::promptKey(withToolCall("a")));
}

TEST(TokenizeCache, EvictsTheLeastRecentlyUsed) {
    api::TokenizeCache cache(4);
    for (std::uint64_t k = 1; k <= 4; ++k) cache.insert(k, {std::uint32_t(k)});
    // A lookup counts as a use, so it changes which entry goes next.
    ASSERT_TRUE(cache.lookup(1));  // 2 is now the oldest
    cache.insert(5, {5});
    EXPECT_FALSE(cache.lookup(2));
    EXPECT_EQ(cache.lookup(1), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(cache.lookup(5));
    // A capacity of zero turns the cache off: inserting is allowed but keeps nothing.
    api::TokenizeCache off(0);
    off.insert(1, {1});
    EXPECT_FALSE(off.lookup(1));
}

}  // namespace tokenize_cache_test
