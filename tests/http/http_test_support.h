/*
 * A test fills a FakeBackend, puts its address in a ServeConfig and hands that to TestServer,
 * whose constructor blocks until the port is known. Requests then go through call(), which builds
 * the text, sends it over a fresh connection and splits the raw answer; tests that need exact
 * bytes use roundTrip() or the socket helpers directly. The server thread works on the backend the
 * test owns, so the backend has to outlive the server, and the maps are guarded by its mutex.
 * Reading ends when the server closes the connection, so an answer is complete without looking at
 * its length headers.
 */
#pragma once
// Test support for the HTTP server: an in-memory model backend, a server
// running on a free loopback port in a background thread, and a raw socket
// client that sends exact bytes and reads the whole answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "entry/scheduler_backend.h"

namespace httptest {

// A registry held in memory: entries by name, a default, and load outcomes.
class FakeBackend : public http::ModelBackend {
public:
    // The overrides below hold it while they touch the maps or the default name. A test that
    // changes these while a server is running needs the same lock.
    std::mutex mutex;
    std::map<std::string, http::ModelSummary> entries;
    std::optional<std::string> defaultName;
    std::map<std::string, std::string> loadErrors;  // name -> error to return from ensureLoaded
    std::vector<http::ModelSummary> rescanFinds;   // entries that appear on the next rescan
    // Atomic because release() lowers it without taking the mutex. Each successful ensureLoaded()
    // adds one, so a test can expect 0 once all leases are returned.
    std::atomic<int> leases{0};
    std::atomic<int> cancelAllCalls{0};
    bool started = false;
    bool stopped = false;

    base::Result<void> start() override {
        started = true;
        return {};
    }
    void cancelAll() override { ++cancelAllCalls; }
    void stop() override { stopped = true; }

    std::optional<std::string> defaultModel() override {
        std::lock_guard lock(mutex);
        return defaultName;
    }
    std::optional<http::ModelSummary> peek(std::string_view id) override {
        std::lock_guard lock(mutex);
        auto it = entries.find(std::string(id));
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    std::vector<http::ModelSummary> listModels() override {
        std::lock_guard lock(mutex);
        std::vector<http::ModelSummary> out;
        for (auto& [_, m] : entries) out.push_back(m);
        return out;
    }
    // An empty id or "vantor" stands for the default model and is replaced by its real name first,
    // so the error table and the lease both see that name. The error table is checked before the
    // entries, which lets a test make a name fail even if it has no entry.
    base::Result<http::ModelLease> ensureLoaded(std::string_view id) override {
        std::lock_guard lock(mutex);
        std::string name(id);
        if (name.empty() || name == "vantor") {
            if (!defaultName) return base::fail("NoDefaultModel");
            name = *defaultName;
        }
        if (auto e = loadErrors.find(name); e != loadErrors.end()) {
            // This error also shows in the entry's state, so a later peek() or listModels() sees
            // it. Other errors leave the state as it was.
            if (e->second == "LoadFailed") entries[name].state = http::EntryState::error;
            return base::fail(e->second);
        }
        auto it = entries.find(name);
        if (it == entries.end()) return base::fail("UnknownModelId");
        it->second.state = http::EntryState::ready;
        ++leases;
        return http::ModelLease{nullptr, name};
    }
    void release(http::ModelLease&) override { --leases; }
    http::ModelSummary summaryOf(const http::ModelLease& lease) override {
        std::lock_guard lock(mutex);
        return entries.at(lease.name);
    }
    // Nothing is added here: the call succeeds when an existing entry has exactly this path, and
    // gives back its name.
    base::Result<std::string> registerByPath(std::string_view path) override {
        std::lock_guard lock(mutex);
        for (auto& [name, m] : entries)
            if (m.path == path) return name;
        return base::fail("ModelDirNotFound");
    }
    base::Result<void> setDefault(std::string_view name) override {
        std::lock_guard lock(mutex);
        if (!entries.count(std::string(name))) return base::fail("UnknownModelId");
        defaultName = std::string(name);
        return {};
    }
    base::Result<void> unload(std::string_view id) override {
        std::lock_guard lock(mutex);
        std::string name(id);
        if (name.empty() || name == "vantor") {
            if (!defaultName) return base::fail("NoDefaultModel");
            name = *defaultName;
        }
        auto it = entries.find(name);
        if (it == entries.end()) return base::fail("UnknownModelId");
        // The entry stays in the map, so the model can be loaded again. ensureLoaded() sets the
        // state back to ready but leaves the resident bytes at 0.
        it->second.state = http::EntryState::unloaded;
        it->second.bytesResident = 0;
        return {};
    }
    base::Result<std::uint32_t> rescan() override {
        std::lock_guard lock(mutex);
        std::uint32_t added = 0;
        for (auto& m : rescanFinds)
            if (entries.emplace(m.name, m).second) ++added;
        return added;
    }
    // The sixth value, 1000, is repeated in contextPlan() below; change both together.
    http::RuntimeFigures figures() override { return {2, 3, 40, 0, 0, 1000, 2000, 300}; }
    // 16 GiB of memory with the active bytes of figures() and a 2 GiB prefix
    // cache taken; the automatic size is pinned at 4096.
    http::ContextPlan contextPlan(const http::ConfigSummary& config) override {
        http::ContextPlan plan = entry::planContext(config, 16ULL << 30, 1000 + (2ULL << 30));
        plan.automatic = 4096;
        return plan;
    }
    std::uint64_t contextBytes(const http::ModelLease&, std::uint32_t) override { return 0; }
};

// A ready chat model with a configuration and a chat template.
inline http::ModelSummary readyChatModel(const std::string& name) {
    http::ModelSummary m;
    m.name = name;
    m.path = "/models/" + name;
    m.state = http::EntryState::ready;
    m.bytesResident = 1234;
    m.bytesOnDisk = 5678;
    m.languageModel = true;
    http::ConfigSummary c;
    c.modelType = "qwen3";
    c.vocabSize = 256;
    c.hiddenSize = 64;
    c.numLayers = 2;
    c.numAttentionHeads = 4;
    c.numKeyValueHeads = 2;
    // Matches the other sizes: a hidden size of 64 over 4 heads gives 16.
    c.headDim = 16;
    c.quantBits = 4;
    c.quantGroupSize = 64;
    c.maxPositionEmbeddings = 2048;
    c.intermediateSize = 128;
    c.genTemperature = 0.7f;
    m.config = c;
    m.chatTemplate = "{% if enable_thinking %}<think>{% endif %}{{ messages }}";
    return m;
}

// Runs http::serve on a free loopback port until stopped.
class TestServer {
public:
    // The config is taken by value because its port, shutdown and onListening are replaced here;
    // values the caller set for them are lost. If serving fails or takes over 5 seconds to start,
    // the constructor still returns and port() is 0.
    explicit TestServer(http::ServeConfig cfg) {
        cfg.host = cfg.host.empty() ? "127.0.0.1" : cfg.host;
        cfg.port = 0;
        cfg.shutdown = &shutdown_;
        cfg.onListening = [this](std::uint16_t p) {
            std::lock_guard lock(m_);
            port_ = p;
            cv_.notify_all();
        };
        // Started in the body, not in the initializer list: thread_ is declared before m_, cv_ and
        // port_, which the thread uses. It holds its own copy of cfg, since the parameter is gone
        // once the constructor returns.
        thread_ = std::thread([this, cfg] {
            result_ = http::serve(cfg);
            // Locked after serve() returns, not around it: onListening takes the same mutex, and
            // so does the waiting constructor.
            std::lock_guard lock(m_);
            finished_ = true;
            cv_.notify_all();
        });
        std::unique_lock lock(m_);
        // finished_ ends the wait early when serve() returns without ever listening.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return port_ != 0 || finished_; });
    }
    ~TestServer() { stop(); }

    void stop() {
        // Makes a second call harmless, such as the destructor's after a test has stopped the
        // server itself.
        if (!thread_.joinable()) return;
        shutdown_.trigger();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Read it after stop(): the join guarantees that the server thread has finished writing it.
    const base::Result<void>& result() const { return result_; }

private:
    http::ShutdownSignal shutdown_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint16_t port_ = 0;
    bool finished_ = false;
    base::Result<void> result_;
};

// Returns -1 on failure; otherwise the caller owns the descriptor and must close it.
inline int connectTo(std::uint16_t port, const char* address = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{30, 0};  // only against a hang: a busy machine can take many seconds
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
        // connection the server has closed would raise SIGPIPE and end the test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is the server's close, a negative value an error or the receive timeout. Either way
        // the bytes read so far are returned.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends the bytes, then reads until the server closes the connection.
inline std::string roundTrip(std::uint16_t port, std::string_view bytes, const char* address = "127.0.0.1") {
    int fd = connectTo(port, address);
    if (fd < 0) return {};
    sendAll(fd, bytes);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

// status stays 0 when the answer has no complete head, which includes a failed connection. The
// body is kept as received, so chunked framing is not removed.
struct Response {
    int status = 0;
    std::string head;
    std::string body;
};

inline Response parse(const std::string& raw) {
    Response r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
    return r;
}

// Each extra header must end in \r\n, because they are placed directly before the blank line. A
// POST with an empty body still gets "Content-Length: 0", while a GET without a body gets no
// length.
inline std::string requestText(std::string_view method, std::string_view target, std::string_view body = {},
                               std::string_view extraHeaders = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
    out += extraHeaders;
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

inline Response call(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view extraHeaders = {}) {
    return parse(roundTrip(port, requestText(method, target, body, extraHeaders)));
}

}  // namespace httptest
