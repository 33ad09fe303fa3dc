// How each dialect writes the text a model generated and the end of its
// reply: bytes that are not UTF-8 reach the client as U+FFFD in strict JSON,
// streamed and whole replies carry the same text, and a generation cut by
// the shutdown never looks like a finished answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "text_test_support.h"

namespace reply_endings_test {

using Json = nlohmann::json;
using apitest::tok;

// The text a reply carries and how it ended, read with a strict JSON parser.
struct Reply {
    int status = 0;
    std::string text;
    std::string ending;  // finish_reason, stop_reason, or "error: <message>"
    bool strict = true;  // every JSON document parsed
};

Json strictParse(std::string_view text, Reply& reply) {
    Json j = Json::parse(text, nullptr, false);  // rejects bytes that are not UTF-8
    if (j.is_discarded()) reply.strict = false;
    return j;
}

Reply openAiStream(const httptest::Response& r, const char* textField) {
    Reply out{r.status};
    auto events = apitest::dataEvents(r.body);
    if (events.empty() || events.back() != "[DONE]") out.ending = "no [DONE]";
    for (const auto& e : events) {
        if (e == "[DONE]") continue;
        Json j = strictParse(e, out);
        if (j.is_discarded() || j["choices"].empty()) continue;
        const Json& choice = j["choices"][0];
        const Json& holder = textField == std::string("text") ? choice : choice["delta"];
        if (holder.contains(textField) && holder[textField].is_string()) out.text += holder[textField];
        if (choice["finish_reason"].is_string() && out.ending.empty()) out.ending = choice["finish_reason"];
    }
    return out;
}

Reply openAiWhole(const httptest::Response& r, const char* textField) {
    Reply out{r.status};
    Json j = strictParse(r.body, out);
    if (j.is_discarded() || !j.contains("choices")) return out;
    const Json& choice = j["choices"][0];
    const Json& holder = textField == std::string("text") ? choice : choice["message"];
    out.text = holder[textField];
    out.ending = choice["finish_reason"];
    return out;
}

Reply messagesStream(const httptest::Response& r) {
    Reply out{r.status};
    for (const auto& e : apitest::namedEvents(r.body)) {
        Json j = strictParse(e.data, out);
        if (j.is_discarded()) continue;
        if (e.name == "content_block_delta" && j["delta"]["type"] == "text_delta") out.text += j["delta"]["text"];
        if (e.name == "message_delta") out.ending = j["delta"]["stop_reason"];
        if (e.name == "error") out.ending = "error: " + j["error"]["message"].get<std::string>();
    }
    return out;
}

Reply messagesWhole(const httptest::Response& r) {
    Reply out{r.status};
    Json j = strictParse(r.body, out);
    if (j.is_discarded()) return out;
    if (j["type"] == "error") {
        out.ending = "error: " + j["error"]["message"].get<std::string>();
        return out;
    }
    for (const auto& block : j["content"])
        if (block["type"] == "text") out.text += block["text"];
    out.ending = j["stop_reason"];
    return out;
}

// One route in one mode: the request it sends and how its reply is read.
struct Dialect {
    const char* name;
    const char* path;
    bool stream;
    std::function<Reply(const httptest::Response&)> read;
};

const std::vector<Dialect>& dialects() {
    static const std::vector<Dialect> all = {
        {"chat stream", "/v1/chat/completions", true, [](auto& r) { return openAiStream(r, "content"); }},
        {"chat whole", "/v1/chat/completions", false, [](auto& r) { return openAiWhole(r, "content"); }},
        {"completions stream", "/v1/completions", true, [](auto& r) { return openAiStream(r, "text"); }},
        {"completions whole", "/v1/completions", false, [](auto& r) { return openAiWhole(r, "text"); }},
        {"messages stream", "/v1/messages", true, messagesStream},
        {"messages whole", "/v1/messages", false, messagesWhole},
    };
    return all;
}

std::string requestBody(const Dialect& d) {
    std::string stream = d.stream ? "true" : "false";
    if (std::string_view(d.path) == "/v1/completions")
        return R"({"prompt":"hi","max_tokens":16,"stream":)" + stream + "}";
    return R"({"max_tokens":16,"messages":[{"role":"user","content":"hi"}],"stream":)" + stream + "}";
}

// Runs the script on every dialect and reads each reply.
std::vector<Reply> replies(const apitest::Script& script) {
    apitest::ChatServer chat(script);
    apitest::TextServer text(script);
    std::vector<Reply> out;
    for (const Dialect& d : dialects()) {
        std::uint16_t port = std::string_view(d.path) == "/v1/chat/completions" ? chat.port() : text.port();
        out.push_back(d.read(httptest::call(port, "POST", d.path, requestBody(d))));
    }
    return out;
}

TEST(ReplyEndings, GeneratedBytesThatAreNotUtf8ArriveAsReplacementsAlike) {
    apitest::Script script;
    // A lone continuation byte, a euro sign split over two tokens, and an
    // unfinished four-byte sequence at the very end.
    script.vocab = {{1, "a"}, {2, "\x8b"}, {3, "\xE2\x82"}, {4, "\xAC"}, {5, "\xF0\x9F"}};
    script.steps = {tok(1), tok(2), tok(3), tok(4), tok(1), tok(5)};
    script.finish = "length";
    auto got = replies(script);
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(dialects()[i].name);
        EXPECT_EQ(got[i].status, 200);
        EXPECT_TRUE(got[i].strict);
        EXPECT_EQ(got[i].text, "a\xEF\xBF\xBD\xE2\x82\xAC" "a");
    }
}

TEST(ReplyEndings, AGenerationCutByTheShutdownEndsAsCancelled) {
    apitest::Script script;
    script.vocab = {{1, "Hel"}, {2, "lo"}};
    script.steps = {tok(1), tok(2)};
    script.finish = "cancelled";  // the slot was cancelled from the server side
    const std::string error = "error: Generation was cancelled before it finished";
    const std::vector<std::pair<int, std::string>> expected = {
        {200, "cancelled"}, {200, "cancelled"}, {200, "cancelled"},
        {200, "cancelled"}, {200, error},       {500, error},
    };
    auto got = replies(script);
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(dialects()[i].name);
        EXPECT_TRUE(got[i].strict);
        EXPECT_EQ(got[i].status, expected[i].first);
        EXPECT_EQ(got[i].ending, expected[i].second);
    }
}

TEST(ReplyEndings, SubmissionsRefusedByTheShutdownAre503) {
    apitest::Script script;
    script.submitError = "Shutdown";
    auto got = replies(script);
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(dialects()[i].name);
        EXPECT_EQ(got[i].status, 503);
    }
}

}  // namespace reply_endings_test
