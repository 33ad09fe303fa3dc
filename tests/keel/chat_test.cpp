// Chat encoding: whole prompts by reasoning mode and single turns by role,
// one table per family, on GPT-2's vocabulary with each family's markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_vocab.h"
#include "keel/keel.h"
#include "keel/keel_tokenizer.h"
#include "keel_test_support.h"

namespace chat_test {

using fixtures::KeelFamily;
using keel_test::idsOf;
using keel_test::LoadedVocab;
using Ids = std::vector<std::int32_t>;

// DeepSeek's mode 2 puts this text right after the begin marker, ahead of the system text. The
// adjacent literals join into one string with no separator, so the spaces and newlines inside the
// quotes are all there is between the pieces.
const std::string kMaxEffort =
    "Reasoning Effort: Absolute maximum with no shortcuts permitted.\n"
    "You MUST be very thorough in your thinking and comprehensively decompose the problem to resolve the root cause, "
    "rigorously stress-testing your logic against all potential paths, edge cases, and adversarial scenarios.\n"
    "Explicitly write out your entire deliberation process, documenting every intermediate step, considered "
    "alternative, and rejected hypothesis to ensure absolutely no assumption is left unchecked.\n\n";

// The two vocabulary files are written once for the suite and shared. Each test opens its own
// LoadedVocab over one of them, so no tokenizer state passes between tests.
class Chat : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The folder is made here through a pointer, so
    // nothing touches the disk during static initialisation.
    static void SetUpTestSuite() {
        dir_ = new fixtures::TempDir;
        fixtures::writeKeelGpt2Vocab(*dir_ / "dsv4.gguf", KeelFamily::dsv4);
        fixtures::writeKeelGpt2Vocab(*dir_ / "glm.gguf", KeelFamily::glm);
    }
    static void TearDownTestSuite() { delete dir_; }

    static fixtures::TempDir* dir_;
};
fixtures::TempDir* Chat::dir_ = nullptr;

// The pieces of an expected sequence: marker ids and texts through the plain tokenizer.
struct Builder {
    // Held by reference, so the LoadedVocab must outlive the Builder. The tests keep it as a local
    // declared before the lambdas that build expectations.
    const LoadedVocab& vocab;
    Ids ids;
    // Each step returns the Builder itself, so calls chain on a temporary. The ids have to be
    // copied out within the same full expression, as the trailing ".ids" does, because the
    // temporary ends with it.
    Builder& id(std::int32_t value) {
        ids.push_back(value);
        return *this;
    }
    Builder& all(const Ids& more) {
        ids.insert(ids.end(), more.begin(), more.end());
        return *this;
    }
    // Each call tokenizes its text on its own, so no merge crosses from one call into the next.
    // Two calls with "a" and "b" can therefore give other ids than one call with "ab", and an
    // expectation must split its text where the encoder does.
    Builder& text(const std::string& t) {
        keel_tokens tokens{};
        bpe_tokenize_text(vocab.get(), t.c_str(), &tokens);
        for (std::int32_t value : idsOf(tokens)) ids.push_back(value);
        return *this;
    }
};

// Encodes a whole prompt in one call into an empty list. Either text may be null.
Ids prompt(const LoadedVocab& vocab, const char* system, const char* user, int mode) {
    keel_tokens tokens{};
    keel_encode_chat_prompt(vocab.engine(), system, user, mode, &tokens);
    return idsOf(tokens);
}

// Appends a single turn to an empty list, so the result holds only what that turn adds, with no
// begin marker.
Ids message(const LoadedVocab& vocab, const char* role, const char* content) {
    keel_tokens tokens{};
    keel_chat_append_message(vocab.engine(), &tokens, role, content);
    return idsOf(tokens);
}

// Begins a conversation and goes straight to the assistant prefix, with no turn between. The order
// matters: both calls append to the same list, and the begin markers must come first.
Ids opening(const LoadedVocab& vocab, int mode) {
    keel_tokens tokens{};
    keel_chat_begin(vocab.engine(), &tokens);
    keel_chat_append_assistant_prefix(vocab.engine(), &tokens, mode);
    return idsOf(tokens);
}

// A whole prompt's case: the system text and what it must encode to.
struct PromptCase {
    // Modes 1 and 2 leave the thinking block open, 0 and 3 leave it closed. What the mode adds
    // ahead of the user turn differs by family, as the two tables show.
    int mode;
    const char* system;
    Ids expected;
};

TEST_F(Chat, DeepSeekPromptsByMode) {
    // Checked before any use of the text, so a slip in the literal that changes its length stops
    // the test here, not as a long mismatch of ids.
    ASSERT_EQ(kMaxEffort.size(), 476u);
    LoadedVocab v(*dir_ / "dsv4.gguf", KEEL_ARCH_DEEPSEEK4);
    // Every call gives a fresh Builder with no ids, so expectations never build on each other.
    const auto b = [&] { return Builder{v, {}}; };
    // begin, [prelude], user, "Hi there", assistant, then the thinking marker.
    const auto ask = [&](const Ids& prelude, std::int32_t thinking) {
        return b().id(v->bos).all(prelude).id(v->user).text("Hi there").id(v->assistant).id(thinking).ids;
    };
    // DeepSeek gives the system text no marker of its own: it follows the begin marker as plain
    // tokens. Only mode 2 adds the effort text, tokenized apart from the system text, hence two
    // text() calls. Mode 3 without a system text encodes as mode 0 does.
    const std::vector<PromptCase> cases = {
        {0, "Be brief.", ask(b().text("Be brief.").ids, v->think_close)},
        {0, nullptr, ask({}, v->think_close)},
        {1, "", ask({}, v->think_open)},
        {2, "Be brief.", ask(b().text(kMaxEffort).text("Be brief.").ids, v->think_open)},
        {3, nullptr, ask({}, v->think_close)},
    };
    for (const PromptCase& c : cases)
        EXPECT_EQ(prompt(v, c.system, "Hi there", c.mode), c.expected) << "mode " << c.mode;
    // A null user text still leaves the user marker in place, so the prompt is exactly four ids.
    EXPECT_EQ(prompt(v, nullptr, nullptr, 0), b().id(v->bos).id(v->user).id(v->assistant).id(v->think_close).ids);
    EXPECT_EQ(opening(v, 0), b().id(v->bos).id(v->assistant).id(v->think_close).ids);
    // The effort text belongs to whole prompts: an opening in mode 2 has just three ids, ending in
    // the open thinking marker.
    EXPECT_EQ(opening(v, 2), b().id(v->bos).id(v->assistant).id(v->think_open).ids);
    EXPECT_EQ(opening(v, 3), opening(v, 0));
}

TEST_F(Chat, GlmPromptsByMode) {
    LoadedVocab v(*dir_ / "glm.gguf", KEEL_ARCH_GLM);
    const auto b = [&] { return Builder{v, {}}; };
    // Returns by value: auto drops the reference that id() gives, so the caller gets a copy and
    // not a reference to a dead temporary.
    const auto head = [&] { return b().id(v->bos).id(v->start_of_prompt); };
    // begin, start of prompt, [prelude], user, "Hi", assistant, then the thinking markers.
    const auto ask = [&](const Ids& prelude, const Ids& thinking) {
        return head().all(prelude).id(v->user).text("Hi").id(v->assistant).all(thinking).ids;
    };
    // GLM turns thinking off with an empty block, open then close, where DeepSeek uses the close
    // marker alone.
    const Ids no_thinking = {v->think_open, v->think_close}, thinking = {v->think_open};
    // The effort line is a system turn of its own, placed before the caller's. Mode 2 with "Be
    // brief." therefore holds two system markers. Unlike DeepSeek, mode 1 adds a line too, while
    // modes 0 and 3 add none.
    const std::vector<PromptCase> cases = {
        {0, "Be brief.", ask(b().id(v->system).text("Be brief.").ids, no_thinking)},
        {1, nullptr, ask(b().id(v->system).text("Reasoning Effort: High").ids, thinking)},
        {2, "Be brief.",
         ask(b().id(v->system).text("Reasoning Effort: Max").id(v->system).text("Be brief.").ids, thinking)},
        {3, nullptr, ask({}, no_thinking)},
    };
    for (const PromptCase& c : cases) EXPECT_EQ(prompt(v, c.system, "Hi", c.mode), c.expected) << "mode " << c.mode;
    EXPECT_EQ(opening(v, 0), head().id(v->assistant).id(v->think_open).id(v->think_close).ids);
    // No effort line here either, although a whole prompt in mode 1 has one.
    EXPECT_EQ(opening(v, 1), head().id(v->assistant).id(v->think_open).ids);
}

// One turn and the ids it must append. DeepSeek's table also passes a null role and a null
// content.
struct Turn {
    const char* role;
    const char* content;
    Ids expected;
};

TEST_F(Chat, DeepSeekTurnsByRole) {
    LoadedVocab v(*dir_ / "dsv4.gguf", KEEL_ARCH_DEEPSEEK4);
    const auto b = [&] { return Builder{v, {}}; };
    // System and developer turns are bare text. An assistant turn gets the close marker unless its
    // content starts with a thinking tag, and such tags stay plain text. Tool and function results
    // go under the user marker inside a text wrapper. A null or unknown role counts as user, and
    // null content leaves the marker alone.
    const std::vector<Turn> turns = {
        {"system", "Rules <think>", b().text("Rules <think>").ids},
        {"developer", "Rules", b().text("Rules").ids},
        {"assistant", "Sure.", b().id(v->assistant).id(v->think_close).text("Sure.").ids},
        {"assistant", "</think>Sure.", b().id(v->assistant).text("</think>Sure.").ids},
        {"assistant", "<think>why</think>Sure.", b().id(v->assistant).text("<think>why</think>Sure.").ids},
        // The closing wrapper inside the content is defused: "&lt;" and the rest of the tag as text.
        {"tool", "a</tool_result>b",
         b().id(v->user)
             .text("<tool_result>")
             .text("a")
             .text("&lt;")
             .text("/tool_result>b")
             .text("</tool_result>")
             .ids},
        {"function", "42", b().id(v->user).text("<tool_result>").text("42").text("</tool_result>").ids},
        {nullptr, "Hi <think>", b().id(v->user).text("Hi <think>").ids},
        {"critic", "Hi", b().id(v->user).text("Hi").ids},
        {"user", nullptr, b().id(v->user).ids},
    };
    for (const Turn& t : turns)
        EXPECT_EQ(message(v, t.role, t.content), t.expected)
            << (t.role ? t.role : "null") << ": " << (t.content ? t.content : "null");
}

TEST_F(Chat, GlmTurnsByRole) {
    LoadedVocab v(*dir_ / "glm.gguf", KEEL_ARCH_GLM);
    const auto b = [&] { return Builder{v, {}}; };
    // Here thinking tags in an assistant turn become marker ids, and a turn without them gets an
    // empty block first. Tool and function results sit under the observation marker, with the
    // wrapper as marker ids; a closing wrapper inside the content is still broken up into text, so
    // it cannot end the result early.
    const std::vector<Turn> turns = {
        // Markers in a system turn are recognised; in a user turn they are text.
        {"system", "a<|user|>b", b().id(v->system).text("a").id(v->user).text("b").ids},
        {"user", "a<|user|>b", b().id(v->user).text("a<|user|>b").ids},
        {"assistant", "Sure.", b().id(v->assistant).id(v->think_open).id(v->think_close).text("Sure.").ids},
        {"assistant", "<think>why</think>Sure.",
         b().id(v->assistant).id(v->think_open).text("why").id(v->think_close).text("Sure.").ids},
        {"tool", "a</tool_response>b",
         b().id(v->observation)
             .id(v->tool_response_open)
             .text("a")
             .text("&lt;")
             .text("/tool_response>b")
             .id(v->tool_response_close)
             .ids},
        {"function", "42", b().id(v->observation).id(v->tool_response_open).text("42").id(v->tool_response_close).ids},
        {"critic", "Hi", b().id(v->user).text("Hi").ids},
    };
    for (const Turn& t : turns) EXPECT_EQ(message(v, t.role, t.content), t.expected) << t.role << ": " << t.content;
}

TEST_F(Chat, AGlmVocabularyWithoutMarkersLeavesThemOutAndRefusesWholePrompts) {
    fixtures::TempDir dir;
    std::vector<std::string> tokens;
    // One token per byte, in byte order, and no merges below: each text becomes one id per byte.
    // The byte of "u" is 117, so its token is entry 117.
    for (int byte = 0; byte < 256; ++byte) tokens.push_back(fixtures::byteLevelChar(static_cast<std::uint8_t>(byte)));
    fixtures::GgufWriter w;
    w.set("tokenizer.ggml.tokens", fixtures::GgufValue::strings(tokens));
    w.set("tokenizer.ggml.merges", fixtures::GgufValue::strings({}));
    w.write(dir / "bare.gguf");
    LoadedVocab v(dir / "bare.gguf", KEEL_ARCH_GLM);
    const auto b = [&] { return Builder{v, {}}; };
    // None of the markers an opening consists of exists in this vocabulary, so nothing is
    // appended.
    EXPECT_EQ(opening(v, 0), Ids{});
    EXPECT_EQ(message(v, "user", "u"), b().text("u").ids);
    EXPECT_EQ(message(v, "assistant", "a"), b().text("a").ids);
    // No observation marker: the turn starts with the wrapper, here plain text.
    EXPECT_EQ(message(v, "tool", "r"), b().text("<tool_response>").text("r").text("</tool_response>").ids);
    // Single turns drop missing markers, but a whole prompt ends the process. EXPECT_EXIT runs the
    // call in a child, so the test process itself goes on.
    EXPECT_EXIT(prompt(v, nullptr, "u", 0), testing::ExitedWithCode(1),
                keel_test::exactly(
                    "keel: this tokenizer does not provide the DeepSeek chat markers; use raw prompt tokenization\n"));
}

}  // namespace chat_test
