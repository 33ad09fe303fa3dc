#include "http/metrics.h"

#include <charconv>

#include <fmt/format.h>

namespace metrics {

namespace {

constexpr std::array<double, 10> kLatencyBoundsSeconds = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr std::array<std::uint64_t, 8> kTokenBounds = {32, 128, 256, 512, 1024, 2048, 4096, 8192};

std::uint64_t load(const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); }

void writeScalar(std::string& out, std::string_view name, std::string_view help, std::string_view kind,
                 std::uint64_t value) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, kind, name,
                   value);
}

void writeCounter(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
    writeScalar(out, name, help, "counter", value);
}

void writeGauge(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
    writeScalar(out, name, help, "gauge", value);
}

// divisor converts stored units to shown units (1e9 for nanoseconds to seconds).
template <std::size_t N>
void writeHistogram(std::string& out, std::string_view name, std::string_view help, const Histogram<N>& h,
                    double divisor) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < N; ++i) {
        cumulative += load(h.buckets[i]);
        fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name,
                       formatNumber(static_cast<double>(h.bounds[i]) / divisor), cumulative);
    }
    cumulative += load(h.buckets[N]);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name,
                   cumulative, name, formatNumber(static_cast<double>(load(h.sum)) / divisor), name, load(h.count));
}

template <std::size_t N>
void writeHistogramJson(std::string& out, std::string_view key, const Histogram<N>& h, double divisor) {
    fmt::format_to(std::back_inserter(out), "\"{}\":{{\"count\":{},\"sum\":{},\"bounds\":[", key, load(h.count),
                   formatNumber(static_cast<double>(load(h.sum)) / divisor));
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ',';
        out += formatNumber(static_cast<double>(h.bounds[i]) / divisor);
    }
    out += "],\"bucket_counts\":[";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= N; ++i) {
        cumulative += load(h.buckets[i]);
        if (i) out += ',';
        out += std::to_string(cumulative);
    }
    out += "]}";
}

}  // namespace

std::string formatNumber(double value) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

Metrics::Metrics() {
    for (LatencyHistogram* h : {&timeToFirstToken, &endToEnd, &prefillTime, &decodeTime})
        for (std::size_t i = 0; i < kLatencyBoundsSeconds.size(); ++i)
            h->bounds[i] = static_cast<std::uint64_t>(kLatencyBoundsSeconds[i] * 1e9 + 0.5);
    promptTokens.bounds = kTokenBounds;
    generatedTokens.bounds = kTokenBounds;
}

void Metrics::recordSlotFinish(const SlotFinish& slot) {
    prefixCacheQueries.fetch_add(1, std::memory_order_relaxed);
    if (slot.cachedTokens > 0) prefixCacheHits.fetch_add(1, std::memory_order_relaxed);
    const auto& reason = slot.finishReason;
    if (reason == "stop" || reason == "length" || reason == "tool_calls") {
        std::uint64_t cached = std::min(slot.cachedTokens, slot.promptTokens);
        requestsSuccess.fetch_add(1, std::memory_order_relaxed);
        promptTokensTotal.fetch_add(slot.promptTokens, std::memory_order_relaxed);
        prefillTokensTotal.fetch_add(slot.promptTokens - cached, std::memory_order_relaxed);
        prefixCacheTokensTotal.fetch_add(cached, std::memory_order_relaxed);
        generationTokensTotal.fetch_add(slot.generatedTokens, std::memory_order_relaxed);
        timeToFirstToken.observe(slot.timeToFirstTokenNs);
        prefillTime.observe(slot.prefillNs);
        decodeTime.observe(slot.decodeNs);
        endToEnd.observe(slot.timeToFirstTokenNs + slot.decodeNs);
        promptTokens.observe(slot.promptTokens);
        generatedTokens.observe(slot.generatedTokens);
    } else if (reason == "cancelled") {
        requestsCancelled.fetch_add(1, std::memory_order_relaxed);
    }
}

std::string renderPrometheus(const Metrics& m) {
    std::string out;
    out.reserve(8192);
    writeCounter(out, "vllm:prompt_tokens_total", "Total prompt tokens processed", load(m.promptTokensTotal));
    writeCounter(out, "vantor:prefill_tokens_total",
                 "Prompt tokens actually forwarded through prefill (excludes prefix-cache restores) \xE2\x80\x94 the "
                 "correct numerator for prefill tok/s",
                 load(m.prefillTokensTotal));
    writeCounter(out, "vantor:prefix_cache_tokens_total",
                 "Prompt tokens restored from the hot prefix cache instead of being computed",
                 load(m.prefixCacheTokensTotal));
    writeCounter(out, "vllm:generation_tokens_total", "Total generated tokens", load(m.generationTokensTotal));
    writeCounter(out, "vllm:request_success_total", "Completed requests", load(m.requestsSuccess));
    writeCounter(out, "vllm:request_cancelled_total", "Requests cancelled by client disconnect",
                 load(m.requestsCancelled));
    writeCounter(out, "vllm:prefix_cache_queries_total", "Prefix cache lookup count", load(m.prefixCacheQueries));
    writeCounter(out, "vllm:prefix_cache_hits_total", "Prefix cache hit count", load(m.prefixCacheHits));

    writeGauge(out, "vllm:num_requests_running", "Number of requests currently being processed",
               load(m.requestsRunning));
    writeGauge(out, "vllm:num_requests_waiting", "Number of requests waiting in the queue", load(m.requestsWaiting));
    writeGauge(out, "vantor:gpu_utilization_pct", "GPU utilization percentage (IOKit AGXAccelerator)",
               load(m.gpuUtilizationPct));
    writeGauge(out, "vantor:memory_mb", "Server physical memory footprint in megabytes (phys_footprint)",
               load(m.memoryMb));
    writeGauge(out, "vantor:generation_tokens_live",
               "Generation tokens completed plus generated-so-far by in-flight slots (real-time tok/s source)",
               load(m.generationTokensLive));
    writeGauge(out, "vantor:prefill_tokens_live",
               "Prompt tokens forwarded so far by the in-flight prefill (0 when idle; real-time prefill tok/s source)",
               load(m.prefillTokensLive));
    writeGauge(out, "vantor:requests_prefilling", "Requests currently in the prefill phase",
               load(m.requestsPrefilling));
    writeGauge(out, "vantor:mlx_active_bytes", "Bytes MLX's allocator currently has in use", load(m.mlxActiveBytes));
    writeGauge(out, "vantor:mlx_cache_bytes",
               "Bytes parked in MLX's reclaimable buffer pool (held by the process, not in use)",
               load(m.mlxCacheBytes));

    writeHistogram(out, "vllm:time_to_first_token_seconds", "Time to first token in seconds", m.timeToFirstToken, 1e9);
    writeHistogram(out, "vllm:e2e_request_latency_seconds", "End-to-end request latency in seconds", m.endToEnd, 1e9);
    writeHistogram(out, "vllm:request_prefill_time_seconds", "Prefill phase latency in seconds", m.prefillTime, 1e9);
    writeHistogram(out, "vllm:request_decode_time_seconds", "Decode phase latency in seconds", m.decodeTime, 1e9);
    writeHistogram(out, "vllm:request_prompt_tokens", "Per-request prompt token count distribution", m.promptTokens,
                   1.0);
    writeHistogram(out, "vllm:request_generation_tokens", "Per-request output token count distribution",
                   m.generatedTokens, 1.0);
    return out;
}

std::string renderJson(const Metrics& m) {
    std::string out;
    out.reserve(4096);
    fmt::format_to(std::back_inserter(out),
                   "{{\"counters\":{{\"prompt_tokens_total\":{},\"prefill_tokens_total\":{},"
                   "\"prefix_cache_tokens_total\":{},\"generation_tokens_total\":{},\"requests_success_total\":{},"
                   "\"requests_cancelled_total\":{},\"prefix_cache_queries_total\":{},\"prefix_cache_hits_total\":{}}},",
                   load(m.promptTokensTotal), load(m.prefillTokensTotal), load(m.prefixCacheTokensTotal),
                   load(m.generationTokensTotal), load(m.requestsSuccess), load(m.requestsCancelled),
                   load(m.prefixCacheQueries), load(m.prefixCacheHits));
    fmt::format_to(std::back_inserter(out),
                   "\"gauges\":{{\"requests_running\":{},\"requests_waiting\":{},\"gpu_utilization_pct\":{},"
                   "\"memory_mb\":{},\"generation_tokens_live\":{},\"prefill_tokens_live\":{},"
                   "\"requests_prefilling\":{},\"mlx_active_bytes\":{},\"mlx_cache_bytes\":{}}},",
                   load(m.requestsRunning), load(m.requestsWaiting), load(m.gpuUtilizationPct), load(m.memoryMb),
                   load(m.generationTokensLive), load(m.prefillTokensLive), load(m.requestsPrefilling),
                   load(m.mlxActiveBytes), load(m.mlxCacheBytes));
    out += "\"histograms\":{";
    writeHistogramJson(out, "time_to_first_token_seconds", m.timeToFirstToken, 1e9);
    out += ',';
    writeHistogramJson(out, "e2e_request_latency_seconds", m.endToEnd, 1e9);
    out += ',';
    writeHistogramJson(out, "prefill_time_seconds", m.prefillTime, 1e9);
    out += ',';
    writeHistogramJson(out, "decode_time_seconds", m.decodeTime, 1e9);
    out += ',';
    writeHistogramJson(out, "prompt_tokens", m.promptTokens, 1.0);
    out += ',';
    writeHistogramJson(out, "output_tokens", m.generatedTokens, 1.0);
    out += "}}";
    return out;
}

}  // namespace metrics
