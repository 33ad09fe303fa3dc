#include <array>
#include <cstdint>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

using keel_gpu_test::GpuTest;

TEST(GpuEncodeFrame, GridsFoldPastTheGroupLimit) {
    using Grid = std::array<std::uint32_t, 3>;
    EXPECT_EQ(keel_gpu_fold_grid(0), (Grid{1, 0, 1}));
    EXPECT_EQ(keel_gpu_fold_grid(65535), (Grid{65535, 1, 1}));
    EXPECT_EQ(keel_gpu_fold_grid(65536), (Grid{65535, 2, 1}));
    EXPECT_EQ(keel_gpu_fold_grid_z(3u * 65535 + 1, 7), (Grid{65535, 7, 4}));
}

TEST(GpuEncodeFrame, SizingRulesAtTheirBounds) {
    gpu::Pipeline wide;
    wide.local_size = {1024, 1, 1};
    gpu::Pipeline narrow;
    narrow.local_size = {64, 1, 1};
    struct Case {
        const gpu::Pipeline* pipeline;
        bool linear;
        std::uint64_t n;
        std::uint32_t threads;
        std::uint64_t groups;
    };
    const Case cases[] = {
        {&wide, true, 5, 5, 1},      {&wide, true, 257, 256, 2},     {&narrow, true, 257, 64, 5},
        {&wide, false, 5000, 1024, 5}, {&wide, false, 33, 33, 1}, {&narrow, false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        const keel_gpu_groups g = c.linear ? keel_gpu_linear_groups(*c.pipeline, c.n) : keel_gpu_full_groups(*c.pipeline, c.n);
        EXPECT_EQ(g.threads, c.threads) << c.n;
        EXPECT_EQ(g.groups, c.groups) << c.n;
    }
    EXPECT_EQ(keel_gpu_row_threads(100), 25u);
    EXPECT_EQ(keel_gpu_row_threads(4100), 1024u);
}

TEST(GpuEncodeFrame, ProductsThatPass64BitsAndShortTensors) {
    std::uint64_t bytes = 0;
    EXPECT_TRUE(keel_gpu_checked_product({4, 1025, 4100}, &bytes));
    EXPECT_EQ(bytes, 4u * 1025 * 4100);
    EXPECT_FALSE(keel_gpu_checked_product({std::uint64_t{1} << 32, std::uint64_t{1} << 32}, &bytes));
    EXPECT_TRUE(keel_gpu_model_range_fits(100, 100, 0));
    EXPECT_FALSE(keel_gpu_model_range_fits(100, 100, 1));
    EXPECT_FALSE(keel_gpu_model_range_fits(100, 101, 0));
    EXPECT_FALSE(keel_gpu_tensors_hold({{nullptr, {1}}}));
}

TEST_F(GpuTest, DeviceVariantsFollowTheSwitchesThenTheName) {
    start();
    struct Case {
        const char* device;
        bool disabled, enabled, m5_too;
        keel_gpu_variant want;
    };
    const Case cases[] = {
        {"llvmpipe", false, false, true, keel_gpu_variant::off},  {"Apple M3 Max", false, false, false, keel_gpu_variant::preferred},
        {"Apple M5", false, false, false, keel_gpu_variant::off}, {"Apple M5", false, false, true, keel_gpu_variant::preferred},
        {"Apple M3", true, true, true, keel_gpu_variant::off},    {"llvmpipe", false, true, false, keel_gpu_variant::forced},
    };
    for (const Case& c : cases) {
        keel_gpu_set_device_name_for_testing(c.device);
        EXPECT_EQ(keel_gpu_device_variant(c.disabled, c.enabled, c.m5_too), c.want) << c.device;
    }
}

TEST_F(GpuTest, HostIndexListsGoInlineUpTo1024ThenThroughATransientBuffer) {
    start();
    const std::vector<std::int32_t> ids(1025, 7);
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    const std::uint64_t before = keel_gpu_transient_count();
    ASSERT_TRUE(keel_gpu_bind_host_ints(*cb, 2, ids.data(), 1024, "keel_test_ids"));
    EXPECT_EQ(keel_gpu_transient_count(), before);
    ASSERT_TRUE(keel_gpu_bind_host_ints(*cb, 2, ids.data(), 1025, "keel_test_ids"));
    EXPECT_EQ(keel_gpu_transient_count(), before + 1);
    ASSERT_TRUE(keel_gpu_end_commands());
}

}  // namespace
