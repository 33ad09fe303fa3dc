// The chat templates real models ship: each renders the conversations a chat
// server sends, and a few are checked against hand-written expectations.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "render_helper.h"

namespace templates_test {

// The build has to define this macro, as there is no fallback.
const std::filesystem::path templates_dir = std::filesystem::path(VANTOR_TEST_DATA_DIR) / "chat-templates";

std::string read_template(const std::string& name) {
    // Binary mode keeps the line endings as stored, which the exact comparisons depend on. A file
    // that cannot be opened gives an empty string rather than an error, so a wrong name shows up
    // later as a text mismatch.
    std::ifstream in(templates_dir / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// This chat ends with an assistant turn, so a generation prompt added after it opens a second
// assistant turn.
const char* const simple_chat =
    R"([{"role":"system","content":"You are helpful."},{"role":"user","content":"Hi"},)"
    R"({"role":"assistant","content":"Hello!"}])";
// The assistant turn has empty content and one call, and the tool turn answers it under the same
// id. The arguments are a JSON object, not a string holding JSON, so templates have to serialize
// them themselves.
const char* const tool_chat =
    R"([{"role":"system","content":"You are helpful."},{"role":"user","content":"Weather in Paris?"},)"
    R"({"role":"assistant","content":"","tool_calls":[{"type":"function","id":"call12345",)"
    R"("function":{"name":"get_weather","arguments":{"city":"Paris"}}}]},)"
    R"({"role":"tool","tool_call_id":"call12345","content":"22C"}])";
const char* const tools =
    R"([{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
// enable_thinking is read by templates that know it and is otherwise just an unused variable.
const char* const extra = R"({"bos_token":"<s>","eos_token":"</s>","enable_thinking":false})";

TEST(RealTemplates, EveryTemplateRendersTheServersConversations) {
    int seen = 0;
    // A new template dropped into the directory is tested without any change here. The order of
    // entries is unspecified, so no step may depend on it. A missing directory throws and fails
    // the test.
    for (const auto& entry : std::filesystem::directory_iterator(templates_dir)) {
        std::string name = entry.path().filename().string();
        std::string tmpl = read_template(name);
        ++seen;
        // Both chats are rendered without and with the generation prompt, as templates often
        // branch on that flag near the end.
        for (int gen = 0; gen <= 1; ++gen) {
            auto plain = jinja_test::render(tmpl, simple_chat, nullptr, extra, gen);
            auto tooled = jinja_test::render(tmpl, tool_chat, tools, extra, gen);
            if (name == "google-gemma-2-2b-it.jinja") {
                // This template refuses system and tool turns by design.
                EXPECT_EQ(jinja_test::error_cause(plain.text), "Jinja Exception: System role not supported");
                // Both chats open with a system turn, so the refusal comes before the tool turn is
                // reached, and the cause is the same.
                EXPECT_EQ(jinja_test::error_cause(tooled.text), "Jinja Exception: System role not supported");
                // This leaves the inner loop only. The user-only renders further down still run
                // for this template.
                continue;
            }
            // ASSERT ends the whole test at the first template that fails, so later templates go
            // unchecked until it renders.
            ASSERT_TRUE(plain.ok) << name << ": " << plain.text;
            ASSERT_TRUE(tooled.ok) << name << ": " << tooled.text;
            // The assistant's words must survive in the output; a template that renders but drops
            // a turn would otherwise pass.
            EXPECT_NE(plain.text.find("Hello!"), std::string::npos) << name;
            // Phi-4-mini takes tools only inside a system message.
            if (name != "microsoft-Phi-4-mini-instruct.jinja")
                EXPECT_NE(tooled.text.find("get_weather"), std::string::npos) << name;
            // The tool's answer is required from every template that gets this far, also where the
            // tool definitions are left out.
            EXPECT_NE(tooled.text.find("22C"), std::string::npos) << name;
        }
        // A single user turn is the simplest chat, and templates that refuse system turns accept
        // it too, so the effect of the generation prompt can be compared for all.
        auto with = jinja_test::render(tmpl, R"([{"role":"user","content":"Hi"}])", nullptr, extra, 1);
        auto without = jinja_test::render(tmpl, R"([{"role":"user","content":"Hi"}])", nullptr, extra, 0);
        // A successful render adds its output to this message and a failed one its error, so the
        // failure shows both.
        ASSERT_TRUE(with.ok && without.ok) << name << ": " << with.text << without.text;
        // A template that never mentions the variable gives the same text either way, so the size
        // comparison would fail for it.
        if (tmpl.find("add_generation_prompt") == std::string::npos) continue;  // the Mistral templates
        EXPECT_GT(with.text.size(), without.text.size()) << name << ": the generation prompt adds text";
    }
    // Without this count, an empty directory would skip the loop and the test would pass having
    // checked nothing.
    EXPECT_GE(seen, 23);
}

TEST(RealTemplates, Qwen3ExactText) {
    std::string tmpl = read_template("Qwen-Qwen3-0.6B.jinja");
    // The final assistant turn of the chat gets an empty think block. The generation prompt ends
    // with another one, because extra turns thinking off.
    auto r = jinja_test::render(tmpl, simple_chat, nullptr, extra, 1);
    EXPECT_EQ(r.text,
              "<|im_start|>system\nYou are helpful.<|im_end|>\n"
              "<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\n<think>\n\n</think>\n\nHello!<|im_end|>\n"
              "<|im_start|>assistant\n<think>\n\n</think>\n\n");

    // This time no extra context is passed, so enable_thinking is undefined and the prompt stops
    // right after the assistant header. The expected text also fixes the JSON spacing, with a
    // blank after commas and colons, and the wrapping of the tool result in a user turn.
    r = jinja_test::render(tmpl, tool_chat, tools, nullptr, 1);
    EXPECT_EQ(r.text,
              "<|im_start|>system\nYou are helpful.\n\n# Tools\n\nYou may call one or more functions to assist with "
              "the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>\n"
              "{\"type\": \"function\", \"function\": {\"name\": \"get_weather\", \"parameters\": {\"type\": \"object\"}}}"
              "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
              "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
              "<args-json-object>}\n</tool_call><|im_end|>\n"
              "<|im_start|>user\nWeather in Paris?<|im_end|>\n"
              "<|im_start|>assistant\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n"
              "</tool_call><|im_end|>\n"
              "<|im_start|>user\n<tool_response>\n22C\n</tool_response><|im_end|>\n"
              "<|im_start|>assistant\n");
}

TEST(RealTemplates, Llama31ExactText) {
    std::string tmpl = read_template("meta-llama-Llama-3.1-8B-Instruct.jinja");
    // The bos token is printed by the template itself, so the expected text starts with the value
    // given here.
    const char* llama_extra = R"({"bos_token":"<|begin_of_text|>","eos_token":"<|eot_id|>"})";
    auto r = jinja_test::render(tmpl, simple_chat, nullptr, llama_extra, 0);
    // No date is passed in, so the template falls back to the fixed date it carries and the exact
    // text stays the same from day to day.
    EXPECT_EQ(r.text,
              "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n"
              "Cutting Knowledge Date: December 2023\nToday Date: 26 Jul 2024\n\nYou are helpful.<|eot_id|>"
              "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
              "<|start_header_id|>assistant<|end_header_id|>\n\nHello!<|eot_id|>");

    // The tool definition goes into the first user turn, indented by four spaces, and not into the
    // system turn. The call's arguments appear under the name parameters, the tool role becomes
    // ipython, and the string result is written as JSON, hence the quotes around 22C.
    r = jinja_test::render(tmpl, tool_chat, tools, llama_extra, 1);
    EXPECT_EQ(r.text,
              "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nEnvironment: ipython\n"
              "Cutting Knowledge Date: December 2023\nToday Date: 26 Jul 2024\n\nYou are helpful.<|eot_id|>"
              "<|start_header_id|>user<|end_header_id|>\n\nGiven the following functions, please respond with a JSON "
              "for a function call with its proper arguments that best answers the given prompt.\n\n"
              "Respond in the format {\"name\": function name, \"parameters\": dictionary of argument name and its "
              "value}.Do not use variables.\n\n"
              "{\n    \"type\": \"function\",\n    \"function\": {\n        \"name\": \"get_weather\",\n"
              "        \"parameters\": {\n            \"type\": \"object\"\n        }\n    }\n}\n\n"
              "Weather in Paris?<|eot_id|>"
              "<|start_header_id|>assistant<|end_header_id|>\n\n{\"name\": \"get_weather\", \"parameters\": "
              "{\"city\": \"Paris\"}}<|eot_id|>"
              "<|start_header_id|>ipython<|end_header_id|>\n\n\"22C\"<|eot_id|>"
              "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

TEST(RealTemplates, Gemma2AlternatingTurnsAndTodaysDateInLlama32) {
    std::string gemma = read_template("google-gemma-2-2b-it.jinja");
    // The blanks around Hi are trimmed, and the assistant role is printed as model.
    auto r = jinja_test::render(gemma, R"([{"role":"user","content":" Hi "},{"role":"assistant","content":"Yo"}])",
                                nullptr, R"({"bos_token":"<bos>"})", 1);
    EXPECT_EQ(r.text,
              "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\nYo<end_of_turn>\n"
              "<start_of_turn>model\n");

    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The date is taken in the local time zone, so the template's clock function has to use local
    // time as well.
    localtime_r(&now, &local);
    char today[32];
    // The format must match the one in the template: two-digit day, short month name, four-digit
    // year, as in 05 Mar 2024.
    std::strftime(today, sizeof today, "%d %b %Y", &local);
    r = jinja_test::render(read_template("meta-llama-Llama-3.2-3B-Instruct.jinja"), simple_chat, nullptr, extra, 1);
    ASSERT_TRUE(r.ok) << r.text;
    // Unlike the 3.1 template, this one prints the current date, so the test looks for that line
    // instead of comparing the full text.
    EXPECT_NE(r.text.find(std::string("Today Date: ") + today), std::string::npos) << r.text;
}

}  // namespace templates_test
