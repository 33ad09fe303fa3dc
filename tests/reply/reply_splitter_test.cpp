#include "reply/reply_splitter.h"

#include <gtest/gtest.h>

#include "reply/tool_call_extraction.h"

namespace reply_splitter_test {

using reply::ReplyPart;

struct Chunk {
    ReplyPart part;
    std::string text;
    bool operator==(const Chunk&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Chunk& c) {
    return os << (c.part == ReplyPart::content ? "content:" : "reasoning:") << '"' << c.text << '"';
}

Chunk C(std::string t) { return {ReplyPart::content, std::move(t)}; }
Chunk R(std::string t) { return {ReplyPart::reasoning, std::move(t)}; }

// Feeds pieces and records the chunks sent; `sentAfter[i]` is the chunk count after piece i.
struct Fed {
    std::vector<Chunk> chunks;
    std::vector<std::size_t> sentAfter;
    std::vector<reply::ParsedToolCall> calls;
};

Fed feed(reply::SplitterOptions options, const std::vector<std::string>& pieces) {
    Fed run;
    // One byte per token.
    options.truncate = [](std::string_view text, std::uint32_t budget) { return std::string(text.substr(0, budget)); };
    options.countTokens = [](std::string_view text) { return text.size(); };
    options.parseToolCalls = [](std::string_view text) { return reply::parseToolCalls(text); };
    reply::ReplySplitter splitter(options, [&](ReplyPart part, std::string_view bytes) -> base::Result<void> {
        run.chunks.push_back({part, std::string(bytes)});
        return {};
    });
    for (const auto& p : pieces) {
        EXPECT_TRUE(splitter.piece(p).has_value());
        run.sentAfter.push_back(run.chunks.size());
    }
    auto calls = splitter.finish();
    EXPECT_TRUE(calls.has_value());
    if (calls) run.calls = *calls;

    // A whole reply of the same pieces shows exactly what the stream sent.
    std::string content, reasoning;
    for (const Chunk& c : run.chunks) (c.part == ReplyPart::content ? content : reasoning) += c.text;
    auto whole = reply::splitPieces(options, pieces);
    EXPECT_TRUE(whole.has_value());
    if (whole) {
        EXPECT_EQ(whole->content, content);
        EXPECT_EQ(whole->reasoning, reasoning);
        EXPECT_EQ(whole->calls.size(), run.calls.size());
    }
    return run;
}

reply::SplitterOptions thinking(std::int32_t budget = -1) {
    reply::SplitterOptions o;
    o.thinking = true;
    o.reasoningBudget = budget;
    return o;
}

TEST(ReplySplitter, ReasoningSplitFromContent) {
    auto one = feed(thinking(), {"<think>\n\nponder</think>\n\nanswer"});
    EXPECT_EQ(one.chunks, (std::vector<Chunk>{R("ponder"), C("answer")}));

    auto pieces = feed(thinking(), {"<thi", "nk>", "a", "b</thi", "nk>", "done"});
    EXPECT_EQ(pieces.sentAfter[0], 0u);  // nothing until the opener is decided
    EXPECT_EQ(pieces.chunks, (std::vector<Chunk>{R("a"), R("b"), C("done")}));

    // a held-back "</thi" that turns out not to be a closer is sent as reasoning
    auto held = feed(thinking(), {"<think>x</thi", "s is it</think>y"});
    EXPECT_EQ(held.chunks, (std::vector<Chunk>{R("x"), R("</this is it"), C("y")}));
}

TEST(ReplySplitter, ReasoningWithoutOpener) {
    // output that starts with plain words is reasoning up to the closer
    auto closed = feed(thinking(), {"plain words here", " more</think>", "shown"});
    EXPECT_EQ(closed.chunks, (std::vector<Chunk>{R("plain words here"), R(" more"), C("shown")}));
    // a stream ending without a closer: its last buffered bytes are content, no opener seen
    auto open = feed(thinking(), {"abc"});
    EXPECT_EQ(open.chunks, (std::vector<Chunk>{C("abc")}));
    auto opener = feed(thinking(), {"<think>abc</th"});
    EXPECT_EQ(opener.chunks, (std::vector<Chunk>{R("abc"), R("</th")}));
}

TEST(ReplySplitter, ReasoningBudgetKeepsTheFirstTokensAndTheAnswer) {
    auto run = feed(thinking(3), {"<think>", "\n", "a", "bc", "d", "e</think>", "f"});
    // the opener and blank layout do not count: a, b and c are shown, d and e are not, the answer is
    EXPECT_EQ(run.sentAfter[2], 1u);
    EXPECT_EQ(run.chunks, (std::vector<Chunk>{R("a"), R("bc"), C("f")}));
    // one piece of many tokens is cut inside
    auto cut = feed(thinking(2), {"<think>abcd</think>", "answer"});
    EXPECT_EQ(cut.chunks, (std::vector<Chunk>{R("ab"), C("answer")}));
    // a block that never closes shows its first tokens and no answer
    auto open = feed(thinking(1), {"<think>", "a", "b"});
    EXPECT_EQ(open.chunks, (std::vector<Chunk>{R("a")}));
    // a budget of 0 shows no reasoning at all
    auto none = feed(thinking(0), {"<think>", "abc", "</think>", "x"});
    EXPECT_EQ(none.chunks, (std::vector<Chunk>{C("x")}));
}

TEST(ReplySplitter, AnOpenerAtTheStartIsReasoningEvenWhenNotAsked) {
    auto run = feed({}, {"<think>", "why", "</think>", "Answer"});
    EXPECT_EQ(run.chunks, (std::vector<Chunk>{R("why"), C("Answer")}));
    // without an opener the pieces are plain text as they came, markers dropped
    auto plain = feed({}, {"Hi", "<|channel>", " there, all"});
    EXPECT_EQ(plain.chunks, (std::vector<Chunk>{C("Hi"), C(" there, all")}));
}

TEST(ReplySplitter, LeadingBlanksAndReasoningsTrailingBlanksAreNotShown) {
    // a part never starts with blanks; blanks inside and at the end of the answer stay
    auto plain = feed({}, {" \n", " Hello", " ", "world", "\n"});
    EXPECT_EQ(plain.chunks, (std::vector<Chunk>{C("Hello"), C(" "), C("world"), C("\n")}));
    // reasoning's trailing blanks wait for more reasoning and are dropped at its closer
    auto think = feed(thinking(), {"<think>", " a ", "\n", "b", "\n", "</think>", " c "});
    EXPECT_EQ(think.chunks, (std::vector<Chunk>{R("a"), R(" \nb"), C("c ")}));
}

TEST(ReplySplitter, HarmonyHeaderOnThePlainPath) {
    auto run = feed({}, {"<|start|>", "assistant", "<|message|>", "Hi"});
    EXPECT_EQ(run.chunks, (std::vector<Chunk>{C("Hi")}));
}

TEST(ReplySplitter, MarkupsOfSeveralFamilies) {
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
        SCOPED_TRACE(c.pieces.front());
        Fed run = feed(thinking(), c.pieces);
        std::string reasoning, answer;
        for (const Chunk& chunk : run.chunks) (chunk.part == ReplyPart::content ? answer : reasoning) += chunk.text;
        EXPECT_EQ(reasoning, c.reasoning);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(ReplySplitter, HoldsBackWhatMayBecomeACloserButNeverSplitsACharacter) {
    Fed run = feed(thinking(), {"<think>", "0123456789", "ab</thi", "nk>ok"});
    EXPECT_EQ(run.chunks, (std::vector<Chunk>{R("0123456789"), R("ab"), C("ok")}));
    Fed utf8 = feed(thinking(), {"<think>", "a\xE2\x82", "\xAC</think>"});
    EXPECT_EQ(utf8.chunks, (std::vector<Chunk>{R("a"), R("\xE2\x82\xAC")}));
}

TEST(ReplySplitter, ChannelMarkersAreDroppedWhenNotThinking) {
    Fed run = feed({}, {"<|channel>", "Hi", " there"});
    EXPECT_EQ(run.chunks, (std::vector<Chunk>{C("Hi"), C(" there")}));
}

reply::SplitterOptions withTools(std::int32_t budget = -1, bool think = false) {
    reply::SplitterOptions o;
    o.thinking = think;
    o.reasoningBudget = budget;
    o.toolsPresent = true;
    return o;
}

TEST(ReplySplitter, ToolMarkupIsNeverStreamed) {
    auto run = feed(withTools(), {"<tool_call>", "{\"name\":\"get\",", "\"arguments\":{\"n\":42}}", "</tool_call>"});
    EXPECT_TRUE(run.chunks.empty());
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].name, "get");
    EXPECT_EQ(run.calls[0].arguments, R"({"n":42})");

    auto plain = feed(withTools(), {"Hello", " there"});
    EXPECT_EQ(plain.chunks, (std::vector<Chunk>{C("Hello"), C(" there")}));
    EXPECT_TRUE(plain.calls.empty());
}

TEST(ReplySplitter, ToolModeReasoningUnderABudget) {
    std::vector<std::string> pieces{"<think>", "long", " reasoning", "</think>",
                                    "<tool_call>{\"name\":\"get\",\"arguments\":{}}</tool_call>"};
    auto run = feed(withTools(4, true), pieces);
    EXPECT_EQ(run.sentAfter[2], 0u);  // nothing while the block is open
    ASSERT_FALSE(run.chunks.empty());
    EXPECT_EQ(run.chunks[0], R("long"));  // only the first budget tokens
    EXPECT_EQ(run.calls.size(), 1u);
    for (const auto& c : run.chunks) EXPECT_EQ(c.text.find("tool_call"), std::string::npos);

    auto open = feed(withTools(-1, true), {"<think>", "abc", "</think>", "visible"});
    EXPECT_EQ(open.chunks.front(), R("abc"));
    EXPECT_EQ(open.chunks.back(), C("visible"));
}

}  // namespace reply_splitter_test
