/*
 * Turns installed memory, a cache profile, a model and an image size into byte limits for the mx
 * buffer cache, and applies them. Sizing starts at recommendedCacheLimit, which yields a clamped
 * percentage of the whole GiB, or nullopt for no limit. The fraction-based phase limits and the
 * resolution limit go through baseLimit, which puts 4 GiB in place of nullopt so that there is a
 * number to scale. The apply methods hand a limit to setRuntimeCacheLimit and log it. Nothing is
 * stored here beyond constant tables.
 */
#include "core/memory_config.h"

#include <algorithm>
#include <cmath>

#include "base/raw_value.h"
#include "flux2/zedu2_debug.h"
#include "mx/memory.h"
#include "platform/system_memory.h"

namespace memory_config {
namespace {

using zedu2_debug::Zedu2Debug;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

struct ProfileRow {
    std::string_view raw;
    std::string_view description;
};

// The row order must match CacheProfile::Case, because rawValue and description index this table
// with the enum's value.
constexpr std::array<ProfileRow, 4> kProfiles{{
    {"conservative", "Conservative - Minimize memory (may be slower)"},
    {"balanced", "Balanced - Good tradeoff"},
    {"performance", "Performance - Maximize speed (uses more memory)"},
    {"auto", "Auto - Dynamic based on available RAM"},
}};

std::int64_t installed() { return static_cast<std::int64_t>(system_memory::installedBytes()); }

// Rounds down to whole MiB, so a limit of 491.52 MiB is shown as 491.
std::string megabytes(std::int64_t bytes) { return std::to_string(bytes / kMiB); }

std::string cacheText(const std::optional<std::int64_t>& limit) {
    return limit ? megabytes(*limit) + " MB" : "unlimited";
}

// A negative count is raised to 0 first; cast straight to size_t it would wrap to a huge limit.
void setRuntimeCacheLimit(std::int64_t bytes) { mx::set_cache_limit(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0))); }

// The recommended limit, or 4 GiB when there is none.
std::int64_t baseLimit() { return MemoryConfig::recommendedCacheLimit().value_or(4 * kGiB); }

}  // namespace

std::optional<CacheProfile> CacheProfile::fromRawValue(std::string_view raw) {
    return raw_value::parse<CacheProfile>(kProfiles, raw);
}
const std::array<CacheProfile, 4>& CacheProfile::allCases() {
    static constexpr auto cases = raw_value::allCases<CacheProfile, 4>();
    return cases;
}
std::string_view CacheProfile::rawValue() const { return kProfiles[value_].raw; }
std::string_view CacheProfile::description() const { return kProfiles[value_].description; }

// Fixed limits come from the table when the model has a row and the profile is not automatic.
// Otherwise the limits are fractions of baseLimit, and the profile plays no further part.
PhaseLimits PhaseLimits::forModel(Zedu2Model model, CacheProfile profile) {
    const bool fixed_row = model == Zedu2Model::dev || model == Zedu2Model::klein4B || model == Zedu2Model::klein9B;
    if (profile != CacheProfile::automatic && fixed_row) {
        // Rows: dev, klein 4B, klein 9B; columns: conservative, balanced, performance.
        static constexpr std::int64_t M = kMiB, G = kGiB;
        // Each triple is text encoding, denoising, decoding, in the member order of PhaseLimits.
        // The indices are the values of modelFamily and CacheProfile::Case, so reordering either
        // enum would pick wrong rows or columns.
        static constexpr PhaseLimits kTable[3][3] = {
            {{512 * M, 1 * G, 512 * M}, {1 * G, 2 * G, 1 * G}, {2 * G, 4 * G, 2 * G}},
            {{256 * M, 512 * M, 256 * M}, {512 * M, 1 * G, 512 * M}, {1 * G, 2 * G, 1 * G}},
            {{512 * M, 1 * G, 512 * M}, {1 * G, 2 * G, 1 * G}, {2 * G, 3 * G, 2 * G}},
        };
        return kTable[static_cast<int>(modelFamily(model))][static_cast<int>(static_cast<CacheProfile::Case>(profile))];
    }
    struct Fractions {
        double text, denoise, decode;
    };
    // Rows are indexed by modelFamily, as in the table above. With 64 GiB installed the base is
    // 5.12 GiB, so the first row gives about 2.05, 5.12 and 2.56 GiB.
    static constexpr Fractions kFractions[3] = {{0.4, 1.0, 0.5}, {0.25, 0.6, 0.3}, {0.3, 0.8, 0.4}};
    const Fractions& f = kFractions[static_cast<int>(modelFamily(model))];
    const double base = static_cast<double>(baseLimit());
    return {static_cast<std::int64_t>(base * f.text), static_cast<std::int64_t>(base * f.denoise),
            static_cast<std::int64_t>(base * f.decode)};
}

int MemoryConfig::systemRAMGB() { return static_cast<int>(installed() / kGiB); }

int MemoryConfig::estimatedAvailableRAMGB() { return installed() >= 16 * kGiB ? systemRAMGB() - 8 : 8; }

// Lower bounds are inclusive: 23 GiB gives 0.03, 24 GiB gives 0.05.
double MemoryConfig::safeCachePercentage() {
    const int gib = systemRAMGB();
    if (gib < 24) return 0.03;
    if (gib < 48) return 0.05;
    if (gib < 96) return 0.08;
    if (gib < 192) return 0.12;
    return 0.15;
}

std::optional<std::int64_t> MemoryConfig::recommendedCacheLimit() {
    // Tested on bytes before the percentage is taken; callers must treat nullopt as unlimited, not
    // as zero.
    if (installed() >= 128 * kGiB) return std::nullopt;
    const double whole = static_cast<double>(static_cast<std::int64_t>(systemRAMGB()) * kGiB);
    const auto limit = static_cast<std::int64_t>(whole * safeCachePercentage());
    // 8 GiB at 0.03 is about 246 MiB and is raised to 256 MiB; 96 GiB at 0.12 is 11.52 GiB and is
    // cut to 8 GiB.
    return std::clamp(limit, 256 * kMiB, 8 * kGiB);
}

std::optional<std::int64_t> MemoryConfig::cacheLimitForProfile(CacheProfile profile) {
    switch (profile) {
        case CacheProfile::conservative: return 512 * kMiB;
        // The division is on integers and gives whole GiB steps: 48 GiB installed yields 1 GiB
        // here and 3 GiB under performance.
        case CacheProfile::balanced: return installed() >= 64 * kGiB ? 2 * kGiB : installed() / (32 * kGiB) * kGiB;
        case CacheProfile::performance: return installed() >= 64 * kGiB ? 4 * kGiB : installed() / (16 * kGiB) * kGiB;
        case CacheProfile::automatic: return recommendedCacheLimit();
    }
    return recommendedCacheLimit();
}

std::int64_t MemoryConfig::cacheLimitForResolution(std::int64_t width, std::int64_t height, Zedu2Model model) {
    // The scale is the square root of the area relative to 512 × 512 and never drops below 1. The
    // sides become doubles before they are multiplied, which avoids integer overflow. An image of
    // 1024 × 1024 gives 2; with 32 GiB installed (base 1.6 GiB) and factor 1.5 that makes 4.8 GiB,
    // well under the cap of 24 GiB.
    const double scale = std::max(1.0, std::sqrt(static_cast<double>(width) * static_cast<double>(height) / 262144.0));
    static constexpr double kFactors[3] = {1.5, 1.0, 1.2};
    const auto scaled = static_cast<std::int64_t>(scale * static_cast<double>(baseLimit()) * kFactors[static_cast<int>(modelFamily(model))]);
    const std::int64_t cap = static_cast<std::int64_t>(systemRAMGB()) * kGiB - 8 * kGiB;
    // Below 8 GiB the cap is negative: no cache at all.
    return std::max<std::int64_t>(0, std::min(scaled, cap));
}

void MemoryConfig::applyDynamicCacheLimit() {
    const auto limit = recommendedCacheLimit();
    const std::string ram = std::to_string(systemRAMGB());
    if (!limit) {
        Zedu2Debug::info("GPU cache: unlimited (" + ram + " GB RAM)");
        return;
    }
    setRuntimeCacheLimit(*limit);
    Zedu2Debug::info("GPU cache limit: " + megabytes(*limit) + " MB (dynamic, " + ram + " GB RAM)");
}

void MemoryConfig::applyCacheLimit(CacheProfile profile) {
    const auto limit = cacheLimitForProfile(profile);
    const std::string raw(profile.rawValue());
    if (!limit) {
        Zedu2Debug::info("GPU cache: unlimited (" + raw + " profile)");
        return;
    }
    setRuntimeCacheLimit(*limit);
    Zedu2Debug::info("GPU cache limit: " + megabytes(*limit) + " MB (" + raw + " profile)");
}

void MemoryConfig::applyCacheLimitBytes(std::int64_t bytes) {
    setRuntimeCacheLimit(bytes);
    Zedu2Debug::info("GPU cache limit: " + megabytes(bytes) + " MB");
}

void MemoryConfig::clearCache() { mx::clear_cache(); }

void MemoryConfig::logMemoryState(std::string_view context) {
    // An empty context drops the bracketed prefix altogether.
    std::string line = context.empty() ? "" : "[" + std::string(context) + "] ";
    line += "System: " + std::to_string(systemRAMGB()) + " GB RAM, recommended cache: " + cacheText(recommendedCacheLimit());
    Zedu2Debug::info(line);
}

std::string MemoryConfig::configurationSummary() {
    return "Memory Configuration:\n  System RAM: " + std::to_string(systemRAMGB()) + " GB\n  Safe cache %: " +
           std::to_string(static_cast<int>(safeCachePercentage() * 100)) + "%\n  Recommended cache: " +
           cacheText(recommendedCacheLimit());
}

}  // namespace memory_config
