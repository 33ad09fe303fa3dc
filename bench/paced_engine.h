#pragma once
// A chat engine for the streaming benches: its generations hand out token 7
// (" word") on a fixed schedule, as an inference thread would.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/chat_engine.h"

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

}  // namespace benchsupport
