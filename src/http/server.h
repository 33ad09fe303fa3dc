#pragma once
// The HTTP server: listener, accept loop, one thread per connection, shutdown.
//
//   http::ServeConfig cfg;             // filled by the entry from its settings
//   cfg.backend = &backend;              // the scheduler and registry behind the server
//   cfg.handlers.routes["POST /v1/chat/completions"] = chat::handle...;
//   auto done = http::serve(cfg);      // returns after SIGINT/SIGTERM
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "http/metrics.h"
#include "http/server_backend.h"
#include "http/server_conn.h"
#include "scheduler/speculation.h"
#include "http/server_lan.h"
#include "http/server_request.h"
#include "http/waiting_connections.h"

namespace http {

// Request settings published for the handlers.
struct RequestDefaults {
    std::uint32_t ctxSize = 0;          // --ctx-size, 0 = automatic
    std::uint32_t timeoutSeconds = 300; // --timeout, 0 = none
    std::int32_t reasoningBudget = -1;  // --reasoning-budget, negative = unlimited
    speculation::ServerOptions speculation;  // --pld, --pld-draft-len, --pld-key-len, --mtp
    // Sampling values for requests that set none (before the model's own defaults).
    std::optional<float> temperature;   // --temp
    std::optional<float> topP;          // --top-p
    std::optional<std::uint32_t> topK;  // --top-k
};

struct ServerState;

// What a handler receives: the connection, the request and, on model routes,
// the lease of the model made ready for it (null on fixed routes).
struct RequestContext {
    Conn& conn;
    const Request& request;
    ServerState& server;
    ModelLease* lease = nullptr;
};

using Handler = std::function<base::Result<void>(RequestContext&)>;

// Handlers that other parts of the server fill in.
struct Handlers {
    // Route handlers keyed by their row's key in the route table ("POST
    // /v1/chat/completions", "GET /v1/responses/{id}"). A model route's handler
    // is called after the model is ready and the text-generation refusal
    // passed; the router releases the model afterwards. A row with no handler
    // is answered 501 "not_implemented".
    std::unordered_map<std::string, Handler> routes;
    // Ollama endpoints answered before the route table; true when it answered.
    std::function<base::Result<bool>(RequestContext&)> ollamaEarly;
    // Resolves an Ollama-style name to a registry id (empty: the default model).
    std::function<std::string(ServerState&, std::string_view)> ollamaResolveId;
};

// The flag SIGINT and SIGTERM set, with a wake-up for the accept loop.
class ShutdownSignal {
public:
    ShutdownSignal();
    ~ShutdownSignal();
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;

    void trigger();  // async-signal-safe
    bool isSet() const { return flag_.load(std::memory_order_acquire); }
    int waitFd() const { return pipe_[0]; }

private:
    std::atomic<bool> flag_{false};
    int pipe_[2] = {-1, -1};
};

// The process's shutdown signal, set by signalHandler.
ShutdownSignal& processShutdown();
void signalHandler(int signum);

// What the banner and the concurrency check read of the model the server starts with.
struct StartModelInfo {
    bool hybrid = false;
    std::uint32_t fullAttentionInterval = 0;
    bool encoderOnly = false;
    std::uint32_t numExperts = 0;
    std::optional<ConfigSummary> config;  // for the context size lines of the banner
    bool media = false;  // a media model: no context, prefix cache, reasoning or speculation lines
};

struct ServeConfig {
    std::string version;             // the server version the console page shows
    std::string host = "127.0.0.1";  // dotted IPv4 or "0.0.0.0"
    std::uint16_t port = 8080;       // 0 lets the system pick one (see onListening)
    RequestDefaults defaults;
    std::uint32_t maxConcurrent = 1;                  // --max-concurrent
    std::uint32_t prefixCacheEntries = 32;            // --prefix-cache-entries
    std::uint64_t prefixCacheMem = 2ULL << 30;        // --prefix-cache-mem, 0 = unlimited
    std::uint32_t embeddingMaxLength = 0;             // --embedding-max-length
    metrics::Metrics* metrics = nullptr;              // present only with --metrics
    std::optional<std::string> apiKey;                // --api-key
    std::optional<std::string> lanShare;              // --lan-share
    std::optional<std::string> lanName;               // --lan-name
    bool lanDiscover = false;                         // --lan-discover
    LanTimings lanTimings;                            // discovery and proxy waits
    std::optional<StartModelInfo> startModel;         // none when serving headless
    ModelBackend* backend = nullptr;                  // required
    Handlers handlers;
    std::uint32_t drainLimitMs = 30'000;              // wait for open connections at shutdown
    ShutdownSignal* shutdown = nullptr;               // default: processShutdown()
    std::function<void(std::uint16_t)> onListening;   // called with the bound port
    std::function<void(LanState&)> onLanState;        // called once the LAN state exists
};

// Process-wide state of a running server, read by the handlers without locking.
struct ServerState {
    ServerState(const ServeConfig& cfg, ModelBackend& be) : config(cfg), backend(be) {}

    ServeConfig config;  // a copy; --max-concurrent and the prefix capacity may be adjusted at start
    ModelBackend& backend;
    LanState* lan = nullptr;
    std::string lanName;  // the name LAN sharing advertises (or would), a name clients may call the server by
    std::uint16_t port = 0;
    std::atomic<std::uint32_t> activeConnections{0};
    WaitingConnections waiting;  // closed at once when shutdown begins
};

// The context size requests to a model get: --ctx-size, else the model's own
// size, else its pinned automatic size, else the automatic size computed now
// (0 when there is no configuration to compute it from).
std::uint32_t contextSizeOf(ServerState& state, const ModelSummary& model);
// The per-text token ceiling of embeddings: the smaller of --embedding-max-length
// and the model's declared context window when both are set (non-zero), else
// the one set; 0 (no limit) when neither is.
std::uint32_t embeddingCeiling(std::uint32_t serverLimit, std::uint32_t contextWindow);

// Runs the server until shutdown. Errors: LoadFailed (start model), SystemResources,
// InvalidHost, AddressInUse and other listener errors.
base::Result<void> serve(const ServeConfig& config);

// Reads and answers one request on an accepted connection (the connection thread's work).
base::Result<void> handleConnection(ServerState& state, Conn& conn);

// Parses a dotted IPv4 host ("0.0.0.0" is any); missing parts are 0. None when not an address.
std::optional<std::uint32_t> parseHostAddress(std::string_view host);

// Copies the backend's figures and the process figures into the gauges.
void sampleGauges(metrics::Metrics& m, ModelBackend& backend);

}  // namespace http
