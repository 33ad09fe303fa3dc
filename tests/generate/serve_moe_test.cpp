// The server binary serving tiny mixture-of-experts model folders to the npm
// OpenAI client: whole and streamed replies agree, and requests served at the
// same time get the replies they get alone.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "fixtures/moe_model.h"

namespace serve_moe_test {

using json = nlohmann::json;

// Temperature 0 makes decoding greedy, so replies to the same text can be compared as strings. The
// model name matches the "moe" folder each loop turn writes.
json chat(const std::string& text, int max_tokens) {
    return {{"model", "moe"},
            {"messages", json::array({{{"role", "user"}, {"content", text}}})},
            {"max_tokens", max_tokens},
            {"temperature", 0}};
}

// Gives one result per request, in request order, or an empty array on failure. ASSERT_ macros
// need a void function, so a failed run is only recorded here and the caller must check the size
// before indexing.
json runOpenAi(const clientstest::VantorServer& server, const json& requests) {
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    EXPECT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out << server.log();
    return run.ok() && run.json.size() == requests.size() ? run.json : json::array();
}

std::string wholeText(json& result) { return result["reply"]["choices"][0]["message"]["content"].get<std::string>(); }

// The empty check has to come before the [0] access, as a chunk may carry no choices. Deltas whose
// content is absent or null add nothing. The parameter is not const because operator[] on a
// mutable json inserts null for a missing key.
std::string streamedText(json& result) {
    std::string text;
    for (json& chunk : result["chunks"])
        if (!chunk["choices"].empty() && chunk["choices"][0]["delta"]["content"].is_string())
            text += chunk["choices"][0]["delta"]["content"].get<std::string>();
    return text;
}

// Leading line breaks and blanks are layout, which the two forms may drop differently.
std::string content(const std::string& t) { return t.substr(std::min(t.find_first_not_of("\n "), t.size())); }

TEST(ServeMoe, OpenAiClientWholeStreamedAndConcurrent) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    auto q4 = [](fixtures::MoeModelSpec d) {
        d.quant_bits = 4;
        return d;
    };
    for (const fixtures::MoeModelSpec& desc : {q4(fixtures::tinyQwen3MoeSpec()), fixtures::tinyQwen35MoeSpec(),
                                               q4(fixtures::tinyInklingSpec()), fixtures::tinyLagunaSpec()}) {
        // The trace covers this thread only; failures recorded inside the async calls below do not
        // carry the model type.
        SCOPED_TRACE(desc.model_type);
        fixtures::TempDir dir;
        fixtures::writeMoeModel(dir.path() / "moe", desc);
        // Declared after the folder, so the server is destroyed before the directory it serves.
        clientstest::VantorServer server(dir.path() / "moe");
        ASSERT_TRUE(server.listening()) << server.log();

        const json a = chat("hello there", 10), b = chat("what is the time", 10);
        // The checks below index these by position: 0 is a whole, 1 is a streamed, 2 is b whole.
        json solo = runOpenAi(server, json::array({{{"call", "create"}, {"body", a}},
                                                    {{"call", "stream"}, {"body", a}},
                                                    {{"call", "create"}, {"body", b}}}));
        ASSERT_EQ(solo.size(), 3u);
        EXPECT_EQ(solo[0]["reply"]["usage"]["completion_tokens"], 10);
        EXPECT_EQ(solo[0]["reply"]["choices"][0]["finish_reason"], "length");
        EXPECT_EQ(content(streamedText(solo[1])), content(wholeText(solo[0])));

        // Two clients at once.
        auto ask = [&](const json& body) {
            // std::launch::async forces a thread per request; a deferred call would run only at
            // get(), one after the other. The body is copied into the task, while the server is
            // borrowed and must outlive it.
            return std::async(std::launch::async, [&server, body] {
                return runOpenAi(server, json::array({{{"call", "create"}, {"body", body}}}));
            });
        };
        // Both requests start before either result is awaited, which lets them overlap.
        auto fa = ask(a), fb = ask(b);
        json ra = fa.get(), rb = fb.get();
        // A failed run comes back as an empty array, so the sizes are checked before [0] is read.
        ASSERT_EQ(ra.size(), 1u);
        ASSERT_EQ(rb.size(), 1u);
        EXPECT_EQ(wholeText(ra[0]), wholeText(solo[0]));
        EXPECT_EQ(wholeText(rb[0]), wholeText(solo[2]));
    }
}

}  // namespace serve_moe_test
