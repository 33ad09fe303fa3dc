/*
 * Stands in for the model behind the chat route, so that tests choose each token, pause and
 * failure of a reply. ChatServer installs a factory that makes a ScriptedEngine; its submit()
 * hands out a ScriptedSource, which replays its own copy of the script's steps through next().
 * Engine and source report into the one Record that ChatServer owns and tests read back. Both hold
 * references to that Record, so the server object must outlive them.
 */
#pragma once
// A scripted chat engine: the prompt is one token per message, tokens decode
// through a fixed table, and a generation replays a list of steps (tokens,
// pauses, a failure) so that tests control the exact reply bytes.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "../http/http_test_support.h"
#include "api/chat_completions.h"
#include "api/tokenize_cache.h"
#include "generate/speculation_plan.h"

namespace apitest {

// token counts only for Kind::token and pauseMs only for Kind::pause; the helpers below set the
// unused one to 0.
struct Step {
    enum class Kind { token, pause, fail } kind = Kind::token;
    std::uint32_t token = 0;
    int pauseMs = 0;
};

inline Step tok(std::uint32_t id) { return {Step::Kind::token, id, 0}; }
inline Step pause(int ms) { return {Step::Kind::pause, 0, ms}; }
inline Step fail() { return {Step::Kind::fail, 0, 0}; }

// What the tests read back after a request.
struct Record {
    // These are atomic so that a test can poll them while a request is still being served.
    std::atomic<int> renders{0};
    std::atomic<int> submits{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> completed{false};
    // This and lastAsk have no lock; read them only when no request is running.
    scheduler::SubmitRequest lastSubmit;  // token spans cleared
    speculation::Ask lastAsk;             // what the last plan was asked
};

class ScriptedSource : public api::TokenSource {
public:
    ScriptedSource(std::vector<Step> steps, std::string finish, std::vector<scheduler::LogprobEntry> logprobs,
                   Record& record)
        : steps_(std::move(steps)), finish_(std::move(finish)), logprobs_(std::move(logprobs)), record_(record) {}
    // completed means that the source was destroyed, not that its steps ran out.
    ~ScriptedSource() override { record_.completed = true; }

    // Returns one event per call. With a 50 ms pause and 20 ms slices, two calls sleep 20 ms and
    // return idle; the third sleeps the last 10 ms, loops and returns the following step.
    // Cancellation is checked first, so it wins over any steps left.
    scheduler::WaitResult next(std::chrono::nanoseconds slice) override {
        using K = scheduler::WaitResult::Kind;
        while (true) {
            if (record_.cancelled) return {K::done, 0};
            if (pos_ >= steps_.size()) return {K::done, 0};
            Step& s = steps_[pos_];
            if (s.kind == Step::Kind::fail) {
                // The flag stays set so that outcome() can report the error text later, while pos_
                // moves on and the failure is returned only once.
                failed_ = true;
                ++pos_;
                return {K::error, 0};
            }
            if (s.kind == Step::Kind::token) {
                ++pos_;
                ++generated_;
                return {K::token, s.token};
            }
            auto wait = std::min<std::int64_t>(s.pauseMs, std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            // Counts down in this source's copy of the steps, so the next request gets the full
            // pause again.
            s.pauseMs -= static_cast<int>(wait);
            if (s.pauseMs <= 0) ++pos_;
            else return {K::idle, 0};
        }
    }
    void cancel() override { record_.cancelled = true; }
    scheduler::SlotOutcome outcome() const override {
        scheduler::SlotOutcome o;
        // A cancel overrides the scripted finish reason; a scripted failure does not, it only adds
        // errorText.
        o.finishReason = record_.cancelled ? "cancelled" : finish_;
        if (failed_) o.errorText = "engine failed";
        o.generatedCount = generated_;
        // The prompt count and the timings are fixed, whatever the prompt was: 2 ms of prefill and
        // 4 ms of decoding.
        o.promptTokensProcessed = 3;
        o.prefillNs = 2'000'000;
        o.decodeNs = 4'000'000;
        return o;
    }
    std::vector<scheduler::LogprobEntry> takeLogprobs() override {
        // Hands out each entry once and never ahead of the tokens: with three entries and two
        // tokens generated, the first call returns two and the next returns none until another
        // token comes.
        std::vector<scheduler::LogprobEntry> out;
        while (handed_ < logprobs_.size() && handed_ < generated_) out.push_back(logprobs_[handed_++]);
        return out;
    }

private:
    std::vector<Step> steps_;
    std::size_t pos_ = 0;
    std::string finish_;
    std::vector<scheduler::LogprobEntry> logprobs_;
    std::size_t handed_ = 0;
    std::uint32_t generated_ = 0;
    bool failed_ = false;
    Record& record_;
};

// The script every request of a test server replays.
struct Script {
    std::map<std::uint32_t, std::string> vocab;
    std::vector<Step> steps;
    std::string finish = "stop";
    std::vector<scheduler::LogprobEntry> logprobs;
    std::uint32_t contextSize = 0;
    std::uint32_t promptTokensPerMessage = 1;
    std::optional<std::string> submitError;  // submit() fails with this error name
    std::optional<std::string> memoryRefusal;  // checkPrefill() refuses with this message
    std::optional<base::Error> renderError;    // renderPrompt() and the byte tokenizer fail with this error
};

class ScriptedEngine : public api::ChatEngine {
public:
    // Keeps references only, so script, record and cache must outlive the engine.
    ScriptedEngine(const Script& script, Record& record, api::TokenizeCache& cache)
        : script_(script), record_(record), cache_(cache) {}

    base::Result<std::vector<std::uint32_t>> renderPrompt(const api::ChatRequest& r) override {
        // Counted before the error check, so failed renders count too.
        ++record_.renders;
        if (script_.renderError) return std::unexpected(*script_.renderError);
        // Only the length varies: two messages at 5 tokens each give ten tokens, all with id 1.
        return std::vector<std::uint32_t>(r.messages.size() * script_.promptTokensPerMessage, 1);
    }
    std::string tokenText(std::uint32_t token) const override {
        auto it = script_.vocab.find(token);
        // An id missing from the vocabulary decodes to no bytes, not to an error.
        return it == script_.vocab.end() ? std::string() : it->second;
    }
    // Greedy longest match over the vocabulary; bytes no entry covers are skipped.
    std::vector<std::uint32_t> encodeText(std::string_view text) const override {
        std::vector<std::uint32_t> ids;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t best = 0;
            std::uint32_t bestId = 0;
            // With "a" and "ab" in the vocabulary, "abc" gives the id of "ab" and skips "c". The
            // strict comparison lets the lowest id win among equal pieces and keeps an empty piece
            // from matching, so pos always advances.
            for (const auto& [id, piece] : script_.vocab)
                if (piece.size() > best && text.substr(pos).starts_with(piece)) {
                    best = piece.size();
                    bestId = id;
                }
            if (best == 0) {
                ++pos;
                continue;
            }
            ids.push_back(bestId);
            pos += best;
        }
        return ids;
    }
    std::uint32_t contextSize() const override { return script_.contextSize; }
    base::Result<void> checkPrefill(std::uint64_t, const scheduler::KvOverride&) const override {
        if (script_.memoryRefusal) return base::fail("AttentionMemory", *script_.memoryRefusal);
        return {};
    }
    // The plan of a model that holds no draft models: prompt lookup or nothing.
    speculation::Plan planSpeculation(const speculation::Ask& ask, std::span<const std::uint32_t> prompt) const override {
        record_.lastAsk = ask;
        return generate::planSpeculation(ask, {}, prompt);
    }
    api::TokenizeCache* tokenizeCache() override { return &cache_; }
    base::Result<std::unique_ptr<api::TokenSource>> submit(const scheduler::SubmitRequest& request) override {
        // Counted even when submitError refuses the request; lastSubmit then still holds the
        // previous one.
        ++record_.submits;
        if (script_.submitError) return base::fail(*script_.submitError);
        record_.lastSubmit = request;
        // The copied span would still point at the caller's tokens and could dangle once the
        // request ends.
        record_.lastSubmit.promptTokens = {};
        // The flags are shared by all sources of a server. A cancel left over from the last
        // request would end the new source at its first next().
        record_.cancelled = false;
        record_.completed = false;
        return std::unique_ptr<api::TokenSource>(
            new ScriptedSource(script_.steps, script_.finish, script_.logprobs, record_));
    }

private:
    const Script& script_;
    Record& record_;
    api::TokenizeCache& cache_;
};

// A server on a free loopback port whose chat route runs the script.
class ChatServer {
public:
    // `tune` adjusts the server's configuration before it starts (host, LAN options).
    explicit ChatServer(Script script, std::uint64_t keepAliveMs = 5'000,
                        const std::function<void(http::ServeConfig&)>& tune = {})
        : script_(std::move(script)) {
        backend_.entries["tiny"] = httptest::readyChatModel("tiny");
        backend_.defaultName = "tiny";
        http::ServeConfig cfg;
        cfg.backend = &backend_;
        // Runs after the backend is set and before the handlers are installed, so tune can change
        // the backend but not the chat handlers.
        if (tune) tune(cfg);
        // The handler captures this, so the ChatServer must stay at its address while the server
        // runs.
        api::installChatHandlers(cfg.handlers, [this, keepAliveMs](http::RequestContext& ctx) {
            ctx.conn.keepAliveMs = keepAliveMs;
            return std::unique_ptr<api::ChatEngine>(new ScriptedEngine(script_, record, cache_));
        });
        server_ = std::make_unique<httptest::TestServer>(cfg);
    }
    std::uint16_t port() const { return server_->port(); }
    httptest::Response post(std::string_view body) {
        return httptest::call(port(), "POST", "/v1/chat/completions", body);
    }

    Record record;

private:
    Script script_;
    api::TokenizeCache cache_{4};
    httptest::FakeBackend backend_;
    // Declared last and so destroyed first, while the script, record, cache and backend used by
    // its handlers still exist.
    std::unique_ptr<httptest::TestServer> server_;
};

}  // namespace apitest
