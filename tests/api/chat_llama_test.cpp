// The chat route over the real scheduler and llama.cpp with the tiny GGUF:
// whole and streamed replies agree token for token under greedy sampling.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/http_test_support.h"
#include "api/chat_completions.h"
#include "api/sse_framing.h"
#include "base/logger.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "models/model_registry.h"
#include "engines/llama/llama_backend.h"
#include "scheduler/scheduler.h"

namespace chat_llama_test {

using json = nlohmann::json;

// Builds the chain from the bottom up: model file, registry, scheduler, loaded entry, HTTP server.
// The fake backend merely resolves the model name for the route; the tokens come from the real
// scheduler through schedulerEngine.
class ChatLlama : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = (dir_.path() / "tiny.gguf").string();
        fixtures::writeTinyLlamaGguf(path);
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 2, 0));
        {
            // The registry's mutex is held just for the registration; the inner block releases it
            // before the scheduler is given the registry.
            std::lock_guard lock(registry_->mutex);
            ASSERT_TRUE(registry_->registerStubWithArch("tiny", path, std::nullopt, "gguf").has_value());
        }
        scheduler::Config config;
        config.registry = registry_.get();
        config.engines = {std::make_shared<engines::llama::LlamaBackend>(engines::llama::LlamaSettings{2, 0, 0, 1})};
        scheduler_ = std::make_unique<scheduler::Scheduler>(config);
        ASSERT_TRUE(scheduler_->start({}).has_value());
        // The entry obtained here is handed back with release() in TearDown, so the two calls must
        // stay paired.
        auto entry = scheduler_->ensureLoaded("tiny");
        ASSERT_TRUE(entry.has_value());
        entry_ = *entry;

        backend_.entries["tiny"] = httptest::readyChatModel("tiny");
        backend_.defaultName = "tiny";
        http::ServeConfig cfg;
        cfg.backend = &backend_;
        // The lambda captures the fixture, not the values, so context_ is read when the handler
        // asks for an engine. That lets a test change it after SetUp, as the disconnect test does.
        api::installChatHandlers(cfg.handlers, [this](http::RequestContext&) {
            return api::schedulerEngine(*scheduler_, *entry_, context_);
        });
        server_ = std::make_unique<httptest::TestServer>(cfg);
    }
    // The order matters: the server goes first because its handler uses the scheduler and the
    // entry, then the entry is released while the registry is still there, then the scheduler
    // ends. GoogleTest calls this even when SetUp stopped at a failed ASSERT, hence the null check
    // on entry_.
    void TearDown() override {
        server_.reset();
        if (entry_) scheduler::Scheduler::release(*registry_, entry_);
        scheduler_.reset();
    }
    httptest::Response post(const std::string& body) {
        return httptest::call(server_->port(), "POST", "/v1/chat/completions", body);
    }

    // Members are destroyed in reverse order, so the directory with the model file, declared
    // first, outlives everything that may have it open.
    fixtures::TempDir dir_;
    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::unique_ptr<scheduler::Scheduler> scheduler_;
    model_registry::LoadedModel* entry_ = nullptr;
    // The context size reported to the handler, and so the number named in the refusal of a long
    // prompt.
    std::uint32_t context_ = 64;
    httptest::FakeBackend backend_;
    std::unique_ptr<httptest::TestServer> server_;
};

TEST_F(ChatLlama, WholeAndStreamedRepliesAgree) {
    // Left without its closing brace so that both requests share every field and the second can
    // append its stream options. Temperature 0 makes the two runs comparable.
    const std::string request = R"({"model":"tiny","messages":[{"role":"user","content":"Hello there"}],)"
                                R"("temperature":0,"max_tokens":6)";
    auto whole = post(request + "}");
    ASSERT_EQ(whole.status, 200) << whole.body;
    auto j = json::parse(whole.body);
    std::string content = j["choices"][0]["message"]["content"];
    // The reply must run into the limit of 6 for this to hold; the finish reason and the count
    // below belong together.
    EXPECT_EQ(j["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(j["usage"]["completion_tokens"], 6);
    int prompt = j["usage"]["prompt_tokens"];
    EXPECT_GT(prompt, 3);

    auto streamed = post(request + R"(,"stream":true,"stream_options":{"include_usage":true}})");
    ASSERT_EQ(streamed.status, 200);
    std::string joined;
    json usage, finish;
    for (std::size_t pos = 0; (pos = streamed.body.find("data: ", pos)) != std::string::npos;) {
        auto end = streamed.body.find("\n\n", pos);
        std::string data = streamed.body.substr(pos + 6, end - pos - 6);
        pos = end;
        if (data == "[DONE]") break;
        auto e = json::parse(data);
        // The usage chunk has no choices, so it has to be sorted out before choices[0] is touched.
        // The role event falls through to the last branch and adds an empty string.
        if (e["choices"].empty()) usage = e["usage"];
        else if (!e["choices"][0]["finish_reason"].is_null()) finish = e["choices"][0];
        else if (e["choices"][0]["delta"].contains("content")) joined += e["choices"][0]["delta"]["content"];
    }
    EXPECT_EQ(joined, content);
    EXPECT_EQ(finish["finish_reason"], "length");
    EXPECT_EQ(usage["prompt_tokens"], prompt);
    EXPECT_EQ(usage["completion_tokens"], 6);
    // The loop stops at the first [DONE], so that nothing follows it is checked here.
    EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));
}

TEST_F(ChatLlama, PromptBeyondTheContextIsRefused) {
    std::string longText(400, 'x');
    // Turns the run of letters into 200 pairs of a space and an "x", many short words instead of
    // one long one, far beyond a context of 64.
    for (std::size_t i = 0; i < longText.size(); i += 2) longText[i] = ' ';
    auto r = post(R"({"messages":[{"role":"user","content":")" + longText + R"("}]})");
    ASSERT_EQ(r.status, 400) << r.body;
    std::string message = json::parse(r.body)["error"]["message"];
    // The count between the two fixed parts depends on the tokenizer and is left open.
    EXPECT_TRUE(message.starts_with("Prompt exceeds maximum context length: ")) << message;
    EXPECT_TRUE(message.ends_with(" tokens requested, 64 available")) << message;
}

TEST_F(ChatLlama, ClientDisconnectCancelsTheSlot) {
    const std::string logPath = (dir_.path() / "log.txt").string();
    // The outcome of an abandoned stream has no client left to receive it, so the test reads it
    // from the log.
    ASSERT_TRUE(base::logging::openFile(logPath).has_value());
    // Room for the 8000 tokens asked for below; with the usual 64 the reply would be clamped and
    // soon end by itself.
    context_ = 8192;
    int fd = httptest::connectTo(server_->port());
    httptest::sendAll(fd, httptest::requestText("POST", "/v1/chat/completions",
                                                R"({"messages":[{"role":"user","content":"Hi"}],"stream":true,)"
                                                R"("temperature":0,"max_tokens":8000})"));
    std::string got;
    char buf[4096];
    // Until "role" has arrived the inner find gives npos, the outer one then finds nothing either,
    // and the loop reads on.
    while (got.find("\"content\":\"", got.find("\"role\"")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The engine serves one slot at a time: the next request runs only once the first was cancelled.
    auto next = post(R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":2})");
    EXPECT_EQ(next.status, 200);
    // Closed before reading, so that the text on disk is complete.
    base::logging::closeFile();
    std::string log = fixtures::readFile(logPath);
    auto at = log.find("] [client_disconnect]\n");
    ASSERT_NE(at, std::string::npos) << log;
    // Walks back from the tag to the start of the same summary line, then reads the number after
    // the plus sign: "  <- 12+35 tokens" would give 35, as stoi stops at the space.
    auto line = log.rfind("  <- ", at);
    int generated = std::stoi(log.substr(log.find('+', line) + 1));
    EXPECT_LT(generated, 8000);
}

}  // namespace chat_llama_test
