#include "http/server.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/settings.h"
#include "http/lan.h"
#include "http/route_table.h"
#include "http/server_routing.h"
#include "http/status.h"

namespace http {

namespace {

constexpr std::size_t kThreadStack = 16 * 1024 * 1024;
constexpr std::size_t kThreadGuard = 16 * 1024;

// Starts a thread with the server's stack and guard sizes. Errors: SystemResources, Unexpected.
base::Result<pthread_t> startThread(void* (*body)(void*), void* arg, bool detached) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return base::fail("SystemResources");
    bool ok = pthread_attr_setstacksize(&attr, kThreadStack) == 0 && pthread_attr_setguardsize(&attr, kThreadGuard) == 0 &&
              (!detached || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
    if (!ok) {
        pthread_attr_destroy(&attr);
        return base::fail("SystemResources");
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    if (rc == EAGAIN) return base::fail("SystemResources");
    if (rc != 0) return base::fail("Unexpected");
    return thread;
}

struct ConnArgs {
    std::shared_ptr<ServerState> state;
    int fd;
    PeerAddress peer;
};

void* connectionThread(void* raw) {
    std::unique_ptr<ConnArgs> args(static_cast<ConnArgs*>(raw));
    std::shared_ptr<ServerState> state = args->state;
    {
        Conn conn(args->fd, args->peer, &state->waiting);
        auto result = handleConnection(*state, conn);
        if (!result) {
            const auto& name = result.error().name;
            if (name == base::errors::kWriteFailed) {
                if (conn.writeError == 0) base::logging::debug("  -> client disconnected (write)");
                else base::logging::debug("  -> client disconnected (write: {})", socketErrorName(conn.writeError));
            } else if (name == base::errors::kReadFailed) {
                if (conn.readError == 0) base::logging::debug("  -> client disconnected (read)");
                else base::logging::debug("  -> client disconnected (read: {})", socketErrorName(conn.readError));
            } else {
                base::logging::err("  -> error: {}", name);
            }
        }
        conn.stampWrite();
        if (!conn.diverted()) (void)conn.flush();
    }
    ::close(args->fd);
    args.reset();
    state->activeConnections.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
}

struct GaugeArgs {
    metrics::Metrics* metrics;
    ModelBackend* backend;
    std::atomic<bool>* stop;
};

void* gaugeThread(void* raw) {
    std::unique_ptr<GaugeArgs> args(static_cast<GaugeArgs*>(raw));
    sampleGauges(*args->metrics, *args->backend);
    while (true) {
        for (int i = 0; i < 4; ++i) {
            if (args->stop->load(std::memory_order_acquire)) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        sampleGauges(*args->metrics, *args->backend);
    }
}

std::string_view listenErrorName(int err) {
    switch (err) {
        case EADDRINUSE: return "AddressInUse";
        case EADDRNOTAVAIL: return "AddressNotAvailable";
        case EACCES:
        case EPERM: return "AccessDenied";
        case EMFILE:
        case ENFILE: return "ProcessFdQuotaExceeded";
        case ENOMEM:
        case ENOBUFS: return "SystemResources";
        default: return "Unexpected";
    }
}

base::Result<int> openListener(std::uint32_t address, std::uint16_t port, std::uint16_t& boundPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(std::string(listenErrorName(errno)));
    int one = 1;
    // SO_REUSEADDR only: a second instance must not share the port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        return base::fail(std::string(listenErrorName(err)));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    boundPort = ntohs(sa.sin_port);
    return fd;
}

PeerAddress peerOf(const sockaddr_storage& ss) {
    PeerAddress peer;
    if (ss.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
        peer.v6 = true;
        std::memcpy(peer.bytes.data(), &s6.sin6_addr, 16);
        peer.port = ntohs(s6.sin6_port);
    } else {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(peer.bytes.data(), &s4.sin_addr, 4);
        peer.port = ntohs(s4.sin_port);
    }
    return peer;
}

void* lanThread(void* raw) {
    lan::threadBody(*static_cast<LanState*>(raw));
    return nullptr;
}

// The name LAN sharing advertises: --lan-name, else the machine's host name.
std::string advertisedNameOf(const ServeConfig& cfg) {
    if (cfg.lanName) return cleanAdvertisedName(*cfg.lanName);
    char host[73] = {};
    return cleanAdvertisedName(::gethostname(host, 72) == 0 ? std::string(host) : std::string("mac"));
}

std::unique_ptr<LanState> createLanState(const ServeConfig& cfg, std::uint16_t port, std::string advertised) {
    auto lan = std::make_unique<LanState>();
    lan->port = port;
    lan->discovery = cfg.lanDiscover;
    lan->timings = cfg.lanTimings;
    lan->token = newInstanceToken();
    lan->advertised = std::move(advertised);
    if (cfg.lanShare) {
        applyLanShare(*lan, *cfg.lanShare);
        if (lan->sharing) lan::startAdvertise(*lan);
        else base::logging::warn("[lan] --lan-share matched no models; sharing disabled");
    }
    return lan;
}

// Starts the LAN thread when sharing or discovery is on.
std::optional<pthread_t> startLanThread(std::unique_ptr<LanState>& lan) {
    if (!lan->sharing && !lan->discovery) return std::nullopt;
    auto thread = startThread(lanThread, lan.get(), false);
    if (thread) return *thread;
    base::logging::warn("[lan] failed to start ({}); LAN sharing disabled", thread.error().name);
    lan::withdrawAdvertise(*lan);
    lan.reset();
    return std::nullopt;
}

void stopLan(ServerState& state, std::unique_ptr<LanState>& lan, std::optional<pthread_t> thread) {
    if (!lan) return;
    state.lan = nullptr;
    lan->stop.store(true, std::memory_order_release);
    if (thread) pthread_join(*thread, nullptr);
    lan::withdrawAdvertise(*lan);
}

// What the banner and the concurrency check read of the default model, once it is loaded.
void describeStartModel(StartModelInfo& info, ModelBackend& backend) {
    auto name = backend.defaultModel();
    if (!name) return;
    auto model = backend.peek(*name);
    if (!model) return;
    info.media = model->media.has_value();
    if (!model->config || info.media) return;
    info.config = model->config;
    info.encoderOnly = model->config->encoderOnly;
    info.numExperts = model->config->numExperts;
}

// The automatic context line, with the figures of memory planning behind it.
void logAutoContext(ServerState& st, const ConfigSummary& c) {
    const ContextPlan plan = st.backend.contextPlan(c);
    const std::uint32_t ctx = c.autoContext != 0 ? c.autoContext : plan.automatic;
    if (c.maxPositionEmbeddings == 0 || ctx < c.maxPositionEmbeddings)
        base::logging::info("Context size: {} tokens (auto: 85% of the {}-token memory ceiling, reserving headroom) [pinned]",
                      ctx, plan.ceilingTokens);
    else
        base::logging::info("Context size: {} tokens (auto: the model's maximum; memory would allow {}) [pinned]", ctx,
                      plan.share);
}

// A server started on a media model leaves out the lines of text generation.
bool startsOnMedia(const ServeConfig& cfg) { return cfg.startModel && cfg.startModel->media; }

void logBanner(ServerState& st) {
    const ServeConfig& cfg = st.config;
    const RequestDefaults& d = cfg.defaults;
    const bool text = !startsOnMedia(cfg);  // a media model has no context, reasoning or speculation
    const ConfigSummary* startConfig = cfg.startModel && cfg.startModel->config ? &*cfg.startModel->config : nullptr;
    if (text && d.ctxSize != 0) base::logging::info("Context size: {} tokens (manual)", d.ctxSize);
    else if (startConfig) logAutoContext(st, *startConfig);
    if (d.timeoutSeconds != 0) base::logging::info("Request timeout: {}s", d.timeoutSeconds);
    if (startConfig && startConfig->maxPositionEmbeddings != 0)
        base::logging::info("Model context length: {} tokens", startConfig->maxPositionEmbeddings);
    if (text) {
        if (d.reasoningBudget < 0) base::logging::info("Reasoning budget: unlimited");
        else base::logging::info("Reasoning budget: {} tokens", d.reasoningBudget);
        if (d.speculation.promptLookup)
            base::logging::info("PLD speculative decoding: ENABLED (draft_len={}, key_len={}; default for new requests)",
                                d.speculation.draftLength, d.speculation.keyLength);
        if (d.speculation.mtpForced)
            base::logging::info("MTP: forced ON for MoE targets (--mtp; default for new requests)");
    }
    base::logging::info("\nServer listening on http://{}:{}", cfg.host, st.port);
    if (cfg.apiKey) base::logging::info("API key auth: ENABLED for all clients (/health and CORS preflight stay open)");
    for (const Route& route : routeTable())
        if (route.listed) base::logging::info("{}", bannerLine(route));
    base::logging::info("");
}

void logStatusLine(status::CpuTicks& previous) {
    auto rss = status::getProcessResidentBytes();
    if (!rss) return;
    std::uint64_t cpu = 0;
    if (auto now = status::readCpuTicks()) {
        cpu = status::cpuBusyPct(previous, *now);
        previous = *now;
    }
    std::uint64_t mem = status::getSysMemPct(), gpu = status::getGpuPct();
    std::uint64_t mib = *rss >> 20;
    if (mib >= 1024)
        base::logging::info("RSS: {}.{}G  Mem: {}%  CPU: {}%  GPU: {}%", mib / 1024, (mib % 1024) * 10 / 1024, mem, cpu, gpu);
    else
        base::logging::info("RSS: {}M  Mem: {}%  CPU: {}%  GPU: {}%", mib, mem, cpu, gpu);
}

void applyConcurrency(ServeConfig& cfg) {
    std::uint32_t n = cfg.maxConcurrent;
    if (n <= 1) return;
    const auto& sm = cfg.startModel;
    bool plain = !sm || (!sm->hybrid && sm->fullAttentionInterval == 0 && !sm->encoderOnly && sm->numExperts == 0);
    if (plain) {
        base::logging::info("Concurrency: --max-concurrent={} (continuous batching enabled)", n);
        if (cfg.prefixCacheEntries < n) cfg.prefixCacheEntries = n;
    } else {
        base::logging::info("Concurrency: requested {} but model is hybrid/MoE/encoder; falling back to 1", n);
        cfg.maxConcurrent = 1;
    }
}

void logPrefixCacheBanner(const ServeConfig& cfg, bool cacheOn) {
    if (startsOnMedia(cfg)) return;
    const bool hybrid = cfg.startModel && cfg.startModel->hybrid;
    const std::uint32_t stride = base::settings::get().ssm_checkpoint_stride;
    if (cacheOn) {
        if (cfg.prefixCacheMem == 0)
            base::logging::info("Hot prefix cache: ENABLED (capacity={}, mem-cap=unlimited)", cfg.prefixCacheEntries);
        else
            base::logging::info("Hot prefix cache: ENABLED (capacity={}, mem-cap={:.1f} MB)", cfg.prefixCacheEntries,
                                static_cast<double>(cfg.prefixCacheMem) / 1048576.0);
        if (hybrid)
            base::logging::info("  ssm-checkpoint-stride={} tokens, max={}/entry", stride,
                                base::settings::get().ssm_checkpoint_max);
        return;
    }
    if (cfg.prefixCacheEntries == 0) return;
    if (hybrid && stride == 0)
        base::logging::info("Hot prefix cache: requested capacity={} but model is hybrid and --ssm-checkpoint-stride is 0 "
                            "\u2014 disabled", cfg.prefixCacheEntries);
    else if (!cfg.startModel || cfg.startModel->fullAttentionInterval == 0)
        base::logging::info("Hot prefix cache: requested capacity={} but disabled by scheduler", cfg.prefixCacheEntries);
    else
        base::logging::info("Hot prefix cache: requested capacity={} but model uses full-attention-interval \u2014 disabled",
                            cfg.prefixCacheEntries);
}

void acceptLoop(const std::shared_ptr<ServerState>& state, int listenFd, ShutdownSignal& shutdown) {
    while (!shutdown.isSet()) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {shutdown.waitFd(), POLLIN, 0}};
        int rc = ::poll(fds, 2, 1000);
        if (rc < 0) {
            if (errno == EINTR) continue;
            if (!shutdown.isSet()) base::logging::err("poll error: {}", errno == ENOMEM ? "SystemResources" : "Unexpected");
            continue;
        }
        if (rc == 0 || !(fds[0].revents & POLLIN)) continue;
        if (shutdown.isSet()) break;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (shutdown.isSet()) break;
            base::logging::err("accept error: {}", listenErrorName(errno));
            continue;
        }
        auto* args = new ConnArgs{state, fd, peerOf(ss)};
        state->activeConnections.fetch_add(1, std::memory_order_acq_rel);
        auto thread = startThread(connectionThread, args, true);
        if (!thread) {
            base::logging::err("spawn conn thread failed: {}", thread.error().name);
            state->activeConnections.fetch_sub(1, std::memory_order_acq_rel);
            ::close(fd);
            delete args;
        }
    }
}

void drainConnections(ServerState& state, std::uint32_t limitMs) {
    std::uint32_t elapsed = 0;
    while (state.activeConnections.load(std::memory_order_acquire) != 0 && elapsed + 20 <= limitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        elapsed += 20;
    }
    std::uint32_t open = state.activeConnections.load(std::memory_order_acquire);
    if (open != 0)
        base::logging::warn("shutdown: {} connection thread(s) still active after {}ms \xE2\x80\x94 proceeding", open, elapsed);
}

}  // namespace

ShutdownSignal::ShutdownSignal() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

ShutdownSignal::~ShutdownSignal() {
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void ShutdownSignal::trigger() {
    flag_.store(true, std::memory_order_release);
    if (pipe_[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(pipe_[1], &byte, 1);
    }
}

ShutdownSignal& processShutdown() {
    static ShutdownSignal signal;
    return signal;
}

void signalHandler(int) { processShutdown().trigger(); }

std::optional<std::uint32_t> parseHostAddress(std::string_view host) {
    if (host == "0.0.0.0") return INADDR_ANY;
    // The loopback name binds the loopback address, as the start-up checks treat it.
    if (host == "localhost") return INADDR_LOOPBACK;
    if (host.empty()) return std::nullopt;
    // Exactly four decimal parts of at most three digits, each at most 255.
    std::uint32_t address = 0;
    for (int part_index = 0; part_index < 4; ++part_index) {
        auto dot = host.find('.');
        const bool last = part_index == 3;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3) return std::nullopt;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        address = (address << 8) | value;
        if (!last) host.remove_prefix(dot + 1);
    }
    return address;
}

void sampleGauges(metrics::Metrics& m, ModelBackend& backend) {
    m.gpuUtilizationPct.store(status::getGpuPct(), std::memory_order_relaxed);
    m.memoryMb.store(status::getProcessResidentBytes().value_or(0) >> 20, std::memory_order_relaxed);
    RuntimeFigures fig = backend.figures();
    m.mlxActiveBytes.store(fig.activeBytes, std::memory_order_relaxed);
    m.mlxCacheBytes.store(fig.cacheBytes, std::memory_order_relaxed);
    m.requestsRunning.store(fig.requestsRunning, std::memory_order_relaxed);
    m.requestsWaiting.store(fig.requestsWaiting, std::memory_order_relaxed);
    m.generationTokensLive.store(
        fig.generationTokensInFlight + m.generationTokensTotal.load(std::memory_order_relaxed),
        std::memory_order_relaxed);
    m.prefillTokensLive.store(fig.prefillTokensInFlight, std::memory_order_relaxed);
    m.requestsPrefilling.store(fig.requestsPrefilling, std::memory_order_relaxed);
}

base::Result<void> handleConnection(ServerState& state, Conn& conn) {
    auto request = readRequest(conn, [&](const Request& head) { return apiKeyGate(state, conn, head); });
    if (!request) return std::unexpected(request.error());
    if (!*request) return {};
    return route(state, conn, **request);
}

base::Result<void> serve(const ServeConfig& config) {
    if (!config.backend) return base::fail("InvalidConfig", "no model backend");
    auto address = parseHostAddress(config.host);
    if (!address) {
        base::logging::err("--host {} is neither a dotted IPv4 address nor localhost", config.host);
        return base::fail("InvalidHost");
    }
    ShutdownSignal& shutdown = config.shutdown ? *config.shutdown : processShutdown();
    ModelBackend& backend = *config.backend;

    if (auto started = backend.start(); !started) return started;

    auto state = std::make_shared<ServerState>(config, backend);
    ServeConfig& cfg = state->config;
    state->lanName = advertisedNameOf(cfg);
    if (cfg.startModel && !cfg.startModel->config) describeStartModel(*cfg.startModel, backend);

    std::atomic<bool> gaugeStop{false};
    std::optional<pthread_t> gauge;
    if (cfg.metrics) {
        auto thread = startThread(gaugeThread, new GaugeArgs{cfg.metrics, &backend, &gaugeStop}, false);
        if (!thread) {
            backend.stop();
            return std::unexpected(thread.error());
        }
        gauge = *thread;
        base::logging::info("Prometheus metrics: ENABLED \xE2\x80\x94 GET http://{}:{}/metrics (live panel at GET /)",
                      cfg.host, cfg.port);
    }
    auto stopGauge = [&] {
        if (!gauge) return;
        gaugeStop.store(true, std::memory_order_release);
        pthread_join(*gauge, nullptr);
        gauge.reset();
    };

    applyConcurrency(cfg);
    logPrefixCacheBanner(cfg, backend.startModelKeepsPrefixCache());

    if (!config.shutdown) {
        struct sigaction sa {};
        sa.sa_handler = signalHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    auto listenFd = openListener(*address, cfg.port, state->port);
    if (!listenFd) {
        stopGauge();
        backend.stop();
        return std::unexpected(listenFd.error());
    }

    std::unique_ptr<LanState> lan;
    std::optional<pthread_t> lanThreadId;
    if (cfg.lanShare || cfg.lanDiscover) {
        lan = createLanState(cfg, state->port, state->lanName);
        lanThreadId = startLanThread(lan);
    }
    state->lan = lan.get();
    if (lan && cfg.onLanState) cfg.onLanState(*lan);

    logBanner(*state);
    status::CpuTicks ticks = status::readCpuTicks().value_or(status::CpuTicks{});
    logStatusLine(ticks);
    if (cfg.onListening) cfg.onListening(state->port);

    acceptLoop(state, *listenFd, shutdown);

    state->waiting.closeAll();
    backend.cancelAll();
    drainConnections(*state, cfg.drainLimitMs);
    base::logging::info("\nShutting down gracefully...");
    stopLan(*state, lan, lanThreadId);
    ::close(*listenFd);
    stopGauge();
    backend.stop();
    if (state->activeConnections.load(std::memory_order_acquire) == 0) lan.reset();
    else (void)lan.release();  // a straggler may still read it; it lives until the process ends
    return {};
}

}  // namespace http
