/*
 * Tests the token-streaming layer from small helpers up to a whole run: the check for a cut-off
 * UTF-8 tail, the items a stream yields, the test for a prompt that ends inside a think tag, the
 * probe for a closed peer, and runStream with a writer that refuses text. Scripted sources and
 * engines supply the tokens, so the order and timing of what arrives is set by each test.
 */
#include "api/streaming_token_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/generation_runner.h"
#include "chat_test_support.h"
#include "fixtures/output_capture.h"

namespace streaming_token_source_test {

// The result is the number of bytes at the end that belong to an unfinished character. In
// "a\xE2\x82" the lead byte 0xE2 announces three bytes and two are there, so the answer is 2; a
// byte that cannot lead a character, such as 0xFF, counts as nothing to wait for.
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
    // The 300 ms pause is three times the 100 ms idle interval given to the stream, so at least
    // one idle item has to turn up between the two tokens.
    apitest::ScriptedSource ok({apitest::tok(5), apitest::pause(300), apitest::tok(6)}, "length", {}, record);
    api::StreamingTokenStream stream(ok, std::chrono::milliseconds(100));
    std::vector<api::StreamItem::Kind> kinds;
    while (true) {
        auto item = stream.nextOrIdle();
        // A failure would arrive as an error result, not as an item, so this also keeps the loop
        // from dereferencing nothing.
        ASSERT_TRUE(item.has_value());
        kinds.push_back(item->kind);
        if (item->kind == api::StreamItem::Kind::end) break;
    }
    EXPECT_EQ(kinds.front(), api::StreamItem::Kind::token);
    // Only the presence of an idle item is checked, because how many fit in the pause depends on
    // scheduling.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), api::StreamItem::Kind::idle), kinds.end());
    stream.finalize();
    EXPECT_EQ(stream.finishReason, "length");
    // Two tokens were scripted; the pause and the idle items do not count.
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
    // Eleven tokens, of which the last eight are 4, 4, 4, 4, 4, 1, 2, 3. They decode to text
    // ending in "<think>" and a newline, so the tag is still open, and the newline after it does
    // not matter.
    std::vector<std::uint32_t> open{4, 4, 4, 4, 4, 4, 4, 4, 1, 2, 3};
    EXPECT_TRUE(api::promptOpensThink(engine, open));
    // Here "x" follows the tag, so the prompt no longer ends at the opening of the think block.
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

// A stream whose text write fails although the peer still looks open (it
// left between the check and the write): the client is gone, so the slot is
// cancelled and the stream ends as a disconnect, not as a streaming error.
TEST(StreamingTokenSource, ARefusedWriteEndsTheStreamAsADisconnect) {
    // Its text() fails on each call while the other steps behave, and the two counters show
    // afterwards which route runStream took.
    struct RefusingWriter : api::StreamWriter {
        int texts = 0, fails = 0;
        base::Result<void> refused(const base::Error& e) override { return std::unexpected(e); }
        base::Result<void> open(api::LogprobPairing&) override { return {}; }
        base::Result<void> keepalive() override { return {}; }
        base::Result<void> text(std::string_view, api::LogprobPairing&) override {
            ++texts;
            return base::fail("WriteFailed");
        }
        base::Result<void> close(const api::GenerationEnd&, api::LogprobPairing&) override { return {}; }
        base::Result<void> fail(const base::Error& e) override {
            ++fails;
            return std::unexpected(e);
        }
    };
    apitest::Script script;
    script.vocab = {{1, "a"}};
    // Three tokens are scripted so that a texts count of 1 proves the run stopped at the first
    // refused write.
    script.steps = {apitest::tok(1), apitest::tok(1), apitest::tok(1)};
    apitest::Record record;
    api::TokenizeCache cache;
    apitest::ScriptedEngine engine(script, record, cache);
    int fds[2];
    // fds[1] stays open until the run is over, so a check of the peer finds it connected and only
    // the failed write can reveal the disconnect.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    http::Conn conn(fds[0], {});
    api::GenerationPlan plan;
    plan.prompt = {1};
    plan.stream = true;
    RefusingWriter writer;
    fixtures::OutputCapture capture(2);
    // A client that left is a normal end for the caller, hence a value and not an error.
    EXPECT_TRUE(api::runStream(conn, engine, plan, writer).has_value());
    const std::string log = capture.finish();
    EXPECT_EQ(writer.texts, 1);
    // Zero means the writer was never asked to report the failure to a client that is gone.
    EXPECT_EQ(writer.fails, 0);
    EXPECT_TRUE(record.cancelled);
    EXPECT_NE(log.find("[client_disconnect]"), std::string::npos) << log;
    EXPECT_EQ(log.find("streaming error"), std::string::npos) << log;
    ::close(fds[1]);
}

}  // namespace streaming_token_source_test
