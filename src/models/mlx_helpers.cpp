#include "models/mlx_helpers.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <variant>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/memory.h"

namespace mlx_helpers {

namespace {

std::atomic<std::uint64_t> call_counter{0};

constexpr std::uint64_t MiB = 1024 * 1024;

bool metalAvailable() {
    static const bool available = mx::metal_is_available();
    return available;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t slackBytes(std::optional<std::string_view> text) {
    std::uint64_t mb = 64;
    if (text && !text->empty()) {
        std::uint64_t parsed = 0;
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parsed);
        if (error == std::errc() && end == text->data() + text->size()) mb = parsed;
    }
    return mb > std::numeric_limits<std::uint64_t>::max() / MiB ? std::numeric_limits<std::uint64_t>::max() : mb * MiB;
}

std::uint64_t recommendedWorkingSet() {
    const auto& info = mx::device_info();
    auto it = info.find("max_recommended_working_set_size");
    if (it == info.end() || !std::holds_alternative<std::size_t>(it->second)) return 0;
    return std::get<std::size_t>(it->second);
}

// Byte width of a floating type; 0 for the others.
int floatWidth(mx::Dtype t) {
    switch (t) {
        case mx::Dtype::float16: return 2;
        case mx::Dtype::bfloat16: return 2;
        case mx::Dtype::float32: return 4;
        case mx::Dtype::float64: return 8;
        default: return 0;
    }
}

std::array<std::string, kMaxTracedLabels> traced_labels;

}  // namespace

std::string_view wiredModeName(WiredMode mode) {
    switch (mode) {
        case WiredMode::off: return "off";
        case WiredMode::max: return "max";
        case WiredMode::fit: return "fit";
    }
    return "max";
}

WiredPolicy applyWiredPolicyWith(std::optional<std::string_view> wired, std::optional<std::string_view> slack_mb,
                                 const WiredPlatform& platform) {
    WiredPolicy policy;
    if (wired && (*wired == "off" || *wired == "0")) policy.mode = WiredMode::off;
    else if (wired && *wired == "fit") policy.mode = WiredMode::fit;
    if (!platform.metal_available) return policy;

    switch (policy.mode) {
        case WiredMode::off:
            platform.set_wired_limit(0);
            policy.applied = true;
            return policy;
        case WiredMode::max: {
            std::uint64_t recommended = platform.recommended_working_set();
            if (recommended == 0) return policy;
            platform.set_wired_limit(recommended);
            policy.limit = recommended;
            policy.applied = true;
            return policy;
        }
        case WiredMode::fit: {
            platform.clear_cache();
            std::uint64_t recommended = platform.recommended_working_set();
            std::uint64_t active = platform.active_memory();
            if (active == 0 || recommended <= 256 * MiB) return policy;
            policy.limit = std::min(saturatingAdd(active, slackBytes(slack_mb)), recommended - 256 * MiB);
            platform.set_wired_limit(0);
            platform.set_wired_limit(policy.limit);
            policy.applied = true;
            return policy;
        }
    }
    return policy;
}

WiredPolicy applyWiredPolicy() {
    WiredPlatform platform;
    platform.metal_available = metalAvailable();
    platform.recommended_working_set = recommendedWorkingSet;
    platform.active_memory = [] { return static_cast<std::uint64_t>(mx::get_active_memory()); };
    platform.clear_cache = [] { mx::clear_cache(); };
    platform.set_wired_limit = [](std::uint64_t limit) { mx::set_wired_limit(static_cast<std::size_t>(limit)); };
    return applyWiredPolicyWith(base::switches().wired, base::switches().wired_slack_mb, platform);
}

mx::Stream gpuStream() {
    mx::Device device;
    device.type = metalAvailable() ? mx::Device::Type::gpu : mx::Device::Type::cpu;
    return mx::default_stream(device);
}

const mx::Shape& getShape(const mx::array& a) { return a.shape(); }

std::uint64_t callCount() { return call_counter.load(std::memory_order_relaxed) + mx::recorded_node_count(); }

void countCall() { call_counter.fetch_add(1, std::memory_order_relaxed); }

DtypeTrace DtypeTrace::begin(std::string_view label, const mx::array& residual,
                             std::optional<const mx::array*> first_weight) {
    std::string* slot = nullptr;
    for (std::string& traced : traced_labels) {
        if (traced == label) return {};
        if (traced.empty() && !slot) slot = &traced;
    }
    if (!slot) return {};
    *slot = std::string(label);
    std::string_view weight = !first_weight ? std::string_view("n/a")
                              : !*first_weight ? std::string_view("null")
                                               : mx::dtype_name((*first_weight)->dtype());
    base::logging::info("[dtype-trace] {}: residual in = {}, first weight = {}", label, mx::dtype_name(residual.dtype()), weight);
    return DtypeTrace{std::string(label), residual.dtype(), true};
}

void DtypeTrace::layer(const mx::array& residual, std::size_t index) {
    if (!active || residual.dtype() == dtype) return;
    int old_width = floatWidth(dtype);
    int new_width = floatWidth(residual.dtype());
    std::string_view change = "changed";
    if (old_width && new_width && new_width > old_width) change = "widened";
    else if (old_width && new_width && new_width < old_width) change = "narrowed";
    base::logging::info("[dtype-trace] {}: residual {} at layer {}: {} -> {}", label, change, index, mx::dtype_name(dtype),
                  mx::dtype_name(residual.dtype()));
    dtype = residual.dtype();
}

void DtypeTrace::end(const mx::array& output) const {
    if (active) base::logging::info("[dtype-trace] {}: residual out = {}", label, mx::dtype_name(output.dtype()));
}

}  // namespace mlx_helpers
