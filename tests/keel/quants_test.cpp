// The quantizers and block dots against ggml (its decoders, reference
// quantizers and CPU dot products), on seeded rows of every CPU type mapped
// from a fixture file, and the same bits from every instruction-set form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cpu_test_support.h"
#include "ggml_reference.h"
#include "keel/cpu/keel_quants.h"

namespace quants_test {

using fixtures::GgmlType;
using keel_test::bitsOf;
using keel_test::MappedTensors;
using keel_test::seeded;

// 1024 is a whole number of 256-value Q8_K blocks (4) and of 32-value Q8_0 blocks (32), so one
// width serves both families of kernels.
constexpr std::uint32_t kWidth = 1024;  // four 256-value blocks
// ggml type numbers. Each one needs a case in keelKDot, whose switch has no default: a type added
// only here would leave the outputs unwritten and the tests comparing indeterminate floats.
constexpr std::uint32_t kKTypes[] = {10, 12, 13, 14, 15, 16};

std::string typeName(std::uint32_t t) { return "w" + std::to_string(t); }

// Two seeded rows of each K-quant type and of Q8_0 (through its quantizer),
// and F16; twice KEEL_ROW_GROUP rows of the types with many-row forms.
fixtures::GgufWriter rowsFile() {
    // Every seed is fixed, so each test that builds the file again gets the same bytes. The "rows"
    // tensors use 200 + t where the two-row ones use 100 + t.
    fixtures::GgufWriter w;
    for (std::uint32_t t : kKTypes)
        w.addTensorSeeded(typeName(t), {kWidth, 2}, static_cast<GgmlType>(t), 100 + t, 1.0f);
    // Twice the group size lets a test use the first half as one matrix and the second half as
    // another, each with a full KEEL_ROW_GROUP of rows.
    for (std::uint32_t t : {10u, 12u, 16u})
        w.addTensorSeeded("rows" + typeName(t), {kWidth, 2 * KEEL_ROW_GROUP}, static_cast<GgmlType>(t), 200 + t, 1.0f);
    w.addTensorQ8_0("w8", {kWidth, 2}, seeded(7, 2 * kWidth));
    w.addTensorSeeded("w1", {kWidth, 2}, GgmlType::F16, 8, 1.0f);
    return w;
}

// The product of two floats fits a double exactly (24 + 24 significant bits against 53), so only
// the additions round. The length comes from a; b must be at least as long.
double doubleDot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

// Sum of the absolute products, the scale for the error bound. A bound relative to the dot itself
// would collapse when terms cancel: 100 - 100 has dot 0 but magnitude 200, which still allows an
// error of 0.002 at kRelBound.
double magnitude(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += std::fabs(static_cast<double>(a[i]) * b[i]);
    return s;
}

// Keel's dot of a K-type row (or the pair's first and second outputs) against a Q8_K activation.
void keelKDot(std::uint32_t type, int n, const void* w0, const void* w1, const void* y, float* out0, float* out1) {
    // Types 15 and 16 go through kernels that compute both rows in one call; the others run a
    // one-row kernel twice. Types 13 and 14 share a kernel that takes the type as an argument.
    // Either way the caller gets w0's dot in out0 and w1's in out1.
    switch (type) {
        case 10: keel_vec_dot_q2_K_q8_K(n, out0, w0, y), keel_vec_dot_q2_K_q8_K(n, out1, w1, y); break;
        case 12: keel_vec_dot_q4_K_q8_K(n, out0, w0, y), keel_vec_dot_q4_K_q8_K(n, out1, w1, y); break;
        case 13:
        case 14: keel_vec_dot_q5_q6_K_q8_K(type, n, out0, w0, y), keel_vec_dot_q5_q6_K_q8_K(type, n, out1, w1, y); break;
        case 15: keel_vec_dot_q8_K_pair_q8_K(n, out0, out1, w0, w1, y); break;
        case 16: keel_vec_dot_iq2_xxs_pair_q8_K(n, out0, out1, w0, w1, y); break;
    }
}

// Bound of a dot against the exact double dot of the decoded values: a few
// single-precision roundings of the magnitude sum.
constexpr double kRelBound = 1e-5;

TEST(QuantsGgml, KQuantDotsMatchDecodedRowsAndGgmlsOwnDot) {
    // Each test that runs an IQ2_XXS kernel makes this call itself, so it works when run alone or
    // in another order.
    iq2xxs_signed_grid_init();
    MappedTensors rows(rowsFile());
    const std::vector<float> x = seeded(3, kWidth);
    std::vector<block_q8_K> act(kWidth / QK_K);
    keel_quantize_row_q8_K(x.data(), act.data(), kWidth);
    // The activation is decoded back from its quants, so the exact dot is taken over what the
    // kernel really sees. Using x instead would add the quantization error, far above kRelBound.
    const std::vector<float> a = keel_test::ggmlToFloat(15, act.data(), kWidth);
    for (std::uint32_t type : kKTypes) {
        SCOPED_TRACE(type);
        const std::uint8_t* data = rows.data(typeName(type));
        // The tensor holds two rows, so half its bytes is the distance from one row to the next.
        const std::uint64_t row_bytes = rows.tensor(typeName(type))->n_bytes / 2;
        float out[2];
        keelKDot(type, kWidth, data, data + row_bytes, act.data(), &out[0], &out[1]);
        const ggml_type_traits_cpu* cpu = keel_test::ggmlCpuTraits(type);
        for (int r = 0; r < 2; ++r) {
            const std::vector<float> w = keel_test::ggmlToFloat(type, data + r * row_bytes, kWidth);
            const double exact = doubleDot(w, a), bound = kRelBound * magnitude(w, a);
            EXPECT_NEAR(out[r], exact, bound) << "row " << r;
            // ggml's dot is only comparable when it exists for this type and also expects a Q8_K
            // activation; otherwise just Keel's result is checked. Holding both to the same exact
            // value avoids demanding equal bits from two different summation orders.
            if (cpu != nullptr && cpu->vec_dot != nullptr && cpu->vec_dot_type == GGML_TYPE_Q8_K) {
                float theirs = 0;
                // The zeros are strides, which matter only when several rows are computed at once;
                // the final 1 asks for a single row.
                cpu->vec_dot(kWidth, &theirs, 0, data + r * row_bytes, 0, act.data(), 0, 1);
                EXPECT_NEAR(theirs, exact, bound) << "ggml row " << r;
            }
        }
    }
}

TEST(QuantsGgml, Q8_0AndF16RowsMatchDecodedRows) {
    MappedTensors rows(rowsFile());
    const std::vector<float> x = seeded(4, kWidth);
    std::vector<std::int8_t> q(kWidth);
    std::vector<float> s(kWidth / QK8_0);
    keel_quantize_row_q8_0(x.data(), q.data(), s.data(), kWidth);
    std::vector<float> a(kWidth);
    // One scale covers 32 quants, so value 40 is s[1] * q[40]. These products are the activation
    // the kernel multiplies by, not the original x.
    for (std::uint32_t i = 0; i < kWidth; ++i) a[i] = s[i / 32] * q[i];
    const auto* w = reinterpret_cast<const block_q8_0*>(rows.data("w8"));
    float pair[2];
    // The second row starts 32 blocks after the first. The pair's outputs are held below to the
    // same bound as the one-row dot, row by row.
    dot_q8_0_row_pair(w, w + kWidth / 32, q.data(), s.data(), kWidth, kWidth / 32, &pair[0], &pair[1]);
    for (int r = 0; r < 2; ++r) {
        const std::vector<float> decoded = keel_test::ggmlToFloat(8, w + r * kWidth / 32, kWidth);
        const double exact = doubleDot(decoded, a), bound = kRelBound * magnitude(decoded, a);
        EXPECT_NEAR(dot_q8_0_row(w + r * kWidth / 32, q.data(), s.data(), kWidth, kWidth / 32), exact, bound);
        EXPECT_NEAR(pair[r], exact, bound);
    }
}

TEST(QuantsGgml, Q8KQuantizerIsGgmlsReferenceByteForByte) {
    // The checks at the end rely on the planted 3.5 and 4.0 being the largest magnitudes in their
    // blocks; a larger seeded value would take over the scale and change the expected quants.
    std::vector<float> x = seeded(11, 4 * QK_K, 3.0f);
    std::fill_n(x.begin() + QK_K, QK_K, 0.0f);  // block 1: all zero
    x[2 * QK_K + 5] = -3.5f;                     // block 2: -3.5 then +3.5, the first wins
    x[2 * QK_K + 9] = 3.5f;
    x[3 * QK_K + 17] = 4.0f;  // block 3: a positive largest value
    std::vector<block_q8_K> ours(4);
    keel_quantize_row_q8_K(x.data(), ours.data(), 4 * QK_K);
    const std::string theirs = keel_test::ggmlFromFloatRef(15, x.data(), 4 * QK_K);
    ASSERT_EQ(theirs.size(), sizeof(block_q8_K) * 4);
    // Comparing raw bytes covers the scale, the quants and the block's stored sums together, so a
    // wrong sum fails even when the quants agree.
    EXPECT_EQ(std::memcmp(ours.data(), theirs.data(), theirs.size()), 0);

    // An all-zero block has no largest value to divide by. It must come out as zero in every byte,
    // scale included, with nothing left over from the division or from earlier contents.
    const std::string zero(sizeof(block_q8_K), '\0');
    EXPECT_EQ(std::memcmp(&ours[1], zero.data(), zero.size()), 0);
    // The signed value of largest magnitude maps to -127, so d takes the opposite sign. With -3.5
    // found first, d is 3.5 / 127, about 0.0276: -3.5 becomes -127 and +3.5 becomes 127. Had the
    // later +3.5 won the tie, d and both quants would change sign.
    EXPECT_GT(ours[2].d, 0.0f);
    EXPECT_EQ(ours[2].qs[5], -127);
    EXPECT_EQ(ours[2].qs[9], 127);
    // The largest value is now +4, which still maps to -127, so d is negative: about -0.0315, and
    // -127 times it gives 4 back.
    EXPECT_LT(ours[3].d, 0.0f);
    EXPECT_EQ(ours[3].qs[17], -127);
}

TEST(QuantsGgml, Q8_0ActivationIsWithinOneQuantOfGgmlsReference) {
    const std::uint64_t n = 40 * 32;
    const std::vector<float> x = seeded(12, n, 5.0f);
    std::vector<std::int8_t> q(n);
    std::vector<float> s(n / 32);
    keel_quantize_row_q8_0(x.data(), q.data(), s.data(), n);
    const std::string ref = keel_test::ggmlFromFloatRef(8, x.data(), static_cast<std::int64_t>(n));
    const auto* blocks = reinterpret_cast<const block_q8_0*>(ref.data());
    for (std::uint64_t b = 0; b < n / 32; ++b) {
        const float d = keel_test::halfValue(blocks[b].d);
        // ggml stores the block scale as a half float with 11 significant bits, so rounding to
        // nearest moves it by at most 2^-11 of its size. Keel's activation scales are kept as full
        // floats, hence a tolerance here instead of equality.
        EXPECT_LE(std::fabs(s[b] - d), std::fabs(d) * 0x1p-11f) << b;
        // One step of difference is allowed because ties may round differently: Keel takes them to
        // even, as Q8_0QuantizerEdges shows, while ggml's reference rounds them away from zero.
        for (int i = 0; i < 32; ++i) EXPECT_LE(std::abs(q[b * 32 + i] - blocks[b].qs[i]), 1) << b << " " << i;
    }
}

TEST(Quants, Q8_0QuantizerEdges) {
    // amax 127 makes id 1: x is its own quant, so ties show the rounding.
    std::vector<float> x(40, 0.0f);
    // 2.5 goes to 2, 3.5 to 4 and -2.5 to -2, which is ties to even; rounding away from zero would
    // give 3, 4 and -3.
    x[0] = 127.0f, x[1] = 2.5f, x[2] = 3.5f, x[3] = -2.5f;
    // Only 8 values (-3 to 4) follow the first block, so the length of 40 ends inside block 2 and
    // its scale must come from those 8 alone.
    for (int i = 0; i < 8; ++i) x[32 + i] = static_cast<float>(i) - 3.0f;  // second block, amax 4
    // The 9s are a marker: slots 40 to 63 have no input behind them, and the check for zeros there
    // proves that the quantizer pads the last block and does not leave it as it was.
    std::vector<std::int8_t> q(64, 9);
    float s[2];
    keel_quantize_row_q8_0(x.data(), q.data(), s, 40);
    // 1/127 is not exact in binary, so the expected scale is written as the same two steps,
    // reciprocal then product. Under exact equality, 4.0f / 127.0f could differ in the last bit.
    EXPECT_EQ(s[0], 127.0f * (1.0f / 127.0f));
    EXPECT_EQ(q[0], 127);
    EXPECT_EQ(q[1], 2);
    EXPECT_EQ(q[2], 4);
    EXPECT_EQ(q[3], -2);
    EXPECT_EQ(s[1], 4.0f * (1.0f / 127.0f));
    EXPECT_EQ(q[32 + 7], 127);
    for (int i = 40; i < 64; ++i) EXPECT_EQ(q[i], 0) << i;
    std::vector<float> zeros(32, 0.0f);
    // q still holds the quants of the previous call, such as 127 in slot 0, so this also shows
    // that a zero block overwrites its quants.
    keel_quantize_row_q8_0(zeros.data(), q.data(), s, 32);
    EXPECT_EQ(s[0], 0.0f);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(q[i], 0);
}

TEST(Quants, Iq2GridIsWhatGgmlDecodes) {
    std::vector<std::uint8_t> derived;
    // Derives the grid from ggml's decoder. Only the first index byte of group 0 is set, so its
    // signs are all positive and its scale is 0, and the first 8 decoded values are grid row
    // `index` times 0.125. Multiplying by 8 restores the integers: a magnitude of 8 decodes to 1.0
    // and comes back as 8.
    for (int index = 0; index < 256; ++index) {
        block_iq2_xxs block{};
        block.d = 0x3c00;  // 1.0; scale 0 weighs the group 0.125
        block.qs[0] = static_cast<std::uint8_t>(index);
        const std::vector<float> v = keel_test::ggmlToFloat(16, &block, QK_K);
        for (int k = 0; k < 8; ++k) derived.push_back(static_cast<std::uint8_t>(std::lround(v[k] * 8)));
    }
    ASSERT_EQ(derived.size(), sizeof iq2xxs_grid);
    EXPECT_EQ(std::memcmp(derived.data(), iq2xxs_grid, derived.size()), 0);

    iq2xxs_signed_grid_init();
    // 129 is binary 10000001: bits 0 and 7 are set, so lanes 0 and 7 are negative. The expanded
    // table must show the same pattern as -1 and 1 bytes.
    EXPECT_EQ(ksigns_iq2xs[1], 129);
    const std::int8_t one[8] = {-1, 1, 1, 1, 1, 1, 1, -1};
    EXPECT_EQ(std::memcmp(iq2xxs_sign_table[1], one, 8), 0);
}

// Everything the forms compute, as bits.
std::vector<std::uint32_t> everyKernel(const MappedTensors& rows) {
    // Results are kept as bit patterns because the forms must agree exactly; comparing floats
    // would treat 0.0 and -0.0 as equal and a NaN as different from itself.
    std::vector<std::uint32_t> bits;
    const std::vector<float> x = seeded(21, kWidth, 2.0f);
    std::vector<block_q8_K> act(kWidth / QK_K);
    keel_quantize_row_q8_K(x.data(), act.data(), kWidth);
    const auto* raw = reinterpret_cast<const std::uint32_t*>(act.data());
    // The quantized blocks are appended as 32-bit words, so a form whose quantizer differs is
    // caught even if the dots come out the same.
    bits.insert(bits.end(), raw, raw + sizeof(block_q8_K) * act.size() / 4);
    for (std::uint32_t type : kKTypes) {
        const std::uint8_t* data = rows.data(typeName(type));
        float out[2];
        keelKDot(type, kWidth, data, data + rows.tensor(typeName(type))->n_bytes / 2, act.data(), &out[0], &out[1]);
        bits.push_back(bitsOf(out[0]));
        bits.push_back(bitsOf(out[1]));
    }
    // The second length, 1000, ends 8 values into its last block. (1000 + 31) / 32 is still 32
    // blocks, so the kernels must handle a partly filled final block.
    for (std::uint64_t n : {std::uint64_t{kWidth}, std::uint64_t{kWidth - 24}}) {
        std::vector<std::int8_t> q(kWidth);
        std::vector<float> s(kWidth / 32);
        keel_quantize_row_q8_0(x.data(), q.data(), s.data(), n);
        for (float v : s) bits.push_back(bitsOf(v));
        for (std::int8_t v : q) bits.push_back(static_cast<std::uint8_t>(v));
        const auto* w = reinterpret_cast<const block_q8_0*>(rows.data("w8"));
        float out[4];
        dot_q8_0_row_pair(w, w + 32, q.data(), s.data(), n, (n + 31) / 32, &out[0], &out[1]);
        // Both tokens are the same activation, so out[2] and out[3] are each the dot of row 0, as
        // is out[0]. That is why both out[0] and out[2] are compared with the single reference
        // value.
        dot_q8_0_row_tokens(w, q.data(), s.data(), q.data(), s.data(), n, (n + 31) / 32, &out[2], &out[3]);
        for (float v : out) bits.push_back(bitsOf(v));
        const float reference = keel_test::referenceQ8_0(w, q.data(), s.data(), n);
        EXPECT_EQ(bitsOf(out[0]), bitsOf(reference)) << n;
        EXPECT_EQ(bitsOf(out[2]), bitsOf(reference)) << n;
    }
    return bits;
}

TEST(QuantsForms, EveryFormGivesTheSameBits) {
    iq2xxs_signed_grid_init();
    MappedTensors rows(rowsFile());
    std::vector<std::uint32_t> first;
    // The first form to run sets the expected bits and later ones must match it. The check after
    // the loop fails the test if no form ran at all, which would otherwise pass unnoticed.
    keel_test::forEachForm([&](keel_cpu_isa) {
        const std::vector<std::uint32_t> bits = everyKernel(rows);
        if (first.empty()) first = bits;
        EXPECT_EQ(bits, first);
    });
    ASSERT_FALSE(first.empty());
}

TEST(QuantsForms, ExtremeQuantsSumExactly) {
    // Scales of 1.0 leave only the integer sum, which must then be exact. -128 is the awkward
    // quant: its absolute value does not fit a signed byte, so a form that takes absolute values
    // or flips signs must handle it.
    block_q8_0 w[2];
    for (auto& b : w) {
        b.d = 0x3c00;
        std::fill_n(b.qs, 32, static_cast<std::int8_t>(-128));
    }
    std::vector<std::int8_t> q(64);
    // 22 of the 64 entries are -127 and 42 are 127, so the sum is -128 * 127 * 20 = -325120, small
    // enough for a float to hold exactly.
    for (int i = 0; i < 64; ++i) q[i] = i % 3 == 0 ? -127 : 127;
    const float s[2] = {1.0f, 1.0f};
    std::int64_t exact = 0;
    for (int i = 0; i < 64; ++i) exact += -128 * q[i];
    std::vector<block_q8_K> k(2);
    for (auto& b : k) {
        b.d = 1.0f;
        std::fill_n(b.qs, QK_K, static_cast<std::int8_t>(-128));
    }
    for (std::uint32_t i = 0; i < QK_K; ++i) k[1].qs[i] = i % 2 == 0 ? 127 : -127;
    keel_test::forEachForm([&](keel_cpu_isa) {
        EXPECT_EQ(dot_q8_0_row(w, q.data(), s, 64, 2), static_cast<float>(exact));
        float a, b;
        keel_vec_dot_q8_K_pair_q8_K(QK_K, &a, &b, &k[0], &k[0], &k[1]);
        EXPECT_EQ(a, 0.0f);  // 128 pairs of +-127 against -128 cancel
        keel_vec_dot_q8_K_pair_q8_K(QK_K, &a, &b, &k[0], &k[1], &k[0]);
        // Two adjacent products of -128 * -128 add up to 32768, one more than a signed 16-bit lane
        // can hold, so a form that pairs products in 16 bits would go wrong here. The total,
        // 4194304, is exact in a float.
        EXPECT_EQ(a, 128.0f * 128.0f * QK_K);
    });

    // The same through the multi-row and tile kernels: 13 rows (passes of 8
    // and 4 and a last row) of -128 or 127 against 9 tokens of +-127 and -128.
    constexpr std::uint64_t kRows = 13, kTokens = 9;
    // Row r occupies blocks 2r and 2r + 1, two blocks for 64 values. Alternating the sign of the
    // fill by row makes a result stored under a neighbouring row stand out.
    std::vector<block_q8_0> rows(kRows * 2);
    for (std::uint64_t r = 0; r < kRows; ++r)
        for (int b = 0; b < 2; ++b) {
            rows[2 * r + b].d = 0x3c00;
            std::fill_n(rows[2 * r + b].qs, 32, static_cast<std::int8_t>(r % 2 == 0 ? -128 : 127));
        }
    std::vector<std::int8_t> acts(kTokens * 64);
    // 64 is not a multiple of 5, so adjacent tokens begin at different points of the pattern and
    // swapping them changes the sums.
    for (std::size_t i = 0; i < acts.size(); ++i)
        acts[i] = static_cast<std::int8_t>(i % 5 == 0 ? -128 : i % 2 == 0 ? 127 : -127);
    const std::vector<float> scales(kTokens * 2, 1.0f);
    keel_test::forEachForm([&](keel_cpu_isa) {
        // NAN equals nothing, so any slot the kernel skips fails the comparison. Results are
        // stored token by token: row r of token t is at t * kRows + r.
        std::vector<float> tile(kTokens * kRows, NAN);
        dot_q8_0_tile(rows.data(), kRows, {acts.data(), scales.data(), kTokens, 2}, 64, 2, tile.data(), kRows);
        for (std::uint64_t t = 0; t < kTokens; ++t) {
            std::vector<float> one(kRows, NAN);
            // All scales are 1, so the first token's scales serve for every t; only the quants
            // have to advance by 64.
            dot_q8_0_rows(rows.data(), kRows, acts.data() + t * 64, scales.data(), 64, 2, one.data());
            for (std::uint64_t r = 0; r < kRows; ++r) {
                std::int64_t sum = 0;
                // Every quant in a row has the same value, so the row's first one stands for all
                // 64.
                for (int i = 0; i < 64; ++i) sum += rows[2 * r].qs[0] * acts[t * 64 + i];
                EXPECT_EQ(one[r], static_cast<float>(sum)) << r << " " << t;
                EXPECT_EQ(tile[t * kRows + r], static_cast<float>(sum)) << r << " " << t;
            }
        }
    });
}

// KEEL_ROW_TOKENS rows of seeded activations, quantized to Q8_K.
std::vector<block_q8_K> tokenActivations(std::uint32_t seed) {
    std::vector<block_q8_K> acts(KEEL_ROW_TOKENS * kWidth / QK_K);
    const std::vector<float> x = seeded(seed, KEEL_ROW_TOKENS * kWidth, 2.0f);
    // Q8_K blocks are quantized independently, so one call over all the tokens equals a call per
    // token. Token t's blocks start at t * kWidth / QK_K, 4 blocks apart.
    keel_quantize_row_q8_K(x.data(), acts.data(), KEEL_ROW_TOKENS * kWidth);
    return acts;
}

// The many-token rows against every count of activations (one to four
// register groups of eight, full and partial): each token's value has the
// bits of its one-row dot in the same form.
TEST(QuantsForms, ManyTokenRowsGiveEachTokenItsOneRowBits) {
    iq2xxs_signed_grid_init();
    MappedTensors rows(rowsFile());
    const std::vector<block_q8_K> acts = tokenActivations(31);
    const block_q8_K* ys[KEEL_ROW_TOKENS];
    // The pointers run backwards through memory, so a kernel that walked on from ys[0] instead of
    // following each pointer would return the wrong tokens.
    for (int t = 0; t < KEEL_ROW_TOKENS; ++t) ys[t] = acts.data() + (KEEL_ROW_TOKENS - 1 - t) * kWidth / QK_K;
    // The baseline is computed inside the forEachForm callback, hence under the same form as the
    // many-token call. It knows only types 10, 12 and 16; any other would give 0.
    const auto oneRow = [](std::uint32_t type, const void* w, const block_q8_K* y) {
        float v = 0.0f;
        if (type == 10) keel_vec_dot_q2_K_q8_K(kWidth, &v, w, y);
        if (type == 12) keel_vec_dot_q4_K_q8_K(kWidth, &v, w, y);
        if (type == 16) v = keel_vec_dot_iq2_xxs_q8_K(kWidth, w, y);
        return v;
    };
    const auto tokens = [](std::uint32_t type, const void* w, const block_q8_K* const* y, int count, float* out) {
        if (type == 10) keel_vec_dot_q2_K_q8_K_rows_tokens(kWidth, w, 1, y, count, out);
        if (type == 12) keel_vec_dot_q4_K_q8_K_rows_tokens(kWidth, w, 1, y, count, out);
        if (type == 16) keel_vec_dot_iq2_xxs_q8_K_tokens(kWidth, w, y, count, out);
    };
    keel_test::forEachForm([&](keel_cpu_isa isa) {
        for (std::uint32_t type : {10u, 12u, 16u}) {
            const std::uint8_t* w = rows.data(typeName(type));
            for (int count = 1; count <= KEEL_ROW_TOKENS; ++count) {
                float out[KEEL_ROW_TOKENS];
                // NAN marks the slots from count on. They must still be NAN afterwards, which
                // shows the kernel writes exactly count values even when its last register group
                // is partial.
                std::fill_n(out, KEEL_ROW_TOKENS, NAN);
                tokens(type, w, ys, count, out);
                for (int t = 0; t < count; ++t)
                    ASSERT_EQ(bitsOf(out[t]), bitsOf(oneRow(type, w, ys[t])))
                        << "form " << static_cast<int>(isa) << ", type " << type << ", " << count << " tokens, token " << t;
                for (int t = count; t < KEEL_ROW_TOKENS; ++t) ASSERT_TRUE(std::isnan(out[t])) << "wrote past " << count;
            }
        }
        // The paired IQ2_XXS rows: two different rows (the second starts
        // one block in), each token's two values those of the one-row dots.
        const std::uint8_t* w0 = rows.data(typeName(16));
        // A row is 4 blocks and the tensor holds 8, so a row starting at block 1 ends at block 4
        // and stays inside the data. It overlaps the first row but gives different values, so
        // swapped outputs are noticed.
        const std::uint8_t* w1 = w0 + sizeof(block_iq2_xxs);
        for (int count = 1; count <= KEEL_ROW_TOKENS; ++count) {
            float out0[KEEL_ROW_TOKENS], out1[KEEL_ROW_TOKENS];
            std::fill_n(out0, KEEL_ROW_TOKENS, NAN);
            std::fill_n(out1, KEEL_ROW_TOKENS, NAN);
            keel_vec_dot_iq2_xxs_pair_q8_K_tokens(kWidth, w0, w1, 1, ys, count, out0, out1);
            for (int t = 0; t < count; ++t) {
                ASSERT_EQ(bitsOf(out0[t]), bitsOf(oneRow(16, w0, ys[t])))
                    << "form " << static_cast<int>(isa) << ", pair, " << count << " tokens, token " << t;
                ASSERT_EQ(bitsOf(out1[t]), bitsOf(oneRow(16, w1, ys[t])))
                    << "form " << static_cast<int>(isa) << ", pair, " << count << " tokens, token " << t;
            }
            for (int t = count; t < KEEL_ROW_TOKENS; ++t)
                ASSERT_TRUE(std::isnan(out0[t]) && std::isnan(out1[t])) << "wrote past " << count;
        }
    });
}

// The many-row forms, every row count against counts of one to four
// register groups of eight tokens: each row and token has the bits of its
// one-row dot; the paired IQ2_XXS form takes its two matrices' rows from
// the tensor's two halves.
TEST(QuantsForms, ManyRowTokenProductsGiveEachRowAndTokenItsOneRowBits) {
    iq2xxs_signed_grid_init();
    MappedTensors rows(rowsFile());
    const std::vector<block_q8_K> acts = tokenActivations(41);
    const block_q8_K* ys[KEEL_ROW_TOKENS];
    // Steps of 5 scatter the tokens: t = 0, 1, 2 take activations 0, 5, 10. Each is used once as
    // long as KEEL_ROW_TOKENS is not a multiple of 5.
    for (int t = 0; t < KEEL_ROW_TOKENS; ++t) ys[t] = acts.data() + (t * 5 % KEEL_ROW_TOKENS) * kWidth / QK_K;
    const auto oneRow = [](std::uint32_t type, const std::uint8_t* w, const block_q8_K* y) {
        float v = 0.0f;
        if (type == 10) keel_vec_dot_q2_K_q8_K(kWidth, &v, w, y);
        if (type == 12) keel_vec_dot_q4_K_q8_K(kWidth, &v, w, y);
        if (type == 16) v = keel_vec_dot_iq2_xxs_q8_K(kWidth, w, y);
        return v;
    };
    constexpr int kMost = KEEL_ROW_GROUP * KEEL_ROW_TOKENS;
    keel_test::forEachForm([&](keel_cpu_isa isa) {
        for (std::uint32_t type : {10u, 12u, 16u}) {
            const std::uint8_t* w = rows.data("rows" + typeName(type));
            // The tensor has 2 * KEEL_ROW_GROUP rows, so this is the size of one row, and w1 below
            // starts at the first row of the second half.
            const std::uint64_t rb = rows.tensor("rows" + typeName(type))->n_bytes / (2 * KEEL_ROW_GROUP);
            const std::uint8_t* w1 = w + KEEL_ROW_GROUP * rb;
            // The token counts fall on both sides of a group of eight: 7 is a partial group, 8 a
            // full one, 9 and 17 leave a single token over, and the last fills every group.
            for (int n_rows = 1; n_rows <= KEEL_ROW_GROUP; ++n_rows)
                for (int count : {1, 7, 8, 9, 17, KEEL_ROW_TOKENS}) {
                    float out[kMost], out1[kMost];
                    std::fill_n(out, kMost, NAN);
                    std::fill_n(out1, kMost, NAN);
                    // Outputs are packed by the count in use, not by KEEL_ROW_TOKENS: row r, token
                    // t is at r * count + t. With 7 tokens, row 2 token 3 is slot 17.
                    if (type == 10) keel_vec_dot_q2_K_q8_K_rows_tokens(kWidth, w, n_rows, ys, count, out);
                    if (type == 12) keel_vec_dot_q4_K_q8_K_rows_tokens(kWidth, w, n_rows, ys, count, out);
                    if (type == 16) keel_vec_dot_iq2_xxs_pair_q8_K_tokens(kWidth, w, w1, n_rows, ys, count, out, out1);
                    for (int r = 0; r < n_rows; ++r)
                        for (int t = 0; t < count; ++t) {
                            ASSERT_EQ(bitsOf(out[r * count + t]), bitsOf(oneRow(type, w + r * rb, ys[t])))
                                << "form " << static_cast<int>(isa) << ", type " << type << ", " << n_rows << " rows, "
                                << count << " tokens, row " << r << ", token " << t;
                            if (type == 16) {
                                ASSERT_EQ(bitsOf(out1[r * count + t]), bitsOf(oneRow(type, w1 + r * rb, ys[t])))
                                    << "form " << static_cast<int>(isa) << ", second matrix, " << n_rows << " rows, "
                                    << count << " tokens, row " << r << ", token " << t;
                            }
                        }
                    // With the largest row and token counts the results fill the whole array, so
                    // there is no slot after them to look at; the condition keeps the index in
                    // range.
                    if (n_rows * count < kMost) {
                        ASSERT_TRUE(std::isnan(out[n_rows * count])) << "wrote past " << n_rows << " x " << count;
                    }
                }
        }
    });
}

TEST(Quants, ShortRowsWriteZeroAndBlocksCountWhole) {
    iq2xxs_signed_grid_init();
    MappedTensors rows(rowsFile());
    const std::vector<float> x = seeded(5, kWidth);
    std::vector<block_q8_K> act(kWidth / QK_K);
    keel_quantize_row_q8_K(x.data(), act.data(), kWidth);
    std::vector<block_q8_K> two_blocks(act.begin(), act.begin() + 2);
    // resize value-initialises the new blocks, so their scale and quants are 0. A 1024-value dot
    // against this activation must then have the bits of a 512-value dot against the original.
    two_blocks.resize(4);  // blocks 2 and 3 zero: d 0 contributes nothing
    for (std::uint32_t type : kKTypes) {
        SCOPED_TRACE(type);
        const std::uint8_t* data = rows.data(typeName(type));
        const std::uint64_t row_bytes = rows.tensor(typeName(type))->n_bytes / 2;
        float out[2] = {NAN, NAN};
        // 255 values are less than one block, so no block is counted. The kernel must still write
        // 0 to both outputs, which the NAN start values make visible.
        keelKDot(type, 255, data, data + row_bytes, act.data(), &out[0], &out[1]);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 0.0f);
        float two[2], padded[2];
        keelKDot(type, 512, data, data + row_bytes, act.data(), &two[0], &two[1]);
        keelKDot(type, kWidth, data, data + row_bytes, two_blocks.data(), &padded[0], &padded[1]);
        EXPECT_EQ(bitsOf(two[0]), bitsOf(padded[0]));
        EXPECT_EQ(bitsOf(two[1]), bitsOf(padded[1]));
    }
    const float s[1] = {1.0f};
    // With no values and no blocks, neither the row nor the quants may be read, so null pointers
    // must be acceptable for both.
    EXPECT_EQ(dot_q8_0_row(nullptr, nullptr, s, 0, 0), 0.0f);
}

// The one-token dots of rows of 1 to 17 blocks (the wide forms take a row's
// blocks several at a time, so whole and partial runs of them): every form
// gives the scalar form's bits, near the decoded double dot.
TEST(QuantsForms, OneTokenDotsOfEveryBlockCountGiveTheScalarBits) {
    iq2xxs_signed_grid_init();
    // 17 blocks is one more than 16, so kernels taking 2, 4, 8 or 16 blocks at a time all meet
    // whole runs as well as a leftover block.
    constexpr std::uint32_t kBlocks = 17, kLong = kBlocks * QK_K;
    fixtures::GgufWriter writer;
    for (std::uint32_t t : {10u, 12u, 16u})
        writer.addTensorSeeded(typeName(t), {kLong, 2}, static_cast<GgmlType>(t), 300 + t, 1.0f);
    MappedTensors rows(writer);
    const std::vector<float> x = seeded(43, kLong, 2.0f);
    std::vector<block_q8_K> act(kBlocks);
    keel_quantize_row_q8_K(x.data(), act.data(), kLong);
    const std::vector<float> a = keel_test::ggmlToFloat(15, act.data(), kLong);
    // Each type's two rows (the second a row on), then the IQ2_XXS one-row form.
    const auto dots = [&](std::uint32_t type, int n) {
        const std::uint8_t* w = rows.data(typeName(type));
        const std::uint8_t* w1 = w + rows.tensor(typeName(type))->n_bytes / 2;
        // The third value is filled only for type 16. For the others it stays 0 in both the
        // baseline and the tested form, so the same comparison loop serves all types.
        std::vector<float> out(3, 0.0f);
        keelKDot(type, n, w, w1, act.data(), &out[0], &out[1]);
        if (type == 16) out[2] = keel_vec_dot_iq2_xxs_q8_K(n, w1, act.data());
        return out;
    };
    std::vector<std::vector<float>> scalar;
    // The scalar results must be recorded before forEachForm starts switching forms. The test
    // stops here if the scalar form cannot be selected, since nothing could be compared.
    ASSERT_TRUE(keel_cpu_isa_force(keel_cpu_isa::scalar));
    for (std::uint32_t type : {10u, 12u, 16u})
        for (std::uint32_t b = 1; b <= kBlocks; ++b) scalar.push_back(dots(type, static_cast<int>(b * QK_K)));
    keel_test::forEachForm([&](keel_cpu_isa isa) {
        // i walks the baseline in the order it was filled, by type and then by block count, so
        // both loops must keep the same order: type 12 with 1 block is entry 17.
        std::size_t i = 0;
        for (std::uint32_t type : {10u, 12u, 16u}) {
            const std::vector<float> decoded =
                keel_test::ggmlToFloat(type, rows.data(typeName(type)), kLong);
            for (std::uint32_t b = 1; b <= kBlocks; ++b, ++i) {
                const int n = static_cast<int>(b * QK_K);
                const std::vector<float> out = dots(type, n);
                for (std::size_t k = 0; k < out.size(); ++k)
                    EXPECT_EQ(bitsOf(out[k]), bitsOf(scalar[i][k]))
                        << "form " << static_cast<int>(isa) << ", type " << type << ", " << b << " blocks, value " << k;
                // doubleDot and magnitude run over the whole length of their first argument, so
                // both rows are cut to the n values the kernel used.
                const std::vector<float> w(decoded.begin(), decoded.begin() + n), y(a.begin(), a.begin() + n);
                EXPECT_NEAR(out[0], doubleDot(w, y), kRelBound * magnitude(w, y)) << type << " " << b;
            }
        }
    });
}

// A row whose groups take every sign index, grid row and group scale:
// every form gives the scalar form's bits, near the decoded double dot.
TEST(QuantsForms, Iq2EverySignIndexGridRowAndScaleGivesTheSameBits) {
    iq2xxs_signed_grid_init();
    constexpr int kBlocks = 16, kGroups = 8 * kBlocks;
    std::vector<block_iq2_xxs> w(kBlocks);
    for (int i = 0; i < kGroups; ++i) {
        // A group is 8 bytes: four grid indexes, then a 32-bit word with four 7-bit sign indexes
        // and a 4-bit scale on top. Over 128 groups the grid index 4 * i + l covers 0 to 255
        // twice, and i / 32 shifts the signs so that they do not always meet the same grid rows.
        // Group 33 has scale 1, grid rows 132 to 135 and sign indexes 5 to 8.
        std::uint8_t* group = w[i / 8].qs + 8 * (i % 8);
        std::uint32_t word = static_cast<std::uint32_t>(i % 16) << 28;
        for (int l = 0; l < 4; ++l) {
            group[l] = static_cast<std::uint8_t>(4 * i + l);
            word |= static_cast<std::uint32_t>((4 * i + l + i / 32) % 128) << (7 * l);
        }
        std::memcpy(group + 4, &word, 4);
    }
    for (auto& b : w) b.d = 0x3c00;
    const int n = kBlocks * QK_K;
    const std::vector<float> x = seeded(21, n);
    std::vector<block_q8_K> act(kBlocks);
    keel_quantize_row_q8_K(x.data(), act.data(), n);
    const std::vector<float> decoded = keel_test::ggmlToFloat(16, w.data(), n);
    const std::vector<float> a = keel_test::ggmlToFloat(15, act.data(), n);
    std::vector<std::uint32_t> bits;
    keel_test::forEachForm([&](keel_cpu_isa) {
        float out[2];
        keel_vec_dot_iq2_xxs_pair_q8_K(n, &out[0], &out[1], w.data(), w.data(), act.data());
        EXPECT_NEAR(out[0], doubleDot(decoded, a), kRelBound * magnitude(decoded, a));
        bits.push_back(bitsOf(out[0]));
        // front() is the first form's result, so every later form is compared with it; the first
        // compares with itself.
        EXPECT_EQ(bits.back(), bits.front());
    });
    ASSERT_FALSE(bits.empty());
}

// The largest IQ2_XXS sums: every grid row of the largest magnitudes (203
// a row), scale 15 and +-127 against each sign, alone and as a token of a
// many-token row, in every form.
TEST(QuantsForms, Iq2LargestSumsAreExact) {
    iq2xxs_signed_grid_init();
    block_iq2_xxs w{};
    w.d = 0x3c00;
    std::uint32_t word = 15u << 28;
    // Gives the four grid rows of a group the sign indexes 5, 42, 79 and 116, all below 128, so
    // none spills into the next 7-bit field or the scale.
    for (int l = 0; l < 4; ++l) word |= static_cast<std::uint32_t>(37 * l + 5) << (7 * l);
    for (int g = 0; g < 8; ++g) {
        for (int l = 0; l < 4; ++l) w.qs[8 * g + l] = 255;
        std::memcpy(w.qs + 8 * g + 4, &word, 4);
    }
    block_q8_K y{};
    y.d = 1.0f;
    int magnitudes = 0;
    for (int i = 0; i < static_cast<int>(QK_K); ++i) {
        const int l = i % 32 / 8, k = i % 8;
        // Rebuilds the sign the kernel will apply: l picks one of the four sign indexes in a
        // 32-value group and k the bit within its mask. Giving y the same sign makes every product
        // positive, so nothing cancels and the sum reaches its maximum.
        const bool negative = (ksigns_iq2xs[(word >> (7 * l)) & 127] >> k) & 1;
        y.qs[i] = static_cast<std::int8_t>(negative ? -127 : 127);
        magnitudes += iq2xxs_grid[255][k];
    }
    ASSERT_EQ(magnitudes, 8 * 4 * 203);
    // The magnitudes add up to 6496. Times 127 is 824992, times 15.5 is 12787376, and times 0.25
    // is 3196844. Each step stays below 2^24, so the float is exact and equality can be demanded.
    const float exact = 15.5f * static_cast<float>(magnitudes * 127) * 0.25f;
    // Nine tokens make one full register group of eight and one left over, so the largest sums
    // pass through both paths.
    std::vector<const block_q8_K*> ys(9, &y);
    keel_test::forEachForm([&](keel_cpu_isa isa) {
        float a, b, tokens[9], gate[9], up[9];
        keel_vec_dot_iq2_xxs_pair_q8_K(QK_K, &a, &b, &w, &w, &y);
        keel_vec_dot_iq2_xxs_q8_K_tokens(QK_K, &w, ys.data(), 9, tokens);
        keel_vec_dot_iq2_xxs_pair_q8_K_tokens(QK_K, &w, &w, 1, ys.data(), 9, gate, up);
        EXPECT_EQ(a, exact) << static_cast<int>(isa);
        EXPECT_EQ(keel_vec_dot_iq2_xxs_q8_K(QK_K, &w, &y), exact) << static_cast<int>(isa);
        for (int t = 0; t < 9; ++t) {
            EXPECT_EQ(tokens[t], exact) << static_cast<int>(isa);
            EXPECT_EQ(gate[t], exact) << static_cast<int>(isa);
            EXPECT_EQ(up[t], exact) << static_cast<int>(isa);
        }
    });
}

TEST(Quants, Iq2GroupScaleFifteenWeighsFifteenAndAHalf) {
    iq2xxs_signed_grid_init();
    block_iq2_xxs w{};
    w.d = 0x3c00;
    // Byte 7 is the top byte of the group's little-endian word, so 0xF0 sets bits 28 to 31, the
    // scale, and leaves the sign indexes below them at 0.
    w.qs[4 + 3] = 0xF0;  // group 0: scale 15, every sign index 0
    block_q8_K y{};
    y.d = 1.0f;
    y.qs[0] = 1;  // meets grid entry 0's first magnitude, 8
    float a, b;
    keel_vec_dot_iq2_xxs_pair_q8_K(QK_K, &a, &b, &w, &w, &y);
    // A scale of s weighs s + 0.5, so 15 counts as 15.5 and the result is 15.5 * 8 * 0.25 = 31.
    // The other groups have scale 0, which still weighs 0.5, but they meet zero activations and
    // add nothing.
    EXPECT_EQ(a, 15.5f * 8 * 0.25f);
}

}  // namespace quants_test
