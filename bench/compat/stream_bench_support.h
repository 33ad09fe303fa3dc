#pragma once
// What the Responses benchmarks share: an engine that hands out a fixed
// reply as fast as it is read, the chat completions and Responses routes over
// it, and a client that times the arrival of every streamed token event.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_completions.h"
#include "compat/responses_handlers.h"
#include "../loopback_server.h"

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

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace benchsupport
