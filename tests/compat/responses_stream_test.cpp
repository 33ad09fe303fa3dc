/*
 * Runs token pieces through the splitter that parts a model's reasoning from its answer, and
 * checks what reaches each of its two sinks. The helper feed plays a whole generation: it hands
 * over the pieces in order, calls finish once at the end, and notes after each piece how much
 * reasoning had gone out. Tests compare joined text where the cutting does not matter, and single
 * pieces where it does.
 */
#include "compat/responses_stream.h"

#include <gtest/gtest.h>

namespace {

struct Sent {
    std::vector<std::string> reasoning, answer;
    std::vector<std::size_t> reasoningAfter;  // reasoning pieces sent after each input piece
};

Sent feed(bool thinking, const std::vector<std::string>& pieces) {
    Sent sent;
    responses::ReasoningSplitter splitter(
        thinking,
        [&](std::string_view t) -> base::Result<void> {
            sent.reasoning.emplace_back(t);
            return {};
        },
        [&](std::string_view t) -> base::Result<void> {
            sent.answer.emplace_back(t);
            return {};
        });
    for (const auto& p : pieces) {
        EXPECT_TRUE(splitter.piece(p).has_value());
        // One entry per input piece, so reasoningAfter[i] tells what had been sent once pieces[i]
        // was in. That makes held-back text visible, which the joined result would hide.
        sent.reasoningAfter.push_back(sent.reasoning.size());
    }
    // Text still held back comes out here: the three bytes of "abc" after "<think>" reach the
    // reasoning sink only through this call.
    EXPECT_TRUE(splitter.finish().has_value());
    return sent;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

TEST(ReasoningSplitter, MarkupsOfSeveralFamilies) {
    struct Case {
        std::vector<std::string> pieces;
        std::string reasoning, answer;
    };
    const Case cases[] = {
        {{"<think>", "\n\n", "plan", "</think>", "\n\n", "Hello"}, "plan", "Hello"},
        {{"<think>\n\nplan</think>\n\nHello"}, "plan", "Hello"},
        {{"<|channel>thought", "\n", "plan", "<channel|>", "Hello"}, "plan", "Hello"},
        {{"<|content_thinking|>", "plan", "<|end_message|>", "<|content_text|>", "Hello"}, "plan", "Hello"},
        {{"<think>plan</think>\n<|channel>\n<|message_model|>Hi<|end_message|>tail"}, "plan", "Hi"},
        {{"</think>", "Hello"}, "", "Hello"},
        // No opener: the text before the closer is reasoning all the same.
        {{"plain thoughts", "</think>", "Hi"}, "plain thoughts", "Hi"},
        // Short reasoning without a closer is sent when the generation ends.
        {{"<think>", "abc"}, "abc", ""},
    };
    for (const Case& c : cases) {
        Sent sent = feed(true, c.pieces);
        EXPECT_EQ(joined(sent.reasoning), c.reasoning) << c.pieces.front();
        EXPECT_EQ(joined(sent.answer), c.answer) << c.pieces.front();
    }
}

TEST(ReasoningSplitter, HoldsBackWhatMayBecomeACloser) {
    Sent sent = feed(true, {"<think>", "0123456789", "ab</thi", "nk>ok"});
    EXPECT_EQ(sent.reasoningAfter[0], 0u);
    ASSERT_EQ(sent.reasoningAfter[1], 1u);
    EXPECT_EQ(sent.reasoning[0], "0");  // the last 9 bytes stay back
    EXPECT_EQ(joined(sent.reasoning), "0123456789ab");
    // The piece "ab</thi" ends in an unfinished closer, so no part of it may leak as reasoning
    // before "nk>" settles what it is.
    for (const auto& r : sent.reasoning) EXPECT_EQ(r.find('<'), std::string::npos) << r;
    EXPECT_EQ(joined(sent.answer), "ok");

    // The cut never splits a character.
    Sent utf8 = feed(true, {"<think>", "a\xE2\x82\xAC" "12345678", "</think>"});
    // The piece is 1 + 3 + 8 = 12 bytes. Keeping 9 back would cut at offset 3, inside the
    // three-byte character that starts at offset 1, so the cut moves back to 1 and only "a" goes
    // out.
    ASSERT_FALSE(utf8.reasoning.empty());
    EXPECT_EQ(utf8.reasoning[0], "a");
    EXPECT_EQ(joined(utf8.reasoning), "a\xE2\x82\xAC" "12345678");
}

TEST(ReasoningSplitter, AnswerOnlyWhenNotThinking) {
    Sent sent = feed(false, {"<|channel>", "Hi", " there"});
    EXPECT_TRUE(sent.reasoning.empty());
    // Compares the pieces unjoined: the channel marker vanishes, and the answer pieces pass
    // through with their boundaries kept.
    EXPECT_EQ(sent.answer, (std::vector<std::string>{"Hi", " there"}));
}

}  // namespace
