// Rotary tables, rotary tails and the growing row buffer; the decode state
// a new sequence starts from.
#include <gtest/gtest.h>

#include <cmath>

#include "deepseek_v4/decode_state.h"
#include "deepseek_v4/rotary.h"
#include "fixtures/dsv4_model.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace rotary_test {

using deepseek_v4::FreqTable;
using deepseek_v4::RotaryKind;
using deepseek_v4::RotaryTables;

// Settings shared by the growth tests. A new object is returned each time with no table built yet,
// so one test's growth cannot affect another. A width of 64 gives 32 frequency pairs per position.
RotaryTables tables() {
    RotaryTables t;
    t.width = 64;
    t.rope_base = 10000;
    t.compressed_base = 160000;
    t.factor = 4;
    t.beta_fast = 32;
    t.beta_slow = 1;
    t.trained_len = 64;
    return t;
}

TEST(Dsv4Rotary, TablesGrowOnDemand) {
    RotaryTables t = tables();
    // A request for one position builds 256, the smallest table.
    auto first = deepseek_v4::freqsFor(t, RotaryKind::plain, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->positions(), 256u);
    EXPECT_EQ((*first)->half, 32u);
    const float* data = (*first)->cos.data();
    auto again = deepseek_v4::freqsFor(t, RotaryKind::plain, 256);
    ASSERT_TRUE(again.has_value());
    // Compared before the next request, because growing may move the values and leave this pointer
    // dangling.
    EXPECT_EQ((*again)->cos.data(), data);  // the same table, not recomputed
    // One position past the end rebuilds the table with twice the number asked for: 2 × 257 = 514.
    // Below, 200 gives 400 rather than 256, so the size is the larger of 256 and twice the
    // request.
    auto grown = deepseek_v4::freqsFor(t, RotaryKind::plain, 257);
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ((*grown)->positions(), 514u);
    RotaryTables u = tables();
    auto big = deepseek_v4::freqsFor(u, RotaryKind::compressed, 200);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ((*big)->positions(), 400u);
    // The kinds grow independently: asking for the compressed table must not build the plain one.
    EXPECT_FALSE(u.plain.has_value());
    // Plain entries are cos/sin(p × base^(−2i/dim)).
    const FreqTable& plain = **grown;
    // Position 300 lies past the first 256, so it checks values that exist only after the growth.
    // Its pair 31 is entry 300 × 32 + 31 = 9631.
    for (auto [p, i] : {std::pair{0, 0}, std::pair{3, 5}, std::pair{300, 31}}) {
        // The angle is kept in double and rounded to float once, after cos or sin; this is why
        // exact equality is expected.
        const double angle = p * std::pow(10000.0, -2.0 * i / 64);
        EXPECT_EQ(plain.cos[p * 32 + i], static_cast<float>(std::cos(angle)));
        EXPECT_EQ(plain.sin[p * 32 + i], static_cast<float>(std::sin(angle)));
    }
}

TEST(Dsv4Rotary, FrequencyScaling) {
    // Trained length 0: no scaling, whatever the factor.
    auto unscaled = deepseek_v4::precomputeFreqs(64, 2, 0, 160000, 4, 32, 1);
    // The same arguments with factor 1, so equal sines show that the factor 4 had no effect.
    auto plain = deepseek_v4::precomputeFreqs(64, 2, 0, 160000, 1, 32, 1);
    ASSERT_TRUE(unscaled && plain);
    EXPECT_EQ(unscaled->sin, plain->sin);
    // Scaling keeps the pairs below the low bound and divides those above the high bound by the factor.
    auto scaled = deepseek_v4::precomputeFreqs(64, 2, 4096, 10000, 4, 32, 1);
    ASSERT_TRUE(scaled);
    // At position 1 the angle equals the frequency itself. Pair 0 keeps 1, and pair 31 has
    // 10000^(−62/64) divided by the factor 4.
    const double inv_first = 1.0, inv_last = std::pow(10000.0, -62.0 / 64) / 4;
    EXPECT_EQ(scaled->sin[32 + 0], static_cast<float>(std::sin(inv_first)));
    EXPECT_EQ(scaled->sin[32 + 31], static_cast<float>(std::sin(inv_last)));
    // A width of 0 has no pairs. The call still succeeds and reports 0 positions, although 256
    // were asked for.
    auto empty = deepseek_v4::precomputeFreqs(0, 256, 0, 10000, 1, 32, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->positions(), 0u);
}

TEST(Dsv4Rotary, EqualBoundsBecomeAStep) {
    // dim 8, base 10^4, trained length 1987, beta_fast 1 and beta_slow 4:
    // low = floor(2.50) = 2 and high = ceil(1.90) = 2, so high becomes 2.001.
    // Pairs up to 2 keep their frequency, pair 3 is divided by the factor 4.
    auto t = deepseek_v4::precomputeFreqs(8, 2, 1987, 10000, 4, 1, 4);
    ASSERT_TRUE(t);
    for (int i = 0; i < 4; ++i) {
        // With low equal to high a linear ramp would compute 0/0 at pair 2. The gap of 0.001 makes
        // it 0 there and 1 / 0.001 = 1000 at pair 3, which is clipped to 1 and so takes the full
        // factor. Position 1 starts at entry 4.
        const double inv = std::pow(10000.0, -2.0 * i / 8) / (i == 3 ? 4 : 1);
        EXPECT_EQ(t->sin[4 + i], static_cast<float>(std::sin(inv))) << i;
    }
}

TEST(Dsv4Rotary, InverseUndoesTheTailRotation) {
    mx::random::seed(3);
    const mx::array x = mx::random::normal({3, 4, 128});
    const int half = 32;
    // Pair j gets angle j, which makes the expected values below easy to work out by hand.
    const mx::array cos = mx::cos(mx::arange(0.0, half, 1.0, mx::float32));
    const mx::array sin = mx::sin(mx::arange(0.0, half, 1.0, mx::float32));
    auto forward = deepseek_v4::gpuRopeTail(x, 64, cos, sin, false);
    ASSERT_TRUE(forward);
    // The inverse turns by the negative angle, so the two calls cancel up to float rounding.
    auto back = deepseek_v4::gpuRopeTail(*forward, 64, cos, sin, true);
    ASSERT_TRUE(back);
    EXPECT_TRUE(mx::allclose(*back, x, 1e-5, 1e-5).item<bool>());
    // The first 64 values of every head are untouched; pair j of the tail turns by angle j.
    mx::array fwd = mx::contiguous(*forward), in = mx::contiguous(x);
    // Raw data may be read only after evaluation; both arrays are made contiguous first so that
    // plain offsets apply.
    mx::eval({fwd, in});
    // Offset 128 is the second head of row 0, so its first 64 values are checked rather than the
    // very start of the buffer.
    for (int k = 0; k < 64; ++k) EXPECT_EQ(fwd.data<float>()[128 + k], in.data<float>()[128 + k]);
    // The tail of head 0 starts at 64 and its pairs are adjacent values, so pair 5 is at 64 + 10
    // and 64 + 11 and turns by 5 radians.
    const float e = in.data<float>()[64 + 10], o = in.data<float>()[64 + 11];
    EXPECT_NEAR(fwd.data<float>()[64 + 10], e * std::cos(5.0f) - o * std::sin(5.0f), 1e-5);
    EXPECT_NEAR(fwd.data<float>()[64 + 11], e * std::sin(5.0f) + o * std::cos(5.0f), 1e-5);
    // Per row: row r with its own position equals the one-position form at that position.
    const mx::array rows_cos = mx::cos(mx::reshape(mx::arange(0.0, 3 * half, 1.0, mx::float32), {3, half}));
    // Row r, pair j has the angle 32 × r + j, so no two rows share their angles and mixing up rows
    // would change the result.
    const mx::array rows_sin = mx::sin(mx::reshape(mx::arange(0.0, 3 * half, 1.0, mx::float32), {3, half}));
    auto rows = deepseek_v4::gpuRopeTailRows(x, 64, rows_cos, rows_sin, false);
    ASSERT_TRUE(rows);
    for (int r = 0; r < 3; ++r) {
        auto one = deepseek_v4::gpuRopeTail(mx::slice(x, {r, 0, 0}, {r + 1, 4, 128}), 64,
                                            mx::slice(rows_cos, {r, 0}, {r + 1, half}),
                                            mx::slice(rows_sin, {r, 0}, {r + 1, half}), false);
        ASSERT_TRUE(one);
        EXPECT_TRUE(mx::array_equal(*one, mx::slice(*rows, {r, 0, 0}, {r + 1, 4, 128})).item<bool>()) << r;
    }
}

TEST(Dsv4Rotary, RowsFormGivesTheOnePositionBits) {
    // Row r of the per-row form has the bits of the one-position form at
    // row r's angles: 2-D and 3-D rows, bfloat16 input, both directions, a
    // tail filling the whole row, and more rows than one parallel chunk.
    struct Case {
        // The first axis counts the rows, each with a position of its own, and the last is the
        // width whose final rope values are rotated. Shape {5, 72} with rope 64 leaves 8 values
        // untouched, while {4, 2, 8} with rope 8 leaves none.
        mx::Shape shape;
        int rope;
        mx::Dtype dtype;
        bool inverse;
    };
    const Case cases[] = {{{5, 72}, 64, mx::float32, false},
                          {{3, 40, 128}, 64, mx::float32, true},
                          {{2, 3, 66}, 16, mx::bfloat16, false},
                          {{4, 2, 8}, 8, mx::float32, true}};
    mx::random::seed(11);
    for (const Case& c : cases) {
        const int rows = c.shape[0], half = c.rope / 2;
        const mx::array x = mx::astype(mx::random::normal(c.shape), c.dtype);
        // Angles start at 1 because a pair at angle 0 would not move, and an error there would
        // stay hidden.
        const mx::array angles = mx::reshape(mx::arange(1.0, rows * half + 1.0, 1.0, mx::float32), {rows, half});
        const mx::array cos = mx::cos(angles), sin = mx::sin(angles);
        auto all = deepseek_v4::gpuRopeTailRows(x, c.rope, cos, sin, c.inverse);
        ASSERT_TRUE(all);
        // The result is float32 even for the bfloat16 case, and it keeps the shape of the input.
        EXPECT_EQ(all->dtype(), mx::float32);
        EXPECT_EQ(all->shape(), c.shape);
        for (int r = 0; r < rows; ++r) {
            // Only the first axis is narrowed, so the same bounds serve rows of two and of three
            // dimensions.
            mx::Shape start(c.shape.size(), 0), stop = c.shape;
            start[0] = r;
            stop[0] = r + 1;
            auto one = deepseek_v4::gpuRopeTail(mx::slice(x, start, stop), c.rope, mx::slice(cos, {r, 0}, {r + 1, half}),
                                                mx::slice(sin, {r, 0}, {r + 1, half}), c.inverse);
            ASSERT_TRUE(one);
            // Exact equality, since a caller may use either form and must get the same bits.
            EXPECT_TRUE(mx::array_equal(*one, mx::slice(*all, start, stop)).item<bool>()) << c.shape[1] << " row " << r;
        }
    }
    // Tables that do not match x's rows, or a tail wider than the row, fail.
    const mx::array x = mx::zeros({2, 8});
    // The tables have three rows and x has two.
    EXPECT_FALSE(deepseek_v4::gpuRopeTailRows(x, 8, mx::zeros({3, 4}), mx::zeros({3, 4}), false));
    // These tables do fit two rows and a tail of 16, so the tail being wider than the 8 values of
    // a row is the one reason to fail.
    EXPECT_FALSE(deepseek_v4::gpuRopeTailRows(x, 16, mx::zeros({2, 8}), mx::zeros({2, 8}), false));
}

TEST(Dsv4Rotary, RowBufferGrowth) {
    deepseek_v4::GpuRows buffer;
    // The width is set by hand before the first append.
    buffer.width = 3;
    const mx::array ten = mx::reshape(mx::arange(0.0, 30.0, 1.0, mx::float32), {10, 3});
    ASSERT_TRUE(buffer.appendGpu(ten, 10));
    // Ten rows get the smallest capacity, 64.
    EXPECT_EQ(buffer.capacity, 64u);
    ASSERT_TRUE(buffer.appendGpu(mx::ones({60, 3}), 60));
    // 70 rows exceed 64, and the capacity grows by a quarter to 80.
    EXPECT_EQ(buffer.capacity, 80u);
    EXPECT_EQ(buffer.rows, 70u);
    ASSERT_TRUE(buffer.appendGpu(mx::full({130, 3}, 2.0f), 130));
    // 200 rows are needed, and a quarter more than 80 would be just 100, so the capacity becomes
    // exactly what is needed.
    EXPECT_EQ(buffer.capacity, 200u);
    EXPECT_EQ(buffer.rows, 200u);
    EXPECT_EQ(buffer.array.shape(), (mx::Shape{200, 3}));
    mx::array rows = buffer.array;
    rows.eval();
    // The last row of each batch is read back. Row 9, column 2 held 9 × 3 + 2 = 29 and has to
    // survive both later growths.
    EXPECT_EQ(rows.data<float>()[9 * 3 + 2], 29.0f);
    EXPECT_EQ(rows.data<float>()[69 * 3], 1.0f);
    EXPECT_EQ(rows.data<float>()[199 * 3 + 1], 2.0f);
}

TEST(Dsv4DecodeState, RingsByCompressRatio) {
    model::ModelConfig c;
    c.num_hidden_layers = 4;
    c.head_dim = 128;
    c.index_head_dim = 32;
    c.compress_ratio_count = 4;
    c.compress_ratios[0] = 0;
    c.compress_ratios[1] = 4;
    c.compress_ratios[2] = 128;
    c.compress_ratios[3] = 4;
    // No draft stages are asked for, so main_kv must stay empty below.
    auto state = deepseek_v4::newDecodeState(c, 0);
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->layers.size(), 4u);
    // Ratio 0 means no compression, hence neither ring.
    EXPECT_FALSE(state->layers[0].main_ring || state->layers[0].index_ring);
    const deepseek_v4::CompressorRing& four = *state->layers[1].main_ring;
    // At ratio 4 the ring holds twice the ratio in rows and twice the head width per row, 8 by
    // 256. At ratio 128 below it holds the ratio itself and a single head width, 128 by 128.
    EXPECT_EQ(four.rows, 8u);
    EXPECT_EQ(four.stride, 256u);
    EXPECT_EQ(four.kv, std::vector<float>(8 * 256, 0.0f));
    // Scores start at minus infinity, not 0: such an entry has no weight in a softmax, whereas a 0
    // would count.
    EXPECT_EQ(four.score, std::vector<float>(8 * 256, -std::numeric_limits<float>::infinity()));
    ASSERT_TRUE(state->layers[1].index_ring);
    EXPECT_EQ(state->layers[1].index_ring->rows, 8u);
    // Twice the index head width of 32, as the main ring has twice the head width of 128.
    EXPECT_EQ(state->layers[1].index_ring->stride, 64u);
    EXPECT_EQ(state->layers[2].main_ring->rows, 128u);
    EXPECT_EQ(state->layers[2].main_ring->stride, 128u);
    // Ratio 128 has a main ring but no index ring; in this configuration ratio 4 alone has both.
    EXPECT_FALSE(state->layers[2].index_ring);
    // Row widths are set before any row arrives: 128 from head_dim for the raw rows and 32 from
    // index_head_dim for the indexer.
    EXPECT_EQ(state->layers[3].raw.width, 128u);
    EXPECT_EQ(state->layers[3].indexer.width, 32u);
    EXPECT_EQ(state->position, 0u);
    EXPECT_FALSE(state->main_kv);
    auto staged = deepseek_v4::newDecodeState(c, 2);
    ASSERT_TRUE(staged && staged->main_kv);
    ASSERT_EQ(staged->main_kv->stages.size(), 2u);
    EXPECT_EQ(staged->main_kv->stages[1].width, 128u);
    // A new stage knows its width but holds no rows, and no last hidden value is marked as
    // present.
    EXPECT_EQ(staged->main_kv->stages[1].rows, 0u);
    EXPECT_FALSE(staged->main_kv->last_hidden_present);
}

}  // namespace rotary_test
