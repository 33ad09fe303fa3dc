/*
 * Feeds complete reply strings to the functions that part a model's reasoning from its visible
 * answer and compares both halves exactly. The tests go from whole splits down to the parts a
 * split rests on: finding opening and closing tags, cutting leaked tool markup, stripping stray
 * closers and reading message headers. Two more concerns follow: whether a prompt already ends
 * inside a reasoning block, and moving blocks found in mid-answer to the front. The calls share no
 * state, so a case can be added or moved freely.
 */
#include "reply/reasoning.h"

#include <gtest/gtest.h>

namespace reasoning_test {

using reply::splitThinkBlock;
using reply::splitThinkBlockKeepingMarkup;
using Kind = reply::VediHeaderMatch::Kind;

// An absent `reasoning` differs from an empty one: an empty block such as "<think></think>" must
// give nullopt. `open` says that the text already starts inside a block, so "still thinking" is
// all reasoning with true and all answer with false.
struct SplitCase {
    std::string text;
    bool open;
    std::optional<std::string> reasoning;
    std::string visible;
};

TEST(Reasoning, SplitsEveryMarkup) {
    const SplitCase cases[] = {
        {"<think>abc</think>\n\nAnswer", false, "abc", "Answer"},
        {"<think:plan>abc</think:other>\n\nAnswer", false, "abc", "Answer"},
        {"abc</think>Answer", false, "abc", "Answer"},
        {"<think>still thinking", false, "still thinking", ""},
        {"still thinking", true, "still thinking", ""},
        {"still thinking", false, std::nullopt, "still thinking"},
        {"Intro <think>deep", false, "deep", "Intro"},
        {"<|channel>thought\nx<channel|><|channel>\nAnswer", false, "x", "Answer"},
        {"<|message_model|><|content_thinking|>r<|end_message|><|message_model|><|content_text|>a<|end_message|>",
         false, "r", "a"},
        {"<|content_text|> plain <|end_message|>", false, std::nullopt, "plain"},
        {"<|start|>assistant to=self<|message|>r<|eot|><|start|>assistant<|message|>a<|eot|>", false, "r", "a"},
        {"<|start|>assistant to=self<|message|>r<|eot|><|start|>assistant to=functions.f<|message|>{\"x\":1}<|eom|>",
         false, "r", "{\"x\":1}"},
        {"<think></think>Answer </think>\n", false, std::nullopt, "Answer"},
    };
    for (const auto& c : cases) {
        const auto split = splitThinkBlockKeepingMarkup(c.text, c.open);
        EXPECT_EQ(split.reasoning, c.reasoning) << c.text;
        EXPECT_EQ(split.visible, c.visible) << c.text;
    }
}

// A closer quoted in the JSON of a finished tool block is data. The block hides it only once
// "</tool_call>" is there; in the unterminated text the same closer counts, or the reasoning would
// never end.
TEST(Reasoning, CloserInsideToolBlockIsNotACloser) {
    const std::string inside = "<tool_call>{\"a\":\"</think>\"}</tool_call> after";
    EXPECT_FALSE(reply::indexOfThinkCloseTag(inside, 0));
    const std::string unterminated = "<tool_call>{\"a\":1} </think>rest";
    auto closer = reply::indexOfThinkCloseTag(unterminated, 0);
    ASSERT_TRUE(closer);
    EXPECT_EQ(closer->pos, unterminated.find("</think>"));
    EXPECT_EQ(closer->len, 8u);
    // Labelled tags need a non-empty label.
    EXPECT_FALSE(reply::indexOfThinkOpenTag("<think:>x", 0));
    EXPECT_FALSE(reply::indexOfThinkOpenTag("<thinking>x", 0));
    // The position is that of "<", after "ab". The length covers the whole tag: 7 for "<think:", 5
    // for the label "p-1_x" and 1 for ">" make 13.
    auto labelled = reply::indexOfThinkOpenTag("ab<think:p-1_x>", 0);
    ASSERT_TRUE(labelled);
    EXPECT_EQ(labelled->pos, 2u);
    EXPECT_EQ(labelled->len, 13u);
}

TEST(Reasoning, SplitTrimsLeakedToolMarkup) {
    // Unlike the markup-keeping variant, this one cuts both halves at the tool opener, so "plan
    // <tool_call>x" becomes "plan".
    const auto split = splitThinkBlock("<think>plan <tool_call>x</think>Sure. <tool_call>{\"name\":1}", false);
    EXPECT_EQ(split.reasoning, std::optional<std::string_view>("plan"));
    EXPECT_EQ(split.visible, "Sure.");
    // The tool name stands before this marker, so its line "lookup" has to go too, along with the
    // blank line above it.
    EXPECT_EQ(reply::trimLeakedToolMarkup("Sure.\n\nlookup<|content_invoke_tool_json|>{...}"), "Sure.");
    EXPECT_EQ(reply::trimLeakedToolMarkup("Text <tool_call>{...}"), "Text");
    // The literal is broken before "DSML" because D is a hex digit and would otherwise be read as
    // part of the \x9C escape.
    EXPECT_EQ(reply::trimLeakedToolMarkup("Hi <\xEF\xBD\x9C" "DSML\xEF\xBD\x9Cinvoke"), "Hi");
    EXPECT_EQ(reply::trimLeakedToolMarkup("plain text \n"), "plain text \n");
}

TEST(Reasoning, TrimsTrailingClosers) {
    EXPECT_EQ(reply::trimTrailingThinkClosers("Answer </think>\n<channel|>\n"), "Answer");
    EXPECT_EQ(reply::trimTrailingThinkClosers("Answer</think:x> <tool_call|>"), "Answer");
    // A closer with an empty label is no closer, so the text comes back unchanged.
    EXPECT_EQ(reply::trimTrailingThinkClosers("Answer </think:>"), "Answer </think:>");
    EXPECT_EQ(reply::trimTrailingThinkClosers("a <b>"), "a <b>");
}

TEST(Reasoning, PromptTailAndMarkerTokens) {
    // Blanks may follow the opener at the end of the prompt; other text or a closer after it means
    // that the reply does not start inside a block.
    EXPECT_TRUE(reply::promptTailOpensThink("<|im_start|>assistant\n<think>\n"));
    EXPECT_TRUE(reply::promptTailOpensThink("x<think:deep> \t"));
    EXPECT_FALSE(reply::promptTailOpensThink("<think>\n\n</think>\n\n"));
    EXPECT_FALSE(reply::promptTailOpensThink("<think>x"));
    EXPECT_TRUE(reply::isChannelMarkerToken("<|channel>"));
    EXPECT_TRUE(reply::isChannelMarkerToken("</think>"));
    EXPECT_FALSE(reply::isChannelMarkerToken("<think:x>"));
    EXPECT_FALSE(reply::isChannelMarkerToken("<think> "));
}

TEST(Reasoning, RecognisesStartMessageHeaders) {
    // Partial means that more text could still complete a header, which is why the empty string
    // counts. A wrong role, or a space within the recipient, rules a header out.
    EXPECT_EQ(reply::vediThinkOpenerAt("<|start|>assis").kind, Kind::partial);
    EXPECT_EQ(reply::vediThinkOpenerAt("to=functions.get_weather").kind, Kind::partial);
    EXPECT_EQ(reply::vediThinkOpenerAt("").kind, Kind::partial);
    EXPECT_EQ(reply::vediThinkOpenerAt("<|start|>user").kind, Kind::none);
    EXPECT_EQ(reply::vediThinkOpenerAt("<|start|>assistant<|mess").kind, Kind::none);
    EXPECT_EQ(reply::vediThinkOpenerAt("to=a b").kind, Kind::none);
    const std::string self = "\n to=self <|message|>body";
    const auto m = reply::vediThinkOpenerAt(self);
    EXPECT_EQ(m.kind, Kind::reasoning);
    // The offset counts from the start of the text passed in, leading blanks included: 10 bytes up
    // to the marker plus 11 for "<|message|>" put "body" at 21.
    EXPECT_EQ(self.substr(m.body_offset), "body");
    const std::string plain = "<|start|>assistant\n<|message|>hi";
    const auto p = reply::vediThinkOpenerAt(plain);
    EXPECT_EQ(p.kind, Kind::message);
    EXPECT_EQ(plain.substr(p.body_offset), "hi");
    EXPECT_EQ(reply::vediThinkOpenerAt("to=user<|message|>x").kind, Kind::message);
}

TEST(Reasoning, NormalizesEmbeddedBlocks) {
    // The block moves to the front, and the answer pieces around it are trimmed and joined by a
    // line feed. No value means there was nothing to move, as when the reasoning already comes
    // first.
    EXPECT_EQ(reply::normalizeEmbeddedThinkBlocks("Hello <think>x</think> world"),
              std::optional<std::string>("<think>\nx</think>\nHello\nworld"));
    EXPECT_FALSE(reply::normalizeEmbeddedThinkBlocks("<think>x</think> world"));
    EXPECT_FALSE(reply::normalizeEmbeddedThinkBlocks("x</think> world"));
    EXPECT_FALSE(reply::normalizeEmbeddedThinkBlocks("no reasoning at all"));
    // An orphan closer's piece comes first; later blocks join it.
    EXPECT_EQ(reply::normalizeEmbeddedThinkBlocks("a</think>one <think>b</think> two"),
              std::optional<std::string>("<think>\na\n\nb</think>\none\ntwo"));
    EXPECT_EQ(reply::normalizeEmbeddedThinkBlocks("A<|channel>thought\nr<channel|><|channel>B"),
              std::optional<std::string>("<|channel>thought\nr<channel|>\nA\nB"));
    // An opener without a closer stays in the answer.
    EXPECT_EQ(reply::normalizeEmbeddedThinkBlocks("A <think>x</think> B <think>y"),
              std::optional<std::string>("<think>\nx</think>\nA\nB <think>y"));
}

}  // namespace reasoning_test
