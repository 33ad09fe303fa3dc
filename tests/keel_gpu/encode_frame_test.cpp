/*
 * Checks the arithmetic that turns row and value counts into dispatch grids, thread counts and
 * byte sizes, mostly at the values where a rule changes. Further tests cover the choice of device
 * variants, the refusal when no device starts, and the point where index lists stop going inline.
 * The last test runs a chain of operations in child processes, one for each environment setting,
 * and requires their output files to be identical. The children keep device start-up and
 * environment changes out of the test process.
 */
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_row_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace encode_frame_test {

using keel_gpu_test::GpuTest;

TEST(GpuEncodeFrame, GridsFoldPastTheGroupLimit) {
    using Grid = std::array<std::uint32_t, 3>;
    // Zero rows keep a grid with a zero in it, so nothing is launched. One group past 65,535 adds
    // a whole second line, 131,070 groups for 65,536 rows, so a folded grid can hold more groups
    // than there are rows.
    EXPECT_EQ(keel_gpu_fold_grid(0), (Grid{1, 0, 1}));
    EXPECT_EQ(keel_gpu_fold_grid(65535), (Grid{65535, 1, 1}));
    EXPECT_EQ(keel_gpu_fold_grid(65536), (Grid{65535, 2, 1}));
    // Here the middle axis is taken by the 7, so the overflow goes to the third: 196,606 groups
    // need four layers of 65,535.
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
    // The linear rule stops at 256 threads even where the pipeline allows 1,024, and the full rule
    // uses the whole local size. Groups round up: 257 values at 64 threads take 5. An empty input
    // keeps one thread but has no groups.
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
    // A row is handled four values at a time: 4,100 values would want 1,025 threads, which is
    // capped at 1,024.
    EXPECT_EQ(keel_gpu_row_threads(4100), 1024u);
}

TEST(GpuEncodeFrame, ProductsThatPass64BitsAndShortTensors) {
    std::uint64_t bytes = 0;
    EXPECT_TRUE(keel_gpu_checked_product({4, 1025, 4100}, &bytes));
    EXPECT_EQ(bytes, 4u * 1025 * 4100);
    // 2^32 * 2^32 is 2^64, exactly one more than 64 bits can hold; a plain multiplication would
    // wrap to 0 and look like a tiny size.
    EXPECT_FALSE(keel_gpu_checked_product({std::uint64_t{1} << 32, std::uint64_t{1} << 32}, &bytes));
    // An empty range may start right at the end of the model, but not one byte beyond it.
    EXPECT_TRUE(keel_gpu_model_range_fits(100, 100, 0));
    EXPECT_FALSE(keel_gpu_model_range_fits(100, 100, 1));
    EXPECT_FALSE(keel_gpu_model_range_fits(100, 101, 0));
    EXPECT_FALSE(keel_gpu_tensors_hold({{nullptr, {1}}}));
}

TEST(GpuEncodeFrame, RowBytesOfTheQuantisedTypes) {
    struct Case {
        std::uint32_t type;
        std::uint64_t n;
        std::uint64_t bytes;  // 0: unsupported
    };
    // Q8_0 and Q4_0 round a row up to whole blocks of 32: 100 values take 4 blocks of 34 bytes and
    // 4,010 take 126 blocks of 18. Q4_K must come in full blocks of 256, so 4,000 is refused, and
    // so is a row of no values.
    const Case cases[] = {
        {keel_gguf_q8_0, 100, 4 * 34}, {keel_gguf_q4_0, 4010, 126 * 18}, {keel_gguf_q4_k, 512, 2 * 144},
        {keel_gguf_q4_k, 4000, 0},     {keel_gguf_q8_0, 0, 0},            {keel_gguf_q2_k, 256, 0},
        {keel_gguf_f16, 100, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t bytes = 0;
        EXPECT_EQ(keel_gpu_quant_row_bytes(c.type, c.n, &bytes), c.bytes != 0 ? 1 : 0) << c.type << " " << c.n;
        if (c.bytes != 0) {
            EXPECT_EQ(bytes, c.bytes) << c.type << " " << c.n;
        }
    }
}

TEST_F(GpuTest, DeviceVariantsFollowTheSwitchesThenTheName) {
    start();
    struct Case {
        const char* device;
        bool disabled, enabled, m5_too;
        keel_gpu_variant want;
    };
    // The disabling switch wins even when the enabling one is also set, and the enabling one
    // overrides any name. With neither set the name decides, and an M5 counts only if the caller
    // asks for it.
    const Case cases[] = {
        {"llvmpipe", false, false, true, keel_gpu_variant::off},  {"Apple M3 Max", false, false, false, keel_gpu_variant::preferred},
        {"Apple M5", false, false, false, keel_gpu_variant::off}, {"Apple M5", false, false, true, keel_gpu_variant::preferred},
        {"Apple M3", true, true, true, keel_gpu_variant::off},    {"llvmpipe", false, true, false, keel_gpu_variant::forced},
    };
    for (const Case& c : cases) {
        // Set before each query, because the variant is worked out from the name current at that
        // moment.
        keel_gpu_set_device_name_for_testing(c.device);
        EXPECT_EQ(keel_gpu_device_variant(c.disabled, c.enabled, c.m5_too), c.want) << c.device;
    }
}

TEST_F(GpuTest, EntriesReturn0WhenTheRuntimeCannotStart) {
    ::setenv("KEEL_GPU_DEVICE", "none", 1);
    reread_switches();
    // There is no buffer behind this tensor, so each entry has to stop at the missing device
    // before it uses one.
    KeelMetalTensor t{nullptr, 0, 1 << 20, 1};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_add_tensor(&t, &t, &t, 4), 0);
    EXPECT_EQ(keel_gpu_pack_slot_rows_f32_tensor(&t, &t, 1, 4, 1, 1), 0);
    EXPECT_EQ(keel_gpu_swiglu_tensor(&t, &t, &t, 4, 0.0f, 1.0f), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal device not available\nkeel: Metal device not available\nkeel: Metal device not available\n");
    ::unsetenv("KEEL_GPU_DEVICE");
}

TEST_F(GpuTest, HostIndexListsGoInlineUpTo1024ThenThroughATransientBuffer) {
    start();
    const std::vector<std::int32_t> ids(1025, 7);
    ASSERT_TRUE(keel_gpu_begin_commands());
    int must_commit = 1;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    const std::uint64_t before = keel_gpu_transient_count();
    // 1,024 ids are still bound inline and leave the transient count alone; one more id takes a
    // buffer and raises it by one.
    ASSERT_TRUE(keel_gpu_bind_host_ints(*cb, 2, ids.data(), 1024, "keel_test_ids"));
    EXPECT_EQ(keel_gpu_transient_count(), before);
    ASSERT_TRUE(keel_gpu_bind_host_ints(*cb, 2, ids.data(), 1025, "keel_test_ids"));
    EXPECT_EQ(keel_gpu_transient_count(), before + 1);
    ASSERT_TRUE(keel_gpu_end_commands());
}

// A chain of operations over seeded rows (sums, SwiGLU, sigmoid, the
// binary row form, steering, the row sum and the F16 conversion), run in
// this process; every output's bytes appended to `path`. 0 on success.
int run_chain(const std::filesystem::path& path) {
    // Keeps the start-up rows whose names the chain needs. The reduced list must be set before
    // keel_gpu_init, which is what starts the device.
    std::vector<keel_gpu_required_kernel> rows;
    for (const keel_gpu_required_kernel& row : keel_gpu_startup_kernels) {
        for (const char* name : {"kernel_add3_f32", "kernel_swiglu_flat_f32", "kernel_unary_f32_f32_4", "kernel_bin_fuse_f32_f32_f32",
                                 "kernel_sum_rows_f32_f32", "kernel_cpy_contig_f32_f16_4"}) {
            if (row.name == name) rows.push_back(row);
        }
    }
    keel_gpu_set_required_kernels_for_testing(rows);
    // Each stage that can fail has its own return value from 2 to 7, so the child's exit status
    // tells which one stopped.
    if (!keel_stage_kernel_sources() || keel_gpu_init() != 1) return 2;
    constexpr std::uint32_t width = 100;
    constexpr std::uint32_t n_rows = 257;
    constexpr std::uint32_t n = width * n_rows;
    std::mt19937 random(31);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<keel_gpu_tensor> in;
    for (int k = 0; k < 4; ++k) {
        std::vector<float> v(n);
        for (float& x : v) x = normal(random);
        in.push_back(keel_gpu_tensor_alloc(4 * n));
        if (keel_gpu_tensor_write(in.back(), 0, v.data(), 4 * n) != 1) return 3;
    }
    keel_gpu_tensor sum = keel_gpu_tensor_alloc(4 * n);
    keel_gpu_tensor glu = keel_gpu_tensor_alloc(4 * n);
    keel_gpu_tensor act = keel_gpu_tensor_alloc(4 * n);
    keel_gpu_tensor prod = keel_gpu_tensor_alloc(4 * n);
    keel_gpu_tensor totals = keel_gpu_tensor_alloc(4 * n_rows);
    keel_gpu_tensor half = keel_gpu_tensor_alloc(2 * n);
    const std::uint64_t row = 4 * width;
    // Divides row r of the first source by one value, entry r of the second: the second source is
    // one value wide and 257 rows high, with a row stride of 4 bytes.
    const keel_gpu_bin_args scale_rows{width, n_rows, 1, 1, 4, row, row * n_rows, row * n_rows, 1, n_rows, 1, 1, 4, 4, 4ull * n_rows, 4ull * n_rows,
                                       width, n_rows, 1, 1, 4, row, row * n_rows, row * n_rows, 0, {}};
    if (keel_gpu_begin_commands() != 1) return 4;
    // Order matters: the SwiGLU reads the sum before the steering rewrites it in place, whereas
    // the F16 conversion at the end of the chain reads the steered values.
    bool ok = keel_gpu_add3_tensor(sum, in[0], in[1], in[2], n) == 1 && keel_gpu_swiglu_tensor(glu, sum, in[3], n, 7.0f, 0.75f) == 1 &&
              keel_gpu_directional_steering_project_tensor(sum, in[3], 5, width, n_rows, 0.5f) == 1;
    ok = ok && keel_gpu_encode_on_current("chain", [&](gpu::CommandBuffer& cb) {
        // Each step up to the row sum reads what the one before it wrote, within a single batch,
        // so a step that ran too early would change the bytes.
        return keel_gpu_encode_unary_f32_rows(&cb, keel_gpu_static_pipeline("kernel_unary_f32_f32_4", "sigmoid"), glu->buffer, glu->offset, act->buffer,
                                              act->offset, width, n_rows, 0, 0, true) &&
               keel_gpu_encode_bin_f32_rows(&cb, keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "div-row"), scale_rows, act->buffer,
                                            act->offset, in[1]->buffer, in[1]->offset, prod->buffer, prod->offset) &&
               keel_gpu_encode_sum_rows_f32(&cb, prod->buffer, prod->offset, totals->buffer, totals->offset, width, n_rows) &&
               keel_gpu_encode_cpy_f32_f16_1d(&cb, sum->buffer, sum->offset, half->buffer, half->offset, n);
    });
    if (!ok || keel_gpu_end_commands() != 1) return 5;
    std::ofstream out(path, std::ios::binary);
    // The order in the file is fixed, so equal files mean equal tensors. Reading is left until the
    // batch has ended and the results exist.
    for (keel_gpu_tensor t : {sum, glu, act, prod, totals, half}) {
        std::string bytes(t->bytes, '\0');
        if (keel_gpu_tensor_read(t, 0, bytes.data(), t->bytes) != 1) return 6;
        out << bytes;
    }
    keel_gpu_cleanup();
    return out ? 0 : 7;
}

TEST_F(GpuTest, NeitherThePipelineLookupNorTheDevicesThreadsChangeABit) {
    const std::map<std::string, std::pair<const char*, const char*>> runs = {
        {"plain", {nullptr, nullptr}},
        {"through the cache", {"KEEL_METAL_DISABLE_HOT_PIPELINE_STATICS", "1"}},
        {"one device thread", {"LP_NUM_THREADS", "0"}},
        {"16 device threads", {"LP_NUM_THREADS", "16"}},
    };
    std::map<std::string, std::string> outputs;
    for (const auto& [what, variable] : runs) {
        const std::filesystem::path path = root_ / (what + ".bin");
        const keel_gpu_test::Child child = keel_gpu_test::run_child(root_, [&] {
            if (variable.first != nullptr) ::setenv(variable.first, variable.second, 1);
            // Built after setenv and alive while the chain runs, so the switches it holds include
            // the variable set just above.
            const base::ScopedSwitches switches(base::readSwitches(std::getenv));
            return run_chain(path);
        });
        ASSERT_EQ(child.status, 0) << what << ": " << child.err;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        outputs[what] = bytes.str();
        // Four outputs of 102,800 bytes alone pass this bound. Without it, runs that wrote nothing
        // would compare as equal.
        ASSERT_GT(outputs[what].size(), 100000u);
    }
    // Compared after all runs are done, since the map goes by key and "plain" is not first.
    // EXPECT_TRUE on the comparison keeps a mismatch from printing hundreds of kilobytes of binary
    // data.
    for (const auto& [what, bytes] : outputs) EXPECT_TRUE(bytes == outputs["plain"]) << what;
}

}  // namespace encode_frame_test
