#include "api/streaming_token_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chat_test_support.h"

namespace {

TEST(StreamingTokenSource, Utf8TrailingIncomplete) {
    struct Case {
        std::string text;
        std::size_t want;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\xC3", 1},              // first byte of a two-byte character
        {"a\xE2\x82", 2},          // first two bytes of a three-byte character
        {"a\xE2\x82\xAC", 0},      // complete
        {"\xF0\x9F\x98", 3},       // three of four
        {"\x82\xAC", 0},           // continuation bytes only: the first counts as the lead
        {"a\xFF", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(api::utf8TrailingIncomplete(c.text), c.want) << c.text.size();
}

TEST(StreamingTokenSource, ItemsAndFailure) {
    apitest::Record record;
    apitest::ScriptedSource ok({apitest::tok(5), apitest::pause(300), apitest::tok(6)}, "length", {}, record);
    api::StreamingTokenStream stream(ok, std::chrono::milliseconds(100));
    std::vector<api::StreamItem::Kind> kinds;
    while (true) {
        auto item = stream.nextOrIdle();
        ASSERT_TRUE(item.has_value());
        kinds.push_back(item->kind);
        if (item->kind == api::StreamItem::Kind::end) break;
    }
    EXPECT_EQ(kinds.front(), api::StreamItem::Kind::token);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), api::StreamItem::Kind::idle), kinds.end());
    stream.finalize();
    EXPECT_EQ(stream.finishReason, "length");
    EXPECT_EQ(stream.generatedTokens, 2u);
    EXPECT_EQ(stream.nextOrIdle()->kind, api::StreamItem::Kind::end);  // stays ended

    apitest::ScriptedSource failing({apitest::fail()}, "stop", {}, record);
    api::StreamingTokenStream failed(failing);
    auto item = failed.nextOrIdle();
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().name, "GenerationFailed");
}

TEST(StreamingTokenSource, PromptOpensThink) {
    apitest::Script script;
    script.vocab = {{1, "<|im_start|>assistant\n"}, {2, "<think>"}, {3, "\n"}, {4, "x"}};
    apitest::Record record;
    api::TokenizeCache cache;
    apitest::ScriptedEngine engine(script, record, cache);
    std::vector<std::uint32_t> open{4, 4, 4, 4, 4, 4, 4, 4, 1, 2, 3};
    EXPECT_TRUE(api::promptOpensThink(engine, open));
    EXPECT_FALSE(api::promptOpensThink(engine, std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_TRUE(api::promptOpensThink(engine, std::vector<std::uint32_t>{2}));  // shorter than 8 tokens
    EXPECT_FALSE(api::promptOpensThink(engine, {}));
}

TEST(StreamingTokenSource, PeerClosed) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_FALSE(api::peerClosed(fds[0]));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_FALSE(api::peerClosed(fds[0]));  // unread data is not a close
    ::close(fds[1]);
    EXPECT_TRUE(api::peerClosed(fds[0]));
    ::close(fds[0]);
}

}  // namespace
