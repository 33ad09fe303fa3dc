#pragma once
// What the HTTP benchmarks share: a server on a free loopback port in a
// background thread, serving one ready chat model ("bench") through the
// handlers the benchmark installs, and the client side of one request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"
#include "loopback_socket.h"

namespace benchsupport {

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
    std::uint64_t contextBytes(const http::ModelLease&, std::uint32_t) override { return 0; }

private:
    http::ModelSummary model_;
};

// http::serve on a free loopback port in a background thread, until destroyed.
class LoopbackServer {
public:
    LoopbackServer(std::uint32_t maxConcurrent, const std::function<void(http::Handlers&)>& install) {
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
    ~LoopbackServer() {
        shutdown_.trigger();
        thread_.join();
    }
    // 0 when the server did not start.
    std::uint16_t port() const { return port_; }

private:
    OneModelBackend backend_;
    http::ShutdownSignal shutdown_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint16_t port_ = 0;
};

// Connects to the loopback port and sends a POST of the JSON body; the
// socket to read the answer from, or -1.
inline int postLoopback(std::uint16_t port, std::string_view path, std::string_view body) {
    const std::string request = "POST " + std::string(path) +
                                " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    const int fd = connectLoopback(port);
    if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

}  // namespace benchsupport
