// The rotary tail on lavapipe: the four kernels give the same bits, the
// rotation follows keel's CPU rotation, and the inverse undoes it.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_rope.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_sources.h"
#include "keel/keel_variant.h"

namespace rope_test {

using keel_gpu_test::GpuTest;

// Rows are stored as tokens x heads x head_dim floats. The last `rot` floats of a head are rotated
// and the first head_dim - rot keep their values, so {33, 5, 96, 64} is 15,840 floats with a
// prefix of 32 in each head.
struct Shape {
    std::uint32_t tokens, heads, head_dim, rot;
};

// The rotary parameters of one kind of layer.
struct Rope {
    // `scale` is the reciprocal of the YaRN factor (1/16 for yarn), while CpuVariant below hands
    // the CPU the factor itself (16). `attn` comes to about 0.783 for yarn and is 1 for plain.
    float base, scale, ext, attn, beta_fast, beta_slow;
    std::uint32_t ctx;
};

// DeepSeek-V4's compressed layers (YaRN, base 160,000, factor 16) and its
// plain layers (base 10,000).
const Rope yarn{160000.0f, 1.0f / 16.0f, 1.0f, 1.0f / (1.0f + 0.1f * std::log(16.0f)), 32.0f, 1.0f, 65536};
// With `ext` at 0 the two betas and `ctx` have no effect on the result, so the values here just
// fill the call. InverseAfterForwardRestoresTheRows checks that by changing them.
const Rope plain{10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, 65536};

// The values stay within -2 and 2. The tolerance of the CPU comparison is worked out from that
// bound, so a wider range here needs a wider tolerance there.
std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& f : v) f = value(random);
    return v;
}

class RopeTest : public GpuTest {
protected:
    // Rotates `rows` of `shape` on the GPU with the variant the switches
    // pick, returning the rows and the kernel that ran.
    std::vector<float> rotate(const Shape& s, std::vector<float> rows, std::uint32_t pos0, const Rope& r, int inverse,
                              std::string* kernel = nullptr) {
        // `rows` was taken by value, so a test can rotate one input several times and still
        // compare with the untouched original. Sizes are in bytes, four to a float.
        keel_gpu_tensor x = keel_gpu_tensor_alloc(4 * rows.size());
        EXPECT_TRUE(keel_gpu_tensor_write(x, 0, rows.data(), 4 * rows.size()));
        std::vector<gpu::TracedDispatch> trace;
        // The trace pointer is global and points at a local vector, so it has to be cleared before
        // this method returns. The checks in between are EXPECTs, which record a failure and carry
        // on to the reset.
        gpu::dispatch_trace = &trace;
        EXPECT_EQ(keel_gpu_rope_tail_tensor(x, s.tokens, s.heads, s.head_dim, s.rot, pos0, r.ctx, inverse, r.base, r.scale, r.ext,
                                            r.attn, r.beta_fast, r.beta_slow),
                  1);
        gpu::dispatch_trace = nullptr;
        EXPECT_TRUE(keel_gpu_tensor_read(x, 0, rows.data(), 4 * rows.size()));
        keel_gpu_tensor_free(x);
        // Without a dispatch the name becomes empty, so the caller's comparison fails with a
        // readable message and front() is not called on an empty vector.
        if (kernel != nullptr) *kernel = trace.empty() ? "" : trace.front().kernel;
        return rows;
    }
    // A null argument removes its variable, and any string, even an empty one, sets it. The third
    // switch works the other way round from the first two: setting it turns the shared kernel off.
    void set_switches(const char* enable_pair, const char* enable_affine, const char* no_shared) {
        for (const auto& [name, on] : {std::pair{"KEEL_METAL_ENABLE_INPLACE_ROPE_PAIR", enable_pair},
                                       std::pair{"KEEL_METAL_ENABLE_AFFINE_ROPE_PAIR", enable_affine},
                                       std::pair{"KEEL_METAL_DISABLE_M3_SHARED_ROPE_COEFF", no_shared}}) {
            if (on != nullptr) {
                ::setenv(name, on, 1);
            } else {
                ::unsetenv(name);
            }
        }
        // The environment has to be complete before this call, because the switches are picked up
        // here and not when a rotation is encoded.
        reread_switches();
    }
    // Environment variables outlive a test, so they are removed here, while the base fixture is
    // still up, to keep a forced variant out of the next test.
    void TearDown() override {
        set_switches(nullptr, nullptr, nullptr);
        GpuTest::TearDown();
    }
};

// Widening the first factor makes the whole product std::size_t instead of 32 bits.
std::size_t count_of(const Shape& s) { return std::size_t{s.tokens} * s.heads * s.head_dim; }

TEST_F(RopeTest, GenericPairSharedAndAffineKernelsGiveTheSameBits) {
    start();
    struct Variant {
        const char* pair;
        const char* affine;
        const char* no_shared;
        const char* kernel;
    };
    // Presence is what counts: "0" switches a variant on too.
    const Variant variants[] = {
        {nullptr, nullptr, nullptr, "kernel_dsv4_rope_tail_f32"},
        {"0", nullptr, "", "kernel_dsv4_rope_tail_f32_inplace_pair"},
        {"", nullptr, nullptr, "kernel_dsv4_rope_tail_f32_inplace_pair_shared4"},
        {nullptr, "", nullptr, "kernel_dsv4_rope_tail_f32_inplace_pair_affine"},
    };
    // 33 tokens and 5 heads leave the shared kernel a part-filled group; the
    // second shape rotates whole heads (no prefix).
    for (const Shape s : {Shape{33, 5, 96, 64}, Shape{32, 4, 64, 64}}) {
        // The generic kernel runs first and its rows become the reference. The other three
        // variants start from this same input and have to match that reference bit for bit.
        const std::vector<float> input = seeded(count_of(s), 3);
        std::vector<float> first;
        for (const Variant& v : variants) {
            set_switches(v.pair, v.affine, v.no_shared);
            std::string kernel;
            const std::vector<float> got = rotate(s, input, 4000, yarn, 0, &kernel);
            EXPECT_EQ(kernel, v.kernel);
            if (first.empty()) {
                first = got;
                continue;
            }
            EXPECT_EQ(std::memcmp(got.data(), first.data(), 4 * got.size()), 0) << v.kernel << " head_dim " << s.head_dim;
        }
        // The position-free prefix keeps its bits.
        for (std::size_t row = 0; row < std::size_t{s.tokens} * s.heads; ++row) {
            // Checking the reference is enough, since the other variants were just compared with
            // it. For head_dim 96 this compares 32 floats per head; for head_dim 64 the length is
            // zero and the check passes trivially.
            EXPECT_EQ(std::memcmp(first.data() + row * s.head_dim, input.data() + row * s.head_dim, 4 * (s.head_dim - s.rot)), 0);
        }
    }
}

TEST_F(RopeTest, PositionsWrapInThirtyTwoBitsOnEveryPath) {
    start();
    // `two` holds 512 floats and `one` holds 256, so `second_row` is the second token of the same
    // input, ready to be rotated as a first token.
    const Shape two{2, 4, 64, 64}, one{1, 4, 64, 64};
    const std::vector<float> input = seeded(count_of(two), 5);
    const std::vector<float> second_row(input.begin() + count_of(one), input.end());
    for (const char* affine : {static_cast<const char*>(nullptr), ""}) {
        // The first pass leaves the switches unset and the second sets both the pair and the
        // affine one, so the wrap is tried on two ways of working out a position.
        set_switches(affine == nullptr ? nullptr : "", affine, nullptr);
        // Token 1 after 2,147,483,647 sits at -2,147,483,648 (0x80000000).
        const std::vector<float> wrapped = rotate(two, input, 2147483647u, plain, 0);
        const std::vector<float> alone = rotate(one, second_row, 0x80000000u, plain, 0);
        // Token 1 of the long run and the lone token started at the wrapped position share input
        // and position, so the bits must agree. Token 0 is not compared.
        EXPECT_EQ(std::memcmp(wrapped.data() + count_of(one), alone.data(), 4 * alone.size()), 0);
    }
}

// Lends the CPU code a two-layer model for the length of a scope. It overwrites process-wide
// globals, so the old values are saved before the body runs and put back by the destructor, also
// when a test leaves early.
class CpuVariant {
public:
    CpuVariant() : saved_(keel_active_variant), saved_ratio0_(keel_layer_compress_ratio[0]), saved_ratio1_(keel_layer_compress_ratio[1]) {
        keel_active_variant.arch = KEEL_ARCH_DEEPSEEK4;
        keel_active_variant.n_layer = 2;
        keel_active_variant.rope_freq_base = plain.base;
        keel_active_variant.compress_rope_freq_base = yarn.base;
        keel_active_variant.rope_scale_factor = 16.0f;
        keel_active_variant.yarn_beta_fast = yarn.beta_fast;
        keel_active_variant.yarn_beta_slow = yarn.beta_slow;
        keel_active_variant.n_ctx_orig = yarn.ctx;
        // A ratio of 0 makes layer 0 a plain layer and 4 makes layer 1 a compressed one. The test
        // below picks its GPU parameters by the same layer numbers.
        keel_layer_compress_ratio[0] = 0;
        keel_layer_compress_ratio[1] = 4;
    }
    ~CpuVariant() {
        keel_active_variant = saved_;
        keel_layer_compress_ratio[0] = saved_ratio0_;
        keel_layer_compress_ratio[1] = saved_ratio1_;
    }

private:
    keel_model_variant saved_;
    std::uint32_t saved_ratio0_, saved_ratio1_;
};

// The CPU raises a pair's angle by repeated multiplication with
// base^(-2/R) and the device takes one pow, and each takes the sine and
// cosine its own way: the fast pairs' angles (about the position) part by a
// few roundings, some 1e-7 of the angle, so a value (|x| <= 2) moves by at
// most 2 x 2e-7 x p at position p. Compared within that plus 1e-5.
TEST_F(RopeTest, RotationFollowsKeelsCpuRotationWithYarnAndPlainFrequencies) {
    start();
    const CpuVariant variant;
    const Shape s{7, 3, 192, 64};
    for (const std::uint32_t layer : {0u, 1u}) {
        for (const std::uint32_t pos0 : {0u, 1000u, 60000u}) {
            const Rope& r = layer == 1 ? yarn : plain;
            const std::vector<float> input = seeded(count_of(s), 11 + pos0);
            const std::vector<float> got = rotate(s, input, pos0, r, 0);
            std::vector<float> want = input;
            for (std::uint32_t t = 0; t < s.tokens; ++t) {
                // The CPU routine takes one token at a time, so the pointer moves by heads x
                // head_dim (576 floats) and the position by one, as the device does across the
                // tensor.
                rope_tail_layer_inplace(want.data() + std::size_t{t} * s.heads * s.head_dim, s.heads, s.head_dim, s.rot, pos0 + t, layer, false);
            }
            // For pos0 0 this is about 1.3e-5, and for pos0 60,000 about 0.024, nearly all of it
            // from the position term.
            const float tolerance = 2.0f * 2e-7f * static_cast<float>(pos0 + s.tokens) + 1e-5f;
            float worst = 0.0f;
            for (std::size_t i = 0; i < want.size(); ++i) worst = std::fmax(worst, std::fabs(got[i] - want[i]));
            EXPECT_LE(worst, tolerance) << "layer " << layer << " pos0 " << pos0;
        }
    }
}

TEST_F(RopeTest, InverseAfterForwardRestoresTheRows) {
    start();
    const Shape s{5, 2, 128, 64};
    const std::vector<float> input = seeded(count_of(s), 17);
    const std::vector<float> forward = rotate(s, input, 123, plain, 0);
    // The inverse needs the same first position and parameters as the forward pass, or the angles
    // would not cancel.
    const std::vector<float> back = rotate(s, forward, 123, plain, 1);
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(back[i], input[i], 4e-6f) << i;
    // Without YaRN the correction dimensions take no part.
    const Rope other_betas{plain.base, plain.scale, 0.0f, plain.attn, 8.0f, 0.5f, 4096};
    // `other_betas` differs from `plain` in both betas and the context length alone, so equal bits
    // show that none of the three is used while `ext` is 0.
    const std::vector<float> same = rotate(s, input, 123, other_betas, 0);
    EXPECT_EQ(std::memcmp(same.data(), forward.data(), 4 * same.size()), 0);
}

TEST_F(RopeTest, ZeroRotationLongPositionListsAndShortTensors) {
    start();
    // The tensor holds exactly 1,025 rows of 64 floats, which is room for the longest accepted
    // call below and one row short for the 1,026-token call.
    keel_gpu_tensor x = keel_gpu_tensor_alloc(4 * 1025 * 64);
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    // A zero rotation counts as success yet records no dispatch. An odd width, tried next, is
    // refused because values are rotated in pairs.
    EXPECT_EQ(keel_gpu_rope_tail_tensor(x, 3, 1, 64, 0, 0, 1, 0, 1e4f, 1, 0, 1, 32, 1), 1);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(keel_gpu_rope_tail_tensor(x, 3, 1, 64, 3, 0, 1, 0, 1e4f, 1, 0, 1, 32, 1), 0);  // odd
    // 1,024 positions go inline, 1,025 through a transient buffer.
    ASSERT_TRUE(keel_gpu_begin_commands());
    const std::uint64_t before = keel_gpu_transient_count();
    EXPECT_EQ(keel_gpu_rope_tail_tensor(x, 1024, 1, 64, 64, 0, 65536, 0, 1e4f, 1, 0, 1, 32, 1), 1);
    EXPECT_EQ(keel_gpu_transient_count(), before);
    EXPECT_EQ(keel_gpu_rope_tail_tensor(x, 1025, 1, 64, 64, 0, 65536, 0, 1e4f, 1, 0, 1, 32, 1), 1);
    EXPECT_EQ(keel_gpu_transient_count(), before + 1);
    ASSERT_TRUE(keel_gpu_end_commands());
    // The two accepted rotations are in the trace by now. Clearing it lets the later emptiness
    // check speak for the refused call alone.
    trace.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_rope_tail_tensor(x, 1026, 1, 64, 64, 0, 65536, 0, 1e4f, 1, 0, 1, 32, 1), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal RoPE received undersized activation buffer\n");
    EXPECT_TRUE(trace.empty());
    gpu::dispatch_trace = nullptr;
    keel_gpu_tensor_free(x);
}

TEST_F(RopeTest, DeviceNamesPickTheVariants) {
    start();
    struct Case {
        const char* device;
        Shape shape;
        const char* kernel;
    };
    // No switch is set here, so the device name, token count and prefix decide. An M3 goes from
    // affine at 1 token to pair at 5 and shared at 32, while an M5 is back on the generic kernel
    // at 2.
    const Case cases[] = {
        {"llvmpipe", {1, 4, 64, 64}, "kernel_dsv4_rope_tail_f32"},
        {"Apple M3 Max", {1, 4, 64, 64}, "kernel_dsv4_rope_tail_f32_inplace_pair_affine"},
        {"Apple M3 Max", {5, 4, 64, 64}, "kernel_dsv4_rope_tail_f32_inplace_pair"},
        {"Apple M3 Max", {32, 4, 64, 64}, "kernel_dsv4_rope_tail_f32_inplace_pair_shared4"},
        {"Apple M3 Max", {5, 4, 80, 64}, "kernel_dsv4_rope_tail_f32"},  // a prefix of 16: no pair kernel
        {"Apple M5", {1, 4, 64, 64}, "kernel_dsv4_rope_tail_f32_inplace_pair_affine"},
        {"Apple M5", {2, 4, 64, 64}, "kernel_dsv4_rope_tail_f32"},
    };
    for (const Case& c : cases) {
        keel_gpu_set_device_name_for_testing(c.device);
        std::string kernel;
        rotate(c.shape, seeded(count_of(c.shape), 1), 7, plain, 0, &kernel);
        EXPECT_EQ(kernel, c.kernel) << c.device << " " << c.shape.tokens << " tokens";
    }
}

// A library whose rotary source lacks the affine kernel.
TEST_F(RopeTest, AForcedAffineKernelThatIsMissingFailsTheRotation) {
    for (const keel_kernel_source& source : keel_kernel_sources) {
        std::string text = source.text;
        if (std::string(source.file_name) == "dsv4_rope.metal") {
            const std::size_t from = text.find("#ifdef KEEL_KERNEL_kernel_dsv4_rope_tail_f32_inplace_pair_affine");
            // Cuts from the #ifdef through the first #endif after it; the 6 is the length of
            // "#endif". The rest of the file is written out unchanged.
            text.erase(from, text.find("#endif", from) + 6 - from);
        }
        write(std::string("metal/") + source.file_name, text);
        ::unsetenv(source.variable);
    }
    // The list of required kernels is emptied before init, which is expected to succeed with the
    // affine kernel gone, so that the failure shows up at the rotation.
    keel_gpu_set_required_kernels_for_testing({});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(keel_gpu_init(), 1);
    ::testing::internal::GetCapturedStderr();
    const Shape s{1, 4, 64, 64};
    set_switches(nullptr, "", nullptr);
    keel_gpu_tensor x = keel_gpu_tensor_alloc(4 * count_of(s));
    ::testing::internal::CaptureStderr();
    // A forced kernel has no fallback: the call returns 0 instead of running another variant.
    EXPECT_EQ(keel_gpu_rope_tail_tensor(x, s.tokens, s.heads, s.head_dim, s.rot, 0, 65536, 0, 1e4f, 1, 0, 1, 32, 1), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("keel: forced affine-position RoPE pipeline is unavailable\n"), std::string::npos);
    // Turned off as well, the pair kernel runs instead.
    ::setenv("KEEL_METAL_DISABLE_M3_AFFINE_ROPE_PAIR", "", 1);
    // With the affine kernel both forced and disabled, the disabling switch wins. The pair kernel
    // then runs for one token although its own switch is not set.
    reread_switches();
    std::string kernel;
    rotate(s, seeded(count_of(s), 2), 0, plain, 0, &kernel);
    EXPECT_EQ(kernel, "kernel_dsv4_rope_tail_f32_inplace_pair");
    ::unsetenv("KEEL_METAL_DISABLE_M3_AFFINE_ROPE_PAIR");
    keel_gpu_tensor_free(x);
}

}  // namespace rope_test
