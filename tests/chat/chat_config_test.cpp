/*
 * Loads chat configurations from temporary model folders and checks the resulting fields, or the
 * name of the error. Each test writes the files it needs and then loads the folder, mostly through
 * loadWith. Several tests load one folder repeatedly with changed files, so a later load depends
 * on what earlier steps left there. The cases cover where the template comes from, the size
 * limits, and how loosely typed JSON values are treated.
 */
#include "chat/chat_config.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace chat_config_test {

using fixtures::TempDir;
using fixtures::writeFile;

// Replaces tokenizer_config.json on each call but leaves the folder's other files alone, so a test
// can place a template file or config.json there beforehand.
base::Result<chat::ChatConfig> loadWith(const TempDir& dir, const std::string& tokenizerConfig) {
    writeFile(dir / "tokenizer_config.json", tokenizerConfig);
    return chat::loadChatConfig(dir.path().string());
}

TEST(ChatConfig, PicksTheTemplateFromConfigOrFile) {
    struct Case {
        std::string config;
        std::optional<std::string> jinjaFile;
        std::string expected;
    };
    // In a list, the entry named "default" wins even when it comes second; without it, the first
    // entry is taken here. A list without a usable template falls through to the file, as does a
    // root that is no object. An empty string still counts as a template, so "" beats the file's
    // "F".
    const Case cases[] = {
        {R"({"chat_template":[{"name":"tool_use","template":"A"},{"name":"default","template":"B"}]})", "F", "B"},
        {R"({"chat_template":[{"name":"tool_use","template":"A"},{"name":"other","template":"C"}]})", "F", "A"},
        {R"({"chat_template":[{"name":"default"},{"template":5}]})", "F", "F"},
        {R"({"chat_template":""})", "F", ""},
        {R"({"chat_template":"T"})", std::nullopt, "T"},
        {R"({})", "", ""},
        {R"({"chat_template":7})", std::nullopt, ""},
        {R"([1,2])", "F", "F"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one case's template file from reaching the next.
        TempDir dir;
        if (c.jinjaFile) writeFile(dir / "chat_template.jinja", *c.jinjaFile);
        auto config = loadWith(dir, c.config);
        ASSERT_TRUE(config) << c.config;
        EXPECT_EQ(config->template_text, c.expected) << c.config;
    }
}

TEST(ChatConfig, TemplateFileLimitIsOneMebibyte) {
    TempDir dir;
    // The limit itself is already too long: 1,048,575 bytes load, and one byte more, exactly 2^20,
    // is refused.
    writeFile(dir / "chat_template.jinja", std::string(1'048'575, 'x'));
    auto fits = loadWith(dir, "{}");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->template_text.size(), 1'048'575u);
    writeFile(dir / "chat_template.jinja", std::string(1'048'576, 'x'));
    auto tooLong = loadWith(dir, "{}");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().name, "StreamTooLong");
}

TEST(ChatConfig, TokenTextsAndBosSwitch) {
    TempDir dir;
    // A token may be an object, whose "content" is its text, or a plain string; this input has one
    // of each.
    auto config = loadWith(dir, R"({"bos_token":{"content":"<s>","__type":"AddedToken"},"eos_token":"</s>",
                                    "add_bos_token":true})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->bos_token, std::optional<std::string>("<s>"));
    EXPECT_EQ(config->eos_token, std::optional<std::string>("</s>"));
    EXPECT_TRUE(config->add_bos_token);

    // Only a JSON true turns the switch on, so the string "true" and the number 1 leave it off. A
    // bos token that is a number counts as unset.
    for (const char* text : {R"({"add_bos_token":"true","bos_token":7,"eos_token":""})", R"({"add_bos_token":1})"}) {
        auto other = loadWith(dir, text);
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->add_bos_token);
        EXPECT_FALSE(other->bos_token);
    }
    // An empty eos text is kept as a set value, distinct from no eos token at all.
    auto empty = loadWith(dir, R"({"eos_token":""})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->eos_token, std::optional<std::string>(""));
}

TEST(ChatConfig, DeepSeekV4WithoutTemplateGetsTheEmbeddedOne) {
    TempDir dir;
    // The model type comes from config.json, next to the tokenizer's file, which offers no
    // template in this test.
    writeFile(dir / "config.json", R"({"model_type":"deepseek_v4"})");
    auto config = loadWith(dir, "{}");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->template_text, chat::kDeepSeekV4Template);
    // The escapes spell U+FF5C and U+2581 in UTF-8. The literal is split before "begin" because
    // 'b' and 'e' are hexadecimal digits and would otherwise be read as part of the escape.
    EXPECT_NE(config->template_text.find("<\xEF\xBD\x9C" "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"),
              std::string::npos);

    writeFile(dir / "config.json", R"({"model_type":"llama"})");
    auto other = loadWith(dir, "{}");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->template_text, "");
}

TEST(ChatConfig, Errors) {
    TempDir dir;
    auto missing = chat::loadChatConfig((dir / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "FileNotFound");
    auto broken = loadWith(dir, "{\"chat_template\": ");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().name, "SyntaxError");
    // The size is exactly 10 MiB. Blank text is no valid JSON either, so the expected name shows
    // that the size is judged before the syntax.
    writeFile(dir / "tokenizer_config.json", std::string(10'485'760, ' '));
    auto tooLong = chat::loadChatConfig(dir.path().string());
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().name, "StreamTooLong");
}

}  // namespace chat_config_test
