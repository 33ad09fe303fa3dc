/*
 * Runs element-wise GPU operations over small inputs and compares what is read back with values
 * computed on the CPU. Inputs and outputs live in Tensor wrappers that free their handle at the
 * end of the test. Operations either go through a public entry or are recorded by hand through an
 * encode callback, so both the entries' own checks and the row kernels' strides are exercised.
 * Single additions and products are compared exactly; results that involve exp, log, sqrt or
 * division go through a relative tolerance. Refusal tests point the global dispatch trace at a
 * local vector and must reset it before that vector goes away.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_row_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/cpu/keel_swiglu.h"

namespace elementwise_test {

using keel_gpu_test::GpuTest;

// The device's exp, log, sqrt and division against the C library's: a few
// units in the last place, relative, plus a floor for results near zero.
constexpr double device_tolerance = 4e-6;

// Owns one tensor handle for the length of a scope. The entries take the raw handle t, which stays
// owned here and is freed by the destructor.
struct Tensor {
    keel_gpu_tensor t;
    explicit Tensor(std::uint64_t bytes) : t(keel_gpu_tensor_alloc(bytes)) {}
    explicit Tensor(const std::vector<float>& values) : t(keel_gpu_tensor_alloc(4 * values.size())) {
        // EXPECT rather than ASSERT here and in get: a failed ASSERT returns without a value,
        // which a constructor or a function returning a vector cannot do. The test therefore goes
        // on after a failed transfer.
        EXPECT_TRUE(keel_gpu_tensor_write(t, 0, values.data(), 4 * values.size()));
    }
    ~Tensor() { keel_gpu_tensor_free(t); }
    std::vector<float> get(std::size_t n) const {
        std::vector<float> out(n);
        EXPECT_TRUE(keel_gpu_tensor_read(t, 0, out.data(), 4 * n));
        return out;
    }
};

// The generator is seeded explicitly, so a failure repeats with the same values on the next run.
// Operands of one test take different seeds, which keeps a mix-up of two sources visible.
std::vector<float> seeded(std::size_t n, unsigned seed, float scale) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = uniform(random);
    return v;
}

// The allowed error is relative plus the floor: a wanted 2.0 may be off by 8e-6, while a wanted 0
// has just the floor left. The sizes are asserted first because the loop indexes want by got's
// length. A failed ASSERT leaves this helper at the first bad value, but not the test that called
// it.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, const std::string& what, double floor = 1e-30) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], device_tolerance * std::fabs(want[i]) + floor) << what << " value " << i;
    }
}

const char* const elementwise_kernels[] = {"kernel_add2_f32",        "kernel_add3_f32",      "kernel_swiglu_flat_f32",
                                           "kernel_unary_f32_f32_4", "kernel_unary_f32_f32", "kernel_bin_fuse_f32_f32_f32",
                                           "kernel_sum_rows_f32_f32", "kernel_swiglu_f32"};

class Elementwise : public GpuTest {
protected:
    void SetUp() override {
        // The base set-up runs before the device is started. The names are passed one by one, so a
        // kernel added to the array also needs its index added here.
        GpuTest::SetUp();
        start_on({elementwise_kernels[0], elementwise_kernels[1], elementwise_kernels[2], elementwise_kernels[3], elementwise_kernels[4],
                  elementwise_kernels[5], elementwise_kernels[6], elementwise_kernels[7]});
    }
};

TEST_F(Elementwise, AnEntryCompletesAloneAndWaitsForTheBatchInside) {
    // 257 is prime and one past 256, so the values cannot divide evenly into groups of more than
    // one thread.
    const std::vector<float> a = seeded(257, 1, 3.0f);
    const std::vector<float> b = seeded(257, 2, 3.0f);
    Tensor ta(a), tb(b), out(4 * 257);
    std::vector<float> want(257);
    // Added in float, not double: a single F32 addition has one correctly rounded result, so the
    // comparison below can be exact.
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = a[i] + b[i];
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(out.t, 257, 0.0f));
    ASSERT_EQ(keel_gpu_add_tensor(out.t, ta.t, tb.t, 257), 1);
    EXPECT_EQ(out.get(257), want);

    // The call above left the right sums in out. Zeroing it again lets the next reads tell a
    // finished addition from a pending one.
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(out.t, 257, 0.0f));
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_EQ(keel_gpu_add_tensor(out.t, ta.t, tb.t, 257), 1);
    // Inside an open batch the addition is recorded but has not run, so the read still sees the
    // zeros. The sums appear after the batch ends.
    EXPECT_EQ(out.get(257), std::vector<float>(257, 0.0f));
    ASSERT_TRUE(keel_gpu_end_commands());
    EXPECT_EQ(out.get(257), want);

    // One element short: the line, and nothing recorded.
    Tensor short_b(4 * 256);
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    ::testing::internal::CaptureStderr();
    // 257 floats need 1,028 bytes and short_b has 1,024. The trace is on during the call, so a
    // dispatch made before the size check would show up in it.
    EXPECT_EQ(keel_gpu_add_tensor(out.t, ta.t, short_b.t, 257), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal tensor add received undersized buffers\n");
    gpu::dispatch_trace = nullptr;
    EXPECT_TRUE(trace.empty());
}

TEST_F(Elementwise, SumsAddInTheirOrder) {
    // The first column depends on the order: (1e8 - 1e8) + 1 is 1, but floats near 1e8 lie 8
    // apart, so -1e8 + 1 rounds back to -1e8 and adding the last two first would give 0.
    Tensor a(std::vector<float>{1e8f, 0.5f}), b(std::vector<float>{-1e8f, 0.25f}), c(std::vector<float>{1.0f, 1e-9f}), out(8);
    ASSERT_EQ(keel_gpu_add3_tensor(out.t, a.t, b.t, c.t, 2), 1);
    EXPECT_EQ(out.get(2), (std::vector<float>{1.0f, 0.75f + 1e-9f}));
    Tensor short_c(4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_add3_tensor(out.t, a.t, b.t, short_c.t, 2), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal tensor add3 received undersized buffers\n");
}

TEST_F(Elementwise, SwigluClampsOnlyPastItsLimitAndMatchesTheCpuForm) {
    const std::vector<float> gate = {10.0f, -3.0f, 0.5f, 6.9f, -20.0f};
    const std::vector<float> up = {-9.0f, 2.0f, 8.0f, 7.5f, 1.0f};
    Tensor g(gate), u(up), out(4 * 5);
    // The limit of 7 comes last because the check after the loop reads out as the final pass left
    // it.
    for (const float limit : {0.0f, 1e-7f, 7.0f}) {
        ASSERT_EQ(keel_gpu_swiglu_tensor(out.t, g.t, u.t, 5, limit, 1.0f), 1) << limit;
        std::vector<double> want(5);
        for (std::size_t i = 0; i < 5; ++i) want[i] = keel_swiglu(gate[i], up[i], limit);
        expect_close(out.get(5), want, "limit " + std::to_string(limit));
    }
    // Limit 7: a gate of 10 is 7 and an up of -9 is -7.
    const double clamped = 7.0 / (1.0 + std::exp(-7.0)) * -7.0;
    EXPECT_NEAR(out.get(1)[0], clamped, device_tolerance * std::fabs(clamped));
    ASSERT_EQ(keel_gpu_swiglu_tensor(out.t, g.t, u.t, 5, 0.0f, 0.5f), 1);
    // 45 is 0.5 * 10 * 9, the size of the expected value, so the tolerance stays relative at about
    // 1.8e-4.
    EXPECT_NEAR(out.get(1)[0], 0.5 * keel_swiglu(10.0f, -9.0f, 0.0f), device_tolerance * 45);
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    // A negative or infinite limit, and below it a NaN factor, must return 0 before anything is
    // dispatched.
    for (const float limit : {-1.0f, INFINITY}) EXPECT_EQ(keel_gpu_swiglu_tensor(out.t, g.t, u.t, 5, limit, 1.0f), 0) << limit;
    EXPECT_EQ(keel_gpu_swiglu_tensor(out.t, g.t, u.t, 5, 7.0f, NAN), 0);
    gpu::dispatch_trace = nullptr;
    EXPECT_TRUE(trace.empty());
}

// The row form reads each row at its own stride and start and strides its
// threads over rows wider than one group.
TEST_F(Elementwise, SwigluRowsReadEachRowAtItsStrideAndStart) {
    // Row lengths, starts and width all differ, so swapping any two reads the wrong values. Both
    // windows stay inside their rows: 4 + 300 is within 310 and 2 + 300 within 305.
    constexpr std::uint32_t rows = 3, width = 300, gate_row = 310, up_row = 305, i00 = 4, i10 = 2;
    constexpr float limit = 7.0f, alpha = 0.5f;
    const std::vector<float> gate = seeded(rows * gate_row, 3, 9.0f), up = seeded(rows * up_row, 4, 9.0f);
    Tensor g(gate), u(up), out(4 * rows * width);
    // Sent to the kernel as raw bytes, so field order and widths are part of the contract. Extents
    // count values and strides count bytes; each 64-bit stride is aligned to 8, which leaves four
    // bytes of padding after the 32-bit extent before it.
    struct {
        std::int32_t ne00;
        std::uint64_t nb01;
        std::int32_t ne10;
        std::uint64_t nb11;
        std::int32_t ne0;
        std::uint64_t nb1;
        std::int32_t i00, i10;
        float alpha, limit;
    } args{width, 4 * gate_row, width, 4 * up_row, width, 4 * width, i00, i10, alpha, limit};
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_swiglu_f32");
    ASSERT_NE(pipeline, nullptr);
    ASSERT_EQ(keel_gpu_encode_on_current("swiglu rows",
                                         [&](gpu::CommandBuffer& cb) {
                                             if (!cb.set_bytes(0, &args, sizeof args)) return false;
                                             keel_gpu_bind_tensor(cb, 1, g.t);
                                             keel_gpu_bind_tensor(cb, 2, u.t);
                                             keel_gpu_bind_tensor(cb, 3, out.t);
                                             // One group per row: three rows give three groups,
                                             // and the threads of a group share the 300 values of
                                             // its row.
                                             cb.dispatch(*pipeline, keel_gpu_fold_grid(rows), "swiglu rows");
                                             return true;
                                         }),
              1);
    std::vector<double> want(rows * width);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t i = 0; i < width; ++i) {
            // Row 1, value 0 reads gate[314] (310 + 4) and up[307] (305 + 2), but lands at 300,
            // because the output rows are packed without gaps.
            want[r * width + i] = alpha * keel_swiglu(gate[r * gate_row + i00 + i], up[r * up_row + i10 + i], limit);
        }
    }
    expect_close(out.get(rows * width), want, "swiglu rows", 1e-7);
}

TEST_F(Elementwise, UnaryRowsAgainstTheCLibrary) {
    struct Op {
        const char* variant;
        bool vec4;
        std::function<double(double)> ref;
        double floor;  // softplus rounds 1 + exp(x) to F32 before its log: up to an F32 unit of 1 off
    };
    const Op ops[] = {
        {"sigmoid", true, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 1e-30},
        {"silu", true, [](double x) { return x / (1.0 + std::exp(-x)); }, 1e-30},
        {"softplus", true, [](double x) { return x > 20 ? x : std::log1p(std::exp(x)); }, 1.2e-7},
        {"sqrt", true, [](double x) { return std::sqrt(std::fabs(x)); }, 1e-30},
        {"clamp", false, [](double x) { return std::clamp(x, -0.5, 2.0); }, 0},
    };
    // 4,100 values are 1,025 vectors of four, one more than the 1,024 threads a row gets at most,
    // so the wide case needs a thread to take a second vector. 100 values fit in 25 threads.
    for (const std::uint32_t width : {100u, 4100u}) {
        for (const std::uint32_t rows : {1u, 7u, 257u}) {
            std::vector<float> x = seeded(std::size_t{width} * rows, width + rows, 25.0f);
            // These two inputs sit on either side of the softplus reference's switch: 21 is
            // returned unchanged and checked exactly below, while 20 still goes through the
            // logarithm.
            x[0] = 21.0f;
            x[1] = 20.0f;
            Tensor src(x), dst(4ull * width * rows);
            for (const Op& op : ops) {
                std::vector<float> input = x;
                if (std::string(op.variant) == "sqrt") {
                    // The square root gets magnitudes, written over the shared source. The signed
                    // values are put back at the end of the pass, since the clamp that follows
                    // needs inputs below -0.5.
                    for (float& v : input) v = std::fabs(v);
                    ASSERT_TRUE(keel_gpu_tensor_write(src.t, 0, input.data(), 4 * input.size()));
                }
                const char* kernel = op.vec4 ? "kernel_unary_f32_f32_4" : "kernel_unary_f32_f32";
                ASSERT_EQ(keel_gpu_encode_on_current("test", [&](gpu::CommandBuffer& cb) {
                              // The bounds -0.5 and 2.0 go along with every variant, but among the
                              // references only clamp's uses them. They must equal the ones
                              // written in that reference.
                              return keel_gpu_encode_unary_f32_rows(&cb, keel_gpu_static_pipeline(kernel, op.variant), src.t->buffer, 0, dst.t->buffer,
                                                                    0, width, rows, -0.5f, 2.0f, op.vec4);
                          }),
                          1);
                std::vector<double> want(input.size());
                for (std::size_t i = 0; i < want.size(); ++i) want[i] = op.ref(input[i]);
                const std::vector<float> got = dst.get(want.size());
                expect_close(got, want, std::string(op.variant) + " " + std::to_string(width) + "x" + std::to_string(rows), op.floor);
                if (std::string(op.variant) == "softplus") EXPECT_EQ(got[0], 21.0f);
                if (std::string(op.variant) == "sqrt") ASSERT_TRUE(keel_gpu_tensor_write(src.t, 0, x.data(), 4 * x.size()));
            }
        }
    }
}

TEST_F(Elementwise, BinaryRowsBroadcastTheSecondSource) {
    constexpr std::int32_t width = 33;
    constexpr std::int32_t rows = 7;
    const std::vector<float> a = seeded(width * rows, 5, 4.0f);
    const std::vector<float> b = seeded(width * rows, 6, 4.0f);
    Tensor ta(a), tb(b), out(4 * width * rows);
    const std::uint64_t row = 4 * width;
    struct Case {
        const char* variant;
        std::int32_t ne10, ne11;  // the second source's extents
        std::function<float(float, float)> op;
    };
    const Case cases[] = {
        {"add", width, rows, [](float x, float y) { return x + y; }},
        {"mul", width, 1, [](float x, float y) { return x * y; }},  // one row for every row
        {"mul-scalar", 1, rows, [](float x, float y) { return x * y; }},
        {"div-row", 1, rows, [](float x, float y) { return x / y; }},
    };
    for (const Case& c : cases) {
        const std::uint64_t row1 = 4ull * c.ne10;
        // Extents and byte strides come in three sets: first source, second source, destination. A
        // full row is 132 bytes and seven rows are 924; for one value per row the second source
        // has a row stride of 4 and a plane of 28.
        keel_gpu_bin_args args{width, rows, 1, 1, 4, row, row * rows, row * rows, c.ne10, c.ne11, 1, 1, 4, row1, row1 * c.ne11, row1 * c.ne11,
                               width, rows, 1, 1, 4, row, row * rows, row * rows, 0, {}};
        ASSERT_EQ(keel_gpu_encode_on_current("test", [&](gpu::CommandBuffer& cb) {
                      return keel_gpu_encode_bin_f32_rows(&cb, keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", c.variant), args, ta.t->buffer, 0,
                                                          tb.t->buffer, 0, out.t->buffer, 0);
                  }),
                  1)
            << c.variant;
        const std::vector<float> got = out.get(width * rows);
        for (std::int32_t r = 0; r < rows; ++r) {
            for (std::int32_t i = 0; i < width; ++i) {
                // An extent of 1 repeats along its axis. With one row, r % 1 is 0 and each row
                // reads b[i]; with one value per row, row 3 reads b[3] for all 33 values.
                const float y = b[(r % c.ne11) * c.ne10 + (c.ne10 == 1 ? 0 : i)];
                const float want = c.op(a[r * width + i], y);
                if (std::string(c.variant) == "div-row") {
                    // Division gets the device tolerance; a single addition or product must match
                    // exactly.
                    ASSERT_NEAR(got[r * width + i], want, device_tolerance * std::fabs(want)) << c.variant;
                } else {
                    ASSERT_EQ(got[r * width + i], want) << c.variant << " " << r << " " << i;
                }
            }
        }
    }
}

TEST_F(GpuTest, SteeringRemovesTheDirection) {
    start_on({});
    constexpr std::uint32_t width = 100;
    constexpr std::uint32_t rows = 3;
    // Two directions are stored and the second is used, so an ignored row index would project
    // along the wrong one.
    std::vector<float> d = seeded(width * 2, 7, 1.0f);
    double norm = 0;
    for (std::uint32_t i = 0; i < width; ++i) norm += double(d[width + i]) * d[width + i];
    // The direction needs length 1: removing the full projection leaves a dot product of x.d * (1
    // - |d|^2), which is zero only for a unit d or an x already at right angles to it.
    for (std::uint32_t i = 0; i < width; ++i) d[width + i] = static_cast<float>(d[width + i] / std::sqrt(norm));
    const std::vector<float> x = seeded(width * rows, 8, 2.0f);
    Tensor tx(x), td(d);
    ASSERT_EQ(keel_gpu_directional_steering_project_tensor(tx.t, td.t, 1, width, rows, 1.0f), 1);
    const std::vector<float> got = tx.get(width * rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
        double dot = 0;
        for (std::uint32_t i = 0; i < width; ++i) dot += double(got[r * width + i]) * d[width + i];
        EXPECT_NEAR(dot, 0.0, 1e-5) << r;
    }
    // 796 bytes, while direction 1 ends at byte 800: the check must count the rows before the
    // chosen one too.
    Tensor one_row_short(4 * width * 2 - 4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_directional_steering_project_tensor(tx.t, one_row_short.t, 1, width, rows, 1.0f), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal directional steering received undersized buffers\n");
    EXPECT_EQ(keel_gpu_directional_steering_project_tensor(tx.t, td.t, 1, width, rows, 0.0f), 0);
}

}  // namespace elementwise_test
