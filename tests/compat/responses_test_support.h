#pragma once
// A server whose Responses routes run the scripted chat engine of
// tests/api, recording the conversation each turn rendered, and readers of
// the turn's event stream.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../api/text_test_support.h"
#include "compat/responses_handlers.h"

namespace compattest {

using json = nlohmann::json;

// The scripted engine, keeping the messages of every prompt it renders.
class RecordingEngine : public apitest::ScriptedEngine {
public:
    RecordingEngine(const apitest::Script& script, apitest::Record& record, api::TokenizeCache& cache,
                    std::vector<std::vector<chat::Message>>& prompts, std::mutex& mutex)
        : ScriptedEngine(script, record, cache), prompts_(prompts), mutex_(mutex) {}
    base::Result<std::vector<std::uint32_t>> renderPrompt(const api::ChatRequest& r) override {
        {
            std::lock_guard lock(mutex_);
            prompts_.push_back(r.messages);
        }
        return ScriptedEngine::renderPrompt(r);
    }
    // Turns of several threads submit one at a time: the record is shared.
    base::Result<std::unique_ptr<api::TokenSource>> submit(const scheduler::SubmitRequest& request) override {
        std::lock_guard lock(mutex_);
        return ScriptedEngine::submit(request);
    }

private:
    std::vector<std::vector<chat::Message>>& prompts_;
    std::mutex& mutex_;
};

class ResponsesServer {
public:
    explicit ResponsesServer(apitest::Script script, std::uint64_t keepAliveMs = 5'000) : script_(std::move(script)) {
        backend_.entries["tiny"] = httptest::readyChatModel("tiny");
        backend_.defaultName = "tiny";
        http::ServeConfig cfg;
        cfg.backend = &backend_;
        compat::installResponsesHandlers(cfg.handlers, [this, keepAliveMs](http::RequestContext& ctx) {
            ctx.conn.keepAliveMs = keepAliveMs;
            bool toolResult = afterToolResult && ctx.request.body.find("function_call_output") != std::string_view::npos;
            return std::unique_ptr<api::ChatEngine>(
                new RecordingEngine(toolResult ? *afterToolResult : script_, record, cache_, prompts_, mutex_));
        });
        server_ = std::make_unique<httptest::TestServer>(cfg);
    }
    std::uint16_t port() const { return server_->port(); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

    httptest::Response post(const json& body) { return postText(body.dump()); }
    httptest::Response postText(std::string_view body) {
        return httptest::call(port(), "POST", "/v1/responses", body);
    }
    httptest::Response call(std::string_view method, std::string_view path, std::string_view body = {}) {
        return httptest::call(port(), method, path, body);
    }
    // Replaces the script of the following turns (none may be running).
    void setScript(apitest::Script script) { script_ = std::move(script); }
    // The conversation the last turn rendered.
    std::vector<chat::Message> lastPrompt() {
        std::lock_guard lock(mutex_);
        return prompts_.empty() ? std::vector<chat::Message>{} : prompts_.back();
    }

    apitest::Record record;
    // The script of turns whose request carries a tool result, when set.
    std::optional<apitest::Script> afterToolResult;

private:
    apitest::Script script_;
    api::TokenizeCache cache_{4};
    std::mutex mutex_;
    std::vector<std::vector<chat::Message>> prompts_;
    httptest::FakeBackend backend_;
    std::unique_ptr<httptest::TestServer> server_;
};

// A script replaying one token per text, ids from 1 in order.
inline apitest::Script scriptOf(const std::vector<std::string>& pieces, std::string finish = "stop") {
    apitest::Script script;
    for (std::uint32_t i = 0; i < pieces.size(); ++i) {
        script.vocab[i + 1] = pieces[i];
        script.steps.push_back(apitest::tok(i + 1));
    }
    script.finish = std::move(finish);
    return script;
}

struct StreamEvent {
    std::string name;
    json data;
};

// The named events of a stream body with their payloads parsed.
inline std::vector<StreamEvent> streamEvents(std::string_view body) {
    std::vector<StreamEvent> out;
    for (auto& e : apitest::namedEvents(body)) out.push_back({e.name, json::parse(e.data, nullptr, false)});
    return out;
}

inline std::vector<std::string> eventNames(const std::vector<StreamEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

// The joined "delta" of the events of one name.
inline std::string joinedDeltas(const std::vector<StreamEvent>& events, std::string_view name) {
    std::string text;
    for (const auto& e : events)
        if (e.name == name) text += e.data["delta"].get<std::string>();
    return text;
}

}  // namespace compattest
