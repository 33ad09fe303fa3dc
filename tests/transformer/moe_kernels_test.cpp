// The expert kernels against plain float references over a sweep of shapes
// and thread counts, their preconditions, and the routing they share with
// the composed functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "array_checks.h"
#include "base/switches.h"
#include "fixtures/affine_quant.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/switches.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/moe_block.h"
#include "transformer/moe_kernels.h"

namespace moe_kernels_test {

using Vec = std::vector<float>;
using blockcheck::toFloats;

// Takes the value to 16 bits and back, so the result is a number bf16 can hold. The references
// call it wherever a kernel's running value would be stored in bf16.
float bf16(float v) { return fixtures::bf16ToFloat(fixtures::floatToBF16(v)); }
float round16(float v, mx::Dtype t) {
    return t == mx::bfloat16 ? bf16(v) : t == mx::float16 ? mx::f16_bits_to_float(mx::float_to_f16_bits(v)) : v;
}

// An expert stack [E, N, K] as arrays and the float values it stands for.
struct Stack {
    // mode is the number handed to the kernels: 0 for affine, 1 for nvfp4, 2 for mxfp4, 3 for
    // mxfp8. bits and group have to describe how w was packed, because the tests pass all three on
    // next to the arrays.
    int E, N, K, bits, group, mode;
    // biases is filled for affine stacks only; a microscaling stack leaves it default-constructed,
    // and the tests pass an empty argument or this array in its place.
    mx::array w, scales, biases;
    // Row-major over expert, row, column: row n of expert e starts at (e * N + n) * K.
    Vec values;  // [E, N, K]
};

// The quantizer sees the stack as one matrix of E * N rows, and the arrays then take their [E, N,
// ...] shape over the same row order. K has to be a multiple of group, and K * bits a multiple of
// 32, or the shapes below would not cover the data.
Stack affineStack(int E, int N, int K, int bits, int group, std::uint64_t seed) {
    Stack s{E, N, K, bits, group, 0};
    const Vec w = fixtures::seededFloats(seed, static_cast<std::size_t>(E) * N * K, 1.0f);
    const fixtures::AffineQuantized q = fixtures::quantizeAffine(w, static_cast<std::int64_t>(E) * N, K, bits, group);
    // The last axis counts 32-bit words, not weights: K 64 at 4 bits is 8 words per row, K 96 at 3
    // bits is 9.
    s.w = mx::array(q.packed.data(), {E, N, K * bits / 32}, mx::uint32);
    s.scales = mx::astype(mx::array(q.scales, {E, N, K / group}), mx::bfloat16);
    s.biases = mx::astype(mx::array(q.biases, {E, N, K / group}), mx::bfloat16);
    s.values = q.dequantized;
    return s;
}

// Microscaling stacks through the runtime's quantize; the runtime's
// dequantize gives the values.
Stack microStack(int E, int N, int K, const char* mode, std::uint64_t seed) {
    // The mode string settles the other parameters: nvfp4 gives 4 bits, group 16 and mode 1; mxfp4
    // gives 4 bits, group 32 and mode 2; mxfp8 gives 8 bits, group 32 and mode 3.
    const bool nv = std::string_view(mode) == "nvfp4";
    Stack s{E, N, K, std::string_view(mode) == "mxfp8" ? 8 : 4, nv ? 16 : 32, nv ? 1 : std::string_view(mode) == "mxfp4" ? 2 : 3};
    const mx::array w = blockcheck::randn({E, N, K}, mx::float32, seed);
    auto q = mx::quantize(w, s.group, s.bits, mode);
    s.w = q[0];
    s.scales = q[1];
    // The values are read back from the packed form, not taken from w, so the loss of quantizing
    // is in both the reference and the kernel's input and does not count as a kernel error.
    s.values = toFloats(mx::dequantize(q[0], q[1], std::nullopt, s.group, s.bits, mode, mx::float32));
    return s;
}

// y[s, n] = Σ_k x_s[k] · stack[inds[s], n, k], in double.
Vec reference(const Stack& s, const Vec& x, const std::vector<std::uint32_t>& inds, bool per_slot) {
    // The result is slot-major: y[s * N + n] belongs to slot s, which is the order toFloats gives
    // for a [slots, N] output.
    Vec y;
    for (std::size_t slot = 0; slot < inds.size(); ++slot)
        for (int n = 0; n < s.N; ++n) {
            // Summing in double keeps the reference's own rounding far below the 16-bit rounding
            // that the tolerances allow for.
            double acc = 0;
            const float* row = s.values.data() + (static_cast<std::size_t>(inds[slot]) * s.N + n) * s.K;
            // With per_slot every slot reads its own row of x; without it the offset stays 0 and
            // all slots share the one vector.
            const float* xs = x.data() + (per_slot ? slot * s.K : 0);
            for (int k = 0; k < s.K; ++k) acc += double(row[k]) * xs[k];
            y.push_back(static_cast<float>(acc));
        }
    return y;
}

// The largest absolute difference over the largest wanted magnitude, not a ratio per element, so
// an entry close to zero cannot blow up the result. For got {1, 0.02} and want {2, 0.01} it is 1 /
// 2 = 0.5.
double relErr(const Vec& got, const Vec& want) {
    EXPECT_EQ(got.size(), want.size());
    // The floor of 1e-6 keeps the division defined when want is empty or all zeros.
    double worst = 0, scale = 1e-6;
    // A size mismatch has already been recorded as a failure above; the second bound only keeps
    // the loop inside both vectors.
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        worst = std::max(worst, std::abs(double(got[i]) - want[i]));
        scale = std::max(scale, std::abs(double(want[i])));
    }
    return worst / scale;
}

mx::array indsOf(const std::vector<std::uint32_t>& v) {
    return mx::array(v.data(), {static_cast<int>(v.size())}, mx::uint32);
}

// Holds a thread count for one scope. The destructor also runs when an ASSERT returns early from
// the test, so a failing case does not leave its count to later tests. It passes 0 rather than the
// earlier count, so two of these should not be nested.
struct ThreadCount {
    explicit ThreadCount(int n) { mx::cpu::set_thread_count(n); }
    ~ThreadCount() { mx::cpu::set_thread_count(0); }
};

TEST(MoeGatherQmv, MatchesTheFloatProductOverShapesAndThreads) {
    struct Shape {
        int E, N, K, bits, group;
    };
    // Each K is a multiple of its group, as affineStack needs, and each N is a multiple of 8; the
    // gather kernel declines other row counts, as the down+reduce test checks with N 12.
    const Shape shapes[] = {{4, 8, 64, 4, 32}, {8, 24, 160, 4, 32}, {6, 64, 256, 8, 64},
                            {5, 16, 128, 2, 128}, {4, 72, 96, 8, 32},
                            // rows in several tasks per slot, the last one short
                            {4, 200, 1024, 4, 64}};
    // Out of order and with a gap, so a kernel that ignored the indices or returned experts in
    // ascending order would give wrong rows. The largest, 3, still fits the smallest stack of 4
    // experts.
    const std::vector<std::uint32_t> inds = {3, 0, 2};
    for (int threads : {1, 3, 16}) {
        const ThreadCount pool(threads);
        for (const Shape& sh : shapes) {
            const Stack s = affineStack(sh.E, sh.N, sh.K, sh.bits, sh.group, sh.N + sh.K);
            for (bool per_slot : {false, true})
                for (mx::Dtype t : {mx::bfloat16, mx::float16, mx::float32}) {
                    SCOPED_TRACE("N=" + std::to_string(sh.N) + " K=" + std::to_string(sh.K) + " bits=" +
                                 std::to_string(sh.bits) + " threads=" + std::to_string(threads) +
                                 (per_slot ? " per-slot" : ""));
                    // Per-slot input needs one row for each entry of inds, hence 3; shared input
                    // is one row that loses its leading axis below.
                    const int rows = per_slot ? 3 : 1;
                    mx::array x = mx::astype(blockcheck::randn({rows, sh.K}, mx::float32, 7), t);
                    if (!per_slot) x = mx::reshape(x, {sh.K});
                    auto y = transformer::gatherQmv(x, s.w, s.scales, s.biases, indsOf(inds), sh.bits, sh.group, 0, per_slot);
                    // Two separate checks: y is false on an error, *y is false when the kernel
                    // declined. Only after both may **y be read.
                    ASSERT_TRUE(y && *y);
                    EXPECT_EQ((*y)->dtype(), t);
                    EXPECT_EQ((*y)->shape(), (mx::Shape{3, sh.N}));
                    // The reference reads x after its cast to t, so the rounding of the input is
                    // the same on both sides and is not part of the measured error.
                    EXPECT_LT(relErr(toFloats(**y), reference(s, toFloats(x), inds, per_slot)), 1e-2);
                }
        }
        // nvfp4 has no biases and uses groups of 16, so it goes in with an empty bias argument and
        // mode 1. It does not depend on the shape table and runs once per thread count.
        const Stack nv = microStack(4, 16, 64, "nvfp4", 11);
        const mx::array x = mx::astype(blockcheck::randn({64}, mx::float32, 5), mx::bfloat16);
        auto y = transformer::gatherQmv(x, nv.w, nv.scales, {}, indsOf(inds), 4, 16, 1, false);
        ASSERT_TRUE(y && *y);
        EXPECT_LT(relErr(toFloats(**y), reference(nv, toFloats(x), inds, false)), 1e-2);
    }
}

// The fused gate+up+SwiGLU kernel: silu(gate) · up from the two products,
// each rounded to the activation type as separate products would be.
TEST(MoeGateUpKernel, MatchesSiluOfTheProducts) {
    for (int threads : {1, 3, 16}) {
        const ThreadCount pool(threads);
        for (auto [N, K, bits] : {std::tuple{8, 64, 4}, std::tuple{40, 96, 8}, std::tuple{64, 128, 2}}) {
            SCOPED_TRACE("N=" + std::to_string(N) + " threads=" + std::to_string(threads));
            // The seeds differ so that gate and up hold different weights. SiLU applies to one of
            // them only, so swapping the two stacks would change the result.
            const Stack g = affineStack(6, N, K, bits, 32, 1), u = affineStack(6, N, K, bits, 32, 2);
            const std::vector<std::uint32_t> inds = {5, 1};
            const mx::array x = mx::astype(blockcheck::randn({K}, mx::float32, 3), mx::bfloat16);
            auto y = transformer::gatherQmvGateUp(x, {g.w, g.scales, g.biases}, {u.w, u.scales, u.biases}, indsOf(inds),
                                                  bits, 32, 0);
            ASSERT_TRUE(y && *y);
            const Vec gate = reference(g, toFloats(x), inds, false), up = reference(u, toFloats(x), inds, false);
            Vec want(gate.size());
            // silu(g) is g times sigmoid(g), written as g / (1 + exp(-g)). A gate of 2 and an up
            // of 3 give 2 / 1.135 * 3, about 5.28.
            for (std::size_t i = 0; i < want.size(); ++i) want[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
            // Twice the bound used for a single product, since two rounded products go into each
            // value.
            EXPECT_LT(relErr(toFloats(**y), want), 2e-2);
        }
    }
}

// Down+reduce equals the per-slot products rounded to bf16, times their
// weights, summed in slot order with bf16 rounding at every step, exactly.
TEST(MoeDownReduceKernel, EqualsTheRoundedSlotSum) {
    for (int threads : {1, 3, 16}) {
        const ThreadCount pool(threads);
        // K and k are different things here: K is the input width, k the number of slots.
        for (auto [N, K, k] : {std::tuple{12, 64, 1}, std::tuple{64, 96, 3}, std::tuple{100, 32, 8},
                                    std::tuple{136, 2048, 3}}) {  // several row tasks per slot
            SCOPED_TRACE("N=" + std::to_string(N) + " k=" + std::to_string(k) + " threads=" + std::to_string(threads));
            const Stack d = affineStack(8, N, K, 4, 32, N);
            std::vector<std::uint32_t> inds(k);
            // 5 and 8 share no factor, so up to eight slots name eight different experts; k 8
            // gives 3, 0, 5, 2, 7, 4, 1, 6.
            for (int s = 0; s < k; ++s) inds[s] = static_cast<std::uint32_t>((s * 5 + 3) % 8);
            const mx::array x = mx::astype(blockcheck::randn({k, K}, mx::float32, 9), mx::bfloat16);
            // The absolute value makes the weights non-negative, as softmax and sigmoid weights
            // are. They are not normalised, so the kernel cannot rely on a sum of 1.
            const mx::array scores = mx::astype(mx::abs(blockcheck::randn({k}, mx::float32, 4)), mx::bfloat16);
            auto y = transformer::gatherQmvDownReduce(x, {d.w, d.scales, d.biases}, indsOf(inds), scores, 4, 32, 0);
            ASSERT_TRUE(y && *y);
            // The slot axis is summed away, which leaves one value per row.
            EXPECT_EQ((*y)->shape(), (mx::Shape{N}));
            // The per-slot products, rounded to bf16, from the float reference.
            const Vec slots = reference(d, toFloats(x), inds, true), w = toFloats(scores);
            Vec want(static_cast<std::size_t>(N));
            for (int n = 0; n < N; ++n) {
                float total = 0.0f;
                // Three roundings per slot: the product, the weighted product and the new total.
                // The order of slots matters: near 1.0 bf16 values lie 2^-7 apart, so a total of
                // 1.0 plus 2^-9 stays 1.0, while small terms added to each other first would
                // survive.
                for (int s = 0; s < k; ++s) total = bf16(total + bf16(bf16(slots[s * N + n]) * w[s]));
                want[n] = total;
            }
            // Each slot's product can differ from the double one in its last bf16 place.
            EXPECT_LT(relErr(toFloats(**y), want), 2e-2);
            // Against the gather kernel's own per-slot outputs the sum is exact.
            auto per_slot = transformer::gatherQmv(x, d.w, d.scales, d.biases, indsOf(inds), 4, 32, 0, true);
            // 12 and 100 both leave 4 here, so for them the comparison with the float reference
            // above is the only one; the exact check below runs for 64 and 136 rows.
            if (N % 8 != 0) {
                ASSERT_TRUE(per_slot);
                EXPECT_FALSE(*per_slot);  // N 12: down+reduce takes it, gather-QMV does not
                continue;
            }
            ASSERT_TRUE(per_slot && *per_slot);
            const Vec rows = toFloats(**per_slot);
            for (int n = 0; n < N; ++n) {
                float total = 0.0f;
                // The gather kernel's rows are already bf16, so the product needs no rounding of
                // its own and only two remain.
                for (int s = 0; s < k; ++s) total = bf16(total + bf16(rows[s * N + n] * w[s]));
                want[n] = total;
            }
            // Both sides take the same roundings in the same order, so equality is exact. A wider
            // accumulator or another slot order in the kernel would show up here and not in the
            // tolerance check.
            EXPECT_EQ(toFloats(**y), want);
        }
    }
}

// Gate+up and down+reduce in one launch give the bits of the two kernels
// one after the other: affine and nvfp4 stacks, bf16 and f16, one to eight
// slots, slots of several row tasks with a short last one, 1, 3 and 16
// threads. It declines where either kernel declines.
TEST(MoeGateUpDownKernel, EqualsGateUpThenDownReduce) {
    struct Shape {
        int E, I, H, k, bits, group;
    };
    const Shape shapes[] = {{6, 32, 64, 2, 4, 32}, {8, 64, 96, 3, 8, 32}, {8, 64, 128, 8, 2, 64},
                            {4, 224, 320, 1, 4, 32},    // down rows in tasks of 256 + 64
                            {8, 224, 1056, 5, 4, 32},   // gate rows 128 + 96, down rows 4 x 256 + 32
                            {8, 256, 2048, 8, 4, 64}};  // a decode step's 32 gate and 64 down tasks
    auto stacks = [](const Shape& sh, const char* mode) {
        if (mode) return std::array{microStack(sh.E, sh.I, sh.H, mode, 1), microStack(sh.E, sh.I, sh.H, mode, 2),
                                    microStack(sh.E, sh.H, sh.I, mode, 3)};
        // Three seeds, so that exchanging any two of the stacks alters the output.
        return std::array{affineStack(sh.E, sh.I, sh.H, sh.bits, sh.group, 1),
                          affineStack(sh.E, sh.I, sh.H, sh.bits, sh.group, 2),
                          affineStack(sh.E, sh.H, sh.I, sh.bits, sh.group, 3)};
    };
    auto expertStack = [](const Stack& st) { return transformer::ExpertStack{st.w, st.scales, st.biases}; };
    for (const char* mode : {static_cast<const char*>(nullptr), "nvfp4"})
        for (const Shape& sh : shapes) {
            // nvfp4 is a 4-bit format, so shapes with other bit widths are left to the affine
            // pass.
            if (mode && sh.bits != 4) continue;
            const auto [g, u, d] = stacks(sh, mode);
            std::vector<std::uint32_t> inds(sh.k);
            // The step of 3 gives distinct experts for every shape in the table: with 8 experts
            // and 8 slots 1, 4, 7, 2, 5, 0, 3, 6. With 6 experts it would repeat at the third
            // slot, but that shape has only two.
            for (int s = 0; s < sh.k; ++s) inds[s] = static_cast<std::uint32_t>((s * 3 + 1) % sh.E);
            for (int threads : {1, 3, 16}) {
                const ThreadCount pool(threads);
                for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
                    SCOPED_TRACE("I=" + std::to_string(sh.I) + " H=" + std::to_string(sh.H) + " k=" +
                                 std::to_string(sh.k) + " threads=" + std::to_string(threads) + (mode ? " nvfp4" : ""));
                    const mx::array x = mx::astype(blockcheck::randn({sh.H}, mx::float32, 5), t);
                    const mx::array scores = mx::astype(mx::abs(blockcheck::randn({sh.k}, mx::float32, 6)), t);
                    // A microscaling pass replaces the shape's group by 16, to match what
                    // microStack packed.
                    const int bits = mode ? 4 : sh.bits, group = mode ? 16 : sh.group, m = mode ? 1 : 0;
                    auto a = transformer::gatherQmvGateUp(x, expertStack(g), expertStack(u), indsOf(inds), bits, group, m);
                    ASSERT_TRUE(a && *a);
                    auto want = transformer::gatherQmvDownReduce(**a, expertStack(d), indsOf(inds), scores, bits, group, m);
                    ASSERT_TRUE(want && *want);
                    auto got = transformer::gatherQmvGateUpDownReduce(x, expertStack(g), expertStack(u), expertStack(d),
                                                                      indsOf(inds), scores, bits, group, m);
                    ASSERT_TRUE(got && *got);
                    EXPECT_EQ((*got)->dtype(), t);
                    EXPECT_EQ((*got)->shape(), (mx::Shape{sh.H}));
                    // Comparing bits is stricter than comparing floats, where 0.0 equals -0.0.
                    EXPECT_EQ(blockcheck::floatBits(**got), blockcheck::floatBits(**want));
                }
            }
    }
    // The declining cases use the smallest shape; its k of 2 matches the two indices and two
    // scores below.
    const Shape sh = shapes[0];
    const auto [g, u, d] = stacks(sh, nullptr);
    const std::vector<std::uint32_t> inds = {1, 4};
    const mx::array scores = mx::array({0.5f, 0.5f}, {2});
    auto fused = [&](const mx::array& x, const mx::array& w) {
        return transformer::gatherQmvGateUpDownReduce(x, expertStack(g), expertStack(u), expertStack(d), indsOf(inds), w,
                                                      sh.bits, sh.group, 0);
    };
    // True only for a successful result that holds no array. An error gives false, so a call that
    // fails does not pass as a declined one.
    auto declined = [](const base::Result<std::optional<mx::array>>& r) { return r && !*r; };
    const mx::array xf = blockcheck::randn({sh.H}, mx::float32, 1), xb = mx::astype(xf, mx::bfloat16);
    EXPECT_TRUE(declined(fused(xf, scores)));                                         // float32 activations
    EXPECT_TRUE(declined(fused(xb, scores)));                                         // scores of another type
    EXPECT_TRUE(declined(fused(mx::astype(blockcheck::randn({sh.I}, mx::float32, 1), mx::bfloat16),
                               mx::astype(scores, mx::bfloat16))));                   // x of another width
    // The joint kernel has to decline when either of its two halves is switched off. Each override
    // ends with its loop pass, so the second switch is tested with the first one restored.
    for (const char* name : {"VANTOR_MOE_GATEUP_FUSED", "VANTOR_MOE_DOWN_REDUCE_FUSED"}) {
        const base::ScopedSwitches off(fixtures::switchesWith(name, "0"));
        EXPECT_TRUE(declined(fused(xb, mx::astype(scores, mx::bfloat16)))) << name;
    }
    // The same arguments with both overrides gone, which ties the two declines above to the
    // switches and not to the input.
    EXPECT_FALSE(declined(fused(xb, mx::astype(scores, mx::bfloat16))));
}

// Preconditions: a declined call returns no array and no error.
TEST(MoeKernels, DeclineWhatTheyCannotTake) {
    // A stack the gather kernel takes; most cases below change one property of the call and expect
    // it to be declined.
    const Stack a = affineStack(4, 16, 64, 4, 32, 1);
    const std::vector<std::uint32_t> inds = {1, 2};
    const mx::array xb = mx::astype(blockcheck::randn({64}, mx::float32, 1), mx::bfloat16);
    const mx::array xf = blockcheck::randn({64}, mx::float32, 1);
    // Down+reduce takes one input row per slot, so this has two rows for the two indices; only its
    // float32 type is out of bounds.
    const mx::array rows_f = blockcheck::randn({2, 64}, mx::float32, 2);
    const mx::array scores_f = mx::array({0.5f, 0.5f}, {2});
    auto declined = [](const base::Result<std::optional<mx::array>>& r) { return r && !*r; };
    auto taken = [](const base::Result<std::optional<mx::array>>& r) { return r && *r; };
    // float32 activations: the plain gather takes them, the fused kernels do not.
    EXPECT_TRUE(taken(transformer::gatherQmv(xf, a.w, a.scales, a.biases, indsOf(inds), 4, 32, 0, false)));
    EXPECT_TRUE(declined(transformer::gatherQmvGateUp(xf, {a.w, a.scales, a.biases}, {a.w, a.scales, a.biases},
                                                      indsOf(inds), 4, 32, 0)));
    EXPECT_TRUE(declined(transformer::gatherQmvDownReduce(rows_f, {a.w, a.scales, a.biases}, indsOf(inds), scores_f, 4,
                                                          32, 0)));
    // Microscaling stacks other than nvfp4, affine without biases, 3-bit, and
    // an input of another width.
    for (const char* mode : {"mxfp4", "mxfp8"}) {
        const Stack m = microStack(4, 16, 64, mode, 3);
        EXPECT_TRUE(declined(transformer::gatherQmv(xb, m.w, m.scales, {}, indsOf(inds), m.bits, m.group, m.mode, false)))
            << mode;
    }
    EXPECT_TRUE(declined(transformer::gatherQmv(xb, a.w, a.scales, {}, indsOf(inds), 4, 32, 0, false)));
    const Stack three = affineStack(4, 16, 96, 3, 32, 2);
    // Width 96 serves twice: it fits the 3-bit stack, where only the bit width is wrong, and then
    // is too wide for the 64 columns of the first stack.
    const mx::array x96 = mx::astype(blockcheck::randn({96}, mx::float32, 1), mx::bfloat16);
    EXPECT_TRUE(declined(transformer::gatherQmv(x96, three.w, three.scales, three.biases, indsOf(inds), 3, 32, 0, false)));
    EXPECT_TRUE(declined(transformer::gatherQmv(x96, a.w, a.scales, a.biases, indsOf(inds), 4, 32, 0, false)));
    // The switch turns every gather kernel off.
    const base::ScopedSwitches off(fixtures::switchesWith("VANTOR_MOE_GATHER_QMV_OFF", ""));
    EXPECT_TRUE(declined(transformer::gatherQmv(xb, a.w, a.scales, a.biases, indsOf(inds), 4, 32, 0, false)));
}

// ---------------------------------------------------------------- routing

// The kernel's routing as (ids, weights) rows, and the composed routing's
// rows sorted by weight (its slot order is unspecified).
struct Routed {
    // ids and weights are parallel: entry s of both belongs to slot s.
    std::vector<std::uint32_t> ids;
    Vec weights;
};
// Picks one row out of flattened [rows, k] arrays; row 1 with k 2 reads entries 2 and 3. Expert
// ids pass through float without loss, since float holds integers exactly up to 2^24.
Routed rowOf(const mx::array& inds, const mx::array& weights, int row, int k) {
    const Vec w = toFloats(weights), i = toFloats(inds);
    Routed r;
    for (int s = 0; s < k; ++s) r.ids.push_back(static_cast<std::uint32_t>(i[row * k + s])), r.weights.push_back(w[row * k + s]);
    return r;
}
Routed sortedByWeight(Routed r) {
    // A permutation is sorted instead of the weights, so that each id moves together with its
    // weight.
    std::vector<std::size_t> order(r.ids.size());
    std::iota(order.begin(), order.end(), 0);
    // Heaviest first, equal weights by lower id: ids {7, 1, 4} with weights {0.2, 0.5, 0.2} become
    // {1, 4, 7}. Without the second rule, weights that round to the same bf16 value would leave
    // the order to the input.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return r.weights[a] > r.weights[b] || (r.weights[a] == r.weights[b] && r.ids[a] < r.ids[b]);
    });
    Routed out;
    for (std::size_t o : order) out.ids.push_back(r.ids[o]), out.weights.push_back(r.weights[o]);
    return out;
}

TEST(MoeRouter, KernelAndComposedRoutingAgree) {
    // The composed softmax routing takes neither normalize nor scale, so its rows keep true and
    // 1.0, the settings under which both paths compute the same weights.
    struct Case {
        int E, k, rows;
        transformer::RouterVariant variant;
        bool normalize;
        float scale;
    };
    using V = transformer::RouterVariant;
    const Case cases[] = {{8, 2, 3, V::softmax, true, 1.0f},        {20, 4, 1, V::softmax, true, 1.0f},
                          {300, 8, 2, V::softmax, true, 1.0f},      {64, 8, 2, V::sigmoid_bias, true, 2.5f},
                          {64, 8, 2, V::sigmoid_bias, false, 2.5f}, {16, 1, 2, V::sigmoid_bias, true, 1.5f},
                          {2048, 32, 1, V::softmax, true, 1.0f}};
    for (int threads : {1, 3, 16}) {
        const ThreadCount pool(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE("E=" + std::to_string(c.E) + " k=" + std::to_string(c.k) + " threads=" + std::to_string(threads));
            const bool sigmoid = c.variant == V::sigmoid_bias;
            const mx::array logits = mx::astype(blockcheck::randn({c.rows, c.E}, mx::float32, c.E + c.k, 2.0f), mx::bfloat16);
            // Only the sigmoid variant has a bias; the softmax variant gets an empty array.
            const mx::array bias = sigmoid ? blockcheck::randn({c.E}, mx::float32, 5, 0.3f) : mx::array();
            const mx::Dtype out = sigmoid ? mx::bfloat16 : logits.dtype();
            auto fused = transformer::moeRouterTopK(logits, bias, c.k, c.variant, c.normalize, out, c.scale);
            ASSERT_TRUE(fused && *fused);
            auto composed = sigmoid ? transformer::hy3RoutingChain(logits, bias, c.k, c.normalize, c.scale)
                                    : transformer::moeRoutingUncompiled(logits, c.k);
            ASSERT_TRUE(composed);
            // Experts are chosen row by row, so each row is compared by itself.
            for (int r = 0; r < c.rows; ++r) {
                const Routed a = rowOf((*fused)->inds, (*fused)->scores, r, c.k);
                const Routed b = sortedByWeight(rowOf(composed->indices, composed->weights, r, c.k));
                // Both sides go through the same sort, so this compares which experts were chosen,
                // not the slots they landed in.
                EXPECT_EQ(sortedByWeight(a).ids, b.ids) << r;
                // The kernel rounds the running total after every slot, as
                // the runtime's reduction of 16-bit rows does.
                EXPECT_LT(relErr(sortedByWeight(a).weights, b.weights), 2e-2) << r;
            }
        }
    }
    EXPECT_EQ(transformer::moeRouterThreadgroup(20), 32);
    EXPECT_EQ(transformer::moeRouterThreadgroup(300), 256);
}

TEST(MoeRouter, TiesGoToTheLowerExpert) {
    // Experts 1 and 3 tie at 2.0. All five values are exact in bf16, so the cast cannot break the
    // tie, and with k 1 the choice must fall on 1.
    const mx::array logits = mx::astype(mx::array({0.5f, 2.0f, -1.0f, 2.0f, 1.0f}, {1, 5}), mx::bfloat16);
    auto fused = transformer::moeRouterTopK(logits, {}, 1, transformer::RouterVariant::softmax, true, mx::bfloat16, 1.0f);
    ASSERT_TRUE(fused && *fused);
    EXPECT_EQ(toFloats((*fused)->inds), Vec{1.0f});
    auto composed = transformer::moeRoutingUncompiled(logits, 1);
    ASSERT_TRUE(composed);
    EXPECT_EQ(toFloats(composed->indices), Vec{1.0f});
    // A zero bias adds nothing to either expert and so keeps the tie in the sigmoid variant.
    const mx::array zero_bias = mx::zeros({5}, mx::float32);
    auto sig = transformer::moeRouterTopK(logits, zero_bias, 2, transformer::RouterVariant::sigmoid_bias, true,
                                          mx::bfloat16, 1.0f);
    ASSERT_TRUE(sig && *sig);
    // With k 2 both tied experts are chosen, and the unsorted comparison also fixes the kernel's
    // slot order: the lower id first.
    EXPECT_EQ(toFloats((*sig)->inds), (Vec{1.0f, 3.0f}));
}

// Sigmoid routing: unnormalised weights are the raw sigmoid times the scale
// in bf16, and a single expert is never normalised.
TEST(MoeRouter, SigmoidWeights) {
    const mx::array logits = mx::astype(blockcheck::randn({1, 16}, mx::float32, 3), mx::bfloat16);
    const mx::array bias = mx::zeros({16}, mx::float32);
    const Vec l = toFloats(logits);
    // The second pair asks for normalisation with one expert. Dividing a lone weight by its own
    // sum would give 1 for any logit and lose the router's score: a logit of 0 has to give 2.5 / 2
    // = 1.25, not 2.5.
    for (auto [k, normalize] : {std::pair{8, false}, std::pair{1, true}}) {
        for (bool use_kernel : {true, false}) {
            SCOPED_TRACE("k=" + std::to_string(k) + (use_kernel ? " kernel" : " composed"));
            mx::array inds, weights;
            if (use_kernel) {
                auto r = transformer::moeRouterTopK(logits, bias, k, transformer::RouterVariant::sigmoid_bias, normalize,
                                                    mx::bfloat16, 2.5f);
                ASSERT_TRUE(r && *r);
                inds = (*r)->inds, weights = (*r)->scores;
            } else {
                auto r = transformer::hy3RoutingChain(logits, bias, k, normalize, 2.5f);
                ASSERT_TRUE(r);
                inds = r->indices, weights = r->weights;
            }
            EXPECT_EQ(weights.dtype(), mx::bfloat16);
            const Vec i = toFloats(inds), w = toFloats(weights);
            // The logit is looked up through the returned index, so the check holds for any slot
            // order, which the composed path leaves open.
            for (int s = 0; s < k; ++s)
                EXPECT_NEAR(w[s], bf16(2.5f / (1.0f + std::exp(-l[static_cast<int>(i[s])]))), 1e-2) << s;
        }
    }
}

TEST(MoeRouter, DeclinesOutsideItsLimits) {
    auto declined = [](int E, int k, bool with_bias) {
        const mx::array logits = blockcheck::randn({1, E}, mx::bfloat16, 1);
        const mx::array bias = with_bias ? mx::zeros({E}, mx::float32) : mx::array();
        auto r = transformer::moeRouterTopK(logits, bias, k,
                                            with_bias ? transformer::RouterVariant::sigmoid_bias
                                                      : transformer::RouterVariant::softmax,
                                            true, mx::bfloat16, 1.0f);
        return r && !*r;
    };
    // Each of these three breaks one limit only: more than 2048 experts, more than 32 slots, more
    // slots than experts. The fourth call sits on the first two limits at once and must be taken.
    EXPECT_TRUE(declined(2049, 2, false));
    EXPECT_TRUE(declined(64, 33, false));
    EXPECT_TRUE(declined(4, 5, false));
    EXPECT_FALSE(declined(2048, 32, false));
    // The composed routing takes what the kernel declines.
    const mx::array logits = blockcheck::randn({1, 2049}, mx::bfloat16, 1);
    // Over both limits in one call, 2049 experts and 33 slots.
    auto r = transformer::moeRoutingUncompiled(logits, 33);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->indices.shape(), (mx::Shape{1, 33}));
    const base::ScopedSwitches off(fixtures::switchesWith("VANTOR_MOE_ROUTER_FUSED", "0"));
    // 8 experts with k 2 are well within the limits, and the agreement test has the kernel take
    // that size, so the decline comes from the switch.
    EXPECT_TRUE(declined(8, 2, false));
}

}  // namespace moe_kernels_test
