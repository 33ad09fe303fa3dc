#pragma once
// The image library's memory policy: the size of the array runtime's buffer
// cache by installed memory, cache profile, image resolution and generation
// phase, and how often the transformer forces evaluation. Installed memory is
// read afresh on every call.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "flux2/memory_optimization_config.h"
#include "flux2/zedu2_config.h"

namespace memory_config {

using zedu2_config::Zedu2Model;

class CacheProfile {
public:
    enum Case : std::uint8_t { conservative, balanced, performance, automatic };

    constexpr CacheProfile(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<CacheProfile> fromRawValue(std::string_view raw);
    static const std::array<CacheProfile, 4>& allCases();

    std::string_view rawValue() const;
    std::string_view description() const;

private:
    Case value_;
};

// Buffer-cache limits in bytes for the three phases of a generation.
struct PhaseLimits {
    std::int64_t textEncoding;
    std::int64_t denoising;
    std::int64_t vaeDecoding;

    static PhaseLimits forModel(Zedu2Model model, CacheProfile profile);

    bool operator==(const PhaseLimits&) const = default;
};

class MemoryConfig {
public:
    // Installed memory in whole GiB.
    static int systemRAMGB();
    // GiB minus 8 from 16 GiB installed on, else 8.
    static int estimatedAvailableRAMGB();
    // A fraction: 0.03 below 24 GiB up to 0.15 from 192 GiB on.
    static double safeCachePercentage();

    // None means no limit (128 GiB and more).
    static std::optional<std::int64_t> recommendedCacheLimit();
    static std::optional<std::int64_t> cacheLimitForProfile(CacheProfile profile);
    static std::int64_t cacheLimitForResolution(std::int64_t width, std::int64_t height, Zedu2Model model);

    // These set the runtime's cache limit and log the new value.
    static void applyDynamicCacheLimit();
    static void applyCacheLimit(CacheProfile profile);
    static void applyCacheLimitBytes(std::int64_t bytes);
    static void clearCache();

    static void logMemoryState(std::string_view context);
    static std::string configurationSummary();
};

// The transformer's evaluation points, which the pipeline picks by memory.
using memory_optimization_config::MemoryOptimizationConfig;

}  // namespace memory_config
