#include <gtest/gtest.h>

#include <cstdlib>

#include "keel/gpu/keel_gpu_switches.h"

namespace {

TEST(GpuSwitches, BooleanWordsAndOneWarning) {
    struct Case {
        const char* value;
        int expected;
    };
    const Case cases[] = {{" no ", 0}, {"OFF", 0}, {"false", 0}, {"0", 0}, {"", 1}, {"  ", 1}, {"Yes", 1}, {"on", 1}, {"1", 1}};
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        ::setenv("KEEL_METAL_HC_STABLE", c.value, 1);
        EXPECT_EQ(keel_gpu_env_bool("KEEL_METAL_HC_STABLE"), c.expected) << '"' << c.value << '"';
    }
    ::unsetenv("KEEL_METAL_HC_STABLE");
    EXPECT_EQ(keel_gpu_env_bool("KEEL_METAL_HC_STABLE"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    ::setenv("KEEL_METAL_HC_STABLE", " 2 ", 1);
    ::setenv("KEEL_METAL_KV_RAW_F32", "enable", 1);
    EXPECT_EQ(keel_gpu_env_bool("KEEL_METAL_HC_STABLE"), 1);
    EXPECT_EQ(keel_gpu_env_bool("KEEL_METAL_KV_RAW_F32"), 1);
    EXPECT_EQ(keel_gpu_env_bool("KEEL_METAL_HC_STABLE"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: invalid Metal boolean environment value KEEL_METAL_HC_STABLE=2; treating presence as enabled\n");
}

TEST(GpuSwitches, UnsignedBoundsAndDefaults) {
    struct Case {
        const char* value;
        std::uint64_t expected;
    };
    const Case cases[] = {{"1", 2}, {"9", 4}, {"3x", 2}, {" 3 ", 3}, {"+4", 4}, {"-1", 4}, {"", 2}, {"99999999999999999999", 2}};
    for (const Case& c : cases) {
        ::setenv("KEEL_METAL_Q8_MV_ROWS", c.value, 1);
        EXPECT_EQ(keel_gpu_env_u64("KEEL_METAL_Q8_MV_ROWS", 2, 2, 4), c.expected) << '"' << c.value << '"';
    }
    ::unsetenv("KEEL_METAL_Q8_MV_ROWS");
    EXPECT_EQ(keel_gpu_env_u64("KEEL_METAL_Q8_MV_ROWS", 2, 2, 4), 2u);
}

TEST(GpuSwitches, LayerLists) {
    struct Case {
        const char* list;
        std::uint32_t layer;
        int expected;
    };
    const Case cases[] = {{"7, x", 7, 1}, {"7, x", 8, 0}, {"3,10-12", 11, 1}, {"3,10-12", 13, 0}, {"12-10", 11, 0},
                          {" all ", 5, 1}, {"", 5, 1}, {"4 5", 5, 0}, {"4\t, 5", 5, 1}, {"4294967296", 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(keel_gpu_profile_layer_value_match(c.list, c.layer), c.expected) << '"' << c.list << "\" layer " << c.layer;
    }
    EXPECT_EQ(keel_gpu_profile_layer_value_match(nullptr, 3), 1);
}

TEST(GpuSwitches, StageProfilePairs) {
    ::unsetenv("KEEL_METAL_MOE_STAGE_PROFILE");
    ::unsetenv("KEEL_METAL_MOE_STAGE_PROFILE_LAYER");
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("KEEL_METAL_MOE_STAGE_PROFILE", "KEEL_METAL_MOE_STAGE_PROFILE_LAYER", 3), 0);
    ::setenv("KEEL_METAL_MOE_STAGE_PROFILE", "3,10-12", 1);
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("KEEL_METAL_MOE_STAGE_PROFILE", "KEEL_METAL_MOE_STAGE_PROFILE_LAYER", 10), 1);
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("KEEL_METAL_MOE_STAGE_PROFILE", "KEEL_METAL_MOE_STAGE_PROFILE_LAYER", 4), 0);
    ::setenv("KEEL_METAL_MOE_STAGE_PROFILE_LAYER", "4", 1);
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("KEEL_METAL_MOE_STAGE_PROFILE", "KEEL_METAL_MOE_STAGE_PROFILE_LAYER", 4), 1);
    ::setenv("KEEL_METAL_MOE_STAGE_PROFILE", "off", 1);
    EXPECT_EQ(keel_gpu_stage_profile_enabled_for_layer("KEEL_METAL_MOE_STAGE_PROFILE", "KEEL_METAL_MOE_STAGE_PROFILE_LAYER", 4), 0);
}

}  // namespace
