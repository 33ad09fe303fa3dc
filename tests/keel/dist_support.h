#pragma once
// Shared pieces of the keel distributed tests: the toy model installed as
// the active variant with an engine record of its vocabulary, a session
// whose local slice is the toy model on the real layer-slice timeline, a
// coordinator on a free loopback port, and keel-dist-worker processes that
// are killed and reaped at the end of their scope; HOME and KEEL_LOCK_FILE
// point into folders of their own.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/keel_dist_toy.h"
#include "fixtures/keel_home.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_for.h"
#include "keel/keel_dist_coordinator.h"
#include "keel/keel_dist_protocol.h"
#include "keel/keel_engine.h"
#include "keel/keel_layer_slice.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"

namespace keel_dist_test {

namespace toy = fixtures::dist_toy;

inline toy::Geometry& geometry() {
    static toy::Geometry g;
    return g;
}

// The toy model as the active variant and an engine record with its vocabulary.
class ToyEngine {
public:
    explicit ToyEngine(std::uint32_t layers = 6) : saved_(keel_active_variant) {
        geometry().layers = layers;
        keel_model_variant row{};
        row.name = "toy";
        row.arch = KEEL_ARCH_DEEPSEEK4;
        row.variant = 7;
        row.n_layer = layers;
        row.n_embd = geometry().embd;
        row.n_hc = geometry().hc;
        row.n_vocab = geometry().vocab;
        keel_active_variant = row;
        engine_->vocab.n_tokens = static_cast<std::int32_t>(geometry().vocab);
    }
    ~ToyEngine() { keel_active_variant = saved_; }
    ToyEngine(const ToyEngine&) = delete;
    ToyEngine& operator=(const ToyEngine&) = delete;
    keel_engine* get() const { return engine_.get(); }

private:
    fixtures::ScopedKeelHome home_;
    keel_model_variant saved_;
    std::unique_ptr<keel_engine> engine_ = std::make_unique<keel_engine>();
};

// Progress reports the toy slice saw: (done, total).
inline std::vector<std::pair<int, int>>& progressSeen() {
    static std::vector<std::pair<int, int>> seen;
    return seen;
}

inline int& toyEvaluations() {
    static int count = 0;
    return count;
}

// The toy model's local layers on the session's real timeline.
inline int toyEvalSpan(keel_session* s, const std::uint32_t* tokens, std::uint32_t n, std::uint32_t pos,
                       std::uint32_t first, std::uint32_t last, const float* hidden_in, float* hidden_out,
                       std::uint8_t want_logits, float* logits_out, char* error, std::size_t error_size) {
    if (keel_session_slice_check_timeline(s, tokens, n, pos, error, error_size) != 0) return 1;
    ++toyEvaluations();
    const toy::Geometry& g = geometry();
    std::vector<float> rows(std::uint64_t{n} * g.width());
    if (hidden_in != nullptr) {
        std::memcpy(rows.data(), hidden_in, rows.size() * 4);
    } else {
        for (std::uint32_t t = 0; t < n; ++t) toy::embed(g, tokens[t], rows.data() + std::uint64_t{t} * g.width());
    }
    const auto* held = reinterpret_cast<const std::uint32_t*>(s->tokens.items);
    const std::uint64_t before = dist_token_hash_prefix(held, pos);
    toy::layers(g, first, last, tokens, n, pos, before, rows.data());
    if (hidden_out != nullptr) std::memcpy(hidden_out, rows.data(), rows.size() * 4);
    if (want_logits) toy::logits(g, rows.data() + std::uint64_t{n - 1} * g.width(), logits_out);
    keel_session_slice_commit_timeline(s, tokens, n);
    return 0;
}

inline int toyReset(keel_session* s, char*, std::size_t) {
    s->valid = 0;
    s->tokens.length = 0;
    return 0;
}

inline int toyOutputHead(keel_session*, const float* rows, std::uint32_t n, float* logits, char*, std::size_t) {
    toy::logits(geometry(), rows + std::uint64_t{n - 1} * geometry().width(), logits);
    return 0;
}

inline const keel_tokens* toyHeld(const keel_session* s) { return &s->tokens; }

inline void toyProgress(keel_session*, const char* label, std::int32_t done, std::int32_t total) {
    if (std::strcmp(label, "prefill_chunk") == 0) progressSeen().emplace_back(done, total);
}

inline keel_dist_slice_services toyServices() {
    return {toyEvalSpan, toyReset, toyOutputHead, keel_session_prefill_cap, toyHeld, keel_session_slice_truncate_timeline,
            toyProgress};
}

// A bare session record for the toy slice.
class ToySession {
public:
    ToySession(keel_engine* engine, std::uint32_t ctx = 4096, std::uint32_t prefill_cap = 64) {
        session_->engine = engine;
        session_->ctx = ctx;
        session_->prefill_cap = prefill_cap;
    }
    ~ToySession() { keel_tokens_free(&session_->tokens); }
    ToySession(const ToySession&) = delete;
    ToySession& operator=(const ToySession&) = delete;
    keel_session* get() const { return session_.get(); }

private:
    std::unique_ptr<keel_session> session_ = std::make_unique<keel_session>();
};

// A socket listening on a loopback port of the system's choice, and the port.
inline int loopbackListener(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
}

// A loopback port nobody listens on at the moment.
inline int freePort() {
    int port = 0;
    close(loopbackListener(&port));
    return port;
}

inline keel_dist_options coordinatorOptions(int port, std::uint32_t last_local) {
    keel_dist_options o{};
    o.role = 1;
    o.layers_given = 1;
    o.layer_start = 0;
    o.layer_end = last_local;
    o.listen_host = "127.0.0.1";
    o.listen_port = port;
    return o;
}

// A coordinator on a free port, freed at the end of the scope.
class Coordinator {
public:
    Coordinator(keel_engine* engine, keel_dist_options options) : port_(freePort()) {
        options.listen_port = port_;
        status_ = keel_dist_session_create(&c_, engine, &options, 0, error_, sizeof error_);
        if (c_ != nullptr) c_->slice = toyServices();
    }
    ~Coordinator() { keel_dist_session_free(c_); }
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;
    keel_dist_session* get() const { return c_; }
    keel_dist_session* operator->() const { return c_; }
    int port() const { return port_; }
    int status() const { return status_; }
    const char* error() const { return error_; }
    std::size_t workers() const {
        std::lock_guard<std::mutex> hold(c_->lock);
        std::size_t n = 0;
        for (dist_worker* w = c_->workers; w != nullptr; w = w->next) ++n;
        return n;
    }
    std::uint64_t generation() const {
        std::lock_guard<std::mutex> hold(c_->lock);
        return c_->generation;
    }
    bool waitWorkers(std::size_t n) const {
        return fixtures::waitFor([&] { return workers() == n; }, std::chrono::milliseconds(5000));
    }

private:
    keel_dist_session* c_ = nullptr;
    int port_;
    int status_ = 1;
    char error_[256] = {};
};

// keel-dist-worker processes, killed and reaped at the end of the scope.
class Workers {
public:
    ~Workers() {
        for (pid_t pid : pids_) {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
        for (pid_t pid : pids_) {
            if (pid > 0) waitpid(pid, nullptr, 0);
        }
    }
    // Starts a worker of layers first:last for the coordinator on `port`; its index.
    std::size_t start(int port, const std::string& layers, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--coordinator", std::to_string(port), "--layers", layers,
                                         "--count",       std::to_string(keel_active_variant.n_layer),
                                         "--model-id",    std::to_string(keel_active_variant.variant)};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::size_t i = pids_.size();
        const std::map<std::string, std::string> env = {{"HOME", home_.dir().path().string()},
                                                        {"KEEL_LOCK_FILE", (home_.dir() / "keel.lock").string()}};
        pids_.push_back(fixtures::startProcess(KEEL_DIST_WORKER, args, env, dir_ / ("out" + std::to_string(i)),
                                               dir_ / ("err" + std::to_string(i))));
        return i;
    }
    std::string out(std::size_t i) const { return fixtures::readFile(dir_ / ("out" + std::to_string(i))); }
    std::string err(std::size_t i) const { return fixtures::readFile(dir_ / ("err" + std::to_string(i))); }
    // The HOME the workers run in.
    const std::filesystem::path& home() const { return home_.dir().path(); }
    // Waits (bounded) for the worker to end; its exit status, or -1.
    int wait(std::size_t i) {
        const bool ended = fixtures::waitFor(
            [&] {
                int status = 0;
                const pid_t got = waitpid(pids_[i], &status, WNOHANG);
                if (got == pids_[i]) statuses_[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return got == pids_[i];
            },
            std::chrono::milliseconds(5000));
        if (ended) pids_[i] = 0;
        return ended ? statuses_[i] : -2;
    }

private:
    fixtures::ScopedKeelHome home_;
    fixtures::TempDir dir_;
    std::vector<pid_t> pids_;
    std::map<std::size_t, int> statuses_;
};

inline keel_tokens tokensOf(const std::vector<std::uint32_t>& ids) {
    keel_tokens t{};
    for (std::uint32_t id : ids) keel_tokens_push(&t, static_cast<std::int32_t>(id));
    return t;
}

inline std::vector<std::uint32_t> promptOf(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint32_t> ids;
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        ids.push_back((x >> 16) % geometry().vocab);
    }
    return ids;
}

// The activations after a hop at `bits`, as the wire gives them back.
inline void roundTrip(std::vector<float>& rows, std::uint32_t bits) {
    for (float& v : rows) {
        if (bits == 16) v = dist_f16_to_f32(dist_f32_to_f16(v));
        if (bits == 8) v = dist_f8_to_f32(dist_f32_to_f8(v));
    }
}

// The toy model's logits of the last token of `ids` after its first `layers`
// layers (all of them by default), the rows crossing the network after each
// layer in `hops` at `bits`.
inline std::vector<float> expectedLogits(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& hops,
                                         std::uint32_t bits, std::uint32_t layers = 0) {
    const toy::Geometry& g = geometry();
    if (layers == 0) layers = g.layers;
    std::vector<float> row(g.width());
    std::uint64_t hash = toy::kHashStart;
    for (std::size_t t = 0; t < ids.size(); ++t) {
        hash = toy::hashStep(hash, ids[t]);
        toy::embed(g, ids[t], row.data());
        for (std::uint32_t l = 0; l < layers; ++l) {
            toy::layer(g, l, static_cast<std::uint32_t>(t), hash, row.data());
            for (std::uint32_t h : hops)
                if (h == l) roundTrip(row, bits);
        }
    }
    std::vector<float> out(g.vocab);
    toy::logits(g, row.data(), out.data());
    return out;
}

}  // namespace keel_dist_test
