// The three-function render interface: results, per-thread errors, inputs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "render_helper.h"

using jinja_test::error_cause;
using jinja_test::render;

TEST(RenderInterface, RendersTextAndEmptyTemplate) {
    EXPECT_EQ(render("Hello").text, "Hello");
    // An empty result is still a valid pointer that must be freed, because null is how the
    // interface reports failure.
    char* empty = jinja_render_chat("", "[]", nullptr, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    jinja_str_free(empty);
    // Freeing null has to be accepted, so callers can release a failed result without a check.
    jinja_str_free(nullptr);
}

TEST(RenderInterface, FailureGivesNullAndErrorThatTheNextSuccessClears) {
    char* out = jinja_render_chat("Hi", "[not json", nullptr, nullptr, 0);
    EXPECT_EQ(out, nullptr);
    ASSERT_NE(jinja_last_error(), nullptr);
    EXPECT_NE(std::string(jinja_last_error()).find("parse error"), std::string::npos);
    // A success resets the error to null, so an error text has to be read before the next render
    // on the same thread.
    out = jinja_render_chat("Hi", "[]", nullptr, nullptr, 0);
    ASSERT_NE(out, nullptr);
    jinja_str_free(out);
    EXPECT_EQ(jinja_last_error(), nullptr);
}

TEST(RenderInterface, TemplateErrorsComeBeforeJsonErrors) {
    // Both inputs are broken, and the template error wins, which shows that the template is parsed
    // before the messages.
    auto r = render("{{ a, b }}", "[oops");
    ASSERT_FALSE(r.ok);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.text.rfind("parser: Parser Error: Expected }} (Got ,)", 0), 0u) << r.text;
}

TEST(RenderInterface, ToolsAndExtraContextBinding) {
    const std::string t = "{{ tools is defined }}|{{ add_generation_prompt }}|{{ bos_token }}";
    EXPECT_EQ(render(t, "[]", nullptr, nullptr, 1).text, "False|True|");
    // Empty strings for tools and extra context count as absent, just like null.
    EXPECT_EQ(render(t, "[]", "", "", 1).text, "False|True|");
    // An empty tools array still defines the variable. In the cases above, the unset bos_token
    // printed as nothing.
    EXPECT_EQ(render(t, "[]", "[]", R"({"bos_token":"<s>"})", 1).text, "True|True|<s>");
    // The extra context overrides the arguments.
    EXPECT_EQ(render(t, "[]", nullptr, R"({"add_generation_prompt":false})", 1).text, "False|False|");
    EXPECT_EQ(render("{{ messages }}", "[]", nullptr, R"({"messages":"m"})").text, "m");
    EXPECT_TRUE(render("x", "[]", nullptr, "null").ok);
    // An empty array has no items to bind and passes. With one item, as below, asking the array
    // iterator for a key makes the JSON library throw.
    EXPECT_TRUE(render("x", "[]", nullptr, "[]").ok);
    auto bad = render("x", "[]", nullptr, "[1]");
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.text.find("cannot use key() for non-object iterators"), std::string::npos) << bad.text;
}

TEST(RenderInterface, SignalsOutsideLoopsAndFinalLineFeed) {
    EXPECT_EQ(render("{% break %}").text, "Break statement executed");
    EXPECT_EQ(render("{% continue %}").text, "Continue statement executed");
    // One final line feed is removed from the template, not all of them: two become one.
    EXPECT_EQ(render("a\n").text, "a");
    EXPECT_EQ(render("a\n\n").text, "a\n");
}

TEST(RenderInterface, RaisedExceptionCarriesPosition) {
    auto r = render("ab\n{{ raise_exception('bad') }}");
    ASSERT_FALSE(r.ok);
    // Column 19 is the opening parenthesis of the call: two braces, a space and the 15 letters of
    // the name come before it. The excerpt shows the line feed as an arrow character, which keeps
    // it on one line above the caret.
    EXPECT_EQ(r.text,
              "\n------------\nWhile executing CallExpression at line 2, column 19 in source:\n"
              "...ab\xE2\x86\xB5{{ raise_exception('bad') }}...\n"
              "                        ^\nError: Jinja Exception: bad");
}

TEST(RenderInterface, SixteenThreadsKeepTheirOwnErrors) {
    std::vector<std::thread> threads;
    // The vectors get their full size before the threads start and each thread writes its own
    // slot, so no lock is needed.
    std::vector<std::string> errors(16), outputs(16);
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([i, &errors, &outputs] {
            for (int round = 0; round < 50; ++round) {
                std::string fail = "{{ raise_exception('thread " + std::to_string(i) + "') }}";
                char* out = jinja_render_chat(fail.c_str(), "[]", nullptr, nullptr, 0);
                // Leaving in the first round keeps this thread's slots empty, and the comparison
                // after the join then fails.
                if (out) return;
                std::string ok = "{% for m in messages %}{{ m.content }}{% endfor %}";
                std::string msgs = R"([{"role":"user","content":"t)" + std::to_string(i) + R"("}])";
                const char* kept = jinja_last_error();
                // The error is copied here because the successful render below clears it.
                errors[i] = error_cause(kept ? kept : "");
                char* good = jinja_render_chat(ok.c_str(), msgs.c_str(), nullptr, nullptr, 0);
                if (!good || jinja_last_error() != nullptr) return;
                // The text is copied into the slot before the buffer is freed.
                outputs[i] = good;
                jinja_str_free(good);
            }
        });
    }
    // The slots may be read once all threads have been joined, not earlier.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(errors[i], "Jinja Exception: thread " + std::to_string(i));
        EXPECT_EQ(outputs[i], "t" + std::to_string(i));
    }
}

TEST(RenderInterface, InputMarksDoNotShowInTheText) {
    // Message text is marked as input inside the engine, but the C interface returns plain
    // characters without the marks.
    EXPECT_EQ(render("[{{ messages[0].content | upper }}]", R"([{"content":"hi"}])").text, "[HI]");
}
