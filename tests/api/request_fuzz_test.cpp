// A seeded fuzz of the request bodies of every dialect against the real
// server binary on the tiny array-runtime model: mutated bodies (numbers no
// double holds, values of the wrong type, deep nestings, cut texts, changed
// bytes) each get an answer, and the server keeps serving.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "../http/http_test_support.h"
#include "clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/json_mutations.h"

namespace request_fuzz_test {

using Json = nlohmann::ordered_json;

// Row s of the seed table is mutated with kSeed + s, so row 3 uses 115. A failure repeats on the
// next run, but inserting a row in the middle gives every later row a different seed.
constexpr std::uint64_t kSeed = 112;
// Asked for per row of the seed table, not per path, so a path with two rows gets two batches.
constexpr std::size_t kMutations = 50;

// A well-formed request that the mutations start from. The closer it is to a real request, the
// deeper a small change gets before something refuses it.
struct RouteSeed {
    const char* path;
    Json body;
};

// The nested form with a "function" object, used by the chat and /api/chat rows. The messages and
// responses rows spell out their own flatter tool shapes.
const Json kTool = {{"type", "function"},
                    {"function",
                     {{"name", "f"},
                      {"description", "d"},
                      {"parameters", {{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}}}}}};
// Shared by rows that use it as an output format and rows that use it as a tool's parameters, so a
// change here alters the mutations of several routes at once.
const Json kSchema = {{"type", "object"},
                      {"properties", {{"a", {{"type", "integer"}, {"minimum", 0}, {"maximum", 9}}}}},
                      {"required", {"a"}}};

// Builds the table of starting bodies, at least one for each path under test. A path appears twice
// where one body cannot cover it: the first chat row carries tools and sampling options, the
// second streams under a JSON schema.
std::vector<RouteSeed> routeSeeds() {
    // A history with all four roles. The tool message answers the call by its id "c", so before
    // mutation the call and its result belong together, and content appears both as a plain string
    // and as a list of parts.
    const Json chatMessages = Json::array(
        {{{"role", "system"}, {"content", "be brief"}},
         {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}},
         {{"role", "assistant"},
          {"content", "x"},
          {"tool_calls",
           Json::array({{{"id", "c"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}})}},
         {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "r"}}});
    // Row order matters, because the row index feeds the seed. Output limits are 2 or 3 tokens
    // where a row sets one, which keeps an unmutated generation short.
    return {
        {"/v1/chat/completions",
         {{"model", "m"},         {"messages", chatMessages}, {"max_tokens", 2},     {"temperature", 0.5},
          {"top_p", 0.9},         {"top_k", 5},               {"seed", 1},           {"stop", {"zz"}},
          {"logprobs", true},     {"top_logprobs", 2},        {"tools", {kTool}},    {"tool_choice", "auto"},
          {"presence_penalty", 0.1}, {"repeat_penalty", 1.1}, {"n", 1},              {"reasoning_effort", "low"},
          {"chat_template_kwargs", {{"enable_thinking", false}}}}},
        {"/v1/chat/completions",
         {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
          {"max_tokens", 3},
          {"stream", true},
          {"stream_options", {{"include_usage", true}}},
          {"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "s"}, {"schema", kSchema}}}}}}},
        {"/v1/completions",
         {{"prompt", "hi"}, {"max_tokens", 2}, {"temperature", 0}, {"logprobs", 2}, {"stop", "zz"}, {"seed", 3},
          {"stream", false}}},
        {"/v1/completions", {{"prompt", Json::array({"a", "b"})}, {"max_tokens", 2}, {"stream", true}}},
        {"/v1/messages",
         {{"model", "m"},
          {"max_tokens", 2},
          {"system", Json::array({{{"type", "text"}, {"text", "s"}}})},
          {"messages",
           Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}},
                        {{"role", "assistant"},
                         {"content", Json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", {{"a", 1}}}}})}},
                        {{"role", "user"},
                         {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "r"}}})}}})},
          {"tools", Json::array({{{"name", "f"}, {"description", "d"}, {"input_schema", kSchema}}})},
          {"thinking", {{"type", "enabled"}, {"budget_tokens", 16}}},
          {"stop_sequences", {"zz"}},
          {"temperature", 0.2},
          {"top_k", 4},
          {"stream", false}}},
        {"/v1/responses",
         {{"model", "m"},
          {"input",
           Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "hi"}}})}},
                        {{"type", "function_call"}, {"call_id", "c"}, {"name", "f"}, {"arguments", "{}"}},
                        {{"type", "function_call_output"}, {"call_id", "c"}, {"output", "r"}}})},
          {"instructions", "be brief"},
          {"max_output_tokens", 2},
          {"tools", Json::array({{{"type", "function"}, {"name", "f"}, {"parameters", kSchema}}})},
          {"text", {{"format", {{"type", "json_schema"}, {"name", "s"}, {"schema", kSchema}}}}},
          {"reasoning", {{"effort", "low"}}},
          {"store", true},
          {"temperature", 0.3}}},
        {"/v1/responses/compact", {{"model", "m"}, {"input", Json::array({{{"role", "user"}, {"content", "hi"}}})}}},
        {"/api/chat",
         {{"model", "m"},
          {"messages", Json::array({{{"role", "user"}, {"content", "hi"}, {"images", Json::array()}}})},
          {"stream", false},
          {"options", {{"num_predict", 2}, {"temperature", 0.1}, {"top_k", 3}, {"seed", 1}, {"stop", {"zz"}}}},
          {"format", "json"},
          {"tools", {kTool}},
          {"think", false}}},
        {"/api/generate",
         {{"model", "m"}, {"prompt", "hi"}, {"system", "s"}, {"stream", true}, {"options", {{"num_predict", 2}}},
          {"format", kSchema}}},
        {"/api/show", {{"model", "m"}, {"verbose", true}}},
        {"/v1/embeddings", {{"model", "m"}, {"input", {"a", "b"}}, {"dimensions", 8}, {"encoding_format", "float"}}},
        {"/tokenize", {{"content", "hi"}, {"add_special", true}, {"with_pieces", true}}},
        {"/detokenize", {{"tokens", {1, 2, 3}}}},
        {"/v1/load-model", {{"model", "m"}, {"default", true}}},
    };
}

// With WNOHANG, waitpid returns 0 while the child still runs, its pid once it has ended, and -1 if
// it is no child of this process. It therefore works only for a server this process started
// itself.
bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The size test keeps the unsigned subtraction from wrapping when the text is shorter than n. With
// 10 bytes and n = 3 the copy starts at 7; with 2 bytes it starts at 0.
std::string lastBytes(const std::string& text, std::size_t n) { return text.substr(text.size() > n ? text.size() - n : 0); }

// One server takes all the bodies in turn, so whatever state a body leaves behind is there for the
// next. A dead server stops the test at once, while a wrong status is recorded and the loop goes
// on.
TEST(RequestFuzz, EveryDialectAnswersMutatedBodiesAndTheServerKeepsServing) {
    fixtures::TempDir dir;
    // The folder is called "m" like the model the bodies name, so the name in an unmutated request
    // matches the model on disk.
    fixtures::writeDenseModel(dir / "m", fixtures::tinyLlamaSpec());
    clientstest::VantorServer server(dir / "m", {"--ctx-size", "1024"});
    ASSERT_TRUE(server.listening()) << server.log();

    const std::vector<RouteSeed> seeds = routeSeeds();
    // Indexed rather than ranged, since s is also part of the seed.
    for (std::size_t s = 0; s < seeds.size(); ++s) {
        const std::vector<std::string> bodies = fixtures::jsonMutations(seeds[s].body, kSeed + s, kMutations);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            // Names the route, the mutation and the start of its body in each failure below. The
            // cut at 300 bytes keeps a huge mutated body from flooding the output.
            SCOPED_TRACE(std::string(seeds[s].path) + " mutation " + std::to_string(i) + ": " + bodies[i].substr(0, 300));
            const httptest::Response r = httptest::call(server.port(), "POST", seeds[s].path, bodies[i]);
            // Checked before the status, so a crash is reported with the end of the server's log
            // and not as a mere missing answer.
            ASSERT_TRUE(alive(server.pid())) << lastBytes(server.log(), 3000);
            // Zero means that no status came back at all, which a check for "below 500" alone
            // would let pass.
            EXPECT_GT(r.status, 0) << "no answer";
            // A bad body is the client's error: it may be served or refused with a 4xx, but must
            // not surface as a server error.
            EXPECT_LT(r.status, 500) << r.body.substr(0, 300);
            // A body the parser refuses is refused (the load route also finds the name by a text scan).
            if (!Json::accept(bodies[i]) && std::string_view(seeds[s].path) != "/v1/load-model") {
                // Only the syntax decides here. A mutation that is still valid JSON, such as a
                // string where a number belongs, may be served or refused, so it gets no lower
                // bound.
                EXPECT_GE(r.status, 400) << r.body.substr(0, 300);
            }
        }
    }
    // A live process could still have stopped answering, so a plain request has to succeed after
    // the last mutation.
    EXPECT_EQ(httptest::call(server.port(), "GET", "/health").status, 200);
}

}  // namespace request_fuzz_test
