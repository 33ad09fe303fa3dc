// The activation kernels (erf, sigmoid, SiLU, GELU) against double-precision
// formulas, on every instruction set, and through the array runtime on every
// float type, layout and thread count.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "mx/kernel_support.h"
#include "mx/nn.h"
#include "mx/ops.h"
#include "simd/simd.h"
#include "test_util.h"

namespace activations_test {

using mx::simd::Isa;
using Kernel = void (*)(const float* x, float* y, std::int64_t n);

constexpr float inf = std::numeric_limits<float>::infinity();

// Ties together the forms of one function that the tests compare: the kernel chosen from a given
// instruction set's table, a double-precision formula, and the array operation. The limits are
// stored separately because the formulas can fail at infinity: SiLU at minus infinity would
// compute -inf / inf, which is NaN.
struct Activation {
    const char* name;
    Kernel (*kernel)(const mx::simd::Kernels& k);
    double (*exact)(double x);
    float at_minus_inf, at_plus_inf;
    std::function<mx::array(const mx::array&)> op;
};

// GELU's formula uses erfc(-x/sqrt(2)) and not 1 + erf(x/sqrt(2)) because the sum cancels for
// negative x. At x = -10 the sum rounds to 0 in double precision, while erfc still gives about
// 1.5e-23.
const Activation activations[] = {
    {"erf", [](const mx::simd::Kernels& k) { return k.erf; }, [](double x) { return std::erf(x); }, -1.0f, 1.0f,
     [](const mx::array& a) { return mx::erf(a); }},
    {"sigmoid", [](const mx::simd::Kernels& k) { return k.sigmoid; }, [](double x) { return 1 / (1 + std::exp(-x)); },
     0.0f, 1.0f, [](const mx::array& a) { return mx::sigmoid(a); }},
    {"silu", [](const mx::simd::Kernels& k) { return k.silu; }, [](double x) { return x / (1 + std::exp(-x)); }, -0.0f,
     inf, [](const mx::array& a) { return mx::nn::silu(a); }},
    {"gelu", [](const mx::simd::Kernels& k) { return k.gelu; },
     [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }, -0.0f, inf,
     [](const mx::array& a) { return mx::nn::gelu(a); }},
};

// Sets for which kernels_for gives null are left out. Scalar is asked for first, so when present
// it is sets()[0], the reference for the others.
std::vector<const mx::simd::Kernels*> sets() {
    std::vector<const mx::simd::Kernels*> out;
    for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512})
        if (auto* k = mx::simd::kernels_for(isa)) out.push_back(k);
    return out;
}

// Distance in floats, counting across zero (+0 and -0 are one apart).
std::int64_t float_steps(float a, float b) {
    // Maps floats to integers in numeric order. Positive values keep their bits; negative ones
    // become minus the magnitude bits, minus one. So +0 is 0, -0 is -1 and the smallest negative
    // denormal is -2. The result is 64-bit because the distance between the two largest magnitudes
    // does not fit in 32 bits.
    auto ordered = [](float f) {
        const std::int32_t bits = std::bit_cast<std::int32_t>(f);
        return bits < 0 ? -std::int64_t(bits & 0x7fffffff) - 1 : std::int64_t(bits);
    };
    return std::abs(ordered(a) - ordered(b));
}

// Comparing bits tells -0 from +0 and lets identical NaNs match, neither of which float equality
// does.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * 4);
    return b;
}

// Every 4093rd finite float of each sign, every 61st between 1/4 and 16
// (where the kernels change method), denormals, the ends of the kernels'
// ranges and the largest magnitudes.
std::vector<float> finite_inputs() {
    std::vector<float> x;
    // 0x7f800000 is the pattern of infinity, so the loop stops at finite values. It yields about
    // 522,600 values of each sign, starting with both zeros.
    for (std::uint32_t b = 0; b < 0x7f800000u; b += 4093) x.push_back(std::bit_cast<float>(b)), x.push_back(-std::bit_cast<float>(b));
    // The range spans six doublings of 2^23 floats each, so a step of 61 gives about 825,000 more
    // values of each sign.
    for (std::uint32_t b = std::bit_cast<std::uint32_t>(0.25f); b < std::bit_cast<std::uint32_t>(16.0f); b += 61)
        x.push_back(std::bit_cast<float>(b)), x.push_back(-std::bit_cast<float>(b));
    for (float v : {0.0f, 1e-45f, 1e-40f, 1.17549435e-38f, 0.5f, 0.70710677f, 0.75f, 1.0606601f, 3.92f, 4.0f, 10.25f,
                    14.0f, 14.5f, 88.7f, 104.0f, 120.0f, 1e30f, std::numeric_limits<float>::max()})
        x.push_back(v), x.push_back(-v);
    return x;
}

// Accuracy is measured on the first set alone. The others must match it bit for bit, so the error
// bound carries over to them.
TEST(Activations, AreWithinThreeUlpAndIdenticalOnEveryInstructionSet) {
    ASSERT_GE(sets().size(), 2u) << "this machine has AVX2";
    const std::vector<float> x = finite_inputs();
    const auto n = static_cast<std::int64_t>(x.size());
    for (const Activation& a : activations) {
        SCOPED_TRACE(a.name);
        std::vector<float> want(x.size());
        a.kernel(*sets()[0])(x.data(), want.data(), n);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The reference is rounded to float first, so the three steps are counted between
            // representable floats.
            const float exact = static_cast<float>(a.exact(x[i]));
            ASSERT_LE(float_steps(want[i], exact), 3) << x[i] << " gives " << want[i] << ", exactly " << a.exact(x[i]);
        }
        for (const auto* set : sets()) {
            SCOPED_TRACE(set->name);
            std::vector<float> got(x.size());
            a.kernel(*set)(x.data(), got.data(), n);
            EXPECT_EQ(bits_of(got), bits_of(want));
        }
    }
}

TEST(Activations, GiveTheirLimitsAndKeepNaN) {
    // The checks below pick results by position, so this order must match the indices of y.
    const std::vector<float> x = {-inf, inf, std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f};
    for (const Activation& a : activations) {
        for (const auto* set : sets()) {
            SCOPED_TRACE(std::string(a.name) + " " + set->name);
            std::vector<float> y(x.size());
            a.kernel(*set)(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
            // Compared as bits because the sign of zero matters here: SiLU and GELU must give -0
            // and sigmoid +0.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(y[0]), std::bit_cast<std::uint32_t>(a.at_minus_inf));
            EXPECT_EQ(y[1], a.at_plus_inf);
            EXPECT_TRUE(std::isnan(y[2]));
            // Odd functions and those through the origin keep the sign of zero.
            if (a.exact(0.0) == 0.0) {
                // Sigmoid does not get here, since it is 0.5 at zero.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(y[3]), std::bit_cast<std::uint32_t>(-0.0f));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(y[4]), 0u);
            }
        }
    }
}

// Any length, in place or not, gives each value what the whole row gives it.
TEST(Activations, RaggedLengthsAndInPlaceCallsGiveTheWholeRowsValues) {
    std::vector<float> x(1031);
    // Values swing between -9 and 9, so both signs and the small and large ranges are mixed within
    // a row.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 0.37f) * 9.0f;
    for (const Activation& a : activations) {
        for (const auto* set : sets()) {
            SCOPED_TRACE(std::string(a.name) + " " + set->name);
            const Kernel f = a.kernel(*set);
            std::vector<float> whole(x.size());
            f(x.data(), whole.data(), static_cast<std::int64_t>(x.size()));
            // The lengths fall beside multiples of 8 and 16, the float counts of AVX2 and AVX-512
            // registers, so a remainder is left over. The longest ends at 3 + 1021 = 1024, inside
            // the 1031 values.
            for (std::int64_t len : {1, 7, 15, 17, 33, 1021}) {
                // Starting at index 3 moves each value to another place within a vector, which
                // exposes results that depend on the lane.
                std::vector<float> part(x.begin() + 3, x.begin() + 3 + len);
                // Input and output are one buffer, so a kernel that wrote a value before reading
                // it would fail.
                f(part.data(), part.data(), len);
                EXPECT_EQ(bits_of(part), bits_of(std::vector<float>(whole.begin() + 3, whole.begin() + 3 + len))) << len;
            }
        }
    }
}

// The runtime's operations take the kernels: float32 values get the kernel's
// bits whether contiguous or a transposed view and on one thread or all; 16-bit
// values get the rounding of the float32 result.
TEST(Activations, RuntimeOperationsGiveTheKernelsBitsOnEveryLayoutAndThreadCount) {
    const int rows = 37, cols = 129;
    std::vector<double> v = mx_test::random_values(rows * cols, -12, 12, false, 5);
    // Puts the infinities, zero and a float32 denormal in place of the first random values.
    v[0] = inf, v[1] = -inf, v[2] = 0.0, v[3] = 1e-40;
    const mx::array x = mx_test::make(v, {rows, cols}, mx::float32);
    const std::vector<float> xs(v.begin(), v.end());
    // The inner contiguous stores the transposed copy; transposing that gives x's shape over
    // column-major memory. Without it, the two transposes could simply cancel out.
    const mx::array xt = mx::transpose(mx::contiguous(mx::transpose(x)));  // x's values, column-major
    for (const Activation& a : activations) {
        SCOPED_TRACE(a.name);
        std::vector<float> want(xs.size());
        a.kernel(mx::simd::kernels())(xs.data(), want.data(), static_cast<std::int64_t>(xs.size()));
        for (int threads : {1, 0}) {
            mx::cpu::set_thread_count(threads);
            for (const mx::array& in : {x, xt}) {
                // The values travel through double, which holds every float32 exactly, so
                // converting back keeps the bits.
                const std::vector<double> got = mx_test::values(a.op(in));
                std::vector<float> gotf(got.begin(), got.end());
                EXPECT_EQ(bits_of(gotf), bits_of(want)) << threads << " threads";
            }
        }
        for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
            const mx::array h = mx::astype(x, t);
            // Reads the inputs back after rounding to 16 bits, so the direct kernel call starts
            // from what the operation sees. In float16, for example, 1e-40 has become 0.
            const std::vector<double> hv = mx_test::values(h);
            std::vector<float> hf(hv.begin(), hv.end()), hw(hf.size());
            a.kernel(mx::simd::kernels())(hf.data(), hw.data(), static_cast<std::int64_t>(hf.size()));
            const std::vector<double> got = mx_test::values(a.op(mx::transpose(mx::contiguous(mx::transpose(h)))));
            for (std::size_t i = 0; i < got.size(); ++i) {
                const double w = mx_test::stored(hw[i], t);
                // NaN is unequal to itself, so it needs its own check.
                if (std::isnan(w)) EXPECT_TRUE(std::isnan(got[i]));
                else ASSERT_EQ(got[i], w) << mx::dtype_name(t) << " at " << i;
            }
        }
    }
}

}  // namespace activations_test
