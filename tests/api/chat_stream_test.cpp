/*
 * Drives api::ChatStreamText with hand-cut text pieces and compares the chunks that reach its
 * sink. feed() does the shared work: it builds the streamer, pushes the pieces, ends the reasoning
 * and, in tool mode, collects the parsed calls. The tests vary the options and the places where
 * the text is cut, because a marker may be split over several pieces. Chunks are compared as a
 * list, so their boundaries count as well as their text.
 */
#include "api/chat_stream.h"

#include <gtest/gtest.h>

namespace {

using api::StreamPart;

struct Chunk {
    StreamPart part;
    std::string text;
    // Both members must match, so {R("a"), R("b")} is not equal to {R("ab")}.
    bool operator==(const Chunk&) const = default;
};

// Lives in the namespace of Chunk so that GoogleTest finds it and prints readable chunks on a
// mismatch.
std::ostream& operator<<(std::ostream& os, const Chunk& c) {
    return os << (c.part == StreamPart::content ? "content:" : "reasoning:") << '"' << c.text << '"';
}

Chunk C(std::string t) { return {StreamPart::content, std::move(t)}; }
Chunk R(std::string t) { return {StreamPart::reasoning, std::move(t)}; }

// Feeds pieces and records the chunks sent; `sentAfter[i]` is the chunk count after piece i.
struct Run {
    std::vector<Chunk> chunks;
    std::vector<std::size_t> sentAfter;
    std::vector<reply::ParsedToolCall> calls;
};

Run feed(api::ChatStreamOptions options, const std::vector<std::string>& pieces) {
    Run run;
    // Replaces any truncate the caller set. substr clamps the length, so a budget beyond the text
    // returns all of it.
    options.truncate = [](std::string_view text, std::uint32_t budget) {
        return std::string(text.substr(0, budget));  // one byte per token
    };
    // Must be read before the next statement moves options away.
    bool tools = options.toolsPresent;
    // The sink copies bytes into a string, since a view is only good while its source lives. It
    // also captures run by reference, so run is declared before text.
    api::ChatStreamText text(std::move(options), [&](StreamPart part, std::string_view bytes) -> base::Result<void> {
        run.chunks.push_back({part, std::string(bytes)});
        return {};
    });
    for (const auto& p : pieces) {
        EXPECT_TRUE(text.piece(p).has_value());
        run.sentAfter.push_back(run.chunks.size());
    }
    // Runs after the last piece and before finishTools(). What it flushes lands in chunks but is
    // not counted in sentAfter.
    EXPECT_TRUE(text.finishReasoning().has_value());
    if (tools) {
        auto calls = text.finishTools();
        EXPECT_TRUE(calls.has_value());
        if (calls) run.calls = *calls;
    }
    return run;
}

api::ChatStreamOptions thinking(std::int32_t budget = -1) {
    api::ChatStreamOptions o;
    o.thinking = true;
    o.reasoningBudget = budget;
    return o;
}

TEST(ChatStream, ReasoningSplitFromContent) {
    auto one = feed(thinking(), {"<think>\n\nponder</think>\n\nanswer"});
    EXPECT_EQ(one.chunks, (std::vector<Chunk>{R("ponder"), C("answer")}));

    // Opener and closer are both cut in half. "b" goes out at once while "</thi" waits for the
    // piece that completes it.
    auto pieces = feed(thinking(), {"<thi", "nk>", "a", "b</thi", "nk>", "done"});
    EXPECT_EQ(pieces.sentAfter[0], 0u);  // nothing until the opener is decided
    EXPECT_EQ(pieces.chunks, (std::vector<Chunk>{R("a"), R("b"), C("done")}));

    // a held-back "</thi" that turns out not to be a closer is sent as reasoning
    auto held = feed(thinking(), {"<think>x</thi", "s is it</think>y"});
    EXPECT_EQ(held.chunks, (std::vector<Chunk>{R("x"), R("</this is it"), C("y")}));
}

TEST(ChatStream, ReasoningWithoutOpener) {
    // output that starts with plain words is reasoning up to the closer
    auto closed = feed(thinking(), {"plain words here", " more</think>", "shown"});
    EXPECT_EQ(closed.chunks, (std::vector<Chunk>{R("plain words here"), R(" more"), C("shown")}));
    // a stream ending without a closer: its last buffered bytes are content, no opener seen
    auto open = feed(thinking(), {"abc"});
    EXPECT_EQ(open.chunks, (std::vector<Chunk>{C("abc")}));
    auto opener = feed(thinking(), {"<think>abc</th"});
    EXPECT_EQ(opener.chunks, (std::vector<Chunk>{R("abc"), R("</th")}));
}

TEST(ChatStream, ReasoningBudget) {
    // "<think>", "a" and "b" use up the budget of 3, so "c" is content although the closer comes a
    // piece later.
    auto run = feed(thinking(3), {"<think>", "a", "b", "c", "d</think>", "e"});
    // the third piece (the opener's counts) sends the buffered reasoning; later pieces are content
    EXPECT_EQ(run.sentAfter[1], 1u);
    EXPECT_EQ(run.sentAfter[2], 2u);
    EXPECT_EQ(run.chunks[0], R("a"));
    EXPECT_EQ(run.chunks[1], R("b"));
    EXPECT_EQ(run.chunks[2], C("c"));
}

TEST(ChatStream, HarmonyHeaderOnThePlainPath) {
    // Default options, with neither thinking nor tools: the markers and the role word between them
    // vanish.
    auto run = feed({}, {"<|start|>", "assistant", "<|message|>", "Hi"});
    EXPECT_EQ(run.chunks, (std::vector<Chunk>{C("Hi")}));
}

api::ChatStreamOptions withTools(std::int32_t budget = -1, bool think = false) {
    api::ChatStreamOptions o;
    o.thinking = think;
    o.reasoningBudget = budget;
    o.toolsPresent = true;
    // "n" is declared as an integer, which is why the string "42" in the markup test comes back as
    // the number 42.
    o.toolsJson =
        R"([{"type":"function","function":{"name":"get","parameters":{"type":"object","properties":{"n":{"type":"integer"}}}}}])";
    return o;
}

TEST(ChatStream, ToolMarkupIsNeverStreamed) {
    auto run = feed(withTools(), {"<tool_call>", "{\"name\":\"get\",", "\"arguments\":{\"n\":\"42\"}}", "</tool_call>"});
    EXPECT_TRUE(run.chunks.empty());
    ASSERT_EQ(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0].name, "get");
    EXPECT_EQ(run.calls[0].arguments, R"({"n":42})");

    // With tools on, text without markup still goes out piece by piece.
    auto plain = feed(withTools(), {"Hello", " there"});
    EXPECT_EQ(plain.chunks, (std::vector<Chunk>{C("Hello"), C(" there")}));
    EXPECT_TRUE(plain.calls.empty());
}

TEST(ChatStream, ToolModeReasoningUnderABudget) {
    std::vector<std::string> pieces{"<think>", "long", " reasoning", "</think>",
                                    "<tool_call>{\"name\":\"get\",\"arguments\":{}}</tool_call>"};
    // With one byte per token, a budget of 4 cuts "long reasoning" to "long".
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

}  // namespace
