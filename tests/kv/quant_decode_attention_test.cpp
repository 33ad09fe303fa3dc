// The split-K decode kernel over packed KV rows: its block choice, its result
// against a float reference and the composed attention over a sweep of
// shapes and thread counts, its declines, switches and log lines.
#include "kv/quant_decode_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "fixtures/instruction_sets.h"
#include "fixtures/output_capture.h"
#include "kv/kv_quant.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "quant_reference.h"

namespace quant_decode_attention_test {

using kvref::floats;

// Default switches: fused path and kernel on, with the 1024-key minimum checked further down. The
// kernel tests pass these with as few as one row, so the minimum binds the eligibility check and
// not the kernel itself.
const kv::KvAttnSwitches kOn{};

TEST(QuantDecodeAttention, BlockFollowsTheScratchBound) {
    struct Case {
        int gqa, dk, block;
    };
    // Head count and head width count separately, not just their product: {8, 128} and {4, 256}
    // both multiply to 1024, yet give blocks of 128 and 256. A block of 0 means that no block fits
    // and the kernel declines.
    const Case cases[] = {{1, 128, 512}, {4, 128, 256}, {8, 128, 128}, {8, 256, 0}, {1, 64, 512}, {4, 256, 256}, {4, 64, 512}};
    for (const Case& c : cases) EXPECT_EQ(kv::qkvDecodeBlock(c.gqa, c.dk), c.block) << c.gqa << " " << c.dk;
}

struct SweepCase {
    int Tk, D, gqa, bits, threads, group;
    mx::Dtype dtype;  // of the keys and values, so of their scales and biases
    // Decides the arithmetic the kernel may use and the dtype of its result, independently of the
    // cache's dtype.
    mx::Dtype query = mx::bfloat16;
};

TEST(QuantDecodeAttention, EqualsFloatReferenceAndComposedPath) {
    // Tk 1 (one row), 513 (a second block of one row at block 512), 5000
    // (blocks of every size, none full at the end), 63 to 4100 (below, at
    // and past a block's rows); groups of 32 and 128
    // and scales in float16 and float32 beside the usual 64 and bfloat16.
    const SweepCase cases[] = {
        {1, 64, 1, 4, 1, 64, mx::bfloat16},      {1, 128, 8, 8, 3, 64, mx::bfloat16},
        {513, 128, 1, 4, 16, 64, mx::bfloat16},  {513, 64, 4, 8, 1, 64, mx::bfloat16},
        {513, 256, 4, 4, 3, 64, mx::bfloat16},   {5000, 128, 4, 4, 16, 64, mx::bfloat16},
        {5000, 64, 8, 8, 3, 64, mx::bfloat16},   {5000, 256, 1, 8, 1, 64, mx::bfloat16},
        {700, 128, 8, 4, 16, 64, mx::bfloat16},  {300, 256, 8, 4, 3, 64, mx::bfloat16},
        {600, 96, 2, 4, 3, 32, mx::float16},     {333, 256, 3, 8, 16, 128, mx::float32},
        {77, 128, 4, 8, 1, 32, mx::float16},     {1030, 128, 2, 4, 3, 128, mx::float32},
        {513, 128, 4, 4, 3, 64, mx::bfloat16, mx::float32}, {700, 96, 8, 8, 16, 32, mx::bfloat16, mx::float32},
        // Decode reads the cache in place from its first row: lengths no
        // block fits, heads of 64 and 128 at GQA 4:1.
        {63, 64, 4, 4, 1, 64, mx::bfloat16},     {63, 128, 4, 8, 16, 64, mx::bfloat16},
        {65, 64, 4, 8, 3, 64, mx::bfloat16},     {65, 128, 4, 4, 1, 64, mx::bfloat16},
        {1023, 64, 4, 4, 16, 64, mx::bfloat16},  {1023, 128, 4, 8, 3, 64, mx::bfloat16},
        {1025, 64, 4, 8, 1, 64, mx::bfloat16},   {1025, 128, 4, 4, 16, 64, mx::bfloat16},
        {4100, 64, 4, 4, 3, 64, mx::bfloat16},   {4100, 128, 4, 8, 1, 64, mx::bfloat16},
        {1, 128, 4, 4, 16, 64, mx::bfloat16},    {4100, 64, 4, 8, 16, 64, mx::bfloat16, mx::float32},
    };
    // Two key heads make a wrong head mapping visible: at gqa 4 there are 8 query heads, of which
    // 0 to 3 must read key head 0 and 4 to 7 key head 1.
    const int Hkv = 2;
    for (const SweepCase& c : cases) {
        SCOPED_TRACE("Tk " + std::to_string(c.Tk) + " D " + std::to_string(c.D) + " gqa " + std::to_string(c.gqa) +
                     " bits " + std::to_string(c.bits) + " threads " + std::to_string(c.threads) + " group " +
                     std::to_string(c.group) + " " + std::string(mx::dtype_name(c.dtype)) + " queries " +
                     std::string(mx::dtype_name(c.query)));
        kvref::PackedKV p = kvref::packedKV(Hkv, c.Tk, c.D, c.bits, c.group, 40 + c.Tk, c.dtype);
        const int Hq = Hkv * c.gqa;
        mx::array q = kvref::randn({1, Hq, 1, c.D}, c.query, 50);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
        const auto view = p.view(c.bits, c.group);
        // An empty mode with an empty mask array means no mask, matching the zero-returning mask
        // given to the float reference below.
        auto composed = kv::quantAttention(q, p.k.w, p.k.scales, p.k.biases, p.v.w, p.v.scales, p.v.biases,
                                           static_cast<std::uint8_t>(c.bits), c.group, scale, "", {});
        ASSERT_TRUE(composed);
        const auto want = kvref::attention(floats(q), kvref::unpack(p.k.w, p.k.scales, p.k.biases, c.bits, c.group),
                                           kvref::unpack(p.v.w, p.v.scales, p.v.biases, c.bits, c.group), Hq, Hkv, 1,
                                           c.Tk, c.D, c.D, scale, [](int, int, int) { return 0.0; });
        // The composed path is held to the reference first, so a later mismatch points at the
        // kernel. The bound leaves room for bfloat16 rounding: near 1.0 its values lie 2^-7, about
        // 0.0078, apart.
        EXPECT_LT(kvref::maxAbsDiff(floats(*composed), want), 0.02);
        // Reached by the case with gqa 8 and D 256. The call has three outcomes: an error, success
        // without a value (declined), and success with a result. Here it must be the second, and
        // there is no output to compare.
        if (kv::qkvDecodeBlock(c.gqa, c.D) == 0) {
            auto fused = kv::qkvAttnDecodeKernelWith(q, view, "", {}, scale, kOn);
            ASSERT_TRUE(fused && !fused->has_value());
            continue;
        }
        // Every thread count gives the same bits, and so does every instruction
        // set of one kind: bfloat16 queries take the integer and bfloat16 dot
        // products where the kernels have them (avx512-bf16 and its scalar
        // reference), float32 products elsewhere.
        std::vector<float> by_kind[2];
        fixtures::forEachIsa([&] {
            // Asked inside the callback because the answer depends on the instruction set now
            // active. Float32 queries use slot 0 throughout. The reference lets the first run of a
            // kind store its result for the later ones, and the slots start empty for each sweep
            // case.
            std::vector<float>& first = by_kind[c.query == mx::bfloat16 && mx::cpu::has_dot_kernels()];
            // The case's own count runs first and sets the baseline, then one thread must
            // reproduce it. Where the case already asks for one thread, this is a plain repeat.
            for (int threads : {c.threads, 1}) {
                SCOPED_TRACE(std::string(mx::cpu::isa_name(mx::cpu::current_isa())) + " on " + std::to_string(threads) +
                             " threads");
                mx::cpu::set_thread_count(threads);
                auto fused = kv::qkvAttnDecodeKernelWith(q, view, "", {}, scale, kOn);
                // A failing ASSERT returns from this callback only, not from the test body.
                ASSERT_TRUE(fused) << fused.error().name;
                ASSERT_TRUE(fused->has_value());
                EXPECT_EQ((*fused)->shape(), (mx::Shape{1, Hq, 1, c.D}));
                EXPECT_EQ((*fused)->dtype(), c.query);
                const auto got = floats(**fused);
                // Only the first run of each kind is measured against the two references. The
                // others are tied to it by the exact comparison below, so they inherit its
                // accuracy.
                if (first.empty()) {
                    first = got;
                    EXPECT_LT(kvref::maxAbsDiff(got, want), 0.02);
                    EXPECT_LT(kvref::maxAbsDiff(got, floats(*composed)), 0.02);
                }
                // Exact equality, not a tolerance: partial results must be combined in an order
                // that does not depend on the thread count, since float addition is not
                // associative.
                EXPECT_EQ(got, first);
            }
        });
    }
    // The count set in the loop outlives it, so it is put back here rather than left at the last
    // value, 1.
    mx::cpu::set_thread_count(0);
}

TEST(QuantDecodeAttention, StridedViewsReadInPlace) {
    // Views sliced out of a larger cache (rows strided by the capacity) and
    // biases whose rows are strided unlike their scales (read element by
    // element) give the contiguous views' result; a mask array rides along.
    // Float32 queries keep float32 products (a tight bound); bfloat16 ones
    // take the dot products where the CPU has them (the result's rounding).
    const int Hkv = 2, Tk = 700, cap = 1024, D = 128, gqa = 4;
    for (auto [bits, query, tol] : {std::tuple{4, mx::float32, 1e-4}, std::tuple{8, mx::float32, 1e-4},
                                    std::tuple{4, mx::bfloat16, 1e-2}, std::tuple{8, mx::bfloat16, 1e-2}}) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " " + std::string(mx::dtype_name(query)) + " queries");
        kvref::PackedKV p = kvref::packedKV(Hkv, cap, D, bits, 64, 90 + bits);
        // Cuts the row axis from 1024 to 700 and keeps the last axis as it is, since that differs
        // by part: at 4 bits a row has 16 packed words but 2 scales.
        auto rows = [&](const mx::array& a) { return mx::slice(a, {0, 0, 0, 0}, {1, Hkv, Tk, a.shape(3)}); };
        kv::DenseKVView sliced = p.view(bits, 64);
        // Only the six arrays are swapped; the bit width, group size and quantized flag stay those
        // of the full cache's view.
        for (mx::array* a : {&sliced.k_packed, &sliced.k_scales, &sliced.k_biases, &sliced.v_packed, &sliced.v_scales,
                             &sliced.v_biases})
            *a = rows(*a);
        kv::DenseKVView contiguous = sliced;
        for (mx::array* a : {&contiguous.k_packed, &contiguous.k_scales, &contiguous.k_biases, &contiguous.v_packed,
                             &contiguous.v_scales, &contiguous.v_biases})
            *a = mx::contiguous(*a);
        kv::DenseKVView odd_biases = contiguous;
        // Laying the array out with heads and rows swapped, then swapping back, keeps the shape
        // [1, 2, 700, 2] but changes the strides: successive rows of a head lie 4 elements apart,
        // where the contiguous scales have them 2 apart.
        for (mx::array* a : {&odd_biases.k_biases, &odd_biases.v_biases})
            *a = mx::transpose(mx::contiguous(mx::transpose(*a, {0, 2, 1, 3})), {0, 2, 1, 3});
        mx::array q = kvref::randn({1, Hkv * gqa, 1, D}, query, 91);
        std::vector<float> m(Tk);
        // Every third row is shut out and the others get small, unequal offsets (row 1 adds 0.01,
        // row 6 is masked, row 8 adds 0.01 again), so a mask read at the wrong row changes the
        // result.
        for (int j = 0; j < Tk; ++j) m[j] = j % 3 == 0 ? -std::numeric_limits<float>::infinity() : 0.01f * (j % 7);
        mx::array mask(m.data(), {Tk});
        // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. A decline
        // yields an empty vector, which then fails the size check in maxAbsDiff.
        auto run = [&](const kv::DenseKVView& v) {
            auto out = kv::qkvAttnDecodeKernelWith(q, v, "array", mask, 0.1f, kOn);
            EXPECT_TRUE(out && out->has_value());
            return out && out->has_value() ? floats(**out) : std::vector<float>{};
        };
        const auto want = kvref::attention(
            floats(q), kvref::unpack(contiguous.k_packed, contiguous.k_scales, contiguous.k_biases, bits, 64),
            kvref::unpack(contiguous.v_packed, contiguous.v_scales, contiguous.v_biases, bits, 64), Hkv * gqa, Hkv, 1,
            Tk, D, D, 0.1f, [&](int, int, int j) { return double(m[j]); });
        const auto base = run(contiguous);
        EXPECT_LT(kvref::maxAbsDiff(base, want), tol);
        // Striding alone must not change a single bit, while the element-by-element bias path is
        // only held to the tolerance.
        EXPECT_EQ(run(sliced), base);
        EXPECT_LT(kvref::maxAbsDiff(run(odd_biases), want), tol);
    }
}

TEST(QuantDecodeAttention, FullyMaskedBlockWeighsNothing) {
    // Block 512 (GQA 1, D 128): the first block is wholly masked, the second
    // holds 88 open rows; a float32 query keeps the comparison tight, a
    // bfloat16 one takes the dot products where the CPU has them.
    const int Tk = 600, D = 128;
    kvref::PackedKV p = kvref::packedKV(1, Tk, D, 4, 64, 61);
    for (auto [dtype, tol] : {std::pair{mx::float32, 1e-4}, std::pair{mx::bfloat16, 1e-2}}) {
        SCOPED_TRACE(std::string(mx::dtype_name(dtype)) + " query");
        mx::array q = kvref::randn({1, 1, 1, D}, dtype, 62);
        std::vector<float> m(Tk, 0.0f);
        // Tied to the block size for this shape: rows 0 to 511 are exactly the first block. If the
        // block choice changes, this bound has to follow.
        for (int j = 0; j < 512; ++j) m[j] = -std::numeric_limits<float>::infinity();
        mx::array mask(m.data(), {1, Tk});
        auto out = kv::qkvAttnDecodeKernelWith(q, p.view(4, 64), "array", mask, 0.1f, kOn);
        ASSERT_TRUE(out && out->has_value());
        const auto got = floats(**out);
        const auto want = kvref::attention(floats(q), kvref::unpack(p.k.w, p.k.scales, p.k.biases, 4, 64),
                                           kvref::unpack(p.v.w, p.v.scales, p.v.biases, 4, 64), 1, 1, 1, Tk, D, D, 0.1f,
                                           [&](int, int, int j) { return double(m[j]); });
        // A block whose own maximum is minus infinity would give NaN if that maximum were
        // subtracted from its logits, and one NaN would spoil the whole sum.
        for (float x : got) ASSERT_FALSE(std::isnan(x));
        EXPECT_LT(kvref::maxAbsDiff(got, want), tol);
    }
}

TEST(QuantDecodeAttention, Declines) {
    const int Tk = 40, D = 64;
    kvref::PackedKV p = kvref::packedKV(2, Tk, D, 4, 64, 71);
    mx::array q = kvref::randn({1, 4, 1, D}, mx::bfloat16, 72);
    const auto view = p.view(4, 64);
    kvref::PackedKV p2 = kvref::packedKV(2, Tk, D, 2, 64, 73);
    kv::DenseKVView turbo;  // turbo views carry no packed parts
    turbo.keys = kvref::randn({1, 2, Tk, D}, mx::bfloat16, 74);
    turbo.values = turbo.keys;
    kv::KvAttnSwitches kernel_off;
    kernel_off.kernel = false;
    struct Case {
        const char* what;
        mx::array q;
        kv::DenseKVView view;
        std::string mode;
        mx::array mask;
        kv::KvAttnSwitches sw;
    };
    // Each row departs from the accepted call at the end of this test in one respect that should
    // make the kernel decline, such as 3 query heads over 2 key heads.
    const Case cases[] = {
        {"two query tokens", kvref::randn({1, 4, 2, D}, mx::bfloat16, 75), view, "", {}, kOn},
        {"2-bit cache", q, p2.view(2, 64), "", {}, kOn},
        {"turbo view", q, turbo, "", {}, kOn},
        {"mask of Tk - 1 elements", q, view, "array", mx::zeros({Tk - 1}), kOn},
        {"unknown mask mode", q, view, "sliding", {}, kOn},
        {"heads not a multiple", kvref::randn({1, 3, 1, D}, mx::bfloat16, 76), view, "", {}, kOn},
        {"integer queries", mx::zeros({1, 4, 1, D}, mx::int32), view, "", {}, kOn},
        {"kernel switched off", q, view, "", {}, kernel_off},
    };
    for (const Case& c : cases) {
        auto r = kv::qkvAttnDecodeKernelWith(c.q, c.view, c.mode, c.mask, 1.0f, c.sw);
        // Declining is not an error: the call succeeds without a value, which leaves the caller
        // free to take another path.
        ASSERT_TRUE(r) << c.what;
        EXPECT_FALSE(r->has_value()) << c.what;
    }
    // The control for the mask case: the same call with Tk elements instead of Tk - 1 runs, so it
    // was the length that was refused.
    auto masked = kv::qkvAttnDecodeKernelWith(q, view, "array", mx::zeros({Tk}), 1.0f, kOn);
    ASSERT_TRUE(masked);
    EXPECT_TRUE(masked->has_value());
}

TEST(QuantDecodeAttention, EligibilityAndMinimumKeysSwitch) {
    // The whole string must be a plain number: "12x" is not read as 12, and "-5" does not wrap to
    // a huge unsigned value. Zero is a valid setting that lifts the minimum, not a sign of bad
    // input.
    EXPECT_EQ(kv::parseMinTk(nullptr), 1024u);
    EXPECT_EQ(kv::parseMinTk("x"), 1024u);
    EXPECT_EQ(kv::parseMinTk("12x"), 1024u);
    EXPECT_EQ(kv::parseMinTk("-5"), 1024u);
    EXPECT_EQ(kv::parseMinTk("0"), 0u);
    EXPECT_EQ(kv::parseMinTk("2048"), 2048u);
    // The number of keys is read from the third axis, here 1024 and 3.
    mx::array packed = mx::zeros({1, 2, 1024, 8}, mx::uint32), short_packed = mx::zeros({1, 2, 3, 8}, mx::uint32);
    kv::KvAttnSwitches any_length{true, 0, true}, fused_off{false, 0, true};
    struct Case {
        const char* what;
        mx::array k;
        bool quantized;
        std::uint32_t tq;
        kv::KvAttnSwitches sw;
        bool eligible;
    };
    // Both limits are inclusive: 1024 keys pass the default minimum, and 32 query tokens pass
    // where 33 do not. Eligibility is wider than the decode kernel, which declines two query
    // tokens. The last row has enough keys, so only its switch can refuse it.
    const Case cases[] = {
        {"1024 keys at the default", packed, true, 1, kOn, true},
        {"3 keys at the default", short_packed, true, 1, kOn, false},
        {"3 keys with minimum 0", short_packed, true, 32, any_length, true},
        {"33 query tokens", short_packed, true, 33, any_length, false},
        {"not quantized", short_packed, false, 1, any_length, false},
        {"three dimensions", mx::zeros({2, 3, 8}, mx::uint32), true, 1, any_length, false},
        {"fused switched off", packed, true, 1, fused_off, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::kvAttnFusedEligibleWith(c.k, c.quantized, c.tq, c.sw), c.eligible) << c.what;
}

TEST(QuantDecodeAttention, EngagementLinesOncePerProcess) {
    kvref::PackedKV p = kvref::packedKV(2, 10, 64, 8, 64, 81);
    mx::array q = kvref::randn({1, 8, 1, 64}, mx::bfloat16, 82);
    const auto view = p.view(8, 64);
    // Descriptor 2 is standard error; the capture has to be in place before the first step, which
    // is the one expected to log.
    fixtures::OutputCapture capture(2);
    // Three identical steps, so a line printed on every call would be counted three times.
    for (int step = 0; step < 3; ++step) {
        kv::logKvAttnFusedEngaged(view, q, 1);
        auto out = kv::qkvAttnDecodeKernelWith(q, view, "", {}, 1.0f, kOn);
        ASSERT_TRUE(out && out->has_value());
    }
    const std::string text = capture.finish();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[kv-attn] fused engaged: bits=8 gs=64 Hq=8 Hkv=2 Tq=1 (VANTOR_KV_ATTN_FUSED=0 or "
                    "--kv-attn-mode dense restores dense reads)\n"),
              1u)
        << text;
    // The block agrees with the table in the first test: 8 query heads over 2 key heads is gqa 4,
    // and with a width of 64 that gives 512.
    EXPECT_EQ(count("[kv-attn] decode kernel engaged: bits=8 gs=64 DK=64 DV=64 Hq=8 Hkv=2 block=512 mask=0 "
                    "(VANTOR_KV_ATTN_KERNEL=0 restores composed)\n"),
              1u)
        << text;
}

}  // namespace quant_decode_attention_test
