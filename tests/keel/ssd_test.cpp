// The SSD streaming cache budget as functions of the working set and the
// model's bytes, on engine records whose backend is Metal (this build never
// starts one): the automatic plan, the split of a byte budget, the GLM full
// resident layers, the safe manual budget and the memory ballast.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/switches.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "keel/keel_engine.h"
#include "keel/keel_spans.h"
#include "keel/keel_ssd.h"
#include "keel_test_support.h"

namespace ssd_test {

using fixtures::KeelData;
using keel_test::OpenedModel;
using keel_test::stderrOf;

// The 64-bit type carries into products such as 100 * kGiB, which would overflow 32-bit
// arithmetic.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A Metal engine record streaming a model's experts: the file's weights bound
// under the active variant it validates as.
class StreamingEngine {
public:
    // The order is fixed: the file must exist before it is opened, and validation must select the
    // variant before the main layer count is read and the weights are bound.
    explicit StreamingEngine(const std::function<void(const std::filesystem::path&)>& write) {
        write(dir_ / "model.gguf");
        model_ = std::make_unique<OpenedModel>(dir_ / "model.gguf");
        config_validate_model(model_->get());
        engine_ = std::make_unique<keel_engine>();
        // This copies the model record only. Whatever its pointers refer to still belongs to the
        // opened model, which therefore has to outlive the engine.
        engine_->model = *model_->get();
        weights_bind(&engine_->weights, model_->get(), 0, weights_main_layer_count() - 1, true);
        engine_->backend = KEEL_BACKEND_METAL;
        engine_->ssd_streaming = true;
    }
    // Configuring a GLM byte budget writes this global, so it is cleared here to keep one test's
    // resident layers from changing the results of the next.
    ~StreamingEngine() { keel_glm_full_resident_layers = 0; }
    StreamingEngine(const StreamingEngine&) = delete;
    StreamingEngine& operator=(const StreamingEngine&) = delete;
    // The pointer is non-const even on a const object, which lets tests declare the engine const
    // and still edit fields of the record.
    keel_engine* operator->() const { return engine_.get(); }
    keel_engine* get() const { return engine_.get(); }

    // The query's result is ignored; when it writes nothing, the size stays 0.
    std::uint64_t expertBytes() const {
        std::uint64_t bytes = 0;
        keel_streaming_routed_expert_bytes(&engine_->weights, &bytes);
        return bytes;
    }
    // Multiplies the size of one expert by the variant's expert count for each layer and keeps the
    // maximum. Layers for which the query reports no routed experts are skipped. The counts come
    // from the global active variant, so this must be called before another model is validated.
    std::uint64_t largestLayerBytes() const {
        std::uint64_t largest = 0;
        for (std::uint32_t layer = 0; layer < keel_active_variant.n_layer; ++layer) {
            std::uint64_t bytes = 0;
            if (streaming_layer_routed_expert_bytes(&engine_->weights.layers[layer], &bytes))
                largest = std::max(largest, bytes * keel_active_variant.n_expert);
        }
        return largest;
    }

private:
    // Members are destroyed in reverse order: the engine first, then the model it borrows from,
    // and last the directory holding the file. Reordering them would break that.
    fixtures::TempDir dir_;
    std::unique_ptr<OpenedModel> model_;
    std::unique_ptr<keel_engine> engine_;
};

// The class can be neither copied nor moved, so this relies on the returned temporary being
// constructed directly in the caller's variable.
StreamingEngine realGlm() {
    return StreamingEngine(
        [](const auto& path) { fixtures::writeKeelGlm(path, fixtures::keelGlmGeometry(), KeelData::holes, false); });
}

StreamingEngine realFlash() {
    return StreamingEngine(
        [](const auto& path) { fixtures::writeKeelDsv4(path, fixtures::keelFlashGeometry(), KeelData::holes, false); });
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SsdBudget, ThePercentageSwitchTakesFiftyToNinetyFiveAndFallsBackToEighty) {
    const struct {
        const char* value;  // null: unset
        std::uint64_t percent;
        bool message;
    } cases[] = {{nullptr, 80, false}, {"", 80, false},  {"95", 95, false}, {"50", 50, false},
                 {"96", 80, true},     {"49", 80, true}, {"80x", 80, true}, {"-5", 80, true}};
    for (const auto& c : cases) {
        base::Switches s;
        if (c.value != nullptr) s.keel_ssd_auto_cache_pct = c.value;
        base::ScopedSwitches scoped(s);
        // A fatal assertion inside the lambda below leaves only the lambda. Zeroing the plan keeps
        // the later checks from reading indeterminate values.
        keel_ssd_auto_cache_plan_t plan{};
        const std::string err =
            stderrOf([&] { ASSERT_EQ(keel_ssd_auto_cache_plan(100 * kGiB, 0, kGiB, 0, &plan), 1); });
        EXPECT_EQ(plan.target, 100 * kGiB * c.percent / 100) << (c.value ? c.value : "unset");
        // The value is turned into a string only in cases that expect a message, so the null of
        // the unset case never reaches the std::string constructor.
        EXPECT_EQ(err, c.message ? "keel: invalid KEEL_SSD_AUTO_CACHE_PCT=" + std::string(c.value) +
                                       " (want 50..95); using default\n"
                                 : "");
    }
}

TEST(SsdBudget, ThePlanKeepsOneExpertWhenTheNonRoutedWeightsFillTheTarget) {
    keel_ssd_auto_cache_plan_t plan{};
    // Eighty percent of 100 GiB is 80 GiB, less than the 90 GiB of other weights. The budget stops
    // at 0 instead of wrapping around, yet one expert of 10 MiB is still planned.
    ASSERT_EQ(keel_ssd_auto_cache_plan(100 * kGiB, 90 * kGiB, 10 << 20, 0, &plan), 1);
    EXPECT_EQ(plan.target, 80 * kGiB);
    EXPECT_EQ(plan.cache_budget, 0u);
    EXPECT_EQ(plan.experts, 1u);
    EXPECT_EQ(plan.cache_bytes, 10u << 20);

    // 80 - 40 leaves 40 GiB, room for 40 experts of 1 GiB, which the maximum cuts to 16. A maximum
    // of 0, as in the other calls, sets no limit.
    ASSERT_EQ(keel_ssd_auto_cache_plan(100 * kGiB, 40 * kGiB, kGiB, 16, &plan), 1);
    EXPECT_EQ(plan.experts, 16u) << "held to the maximum";
    // Taking 80 percent of this working set by multiplying first would overflow 64 bits. The
    // expected target is the largest value itself, and the expert count is clamped to 32 bits.
    ASSERT_EQ(keel_ssd_auto_cache_plan(UINT64_MAX, 0, 1, 0, &plan), 1);
    EXPECT_EQ(plan.target, UINT64_MAX);
    EXPECT_EQ(plan.experts, UINT32_MAX);
    EXPECT_EQ(keel_ssd_auto_cache_plan(0, 0, 1, 0, &plan), 0);
    EXPECT_EQ(keel_ssd_auto_cache_plan(kGiB, 0, 0, 0, &plan), 0);
    EXPECT_EQ(keel_ssd_auto_cache_plan(kGiB, 0, 1, 0, nullptr), 0);

    EXPECT_EQ(keel_ssd_cache_experts_for_byte_budget(10, 3), 3u);
    // Unlike the plan, this division has no floor of one expert: a budget smaller than one expert
    // gives 0.
    EXPECT_EQ(keel_ssd_cache_experts_for_byte_budget(2, 3), 0u);
    EXPECT_EQ(keel_ssd_cache_experts_for_byte_budget(0, 3), 0u);
    EXPECT_EQ(keel_ssd_cache_experts_for_byte_budget(3, 0), 0u);
    // A count too large for 32 bits yields 0 here, where the automatic plan clamps to UINT32_MAX.
    EXPECT_EQ(keel_ssd_cache_experts_for_byte_budget(UINT64_MAX, 1), 0u);
}

TEST(SsdBudget, AGlmAutoPlanIsCutToTwelveGiBAndADeepSeekOneIsNot) {
    const StreamingEngine glm = realGlm();
    std::uint64_t non_routed = 0;
    ASSERT_EQ(weights_streaming_non_routed_bytes(&glm->weights, &non_routed), 1);
    const std::uint64_t size = glm.expertBytes();
    // One expert is 6488064 + 4128768 = 10616832 bytes. The check is fatal because the size is
    // used as a divisor below.
    ASSERT_EQ(size, 2u * 2048 * 1584 + 6144u * 672) << "IQ2_XXS gate and up, Q2_K down";
    // A working set whose 80 % leaves 20 GiB for experts.
    glm->machine.working_set_bytes = (non_routed + 20 * kGiB) / 80 * 100;
    const std::string err = stderrOf([&] { ASSERT_EQ(keel_engine_configure_streaming_auto_cache(glm.get()), 1); });
    // 12 GiB holds 1213 whole experts of 10616832 bytes. The byte count is then rewritten to 1213
    // * 10616832 = 12878217216, a little under the cap.
    EXPECT_EQ(glm->expert_cache_experts, 12 * kGiB / size);
    EXPECT_EQ(glm->ssd_cache_bytes, 12 * kGiB / size * size);
    EXPECT_TRUE(contains(err, "keel:   GLM graph auto cache capped at 12.00 GiB")) << err;
    EXPECT_TRUE(contains(err, "keel:   metal recommends ")) << err;

    const StreamingEngine flash = realFlash();
    ASSERT_EQ(weights_streaming_non_routed_bytes(&flash->weights, &non_routed), 1);
    // Dividing by 80 before multiplying by 100 avoids a larger intermediate product. It rounds
    // down, so 80 percent of the result is less than 80 bytes short of the intended sum.
    flash->machine.working_set_bytes = (non_routed + 20 * kGiB) / 80 * 100;
    const std::string flash_err =
        stderrOf([&] { ASSERT_EQ(keel_engine_configure_streaming_auto_cache(flash.get()), 1); });
    // Nearly the whole 20 GiB is kept. The comparison is with 19 GiB because the budget is rounded
    // down to whole experts.
    EXPECT_GT(flash->ssd_cache_bytes, 19 * kGiB);
    EXPECT_TRUE(contains(flash_err, "keel:   expert budget before prefill reserve: ")) << flash_err;

    // An explicit size or a non-Metal backend leaves the plan alone; no working set fails.
    const StreamingEngine again = realFlash();
    again->expert_cache_experts = 7;
    EXPECT_EQ(keel_engine_configure_streaming_auto_cache(again.get()), 1);
    EXPECT_EQ(again->expert_cache_experts, 7u);
    // Clearing the explicit count brings the automatic plan back into play. This engine was never
    // given a working set, so the call must fail and name the option to use.
    again->expert_cache_experts = 0;
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(keel_engine_configure_streaming_auto_cache(again.get()), 0); }),
              "keel: SSD streaming auto cache: recommended working set unavailable; set "
              "--ssd-streaming-cache-experts N or NGB explicitly\n");
}

TEST(SsdBudget, AByteBudgetHoldsBackTwoRoutedLayersForPrefill) {
    const StreamingEngine flash = realFlash();
    const std::uint64_t largest = flash.largestLayerBytes(), size = flash.expertBytes();
    // A budget equal to the reserve is already too small, since it would leave nothing for the
    // cache. Both figures in the message are therefore the same.
    flash->ssd_cache_bytes = 2 * largest;
    char want[256];
    std::snprintf(want, sizeof want,
                  "keel: --ssd-streaming-cache-experts byte budget %.2f GiB is too small: two routed prefill layers "
                  "need %.2f GiB\n",
                  static_cast<double>(2 * largest) / kGiB, static_cast<double>(2 * largest) / kGiB);
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(keel_engine_configure_streaming_cache_budget(flash.get()), 0); }), want);

    // After the reserve, five experts and one byte remain. The odd byte checks that the count is
    // rounded down and that the leftover is dropped from the stored budget.
    flash->ssd_cache_bytes = 2 * largest + 5 * size + 1;
    const std::string err = stderrOf([&] { ASSERT_EQ(keel_engine_configure_streaming_cache_budget(flash.get()), 1); });
    EXPECT_EQ(flash->ssd_prefill_reserve, 2 * largest);
    EXPECT_EQ(flash->expert_cache_experts, 5u);
    // The field changes meaning during the call: it goes in as the total budget and comes out as
    // the cache's share, with the reserve kept separately. Running the call again on this record
    // would subtract the reserve from the smaller figure.
    EXPECT_EQ(flash->ssd_cache_bytes, 5 * size);
    EXPECT_TRUE(contains(err, "keel: metal SSD streaming total expert budget ")) << err;
    EXPECT_EQ(keel_engine_streaming_transient_guard_bytes(flash.get()), 2 * largest + 5 * size);
}

TEST(SsdBudget, AGlmByteBudgetKeepsLeadingLayersFullyResident) {
    const StreamingEngine glm = realGlm();
    const std::uint64_t largest = glm.largestLayerBytes(), size = glm.expertBytes();
    const std::uint64_t budget = 40 * kGiB;
    glm->ssd_cache_bytes = budget;
    const std::string err = stderrOf([&] { ASSERT_EQ(keel_engine_configure_streaming_cache_budget(glm.get()), 1); });
    // A seventh of what the prefill reserve leaves, whole layers of 256 experts each.
    const std::uint32_t layers = static_cast<std::uint32_t>((budget - 2 * largest) / 7 / largest);
    ASSERT_GE(layers, 1u);
    EXPECT_EQ(glm->ssd_full_layers, layers);
    EXPECT_EQ(keel_glm_full_resident_layers, layers);
    EXPECT_EQ(glm->ssd_full_layer_bytes, layers * largest);
    // Full layers are paid for out of the same budget as the cache, after the reserve. With one
    // such layer, 34795945984 bytes are left, enough for 3277 experts.
    EXPECT_EQ(glm->expert_cache_experts, (budget - 2 * largest - layers * largest) / size);
    EXPECT_TRUE(contains(err, "keel: GLM SSD streaming full resident layers: " + std::to_string(layers) + " (")) << err;
    EXPECT_TRUE(contains(err, "auto)\n")) << err;

    std::uint64_t two = 0;
    ASSERT_EQ(keel_glm_streaming_resident_prefix_bytes(&glm->weights, 2, &two), 1);
    EXPECT_EQ(two, 2 * largest);
    // The second argument limits the number of layers and the third is the bytes to share out. A
    // seventh of 6 bytes is 0, so no layer fits.
    EXPECT_EQ(keel_glm_streaming_auto_full_layers(&glm->weights, 76, 6), 0u);
    EXPECT_EQ(keel_glm_streaming_auto_full_layers(&glm->weights, 2, 700 * kGiB), 2u) << "held to the supported prefix";
    // A seventh of 700 GiB would be 100 GiB, but the allowance stops at 10 GiB, which holds three
    // whole layers of 2717908992 bytes.
    EXPECT_EQ(keel_glm_streaming_auto_full_layers(&glm->weights, 76, 700 * kGiB), 10 * kGiB / largest)
        << "the 10 GiB allowance cap";
}

TEST(SsdBudget, FullLayersAreCappedToTheResidablePrefixAndIgnoredOutsideGlm) {
    auto g = fixtures::keelTinyGlmGeometry();
    g.expertTypes = {fixtures::GgmlType::Q8_0, fixtures::GgmlType::Q8_0};
    const StreamingEngine glm([&](const auto& path) { fixtures::writeKeelGlm(path, g, KeelData::seeded, false); });
    // The explicit flag marks the count as the user's choice, so the automatic seventh is not
    // used. This model supports no resident prefix, and the request for 10 is lowered to 0 with a
    // message, not treated as an error.
    glm->ssd_full_layers_explicit = true;
    glm->ssd_full_layers = 10;
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(keel_engine_configure_streaming_cache_budget(glm.get()), 1); }),
              "keel: GLM SSD streaming full resident layers capped from 10 to 0 supported routed prefix layers\n"
              "keel: GLM SSD streaming full resident layers: 0 (disabled by --ssd-streaming-full-layers 0)\n");
    EXPECT_EQ(glm->ssd_full_layers, 0u);

    const StreamingEngine flash = realFlash();
    flash->ssd_full_layers_explicit = true;
    flash->ssd_full_layers = 3;
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(keel_engine_configure_streaming_cache_budget(flash.get()), 1); }),
              "keel: --ssd-streaming-full-layers is currently supported only for GLM graph SSD streaming; ignoring\n");
    // Outside GLM the request is cleared as well as reported, so later sums cannot include layers
    // that were never made resident.
    EXPECT_EQ(flash->ssd_full_layers, 0u);
}

TEST(SsdBudget, TheSafeManualBudgetStaysUnderSevenEighthsOfTheWorkingSet) {
    // Seven eighths of 64 GiB is 56 GiB, which leaves half a GiB here. Rounding down to whole GiB
    // gives 0, and the floor raises it to 1.
    EXPECT_EQ(keel_streaming_safe_cache_bytes(64 * kGiB, 55 * kGiB + kGiB / 2), kGiB) << "0 after rounding: 1 GiB";
    // The five extra bytes leave just under 16 GiB, so rounding down gives 15.
    EXPECT_EQ(keel_streaming_safe_cache_bytes(64 * kGiB, 40 * kGiB + 5), 15 * kGiB);
    // The 60 GiB in use already exceed the 56 GiB limit. The subtraction must not wrap, and the 1
    // GiB floor applies again.
    EXPECT_EQ(keel_streaming_safe_cache_bytes(64 * kGiB, 60 * kGiB), kGiB);
    EXPECT_EQ(keel_streaming_safe_cache_bytes(0, 0), 0u) << "no working set";
    EXPECT_EQ(keel_streaming_safe_cache_bytes(UINT64_MAX, 0), UINT64_MAX / kGiB * kGiB);
}

TEST(SsdBudget, TheGlmStreamingGuardAppliesOnlyToGlmWithStreamingBytes) {
    const auto g = fixtures::keelTinyGlmGeometry();
    const StreamingEngine glm([&](const auto& path) { fixtures::writeKeelGlm(path, g, KeelData::seeded, false); });
    // The context of 8192 is over the model's 4096, yet this passes: with no streaming bytes to
    // guard, the function returns before looking at the context.
    EXPECT_EQ(keel_engine_glm_streaming_memory_guard(glm.get(), false, 0, 0, false, 8192), 1) << "no transient bytes";
    glm->ssd_cache_bytes = kGiB;
    EXPECT_EQ(
        stderrOf([&] { EXPECT_EQ(keel_engine_glm_streaming_memory_guard(glm.get(), false, 0, 0, false, 8192), 0); }),
        "keel: GLM context 8192 exceeds model context 4096\n");
    glm->machine.memory_bytes = 1024 * kGiB;
    // A context equal to the model's limit is allowed. The very large memory size leaves the
    // context as the only thing that could refuse.
    EXPECT_EQ(keel_engine_glm_streaming_memory_guard(glm.get(), false, 0, 0, false, 4096), 1);
    glm->machine.memory_bytes = 2 * kGiB;
    const std::string refused =
        stderrOf([&] { EXPECT_EQ(keel_engine_glm_streaming_memory_guard(glm.get(), false, 0, 0, false, 4096), 0); });
    EXPECT_TRUE(contains(refused, "after GLM streaming cache budget\n")) << refused;
    // Switching streaming off makes the guard pass again and the transient bytes 0, although the
    // cache size set above is still in the record.
    glm->ssd_streaming = false;
    EXPECT_EQ(keel_engine_glm_streaming_memory_guard(glm.get(), false, 0, 0, false, 8192), 1);
    EXPECT_EQ(keel_engine_streaming_transient_guard_bytes(glm.get()), 0u);
}

TEST(SsdBudget, TransientBytesSumTheCacheTheFullLayersAndTheReserve) {
    const StreamingEngine flash = realFlash();
    flash->expert_cache_experts = 3;
    flash->ssd_full_layer_bytes = 100;
    flash->ssd_prefill_reserve = 10;
    // No cache byte count is set, so the cache's share is worked out as three experts times their
    // size. The other two fields add 100 + 10.
    EXPECT_EQ(keel_engine_streaming_transient_guard_bytes(flash.get()), 3 * flash.expertBytes() + 110);
    // A stored byte count takes the place of the computed share. Adding 110 to it would pass the
    // 64-bit limit by 60, so the sum must stop at the maximum and not wrap to a small number.
    flash->ssd_cache_bytes = UINT64_MAX - 50;
    EXPECT_EQ(keel_engine_streaming_transient_guard_bytes(flash.get()), UINT64_MAX);
}

TEST(SsdBudget, TheBallastLocksNothingForZeroBytesAndLeavesNothingOnFailure) {
    keel_memory_ballast none{};
    EXPECT_EQ(keel_ssd_memory_lock_acquire(&none, 0), 1);
    EXPECT_EQ(none.address, nullptr);
    EXPECT_EQ(keel_ssd_memory_lock_acquire(nullptr, 4096), 0);
    // Releasing a ballast that holds no memory has to be harmless, so callers need not remember
    // whether anything was locked.
    keel_ssd_memory_lock_release(&none);

    keel_memory_ballast huge{};
    // This request is far beyond any process address space, so the mapping itself fails. The
    // record must then keep a null address, and the process must hold no locked memory.
    const std::string err = stderrOf([&] { EXPECT_EQ(keel_ssd_memory_lock_acquire(&huge, UINT64_MAX / 2), 0); });
    EXPECT_TRUE(contains(err, "keel: --simulate-used-memory mmap ")) << err;
    EXPECT_EQ(huge.address, nullptr);
    EXPECT_EQ(keel_test::lockedBytes(), 0u);
}

}  // namespace ssd_test
