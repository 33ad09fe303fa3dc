#pragma once
// The process-wide metrics record of --metrics: request counters and latency
// and size histograms (updated with atomic adds when a slot finishes), gauges
// (written by the gauge thread), and their Prometheus 0.0.4 and JSON renderings.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// Bucket counts are per bucket (not cumulative); the last bucket is the overflow.
template <std::size_t N>
struct Histogram {
    std::array<std::uint64_t, N> bounds{};
    std::array<std::atomic<std::uint64_t>, N + 1> buckets{};
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> count{0};

    // The value goes into the first bucket whose bound is >= it, else the overflow bucket.
    void observe(std::uint64_t value) {
        std::size_t i = 0;
        while (i < N && value > bounds[i]) ++i;
        buckets[i].fetch_add(1, std::memory_order_relaxed);
        sum.fetch_add(value, std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_relaxed);
    }
};

using LatencyHistogram = Histogram<10>;  // nanoseconds
using TokenHistogram = Histogram<8>;     // token counts

// What one finished slot reports.
struct SlotFinish {
    std::string_view finishReason;  // "stop", "length", "tool_calls", "cancelled", or an error
    std::uint64_t promptTokens = 0;
    std::uint64_t cachedTokens = 0;  // restored from the prefix cache
    std::uint64_t generatedTokens = 0;
    std::uint64_t timeToFirstTokenNs = 0;
    std::uint64_t prefillNs = 0;
    std::uint64_t decodeNs = 0;
};

struct Metrics {
    Metrics();

    LatencyHistogram timeToFirstToken;
    LatencyHistogram endToEnd;
    LatencyHistogram prefillTime;
    LatencyHistogram decodeTime;
    TokenHistogram promptTokens;
    TokenHistogram generatedTokens;

    std::atomic<std::uint64_t> promptTokensTotal{0};
    std::atomic<std::uint64_t> prefillTokensTotal{0};
    std::atomic<std::uint64_t> prefixCacheTokensTotal{0};
    std::atomic<std::uint64_t> generationTokensTotal{0};
    std::atomic<std::uint64_t> requestsSuccess{0};
    std::atomic<std::uint64_t> requestsCancelled{0};
    std::atomic<std::uint64_t> prefixCacheQueries{0};
    std::atomic<std::uint64_t> prefixCacheHits{0};

    std::atomic<std::uint64_t> requestsRunning{0};
    std::atomic<std::uint64_t> requestsWaiting{0};
    std::atomic<std::uint64_t> gpuUtilizationPct{0};
    std::atomic<std::uint64_t> memoryMb{0};
    std::atomic<std::uint64_t> generationTokensLive{0};
    std::atomic<std::uint64_t> prefillTokensLive{0};
    std::atomic<std::uint64_t> requestsPrefilling{0};
    std::atomic<std::uint64_t> mlxActiveBytes{0};
    std::atomic<std::uint64_t> mlxCacheBytes{0};

    // Applies the counting rules for a finished slot (called by the inference thread).
    void recordSlotFinish(const SlotFinish& slot);
};

std::string renderPrometheus(const Metrics& m);
std::string renderJson(const Metrics& m);

// Shortest decimal form without exponent that reads back as the same double.
std::string formatNumber(double value);

}  // namespace metrics
