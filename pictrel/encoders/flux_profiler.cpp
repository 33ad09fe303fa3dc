#include "encoders/flux_profiler.h"

#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "base/console_output.h"
#include "mx/device.h"
#include "mx/memory.h"
#include "platform/system_memory.h"

namespace flux_profiler {
namespace {

constexpr double kMiB = 1048576.0;

template <class... Args>
std::string printed(const char* format, Args... args) {
    const int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

double seconds(Date from, Date to) { return std::chrono::duration<double>(to - from).count(); }

std::uint64_t deviceNumber(const char* key) {
    const auto& info = mx::device_info();
    const auto found = info.find(key);
    if (found == info.end()) return 0;
    const auto* value = std::get_if<std::size_t>(&found->second);
    return value ? *value : 0;
}

DeviceInfo readDeviceInfo() {
    const auto& info = mx::device_info();
    const auto found = info.find("architecture");
    const auto* architecture = found == info.end() ? nullptr : std::get_if<std::string>(&found->second);
    return {architecture ? *architecture : "", deviceNumber("memory_size"),
            deviceNumber("max_recommended_working_set_size")};
}

double rate(std::int64_t tokens, double time) { return time > 0 ? static_cast<double>(tokens) / time : 0.0; }

}  // namespace

std::string formatBytes(std::int64_t bytes) {
    const double value = static_cast<double>(bytes), magnitude = std::abs(value);
    if (magnitude >= 1073741824.0) return printed("%.2f GB", value / 1073741824.0);
    if (magnitude >= kMiB) return printed("%.1f MB", value / kMiB);
    if (magnitude >= 1024.0) return printed("%.1f KB", value / 1024.0);
    return std::to_string(bytes) + " B";
}

std::string formatDeltaBytes(std::int64_t bytes) { return (bytes >= 0 ? "+" : "") + formatBytes(bytes); }

std::string MemoryDelta::description() const {
    return "MLX: " + formatDeltaBytes(mlxActiveDelta) + " active, " + formatDeltaBytes(mlxCacheDelta) +
           " cache\nProcess: " + formatDeltaBytes(processFootprintDelta) + "\nDuration: " + printed("%.3f", duration) +
           "s";
}

MemoryDelta MemorySnapshot::delta(const MemorySnapshot& other) const {
    return {other.mlxActive - mlxActive, other.mlxCache - mlxCache, other.mlxPeak - mlxPeak,
            other.processFootprint - processFootprint, seconds(timestamp, other.timestamp)};
}

std::string MemorySnapshot::description() const {
    return "MLX Active: " + formatBytes(mlxActive) + " | Cache: " + formatBytes(mlxCache) + " | Peak: " +
           formatBytes(mlxPeak) + "\nProcess: " + formatBytes(processFootprint);
}

std::string ProfiledStep::description() const {
    const MemoryDelta d = delta();
    return "[" + name + "] " + printed("%.3f", duration) + "s\n  Start: MLX " + formatBytes(startMemory.mlxActive) +
           " | Process " + formatBytes(startMemory.processFootprint) + "\n  End:   MLX " +
           formatBytes(endMemory.mlxActive) + " | Process " + formatBytes(endMemory.processFootprint) +
           "\n  Delta: MLX " + formatDeltaBytes(d.mlxActiveDelta) + " | Process " +
           formatDeltaBytes(d.processFootprintDelta);
}

std::string GenerationMetrics::summary() const {
    const std::string rule = "╠══════════════════════════════════════════════════════════════╣";
    const std::vector<std::string> lines = {
        "╔══════════════════════════════════════════════════════════════╗",
        "║                    DETAILED PROFILING                        ║",
        rule,
        "║ TOKENIZATION                                                 ║",
        printed("║   Time: %8.2f ms                                       ║", tokenizationTime * 1000),
        rule,
        printed("║ PREFILL (%4d tokens)                                       ║", static_cast<int>(promptTokens)),
        printed("║   Time: %8.2f ms                                       ║", prefillTime * 1000),
        printed("║   Speed: %7.1f tok/s                                    ║", prefillTokensPerSecond),
        rule,
        printed("║ GENERATION (%4d tokens)                                    ║", static_cast<int>(generatedTokens)),
        printed("║   Time: %8.2f ms                                       ║", generationTime * 1000),
        printed("║   Speed: %7.1f tok/s                                    ║", generationTokensPerSecond),
        rule,
        "║ MLX MEMORY                                                   ║",
        printed("║   Active: %7.1f MB                                      ║", mlxActiveMemoryMB),
        printed("║   Cache:  %7.1f MB                                      ║", mlxCacheMemoryMB),
        printed("║   Peak:   %7.1f MB                                      ║", mlxPeakMemoryMB),
        rule,
        "║ PROCESS MEMORY                                               ║",
        printed("║   Footprint: %7.1f MB                                   ║", processFootprintMB),
        rule,
        printed("║ TOTAL: %8.2f ms                                       ║", totalTime * 1000),
        "╚══════════════════════════════════════════════════════════════╝"};
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

std::string GenerationMetrics::compactSummary() const {
    return printed("Prefill: %.0f tok/s (%lld tok) | Gen: %.1f tok/s (%lld tok) | MLX: %.0fMB active, %.0fMB peak | "
                   "Proc: %.0fMB",
                   prefillTokensPerSecond, static_cast<long long>(promptTokens), generationTokensPerSecond,
                   static_cast<long long>(generatedTokens), mlxActiveMemoryMB, mlxPeakMemoryMB, processFootprintMB);
}

double ProfileSummary::totalDuration() const {
    return std::accumulate(steps.begin(), steps.end(), 0.0,
                           [](double total, const ProfiledStep& step) { return total + step.duration; });
}

std::string ProfileSummary::description() const {
    const std::string equals(60, '='), dashes(60, '-');
    std::vector<std::string> lines = {equals,
                                      "MISTRAL PROFILING SUMMARY",
                                      equals,
                                      "",
                                      "Device: " + deviceInfo.architecture,
                                      "System RAM: " + formatBytes(static_cast<std::int64_t>(deviceInfo.memorySize)),
                                      "Recommended Working Set: " +
                                          formatBytes(static_cast<std::int64_t>(deviceInfo.recommendedMaxWorkingSetSize)),
                                      "",
                                      dashes,
                                      "STEPS",
                                      dashes};
    for (const ProfiledStep& step : steps) {
        const MemoryDelta d = step.delta();
        lines.push_back(printed("%-25s %8.3fs  MLX: %10s  Proc: %10s", step.name.c_str(), step.duration,
                                formatDeltaBytes(d.mlxActiveDelta).c_str(),
                                formatDeltaBytes(d.processFootprintDelta).c_str()));
    }
    for (const std::string& line :
         {std::string(), dashes, std::string("TOTALS"), dashes, "Total Duration: " + printed("%.3f", totalDuration()) + "s",
          "MLX Peak Memory: " + formatBytes(finalSnapshot.mlxPeak),
          "MLX Final Active: " + formatBytes(finalSnapshot.mlxActive),
          "MLX Final Cache: " + formatBytes(finalSnapshot.mlxCache),
          "Process Footprint: " + formatBytes(finalSnapshot.processFootprint), std::string(), equals})
        lines.push_back(line);
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

double FluxProfiler::steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FluxProfiler::FluxProfiler(Clock clock) : clock_(std::move(clock)), deviceInfo_(readDeviceInfo()) {}

std::shared_ptr<FluxProfiler>& FluxProfiler::shared() {
    static std::shared_ptr<FluxProfiler> instance = std::make_shared<FluxProfiler>();
    return instance;
}

MemorySnapshot FluxProfiler::snapshot() {
    return {static_cast<std::int64_t>(mx::get_active_memory()), static_cast<std::int64_t>(mx::get_cache_memory()),
            static_cast<std::int64_t>(mx::get_peak_memory()),
            static_cast<std::int64_t>(system_memory::residentBytes().value_or(0)), std::chrono::system_clock::now()};
}

void FluxProfiler::printMeasured(std::string_view label, double elapsed) {
    console_output::printLine("[" + std::string(label) + "] " + printed("%.2f", elapsed * 1000) + " ms");
}

void FluxProfiler::mark(double FluxProfiler::*field) {
    if (!isEnabled()) return;
    const double now = clock_();
    const std::lock_guard<std::mutex> hold(lock_);
    this->*field = now;
}

void FluxProfiler::startTokenization() { mark(&FluxProfiler::tokenizationStart_); }
void FluxProfiler::startPrefill() { mark(&FluxProfiler::prefillStart_); }
void FluxProfiler::endPrefill() { mark(&FluxProfiler::prefillEnd_); }
void FluxProfiler::startGeneration() { mark(&FluxProfiler::generationStart_); }

void FluxProfiler::endTokenization(std::int64_t tokenCount) {
    if (!isEnabled()) return;
    const double now = clock_();
    const std::lock_guard<std::mutex> hold(lock_);
    tokenizationEnd_ = now;
    promptTokenCount_ = tokenCount;
}

void FluxProfiler::endGeneration(std::int64_t tokenCount) {
    if (!isEnabled()) return;
    const double now = clock_();
    const std::lock_guard<std::mutex> hold(lock_);
    generationEnd_ = now;
    generatedTokenCount_ = tokenCount;
}

void FluxProfiler::addDecodingTime(double elapsed) {
    if (!isEnabled()) return;
    const std::lock_guard<std::mutex> hold(lock_);
    decodingTime_ += elapsed;
}

void FluxProfiler::record(std::string_view name, const MemorySnapshot& start) {
    const MemorySnapshot end = snapshot();
    const std::lock_guard<std::mutex> hold(lock_);
    steps_.push_back({std::string(name), start, end, seconds(start.timestamp, end.timestamp)});
}

void FluxProfiler::reset() {
    const std::lock_guard<std::mutex> hold(lock_);
    tokenizationStart_ = tokenizationEnd_ = prefillStart_ = prefillEnd_ = generationStart_ = generationEnd_ = 0;
    promptTokenCount_ = generatedTokenCount_ = 0;
    decodingTime_ = 0;
    steps_.clear();
    mx::reset_peak_memory();
    initialSnapshot_ = snapshot();
}

GenerationMetrics FluxProfiler::getMetrics() const {
    const MemorySnapshot now = snapshot();
    const std::lock_guard<std::mutex> hold(lock_);
    GenerationMetrics m;
    m.tokenizationTime = tokenizationEnd_ - tokenizationStart_;
    m.prefillTime = prefillEnd_ - prefillStart_;
    m.generationTime = generationEnd_ - generationStart_;
    m.totalTime = m.tokenizationTime + m.prefillTime + m.generationTime;
    m.promptTokens = promptTokenCount_;
    m.generatedTokens = generatedTokenCount_;
    m.prefillTokensPerSecond = rate(promptTokenCount_, m.prefillTime);
    m.generationTokensPerSecond = rate(generatedTokenCount_, m.generationTime);
    m.mlxActiveMemoryMB = static_cast<double>(now.mlxActive) / kMiB;
    m.mlxCacheMemoryMB = static_cast<double>(now.mlxCache) / kMiB;
    m.mlxPeakMemoryMB = static_cast<double>(now.mlxPeak) / kMiB;
    m.processFootprintMB = static_cast<double>(now.processFootprint) / kMiB;
    return m;
}

ProfileSummary FluxProfiler::summary() const {
    const MemorySnapshot last = snapshot();
    const std::lock_guard<std::mutex> hold(lock_);
    return {deviceInfo_, initialSnapshot_.value_or(last), last, steps_};
}

MemorySnapshot FluxProfiler::clearCacheAndSnapshot() const {
    mx::clear_cache();
    return snapshot();
}

double FluxProfiler::decodingTime() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return decodingTime_;
}

std::vector<ProfiledStep> FluxProfiler::steps() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return steps_;
}

}  // namespace flux_profiler
