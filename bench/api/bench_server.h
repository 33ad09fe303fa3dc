#pragma once
// What the HTTP benches share: a paced chat engine, a backend of one ready
// chat model named "bench", a server on a free loopback port running in a
// background thread, and a loopback connection to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "api/chat_engine.h"
#include "http/server.h"
#include "http/server_backend.h"

namespace benchsupport {

// A chat engine whose generations hand out token 7 (" word") on a fixed
// schedule, as an inference thread would: token i is ready at submit time +
// (i + 1) * interval; with interval 0, as fast as they are read.
struct Pace {
    std::chrono::microseconds interval{1000};
    std::uint32_t tokens = 200;
};

// Token i is ready at submit time + (i + 1) * interval.
class PacedSource : public api::TokenSource {
public:
    explicit PacedSource(const Pace& pace) : pace_(pace), start_(std::chrono::steady_clock::now()) {}

    scheduler::WaitResult next(std::chrono::nanoseconds) override {
        using K = scheduler::WaitResult::Kind;
        if (cancelled_ || produced_ >= pace_.tokens) return {K::done, 0};
        std::this_thread::sleep_until(start_ + pace_.interval * (produced_ + 1));
        ++produced_;
        return {K::token, 7};
    }
    void cancel() override { cancelled_ = true; }
    scheduler::SlotOutcome outcome() const override {
        scheduler::SlotOutcome o;
        o.finishReason = cancelled_ ? "cancelled" : "length";
        o.generatedCount = produced_;
        o.promptTokensProcessed = 3;
        return o;
    }
    std::vector<scheduler::LogprobEntry> takeLogprobs() override { return {}; }

private:
    Pace pace_;
    std::chrono::steady_clock::time_point start_;
    std::uint32_t produced_ = 0;
    bool cancelled_ = false;
};

class PacedEngine : public api::ChatEngine {
public:
    explicit PacedEngine(const Pace& pace) : pace_(pace) {}
    base::Result<std::vector<std::uint32_t>> renderPrompt(const api::ChatRequest&) override {
        return std::vector<std::uint32_t>{1, 2, 3};
    }
    std::string tokenText(std::uint32_t) const override { return " word"; }
    std::vector<std::uint32_t> encodeText(std::string_view) const override { return {}; }
    std::uint32_t contextSize() const override { return 1u << 20; }
    api::TokenizeCache* tokenizeCache() override { return nullptr; }
    base::Result<std::unique_ptr<api::TokenSource>> submit(const scheduler::SubmitRequest&) override {
        return std::unique_ptr<api::TokenSource>(new PacedSource(pace_));
    }

private:
    Pace pace_;
};

// One ready chat model, nothing else.
class OneModelBackend : public http::ModelBackend {
public:
    OneModelBackend() {
        model_.name = "bench";
        model_.path = "/models/bench";
        model_.state = http::EntryState::ready;
        model_.languageModel = true;
        http::ConfigSummary c;
        c.modelType = "llama";
        c.vocabSize = 256;
        c.maxPositionEmbeddings = 1u << 20;
        model_.config = c;
        model_.chatTemplate = "{{ messages }}";
    }
    base::Result<void> start() override { return {}; }
    void cancelAll() override {}
    void stop() override {}
    std::optional<std::string> defaultModel() override { return model_.name; }
    std::optional<http::ModelSummary> peek(std::string_view id) override {
        if (id != model_.name) return std::nullopt;
        return model_;
    }
    std::vector<http::ModelSummary> listModels() override { return {model_}; }
    base::Result<http::ModelLease> ensureLoaded(std::string_view) override {
        return http::ModelLease{nullptr, model_.name};
    }
    void release(http::ModelLease&) override {}
    http::ModelSummary summaryOf(const http::ModelLease&) override { return model_; }
    base::Result<std::string> registerByPath(std::string_view) override { return base::fail("ModelDirNotFound"); }
    base::Result<void> setDefault(std::string_view) override { return {}; }
    base::Result<void> unload(std::string_view) override { return {}; }
    base::Result<std::uint32_t> rescan() override { return 0u; }
    http::RuntimeFigures figures() override { return {}; }
    http::ContextPlan contextPlan(const http::ConfigSummary&) override {
        return {1u << 20, 1u << 20, 1u << 20, 1u << 20};
    }
    std::uint64_t keelContextBytes(const http::ModelLease&, std::uint32_t) override { return 0; }

private:
    http::ModelSummary model_;
};

// http::serve on a free loopback port in a background thread, with the
// handlers `install` puts in; port() is 0 when it did not start.
class Server {
public:
    Server(const std::function<void(http::Handlers&)>& install, std::uint32_t maxConcurrent) {
        http::ServeConfig cfg;
        cfg.port = 0;
        cfg.maxConcurrent = maxConcurrent;
        cfg.backend = &backend_;
        cfg.shutdown = &shutdown_;
        cfg.onListening = [this](std::uint16_t p) {
            std::lock_guard lock(m_);
            port_ = p;
            cv_.notify_all();
        };
        install(cfg.handlers);
        thread_ = std::thread([cfg] { (void)http::serve(cfg); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return port_ != 0; });
    }
    ~Server() {
        shutdown_.trigger();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    OneModelBackend backend_;
    http::ShutdownSignal shutdown_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1:port that has been sent `request`; -1 when the connection failed.
inline int sendRequest(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

}  // namespace benchsupport
