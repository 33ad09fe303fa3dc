/*
 * Checks the two gates that decide, while a reply is still arriving, whether its text may be shown
 * yet. Both are given the whole text so far, not the newest piece, together with a state object
 * carried from call to call. The tool gate answers whether to buffer because a call may be
 * starting; the think gate answers pass, hold or split. Fixed cases pin down the verdicts, and
 * generated replies then check that a carried state gives the same verdict as a fresh scan of the
 * same text. Small helpers for half-written tags are tested by themselves.
 */
#include "reply/streaming_gates.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace streaming_gates_test {

using reply::ThinkGateVerdict;
using V = ThinkGateVerdict;

// The three UTF-8 bytes of one character, U+FF5C. Joining it as a separate string keeps the D of a
// following "DSML" from being read as part of the last hex escape.
const std::string kBar = "\xEF\xBD\x9C";

// Scans with a fresh state, so the verdict depends on the text and the three flags alone. That
// makes it the reference for the incremental scans further down.
ThinkGateVerdict scanWhole(std::string_view text, bool thinking = false, bool released = false, bool opened = false) {
    reply::ThinkGateState state;
    return reply::streamThinkGateScan(text, thinking, released, opened, state);
}

// Buffering starts as soon as the end of the text could still grow into a call, so a lone "<" is
// enough, and it ends once the text rules a call out, as "<toolbox" does. Message headers are
// judged by recipient: "to=functions.lookup" is buffered, "to=self" is not. After
// "<|message_model|>" a bare word may be a tool name, but 65 letters or a space in it say
// otherwise.
TEST(StreamingGates, ToolGateBuffersPossibleCalls) {
    struct Case {
        std::string text;
        bool buffer;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"Hello", false},
        {"<to", true},
        {"<", true},
        {"<tool>", true},
        {"<tool_call>", true},
        {"<toolbox", false},
        {"text <tool", true},
        {"<|tool_cal", true},
        {"<|tool_call>call:f{}", true},
        {"<at", true},
        {"see <atem:invoke", true},
        {"<" + kBar + "DS", true},
        {"x<" + kBar + "DSML" + kBar + "invoke", true},
        {"f<|content_invoke_tool_json|>", true},
        {"{\"name\"", true},
        {"{\"title\": 1, \"x\": \"name\"}", true},
        {" {\"name\"", false},  // only a reply that begins with the brace
        {"<|start|>assistant to=functions.lookup", true},
        {"<|start|>assistant to=functions.lookup <|message|>{\"q\":1}", true},
        {"<|start|>assistant to=self<|message|>thinking", false},
        {"<|start|>assistant<|message|>Hi", false},
        {"<|start|>assistant", true},
        {"<|start|>assistant t", true},
        {"<|start|>assistant to=bad name", false},
        {"<|start|>user", false},
        {"to", true},
        {"  to=get_time", true},
        {"to=get time", false},
        {"<|message_model|>get_weather", true},
        {"<|message_model|>" + std::string(65, 'a'), false},
        {"<|message_model|>get weather", false},
        {"<|content_text|>Hello there", false},
    };
    for (const Case& c : cases) EXPECT_EQ(reply::streamShouldBufferForTools(c.text), c.buffer) << c.text;

    // A partial opener is held back until the next piece shows what it is.
    reply::ToolGateState held;
    // One state follows a growing reply here. The answer must be able to fall back from true to
    // false: "<tool" may be a call, "<toolbox" is not, and a gate that stayed shut would hold back
    // plain text.
    EXPECT_TRUE(reply::streamShouldBufferForTools("Use the <", held));
    EXPECT_TRUE(reply::streamShouldBufferForTools("Use the <to", held));
    EXPECT_TRUE(reply::streamShouldBufferForTools("Use the <tool", held));
    EXPECT_FALSE(reply::streamShouldBufferForTools("Use the <toolbox", held));
    EXPECT_FALSE(reply::streamShouldBufferForTools("Use the <toolbox now", held));

    // A reply that starts "{" is buffered from the piece that brings the quoted key on.
    reply::ToolGateState state;
    EXPECT_FALSE(reply::streamShouldBufferForTools("{", state));
    EXPECT_FALSE(reply::streamShouldBufferForTools("{\"na", state));
    EXPECT_TRUE(reply::streamShouldBufferForTools("{\"name\": \"f\"", state));
}

// Pass lets the text through as plain answer, hold waits for more, and split reports that
// reasoning and answer can now be told apart. An opener alone only holds; its closer brings the
// split.
TEST(StreamingGates, ThinkGateVerdicts) {
    EXPECT_EQ(scanWhole("Hello"), V::pass);
    EXPECT_EQ(scanWhole("<thi"), V::hold);
    EXPECT_EQ(scanWhole("<|channel>tho"), V::hold);
    EXPECT_EQ(scanWhole("<think>abc"), V::hold);
    EXPECT_EQ(scanWhole("<think>abc</think>"), V::split);
    EXPECT_EQ(scanWhole("<think:plan>abc</think:plan>x"), V::split);
    EXPECT_EQ(scanWhole("<|channel>thought x<channel|>"), V::split);
    // The first flag says that reasoning is expected, so plain words without an opener are held
    // until a closer comes. The third flag, for a block that is already open, has the same effect,
    // while the second one releases the text even though the first is set.
    EXPECT_EQ(scanWhole("Let me think", true), V::hold);
    EXPECT_EQ(scanWhole("Let me think</think>", true), V::split);
    EXPECT_EQ(scanWhole("Let me think", false, false, true), V::hold);
    EXPECT_EQ(scanWhole("Let me think", true, true), V::pass);

    EXPECT_EQ(scanWhole("<|start|>assistant to=self<|message|>thinking"), V::hold);
    EXPECT_EQ(scanWhole("<|start|>assistant to=self<|message|>thinking<|eom|>"), V::split);
    // A message to the user, or one without a recipient, is answer text, so it splits as soon as
    // its body begins. One addressed to a function stays on hold.
    EXPECT_EQ(scanWhole("<|start|>assistant to=user<|message|>Hi"), V::split);
    EXPECT_EQ(scanWhole("<|start|>assistant<|message|>Hi"), V::split);
    EXPECT_EQ(scanWhole("<|start|>assistant to=functions.f<|message|>{}"), V::hold);
    EXPECT_EQ(scanWhole("<|start|>assistant"), V::hold);
    EXPECT_EQ(scanWhole("to=get_time"), V::hold);
    EXPECT_EQ(scanWhole("t"), V::hold);
    EXPECT_EQ(scanWhole("<|message_model|><|content_text|>Answer"), V::pass);
    EXPECT_EQ(scanWhole("<|message_model|><|content_thinking|>hmm"), V::hold);
    EXPECT_EQ(scanWhole("<|message_model|><|content_thinking|>hmm<|end_message|>"), V::split);
}

// A closer that was accepted once may have to be given up. As long as the tool block is open its
// "</think>" counts, but when "</tool_call>" arrives the closer turns out to be block content, and
// a state that kept it would split in the wrong place.
TEST(StreamingGates, ToolBlockHidesAnEarlierCloser) {
    reply::ThinkGateState state;
    std::string text = "<think>plan <tool_call>x</think>";
    EXPECT_EQ(reply::streamThinkGateScan(text, false, false, false, state), V::split);  // the block is open: the closer counts
    text += " more</tool_call>";
    EXPECT_EQ(reply::streamThinkGateScan(text, false, false, false, state), V::hold);  // now it lies inside the block
    text += "</think>";
    EXPECT_EQ(reply::streamThinkGateScan(text, false, false, false, state), V::split);
    ASSERT_TRUE(state.close);
    // The remembered closer must be the last one. "</think>" is 8 bytes long, so in this 57-byte
    // text it starts at 49, while the hidden one starts at 24.
    EXPECT_EQ(state.close->pos, text.size() - 8);
}

TEST(StreamingGates, PartialTags) {
    // The result is the number of bytes at the end that may be the start of a closer and so must
    // be held back. "</think:pl" gives 10; a finished closer gives 0, since nothing about it is
    // undecided.
    EXPECT_EQ(reply::partialThinkCloseSuffixLen("abc</"), 2u);
    EXPECT_EQ(reply::partialThinkCloseSuffixLen("abc</think:pl"), 10u);
    EXPECT_EQ(reply::partialThinkCloseSuffixLen("abc</think>"), 0u);
    EXPECT_EQ(reply::partialThinkCloseSuffixLen("abc</b"), 0u);
    EXPECT_EQ(reply::partialThinkCloseSuffixLen("x<channel"), 8u);
    EXPECT_EQ(reply::partialThinkCloseSuffixLen("</" + std::string(40, 'a')), 0u);
    EXPECT_EQ(reply::partialThinkCloseSuffixLen("</think:" + std::string(30, 'a')), 0u);  // its "<" is beyond 32 bytes

    // Only an unfinished opener counts: the complete "<think>" gives false, and so does
    // "<thought", which leaves the tag's spelling after "<th".
    EXPECT_TRUE(reply::endsWithPartialThinkOpen("x<|chan"));
    EXPECT_TRUE(reply::endsWithPartialThinkOpen("x<th"));
    EXPECT_TRUE(reply::endsWithPartialThinkOpen("x<think:step"));
    EXPECT_FALSE(reply::endsWithPartialThinkOpen("x<think>"));
    EXPECT_FALSE(reply::endsWithPartialThinkOpen("x<thought"));
    EXPECT_FALSE(reply::endsWithPartialThinkOpen(""));

    EXPECT_FALSE(reply::isPartialSuffixedTag(""));
    EXPECT_TRUE(reply::isPartialSuffixedTag("<thin"));
    EXPECT_TRUE(reply::isPartialSuffixedTag("<think:"));
    EXPECT_FALSE(reply::isPartialSuffixedTag("<think:a b"));

    // The segment must begin with the "<|message_model|>" tag; the bare name "get_weather" is
    // refused without it.
    EXPECT_TRUE(reply::inklingSegmentCouldBeToolName("<|message_model|>get_weather"));
    EXPECT_FALSE(reply::inklingSegmentCouldBeToolName("<|message_model|>" + std::string(65, 'g')));
    EXPECT_FALSE(reply::inklingSegmentCouldBeToolName("<|message_model|>get weather"));
    EXPECT_FALSE(reply::inklingSegmentCouldBeToolName("get_weather"));
    EXPECT_FALSE(reply::inklingSegmentCouldBeToolName("<|end_message|>"));
}

// Random replies built from markup fragments and plain text.
std::vector<std::string> randomReplies(std::size_t count) {
    const std::vector<std::string> pieces = {
        "<think>", "</think>", "</think:ab>", "<think:x1>", "</think:", "<|channel>thought", "<|channel>", "<channel|>",
        "<tool_call>", "</tool_call>", "<|tool_call>", "<|start|>", "assistant", " to=", "functions.f", "self", "user",
        "<|message|>", "<|eom|>", "<|eot|>", "<|message_model|>", "<|content_text|>", "<|content_thinking|>",
        "<|end_message|>", "{", "\"name\"", "Hello ", "\n", " ", "<", "<to", "<atem:", "x", "get_time", "<tool",
        "</tool_call", "tool_call", "abcdefghijklmnopqrstuvwxyz0123456789"};
    // The fixed seed and the plain modulo keep the replies the same on all platforms: the standard
    // fixes the output of mt19937, but not that of its distribution classes. A failure can
    // therefore be repeated.
    std::mt19937 rng(99);
    std::vector<std::string> replies;
    for (std::size_t i = 0; i < count; ++i) {
        std::string reply;
        // Joins 1 to 12 fragments, so tags end up cut short, nested or out of order in ways the
        // fixed cases do not cover.
        for (int k = 0, n = 1 + static_cast<int>(rng() % 12); k < n; ++k) reply += pieces[rng() % pieces.size()];
        replies.push_back(reply);
    }
    // Two well-formed replies are added, as random joining seldom yields a complete one.
    replies.push_back("<think>I should call a tool.</think>\n<tool_call>{\"name\": \"f\"}</tool_call>");
    replies.push_back("<|start|>assistant to=self<|message|>plan<|eom|><|start|>assistant<|message|>done");
    return replies;
}

// The rule behind both state objects: they may save work but must not change a verdict. For each
// prefix, the carried state has to agree with a scan that starts from nothing.
TEST(StreamingGates, FeedingByteByByteMatchesFeedingWhole) {
    for (const std::string& reply : randomReplies(300)) {
        // The three low bits of the counter are the three flags, so 0 to 7 covers each
        // combination; 5, for instance, is thinking and opened without released.
        for (int flags = 0; flags < 8; ++flags) {
            const bool thinking = flags & 1, released = flags & 2, opened = flags & 4;
            // Both states are made anew for each flag combination, because the prefixes start
            // again at one byte.
            reply::ThinkGateState think;
            reply::ToolGateState tools;
            for (std::size_t n = 1; n <= reply.size(); ++n) {
                const std::string_view prefix(reply.data(), n);
                ASSERT_EQ(reply::streamThinkGateScan(prefix, thinking, released, opened, think),
                          scanWhole(prefix, thinking, released, opened))
                    << "think gate at " << n << " of: " << reply << " flags " << flags;
                // The tool gate takes no flags, so one pass over the prefixes is enough for it.
                if (flags == 0) {
                    ASSERT_EQ(reply::streamShouldBufferForTools(prefix, tools), reply::streamShouldBufferForTools(prefix))
                        << "tool gate at " << n << " of: " << reply;
                }
            }
        }
    }
}

// A state may be reused without a reset call. Text shorter than before, here 17 bytes and then 2,
// cannot be the same reply grown longer, so what was remembered about the old one must not affect
// the verdict.
TEST(StreamingGates, ShorterTextStartsANewReply) {
    reply::ThinkGateState state;
    EXPECT_EQ(reply::streamThinkGateScan("<think>a</think>b", false, false, false, state), V::split);
    EXPECT_EQ(reply::streamThinkGateScan("Hi", false, false, false, state), V::pass);
    reply::ToolGateState tools;
    EXPECT_TRUE(reply::streamShouldBufferForTools("<tool_call>", tools));
    EXPECT_FALSE(reply::streamShouldBufferForTools("Hi", tools));
}

}  // namespace streaming_gates_test
