#pragma once
// What the Responses benchmarks share: an engine that hands out a fixed
// reply as fast as it is read, the chat completions and Responses routes over
// it, and a client that times the arrival of every streamed token event.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_completions.h"
#include "base/logger.h"
#include "compat/responses_handlers.h"
#include "../loopback_server.h"
#include "../median.h"

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// Token i of a reply: a few ordinary words (ids 0..7).
inline std::string wordOf(std::uint32_t token) {
    static const char* const words[] = {" the", " model", " writes", " text", " and", " more", " words", " here"};
    return words[token % 8];
}

class InstantSource : public api::TokenSource {
public:
    explicit InstantSource(std::uint32_t tokens) : tokens_(tokens) {}
    scheduler::WaitResult next(std::chrono::nanoseconds) override {
        using K = scheduler::WaitResult::Kind;
        if (cancelled_ || produced_ >= tokens_) return {K::done, 0};
        return {K::token, produced_++ % 8};
    }
    void cancel() override { cancelled_ = true; }
    scheduler::SlotOutcome outcome() const override {
        scheduler::SlotOutcome o;
        o.finishReason = "stop";
        o.generatedCount = produced_;
        return o;
    }
    std::vector<scheduler::LogprobEntry> takeLogprobs() override { return {}; }

private:
    std::uint32_t tokens_;
    std::uint32_t produced_ = 0;
    bool cancelled_ = false;
};

class InstantEngine : public api::ChatEngine {
public:
    explicit InstantEngine(std::uint32_t tokens) : tokens_(tokens) {}
    base::Result<std::vector<std::uint32_t>> renderPrompt(const api::ChatRequest&) override {
        return std::vector<std::uint32_t>{1, 2, 3};
    }
    std::string tokenText(std::uint32_t token) const override { return wordOf(token); }
    std::vector<std::uint32_t> encodeText(std::string_view) const override { return {}; }
    std::uint32_t contextSize() const override { return 1u << 20; }
    api::TokenizeCache* tokenizeCache() override { return nullptr; }
    base::Result<std::unique_ptr<api::TokenSource>> submit(const scheduler::SubmitRequest&) override {
        return std::unique_ptr<api::TokenSource>(new InstantSource(tokens_));
    }

private:
    std::uint32_t tokens_;
};

// Chat completions and Responses over an InstantEngine of `tokens` tokens.
inline void installStreamRoutes(http::Handlers& handlers, std::uint32_t tokens) {
    auto engineFor = [tokens](http::RequestContext&) {
        return std::unique_ptr<api::ChatEngine>(new InstantEngine(tokens));
    };
    api::installChatHandlers(handlers, engineFor);
    compat::installResponsesHandlers(handlers, engineFor);
}

// The command line of a streaming bench, [tokens per reply, default 2000]
// [replies, default 9], and a server whose chat and Responses routes hand out
// replies of that many tokens.
struct StreamBench {
    StreamBench(int argc, char** argv)
        : tokens(argc > 1 ? static_cast<std::uint32_t>(std::atol(argv[1])) : 2000),
          replies(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9),
          server(8, [t = tokens](http::Handlers& handlers) { installStreamRoutes(handlers, t); }) {}

    std::uint32_t tokens;
    int replies;
    LoopbackServer server;
};

// The bench with its server listening and the log quiet; none (with a line
// on standard error) when the server did not start.
inline std::unique_ptr<StreamBench> startStreamBench(int argc, char** argv) {
    base::logging::setLevel(base::logging::Level::error);
    auto bench = std::make_unique<StreamBench>(argc, argv);
    if (bench->server.port() != 0 && bench->tokens >= 2) return bench;
    std::fprintf(stderr, "server did not start\n");
    return nullptr;
}

// Sends one request and returns the arrival time of every event holding `marker`.
inline std::vector<Clock::time_point> streamArrivals(std::uint16_t port, std::string_view path, std::string_view body,
                                                     std::string_view marker) {
    std::vector<Clock::time_point> arrivals;
    const int fd = postLoopback(port, path, body);
    if (fd < 0) return arrivals;
    std::string pending;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0, end;
        while ((end = pending.find("\n\n", start)) != std::string::npos) {
            if (std::string_view(pending).substr(start, end - start).find(marker) != std::string_view::npos)
                arrivals.push_back(now);
            start = end + 2;
        }
        pending.erase(0, start);
    }
    ::close(fd);
    return arrivals;
}

// Microseconds per token of one streamed reply, from its first to its last
// token event; -1 when not every one of its `tokens` tokens arrived.
inline double perTokenUs(const std::vector<Clock::time_point>& arrivals, std::uint32_t tokens) {
    if (arrivals.size() != tokens || tokens < 2) return -1;
    return std::chrono::duration<double, std::micro>(arrivals.back() - arrivals.front()).count() / double(tokens - 1);
}

// The medians of `replies` per-token figures of the anchor and of the
// measured path, taken in turns after one warm-up round of each; none when a
// reply was incomplete.
template <class Anchor, class Measured>
std::optional<std::pair<double, double>> medianPerToken(int replies, Anchor anchor, Measured measured) {
    std::vector<double> anchors, measures;
    for (int i = 0; i <= replies; ++i) {
        const double a = anchor(), m = measured();
        if (a < 0 || m < 0) return std::nullopt;
        if (i == 0) continue;
        anchors.push_back(a);
        measures.push_back(m);
    }
    return std::pair(median(anchors), median(measures));
}

// Prints both figures and their ratio under `title`; 1 when a reply was
// incomplete (nothing else printed), else 0: main's exit status.
inline int printPerToken(const std::optional<std::pair<double, double>>& medians, const char* title,
                         const char* anchor, const char* measured, const char* ratio, double target) {
    if (!medians) {
        std::fprintf(stderr, "incomplete reply\n");
        return 1;
    }
    const auto [a, m] = *medians;
    std::printf("%s\n", title);
    std::printf("  %-30s %8.3f us per token (anchor)\n", anchor, a);
    std::printf("  %-30s %8.3f us per token\n", measured, m);
    std::printf("  ratio %s: %.3f (target <= %g)\n", ratio, m / a, target);
    return 0;
}

}  // namespace benchsupport
