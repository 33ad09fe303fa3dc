// Renders a real 6 KB chat template with 30 tools and 50 (then 500) messages
// of 2 KB. Prints microseconds per render and MB/s of output, with the time
// to parse the same conversation JSON as the anchor measured in this run, and
// the per-message cost at 500 messages against 50 (1.0 means linear).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "jinja/runtime.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string conversation(int messages) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    list.push_back({{"role", "system"}, {"content", "You are a careful assistant."}});
    for (int i = 1; i < messages; ++i) {
        std::string text = (i % 2 ? "Question " : "Answer ") + std::to_string(i) + ": ";
        while (text.size() < 2048) text += "lorem ipsum dolor sit amet ";
        text.resize(2048);
        list.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", text}});
    }
    return list.dump();
}

std::string tools(int count) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        nlohmann::ordered_json params = {
            {"type", "object"},
            {"properties",
             {{"query", {{"type", "string"}, {"description", "What to look up"}}},
              {"limit", {{"type", "integer"}, {"description", "Most results"}}}}},
            {"required", {"query"}}};
        list.push_back({{"type", "function"},
                        {"function",
                         {{"name", "tool_" + std::to_string(i)},
                          {"description", "Tool number " + std::to_string(i)},
                          {"parameters", params}}}});
    }
    return list.dump();
}

template <class F>
double seconds_per_call(F&& f, int min_calls) {
    auto start = clock_type::now();
    int calls = 0;
    do {
        f();
        ++calls;
    } while (calls < min_calls || clock_type::now() - start < std::chrono::milliseconds(500));
    return std::chrono::duration<double>(clock_type::now() - start).count() / calls;
}

struct Measure {
    double render_s = 0;
    double parse_s = 0;
    std::size_t output = 0;
};

Measure measure(const std::string& tmpl, const std::string& messages, const std::string& tool_list) {
    Measure m;
    const char* extra = R"({"bos_token":"<s>","eos_token":"</s>","enable_thinking":false})";
    m.render_s = seconds_per_call(
        [&] {
            char* out = jinja_render_chat(tmpl.c_str(), messages.c_str(), tool_list.c_str(), extra, 1);
            if (!out) {
                std::fprintf(stderr, "render failed: %s\n", jinja_last_error());
                std::exit(1);
            }
            m.output = std::char_traits<char>::length(out);
            jinja_str_free(out);
        },
        5);
    m.parse_s = seconds_per_call(
        [&] {
            auto doc = nlohmann::ordered_json::parse(messages);
            if (doc.empty()) std::exit(1);
        },
        5);
    return m;
}

}  // namespace

int main() {
    std::ifstream in(std::string(VANTOR_TEST_DATA_DIR) + "/chat-templates/Qwen3-Coder.jinja");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string tmpl = ss.str();
    std::string tool_list = tools(30);

    Measure small = measure(tmpl, conversation(50), tool_list);
    Measure large = measure(tmpl, conversation(500), tool_list);
    for (auto [name, m] : {std::pair{"50 messages", small}, std::pair{"500 messages", large}}) {
        std::printf("%-13s render %9.1f us  output %8zu bytes  %7.1f MB/s  | anchor: JSON parse of the messages "
                    "%8.1f us  ratio render/parse %.2f\n",
                    name, m.render_s * 1e6, m.output, m.output / m.render_s / 1e6, m.parse_s * 1e6,
                    m.render_s / m.parse_s);
    }
    std::printf("template %zu bytes, 30 tools; per-message cost 500 vs 50 messages: %.2f (1.0 = linear)\n", tmpl.size(),
                (large.render_s / 500) / (small.render_s / 50));
    return 0;
}
