/*
 * Checks how switch text becomes a value: boolean words, bounded unsigned numbers, layer lists and
 * the pairing of a stage profile switch with its layer switch. The tests pass the text straight to
 * the parsers, with null standing for an unset variable.
 */
#include <gtest/gtest.h>

#include "keel/gpu/keel_gpu_switches.h"

namespace switches_test {

TEST(GpuSwitches, BooleanWordsAndOneWarning) {
    struct Case {
        const char* value;
        int expected;
    };
    // Case and surrounding blanks are ignored, and empty text counts as enabled. Unset text gives
    // -1, so callers can tell it from an explicit 0.
    const Case cases[] = {{" no ", 0}, {"OFF", 0}, {"false", 0}, {"0", 0}, {"", 1}, {"  ", 1}, {"Yes", 1}, {"on", 1}, {"1", 1}};
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_word_switch("KEEL_METAL_HC_STABLE", c.value), c.expected) << '"' << c.value << '"';
    }
    EXPECT_EQ(keel_gpu_word_switch("KEEL_METAL_HC_STABLE", nullptr), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    // Unknown words enable the switch. Three such calls under two names print one warning, which
    // shows the trimmed value.
    EXPECT_EQ(keel_gpu_word_switch("KEEL_METAL_HC_STABLE", " 2 "), 1);
    EXPECT_EQ(keel_gpu_word_switch("KEEL_METAL_KV_RAW_F32", "enable"), 1);
    EXPECT_EQ(keel_gpu_word_switch("KEEL_METAL_HC_STABLE", " 2 "), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: invalid Metal boolean environment value KEEL_METAL_HC_STABLE=2; treating presence as enabled\n");
}

TEST(GpuSwitches, UnsignedBoundsAndDefaults) {
    struct Case {
        const char* value;
        std::uint64_t expected;
    };
    // Out-of-range numbers are clamped: 9 becomes 4. Trailing text and overflow give 2, while "-1"
    // ends at the upper bound.
    const Case cases[] = {{"1", 2}, {"9", 4}, {"3x", 2}, {" 3 ", 3}, {"+4", 4}, {"-1", 4}, {"", 2}, {"99999999999999999999", 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_text_u64(c.value, 2, 2, 4), c.expected) << '"' << c.value << '"';
    }
    EXPECT_EQ(keel_gpu_text_u64(nullptr, 2, 2, 4), 2u);
}

TEST(GpuSwitches, LayerLists) {
    struct Case {
        const char* list;
        std::uint32_t layer;
        int expected;
    };
    // A bad item does not spoil the others, ranges include both ends, and a reversed range matches
    // nothing. A space alone does not separate items, and 4294967296 must not wrap round to layer
    // 0.
    const Case cases[] = {{"7, x", 7, 1}, {"7, x", 8, 0}, {"3,10-12", 11, 1}, {"3,10-12", 13, 0}, {"12-10", 11, 0},
                          {" all ", 5, 1}, {"", 5, 1}, {"4 5", 5, 0}, {"4\t, 5", 5, 1}, {"4294967296", 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_profile_layer_value_match(c.list, c.layer), c.expected) << '"' << c.list << "\" layer " << c.layer;
    }
    EXPECT_EQ(keel_gpu_profile_layer_value_match(nullptr, 3), 1);
}

TEST(GpuSwitches, StageProfilePairs) {
    // The enable switch's text, then its layer switch's text (null: unset).
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer(nullptr, nullptr, 3), 0);
    // Without a layer switch the enable text itself serves as the layer list. A layer switch
    // replaces that list, but "off" still wins.
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("3,10-12", nullptr, 10), 1);
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("3,10-12", nullptr, 4), 0);
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("3,10-12", "4", 4), 1);
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("off", "4", 4), 0);
}

}  // namespace switches_test
