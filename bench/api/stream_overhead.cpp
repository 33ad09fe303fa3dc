// What the HTTP layer adds to a streamed chat reply: time to first token and
// the inter-token gaps (p50, p99) for 1, 8 and 32 concurrent streaming
// clients of POST /v1/chat/completions, against the same engine driven
// directly by as many threads in the same run (the anchor).
//
// The engine hands out one token every <pace> microseconds on a fixed
// schedule, as an inference thread would; with pace 0 it hands them out as
// fast as they are read, and the per-token figure is the cost of the layer.
//
//   bench_stream_overhead [pace µs, default 1000] [tokens per reply, default 200] [replies per client, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/chat_completions.h"
#include "api/chat_engine.h"
#include "base/logger.h"
#include "http/server.h"
#include "../loopback_server.h"
#include "../paced_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// When each token of one reply reached its reader, from the start of the request.
struct Trace {
    Clock::time_point start;
    std::vector<Clock::time_point> arrivals;
};

// The engine driven directly: render, submit, read every token and its text.
Trace readDirect(const benchsupport::Pace& pace) {
    benchsupport::PacedEngine engine(pace);
    Trace t;
    t.start = Clock::now();
    api::ChatRequest request;
    auto prompt = engine.renderPrompt(request);
    scheduler::SubmitRequest submit;
    submit.promptTokens = *prompt;
    auto source = engine.submit(submit);
    std::string text;
    while (true) {
        auto r = (*source)->next(std::chrono::seconds(5));
        if (r.kind != scheduler::WaitResult::Kind::token) break;
        text += engine.tokenText(r.token);
        t.arrivals.push_back(Clock::now());
    }
    return t;
}

// One streamed request over a loopback socket; an arrival per content event.
Trace readHttp(std::uint16_t port) {
    static const std::string body =
        R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"go"}]})";
    Trace t;
    t.start = Clock::now();
    const int fd = benchsupport::postLoopback(port, "/v1/chat/completions", body);
    if (fd < 0) return t;
    std::string pending;
    char buffer[16384];
    bool sawRole = false;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
            const std::string_view event(pending.data(), end);
            if (event.find("word\"},") != std::string_view::npos) t.arrivals.push_back(now);
            else if (event.find("\"role\":\"assistant\"") != std::string_view::npos) sawRole = true;
            pending.erase(0, end + 2);
        }
    }
    ::close(fd);
    if (!sawRole) t.arrivals.clear();
    return t;
}

struct Figures {
    double ttftP50Us = 0;
    double gapP50Us = 0;
    double gapP99Us = 0;
    double perTokenUs = 0;  // whole reply time / tokens
    std::size_t tokens = 0;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Each client reads `rounds` replies one after the other.
template <class Read>
Figures measure(int clients, int rounds, Read read) {
    std::vector<Trace> traces(static_cast<std::size_t>(clients * rounds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r) traces[static_cast<std::size_t>(i * rounds + r)] = read();
        });
    for (auto& th : threads) th.join();
    std::vector<double> ttft, gaps, perToken;
    Figures f;
    for (const Trace& t : traces) {
        if (t.arrivals.empty()) continue;
        f.tokens += t.arrivals.size();
        ttft.push_back(std::chrono::duration<double, std::micro>(t.arrivals.front() - t.start).count());
        perToken.push_back(std::chrono::duration<double, std::micro>(t.arrivals.back() - t.start).count() /
                           static_cast<double>(t.arrivals.size()));
        for (std::size_t i = 1; i < t.arrivals.size(); ++i)
            gaps.push_back(std::chrono::duration<double, std::micro>(t.arrivals[i] - t.arrivals[i - 1]).count());
    }
    f.ttftP50Us = percentile(ttft, 0.5);
    f.gapP50Us = percentile(gaps, 0.5);
    f.gapP99Us = percentile(gaps, 0.99);
    f.perTokenUs = percentile(perToken, 0.5);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    benchsupport::Pace pace;
    if (argc > 1) pace.interval = std::chrono::microseconds(std::atol(argv[1]));
    if (argc > 2) pace.tokens = static_cast<std::uint32_t>(std::atol(argv[2]));
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    base::logging::setLevel(base::logging::Level::error);
    benchsupport::LoopbackServer server(64, [&pace](http::Handlers& handlers) {
        api::installChatHandlers(handlers, [pace](http::RequestContext&) {
            return std::unique_ptr<api::ChatEngine>(new benchsupport::PacedEngine(pace));
        });
    });
    if (server.port() == 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    // One reply on each path first, so that no figure carries start-up work.
    if (readDirect(pace).arrivals.size() != pace.tokens || readHttp(server.port()).arrivals.size() != pace.tokens) {
        std::fprintf(stderr, "warm-up reply incomplete\n");
        return 1;
    }
    std::printf("streamed chat reply, %u tokens, one every %lld us, %d replies per client "
                "(times in us; direct = engine read by a thread)\n",
                pace.tokens, static_cast<long long>(pace.interval.count()), rounds);
    std::printf("%7s  %-6s %10s %10s %10s %12s\n", "clients", "path", "ttft p50", "gap p50", "gap p99", "per token");
    for (int clients : {1, 8, 32}) {
        const Figures direct = measure(clients, rounds, [&] { return readDirect(pace); });
        const Figures http = measure(clients, rounds, [&] { return readHttp(server.port()); });
        const std::size_t expected = static_cast<std::size_t>(clients * rounds) * pace.tokens;
        if (direct.tokens != expected || http.tokens != expected) {
            std::fprintf(stderr, "incomplete replies: %zu direct and %zu streamed tokens of %zu\n", direct.tokens,
                         http.tokens, expected);
            return 1;
        }
        std::printf("%7d  %-6s %10.1f %10.1f %10.1f %12.2f\n", clients, "direct", direct.ttftP50Us, direct.gapP50Us,
                    direct.gapP99Us, direct.perTokenUs);
        std::printf("%7d  %-6s %10.1f %10.1f %10.1f %12.2f\n", clients, "http", http.ttftP50Us, http.gapP50Us,
                    http.gapP99Us, http.perTokenUs);
        std::printf("%7d  added by HTTP: ttft %+.1f us, gap p99 %+.1f us, %+.2f us per token (ratio %.3f)\n", clients,
                    http.ttftP50Us - direct.ttftP50Us, http.gapP99Us - direct.gapP99Us,
                    http.perTokenUs - direct.perTokenUs, http.perTokenUs / std::max(direct.perTokenUs, 1e-9));
    }
    return 0;
}
