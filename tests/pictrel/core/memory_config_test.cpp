// The memory policy and checks at chosen installed sizes.
#include <gtest/gtest.h>

#include "core/memory_config.h"
#include "core/memory_manager.h"
#include "fixtures/output_capture.h"
#include "flux2/zedu2_debug.h"
#include "mx/memory.h"
#include "platform/system_memory.h"

namespace memory_config_test {

using memory_config::CacheProfile;
using memory_config::MemoryConfig;
using memory_config::MemoryOptimizationConfig;
using memory_config::PhaseLimits;
using memory_manager::Zedu2MemoryManager;
using quantization_config::MistralQuantization;
using quantization_config::TransformerQuantization;
using quantization_config::Zedu2QuantizationConfig;
using zedu2_config::Zedu2Model;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// The 64-bit type matters: 128 * kGiB is 2^37, which would overflow a 32-bit int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// The installed size, the debug settings and the runtime's cache limit are shared by the whole
// process. Each test therefore installs the size it needs first, and nothing should rely on a
// limit left by an earlier test.
class MemoryConfigTest : public ::testing::Test {
protected:
    // The tests compare logged text in full, so logging has to be on at info level whatever ran
    // before.
    void SetUp() override {
        zedu2_debug::Zedu2Debug::setEnabled(true);
        zedu2_debug::Zedu2Debug::setMinLevel(zedu2_debug::Level::info);
    }
    // Drops the override so that code running after this test sees the machine's real memory
    // again.
    void TearDown() override { system_memory::overrideInstalledBytes(std::nullopt); }
    static void install(std::int64_t bytes) { system_memory::overrideInstalledBytes(static_cast<std::uint64_t>(bytes)); }
    // The runtime's current cache limit (setting it returns the old one).
    static std::size_t runtimeCacheLimit() {
        // Reading needs two calls: the first sets the limit to 0 to obtain the old value, the
        // second puts it back. Without the second, merely looking would leave the cache limit at
        // 0.
        const std::size_t limit = mx::set_cache_limit(0);
        mx::set_cache_limit(limit);
        return limit;
    }
};

TEST_F(MemoryConfigTest, SixteenGiBMachine) {
    install(16 * kGiB);
    EXPECT_EQ(MemoryConfig::systemRAMGB(), 16);
    EXPECT_EQ(MemoryConfig::estimatedAvailableRAMGB(), 8);
    EXPECT_EQ(Zedu2MemoryManager::shared().estimatedAvailableMemoryGB(), 8);
    EXPECT_EQ(MemoryConfig::safeCachePercentage(), 0.03);
    // 3% of 16 GiB is 491.52 MiB. The byte count is cut to an integer, and the log lines below
    // show it as 491 MB.
    EXPECT_EQ(MemoryConfig::recommendedCacheLimit(), static_cast<std::int64_t>(16.0 * kGiB * 0.03));
    EXPECT_EQ(MemoryConfig::cacheLimitForProfile(CacheProfile::conservative), 512 * kMiB);
    // Zero is a real limit and differs from an empty optional, which means unlimited.
    EXPECT_EQ(MemoryConfig::cacheLimitForProfile(CacheProfile::balanced), 0);
    EXPECT_EQ(MemoryConfig::cacheLimitForProfile(CacheProfile::performance), 1 * kGiB);
    EXPECT_EQ(MemoryConfig::cacheLimitForProfile(CacheProfile::automatic), MemoryConfig::recommendedCacheLimit());

    fixtures::OutputCapture out(1);
    MemoryConfig::applyDynamicCacheLimit();
    // Has to be read here, because the next call replaces the dynamic limit with the 512 MiB of
    // the conservative profile.
    const std::size_t applied = runtimeCacheLimit();
    MemoryConfig::applyCacheLimit(CacheProfile::conservative);
    MemoryConfig::logMemoryState("load");
    EXPECT_EQ(out.finish(), "[Zedu2] GPU cache limit: 491 MB (dynamic, 16 GB RAM)\n"
                            "[Zedu2] GPU cache limit: 512 MB (conservative profile)\n"
                            "[Zedu2] [load] System: 16 GB RAM, recommended cache: 491 MB\n");
    EXPECT_EQ(applied, static_cast<std::size_t>(*MemoryConfig::recommendedCacheLimit()));
    EXPECT_EQ(runtimeCacheLimit(), static_cast<std::size_t>(512 * kMiB));
}

// Both rules agree at 16 GiB, where they give 8. At 12 GiB the config still answers 8, its floor,
// while the manager subtracts 8 and answers 4. At 6 GiB the manager stops at 0 and does not go to
// −2.
TEST_F(MemoryConfigTest, TwoRulesForAvailableMemoryDifferBelowSixteenGiB) {
    install(12 * kGiB);
    EXPECT_EQ(MemoryConfig::estimatedAvailableRAMGB(), 8);
    EXPECT_EQ(Zedu2MemoryManager::shared().estimatedAvailableMemoryGB(), 4);
    install(6 * kGiB);
    EXPECT_EQ(Zedu2MemoryManager::shared().estimatedAvailableMemoryGB(), 0);
}

TEST_F(MemoryConfigTest, RecommendedLimitIsClampedAndUnlimitedFrom128GiB) {
    // The first row shows the lower clamp: 3% of 8 GiB is about 246 MiB, raised to 256. The 100
    // GiB row sits at the upper bound of 8 GiB. One byte short of 128 GiB is still limited; from
    // exactly 128 GiB the optional is empty.
    const std::pair<std::int64_t, std::optional<std::int64_t>> cases[] = {
        {8 * kGiB, 256 * kMiB},
        {32 * kGiB, static_cast<std::int64_t>(32.0 * kGiB * 0.05)},
        {64 * kGiB, static_cast<std::int64_t>(64.0 * kGiB * 0.08)},
        {100 * kGiB, 8 * kGiB},
        {128 * kGiB - 1, 8 * kGiB},
        {128 * kGiB, std::nullopt},
    };
    for (const auto& [installed, limit] : cases) {
        install(installed);
        EXPECT_EQ(MemoryConfig::recommendedCacheLimit(), limit) << installed;
    }
    install(128 * kGiB);
    // An arbitrary marker value. Unlimited is carried out by leaving the runtime's limit as it is,
    // so this number must survive both apply calls.
    mx::set_cache_limit(12345);
    fixtures::OutputCapture out(1);
    MemoryConfig::applyDynamicCacheLimit();
    MemoryConfig::applyCacheLimit(CacheProfile::automatic);
    EXPECT_EQ(out.finish(), "[Zedu2] GPU cache: unlimited (128 GB RAM)\n[Zedu2] GPU cache: unlimited (auto profile)\n");
    EXPECT_EQ(runtimeCacheLimit(), 12345u);
    EXPECT_EQ(MemoryConfig::configurationSummary(),
              "Memory Configuration:\n  System RAM: 128 GB\n  Safe cache %: 12%\n  Recommended cache: unlimited");
}

TEST_F(MemoryConfigTest, ProfileLimitsStepWithInstalledMemory) {
    // The rows sit on both sides of the steps at 32 and 64 GiB. Performance has a further step in
    // between, as 32 GiB gives 2 and 63 GiB gives 3, while balanced stays at 1 over that range.
    const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
        // installed, balanced, performance
        {31 * kGiB, 0, 1 * kGiB},
        {32 * kGiB, 1 * kGiB, 2 * kGiB},
        {63 * kGiB, 1 * kGiB, 3 * kGiB},
        {64 * kGiB, 2 * kGiB, 4 * kGiB},
    };
    for (const auto& [installed, balanced, performance] : cases) {
        install(installed);
        EXPECT_EQ(MemoryConfig::cacheLimitForProfile(CacheProfile::balanced), balanced) << installed;
        EXPECT_EQ(MemoryConfig::cacheLimitForProfile(CacheProfile::performance), performance) << installed;
    }
}

TEST_F(MemoryConfigTest, PhaseLimitsTakeTheTableOrTheDynamicShares) {
    install(16 * kGiB);
    // The dereference needs a machine below 128 GiB, since from there on no recommended limit
    // exists.
    const double base = static_cast<double>(*MemoryConfig::recommendedCacheLimit());
    const PhaseLimits dynamic_9b{static_cast<std::int64_t>(base * 0.3), static_cast<std::int64_t>(base * 0.8),
                                 static_cast<std::int64_t>(base * 0.4)};
    // This model takes the dynamic shares even under the performance profile, whereas klein9B gets
    // them with automatic and the fixed table with performance. The three shares, 0.3, 0.8 and
    // 0.4, are each cut to whole bytes.
    EXPECT_EQ(PhaseLimits::forModel(Zedu2Model::klein9BKV, CacheProfile::performance), dynamic_9b);
    EXPECT_EQ(PhaseLimits::forModel(Zedu2Model::klein9B, CacheProfile::automatic), dynamic_9b);
    EXPECT_EQ(PhaseLimits::forModel(Zedu2Model::klein9B, CacheProfile::performance), (PhaseLimits{2 * kGiB, 3 * kGiB, 2 * kGiB}));
    EXPECT_EQ(PhaseLimits::forModel(Zedu2Model::klein4B, CacheProfile::conservative), (PhaseLimits{256 * kMiB, 512 * kMiB, 256 * kMiB}));
    EXPECT_EQ(PhaseLimits::forModel(Zedu2Model::dev, CacheProfile::balanced), (PhaseLimits{1 * kGiB, 2 * kGiB, 1 * kGiB}));
    // Also dynamic despite a named profile, but with smaller shares: 0.25, 0.6 and 0.3.
    EXPECT_EQ(PhaseLimits::forModel(Zedu2Model::klein4BBase, CacheProfile::balanced),
              (PhaseLimits{static_cast<std::int64_t>(base * 0.25), static_cast<std::int64_t>(base * 0.6),
                           static_cast<std::int64_t>(base * 0.3)}));
    // There is no recommended limit to divide here, so the expected values are 0.4, 1 and 0.5
    // times a base of 4 GiB.
    install(128 * kGiB);
    EXPECT_EQ(PhaseLimits::forModel(Zedu2Model::dev, CacheProfile::automatic),
              (PhaseLimits{static_cast<std::int64_t>(4.0 * kGiB * 0.4), 4 * kGiB, 2 * kGiB}));
}

TEST_F(MemoryConfigTest, ResolutionLimitScalesAndIsCapped) {
    install(16 * kGiB);
    const std::int64_t recommended = *MemoryConfig::recommendedCacheLimit();
    // The expected factors follow the side length over 512: 1024 gives 2, and 256 would give 0.5
    // but is held at 1. The dev model multiplies by a further 1.5, visible alone at 512 × 512.
    EXPECT_EQ(MemoryConfig::cacheLimitForResolution(1024, 1024, Zedu2Model::klein4B), 2 * recommended);
    EXPECT_EQ(MemoryConfig::cacheLimitForResolution(256, 256, Zedu2Model::klein4B), recommended);
    EXPECT_EQ(MemoryConfig::cacheLimitForResolution(512, 512, Zedu2Model::dev), static_cast<std::int64_t>(recommended * 1.5));
    install(9 * kGiB);  // the cap, 1 GiB, wins over 4 × 1.5 × 276 MiB
    EXPECT_EQ(MemoryConfig::cacheLimitForResolution(2048, 2048, Zedu2Model::dev), 1 * kGiB);
    // The cap is the installed memory minus 8 GiB, so it reaches 0 at 8 GiB and stays there at 4
    // GiB without turning negative.
    for (const std::int64_t small : {8 * kGiB, 4 * kGiB}) {
        install(small);
        EXPECT_EQ(MemoryConfig::cacheLimitForResolution(1024, 1024, Zedu2Model::klein9B), 0) << small;
    }
}

TEST_F(MemoryConfigTest, PhaseChecksCompareEstimatesWithAvailableMemory) {
    // 32 GiB installed leaves 24 available, the figure in the messages. The balanced preset misses
    // it in both phases, with 26 for text encoding and 40 for image generation, and each phase
    // gives its own advice.
    install(32 * kGiB);
    const auto& manager = Zedu2MemoryManager::shared();
    const auto eight_bit = manager.checkTextEncodingPhase(Zedu2QuantizationConfig::balanced);
    EXPECT_FALSE(eight_bit.isOk());
    EXPECT_EQ(eight_bit.message(),
              "Insufficient memory: need ~26GB, have ~24GB. Use a lower text encoder quantization (4-bit instead of 8-bit)");
    EXPECT_TRUE(manager.checkTextEncodingPhase(Zedu2QuantizationConfig::minimal).isOk());
    EXPECT_EQ(manager.checkTextEncodingPhase(Zedu2QuantizationConfig::minimal).message(), "Memory check passed");
    EXPECT_EQ(manager.checkImageGenerationPhase(Zedu2QuantizationConfig::balanced).message(),
              "Insufficient memory: need ~40GB, have ~24GB. Use qint8 transformer quantization or reduce image size");
    EXPECT_TRUE(manager.checkImageGenerationPhase(Zedu2QuantizationConfig::ultraMinimal).isOk());
    EXPECT_TRUE(manager.canRun(Zedu2QuantizationConfig::ultraMinimal));
    EXPECT_FALSE(manager.canRun({MistralQuantization::mlx6bit, TransformerQuantization::int4}));
    // The recommendation is minimal, although ultraMinimal can run here as well.
    EXPECT_EQ(manager.recommendedConfig(), Zedu2QuantizationConfig::minimal);

    // The bound is inclusive: 2048 × 2048 = 4,194,304 pixels still pass, and a single extra row
    // brings the warning.
    EXPECT_TRUE(manager.checkImageSize(2048, 2048).isOk());
    EXPECT_EQ(manager.checkImageSize(2048, 2049).message(), "Warning: Large image size may cause memory pressure");
}

// The memory figures differ from run to run, so only the fixed text around them and the overridden
// system size are compared.
TEST_F(MemoryConfigTest, SummaryReportsRuntimeAndProcessMemory) {
    install(16 * kGiB);
    const std::string summary = Zedu2MemoryManager::shared().memorySummary();
    EXPECT_TRUE(summary.starts_with("Memory Usage:\n  Metal GPU — active: ")) << summary;
    EXPECT_NE(summary.find(" MB\n  Process Resident: "), std::string::npos) << summary;
    EXPECT_TRUE(summary.ends_with(" MB | System RAM: 16 GB")) << summary;

    fixtures::OutputCapture out(1);
    // The order of the two lines shows that the cache is cleared before the cleanup is reported.
    Zedu2MemoryManager::shared().fullCleanup();
    EXPECT_EQ(out.finish(), "[Zedu2] GPU cache cleared\n[Zedu2] Full memory cleanup performed\n");
}

TEST(MemoryOptimizationConfigTest, RecommendationAndDescription) {
    // The rows mark where the presets change: 31 to 32 and 127 to 128. A size of 0 counts as very
    // little memory, while a negative one selects disabled. Pointers let the table refer to the
    // shared presets without copying them.
    const std::pair<int, const MemoryOptimizationConfig*> cases[] = {
        {-1, &MemoryOptimizationConfig::disabled},      {0, &MemoryOptimizationConfig::ultraLowMemory},
        {31, &MemoryOptimizationConfig::ultraLowMemory}, {32, &MemoryOptimizationConfig::aggressive},
        {64, &MemoryOptimizationConfig::moderate},       {127, &MemoryOptimizationConfig::light},
        {128, &MemoryOptimizationConfig::disabled},
    };
    for (const auto& [ram, preset] : cases) EXPECT_EQ(MemoryOptimizationConfig::recommended(ram), *preset) << ram;

    // A negative frequency is stored as 0, which means no periodic evaluation.
    EXPECT_EQ(MemoryOptimizationConfig(-3, false, true).evalFrequency, 0);
    // Clearing the cache does not count by itself: with frequency 0 and no evaluation between
    // phases the text still reads disabled.
    EXPECT_EQ(MemoryOptimizationConfig(0, true, false).description(), "MemoryOptimization(disabled)");
    EXPECT_EQ(MemoryOptimizationConfig::aggressive.description(),
              "MemoryOptimization(evalEvery: 4, clearCache: true, evalBetweenPhases: true)");
    EXPECT_EQ(MemoryOptimizationConfig(0, false, true).description(), "MemoryOptimization(evalBetweenPhases: true)");
}

TEST(CacheProfileTest, RawTexts) {
    // The raw text is "auto", not the constant's name, and the match is case-sensitive: "Auto"
    // gives an empty result.
    EXPECT_EQ(CacheProfile::fromRawValue("auto"), CacheProfile::automatic);
    EXPECT_FALSE(CacheProfile::fromRawValue("Auto"));
    EXPECT_EQ(CacheProfile(CacheProfile::balanced).description(), "Balanced - Good tradeoff");
}

}  // namespace memory_config_test
