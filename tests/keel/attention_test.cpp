// The compressors, the indexer and the one-token attention on the tiny
// DeepSeek-V4 file: emissions, pooling and rotation positions against a
// double-precision pooling of the same projections, the indexer's choice
// against scores in double, the attention of one head against its formula,
// the sliding window and the steering removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "cpu_test_support.h"
#include "ggml_reference.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_attention_heads.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_lane_dots.h"
#include "keel/cpu/keel_matvec.h"

namespace attention_test {

using keel_test::bitsOf;
using keel_test::TinyEngine;

constexpr std::uint32_t kRatio4Layer = 2, kRatio128Layer = 3;

std::vector<float> valuesOf(const keel_model* model, const keel_tensor* t) {
    return keel_test::ggmlToFloat(t->type, model->base + t->offset, static_cast<std::int64_t>(t->n_elements));
}

compressor_tensors attnCompressor(const keel_layer_weights* L) {
    return {L->attn_compressor_kv, L->attn_compressor_gate, L->attn_compressor_ape, L->attn_compressor_norm};
}

// A compressor fed token rows one position at a time, with the projections
// it sees kept for the reference.
struct Fed {
    std::vector<std::vector<float>> kv, score;  // per position, width values (score with the bias)
    std::vector<std::vector<float>> emitted;    // per position, dim values or empty
};

Fed feed(const TinyEngine& tiny, std::uint32_t layer, std::uint32_t positions) {
    const keel_layer_weights* L = tiny.layer(layer);
    const auto& v = keel_active_variant;
    const std::uint32_t ratio = keel_layer_compress_ratio[layer], D = v.head_dim;
    const std::uint64_t width = ratio == 4 ? 2 * D : D, rows = ratio == 4 ? 8 : ratio;
    std::vector<float> state_kv(rows * width, 0.0f), state_score(rows * width, -1e30f);
    const std::vector<float> ape = valuesOf(tiny.model(), L->attn_compressor_ape);
    Fed fed;
    for (std::uint32_t pos = 0; pos < positions; ++pos) {
        const std::vector<float> x = keel_test::seeded(300 + pos, v.n_embd, 1.0f);
        std::vector<float> kv(width), score(width), out(D, NAN);
        matvec_any(kv.data(), tiny.model(), L->attn_compressor_kv, x.data());
        matvec_any(score.data(), tiny.model(), L->attn_compressor_gate, x.data());
        for (std::uint64_t k = 0; k < width; ++k) score[k] += ape[(pos % ratio) * width + k];
        fed.kv.push_back(kv);
        fed.score.push_back(score);
        const int emitted = compressor_decode_one(out.data(), tiny.engine(), attnCompressor(L), x.data(),
                                                  state_kv.data(), state_score.data(), {D, ratio, layer, pos});
        fed.emitted.push_back(emitted != 0 ? out : std::vector<float>{});
    }
    return fed;
}

// The row a window emits: candidates (position, column offset) pooled by a
// softmax of their scores in double, RMS-normalised with the norm weight,
// then keel's rotation at first_pos and FP8 rounding.
std::vector<float> referenceRow(const TinyEngine& tiny, std::uint32_t layer, const Fed& fed,
                                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& candidates,
                                std::uint32_t first_pos) {
    const auto& v = keel_active_variant;
    const std::uint32_t D = v.head_dim;
    const std::vector<float> norm = valuesOf(tiny.model(), tiny.layer(layer)->attn_compressor_norm);
    std::vector<double> pooled(D);
    for (std::uint32_t i = 0; i < D; ++i) {
        double m = -1e300, num = 0.0, den = 0.0;
        for (auto [p, off] : candidates) m = std::max(m, static_cast<double>(fed.score[p][off + i]));
        for (auto [p, off] : candidates) {
            const double e = std::exp(fed.score[p][off + i] - m);
            num += e * fed.kv[p][off + i];
            den += e;
        }
        pooled[i] = num / den;
    }
    double sum = 0.0;
    for (double p : pooled) sum += p * p;
    const double inv = 1.0 / std::sqrt(v.rms_eps + sum / D);
    std::vector<float> row(D);
    for (std::uint32_t i = 0; i < D; ++i) row[i] = static_cast<float>(norm[i] * pooled[i] * inv);
    rope_tail_layer_inplace(row.data(), 1, D, v.n_rot, first_pos, layer, false);
    dsv4_fp8_kv_quantize_row_inplace_cpu(row.data(), D, v.n_rot);
    return row;
}

// FP8 keeps 3 mantissa bits: a value next to a rounding edge may take the
// neighbouring code, one step of at most 1/8 of its magnitude.
void expectNearRow(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 0.13 * std::fabs(want[i]) + 1e-4) << i;
}

TEST(Compressor, RatioFourEmitsAtThreeAndSevenFromTheRightHalvesAndPositions) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    ASSERT_EQ(keel_layer_compress_ratio[kRatio4Layer], 4u);
    const Fed fed = feed(tiny, kRatio4Layer, 8);
    for (std::uint32_t pos = 0; pos < 8; ++pos) EXPECT_EQ(fed.emitted[pos].empty(), pos != 3 && pos != 7) << pos;
    const std::uint32_t D = keel_active_variant.head_dim;
    // Position 3: only the current window (second halves); the previous rows still score -1e30.
    expectNearRow(fed.emitted[3], referenceRow(tiny, kRatio4Layer, fed, {{0, D}, {1, D}, {2, D}, {3, D}}, 0));
    // Position 7: first halves of 0-3 and second halves of 4-7, rotated at 4.
    expectNearRow(fed.emitted[7], referenceRow(tiny, kRatio4Layer, fed,
                                               {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, D}, {5, D}, {6, D}, {7, D}}, 4));
}

TEST(Compressor, RatioOneTwentyEightEmitsAtTheEndOfEachWindowRotatedAtItsStart) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    ASSERT_EQ(keel_layer_compress_ratio[kRatio128Layer], 128u);
    const Fed fed = feed(tiny, kRatio128Layer, 256);
    for (std::uint32_t pos = 0; pos < 256; ++pos) ASSERT_EQ(fed.emitted[pos].empty(), pos != 127 && pos != 255) << pos;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> first, second;
    for (std::uint32_t p = 0; p < 128; ++p) {
        first.push_back({p, 0});
        second.push_back({128 + p, 0});
    }
    expectNearRow(fed.emitted[127], referenceRow(tiny, kRatio128Layer, fed, first, 0));
    expectNearRow(fed.emitted[255], referenceRow(tiny, kRatio128Layer, fed, second, 128));
}

TEST(Compressor, AColumnOfEmptyScoresPoolsToZero) {
    const std::uint32_t dim = 2;
    std::vector<float> kv(8 * 2 * dim, 3.0f), score(8 * 2 * dim, -1e30f);
    score[4 * 2 * dim + dim + 1] = 0.5f;  // column 1 has one live candidate
    float out[dim];
    compressor_pool_decode_state(out, kv.data(), score.data(), dim, 4);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 3.0f);
    std::vector<float> kv128(128 * dim, 2.0f), score128(128 * dim, -1e30f);
    compressor_pool_decode_state(out, kv128.data(), score128.data(), dim, 128);
    EXPECT_EQ(out[0], 0.0f);
}

// The indexer's top-k by scores computed in double from keel's rounded query.
std::vector<std::uint32_t> referenceSelection(const TinyEngine& tiny, const std::vector<float>& x,
                                              const std::vector<float>& qln, const std::vector<float>& rows,
                                              std::uint32_t n, std::uint32_t pos, double* gap) {
    const auto& v = keel_active_variant;
    const keel_layer_weights* L = tiny.layer(kRatio4Layer);
    const std::uint32_t IH = v.n_indexer_head, ID = v.indexer_head_dim;
    std::vector<float> q(std::size_t{IH} * ID), w(IH);
    matvec_any(q.data(), tiny.model(), L->indexer_attn_q_b, qln.data());
    rope_tail_layer_inplace(q.data(), IH, ID, v.n_rot, pos, kRatio4Layer, false);
    for (std::uint32_t h = 0; h < IH; ++h) {
        dsv4_hadamard128_inplace_cpu(q.data() + h * ID);
        dsv4_fp4_act_quantize_row_inplace_cpu(q.data() + h * ID, ID);
    }
    matvec_any(w.data(), tiny.model(), L->indexer_proj, x.data());
    std::vector<double> scores(n, 0.0);
    for (std::uint32_t r = 0; r < n; ++r)
        for (std::uint32_t h = 0; h < IH; ++h) {
            double d = 0.0;
            for (std::uint32_t i = 0; i < ID; ++i) d += double{q[h * ID + i]} * rows[r * ID + i];
            scores[r] += w[h] / std::sqrt(double{IH} * ID) * std::max(0.0, d);
        }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });
    const std::uint32_t k = v.indexer_top_k;
    *gap = scores[order[k - 1]] - scores[order[k]];
    order.resize(k);
    std::sort(order.begin(), order.end());
    return order;
}

std::vector<std::uint32_t> allowedRows(const std::uint8_t* mask, std::uint32_t n) {
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < n; ++r)
        if (mask[r] != 0) rows.push_back(r);
    return rows;
}

// The indexer's head terms in every form against w x fmax(0, d), bit for
// bit, at lengths around the vector width, with NaN, -0 and negative dots.
TEST(Indexer, PositiveProductsEqualTheWeightTimesFmaxOfZeroInEveryForm) {
    for (std::uint64_t n : {1u, 15u, 16u, 17u, 64u, 70u}) {
        std::vector<float> w = keel_test::seeded(90 + n, n, 2.0f), d = keel_test::seeded(91 + n, n, 1.0f);
        d[0] = NAN;
        if (n > 1) d[1] = -0.0f;
        if (n > 16) d[16] = NAN;
        keel_test::forEachForm([&](keel_cpu_isa) {
            std::vector<float> got(n, 7.0f);
            keel_positive_products(got.data(), w.data(), d.data(), n);
            for (std::uint64_t i = 0; i < n; ++i)
                ASSERT_EQ(bitsOf(got[i]), bitsOf(w[i] * std::fmax(0.0f, d[i]))) << n << " " << i;
        });
    }
}

TEST(Indexer, AllowsEveryRowUpToTopKThenTheBestWithLowerRowsFirstOnTies) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const auto& v = keel_active_variant;
    ASSERT_EQ(v.indexer_top_k, 4u);
    cpu_decode_scratch scratch{};
    cpu_decode_scratch_init(&scratch, 64);
    const std::vector<float> x = keel_test::seeded(1, v.n_embd, 1.0f), qln = keel_test::seeded(2, v.q_lora_rank, 1.0f);
    // Four rows: all allowed, with no indexer tensor read.
    keel_layer_weights bare = *tiny.layer(kRatio4Layer);
    bare.indexer_attn_q_b = bare.indexer_proj = nullptr;
    const std::vector<float> four = keel_test::seeded(3, 4 * 128, 1.0f);
    EXPECT_EQ(indexer_allowed_decode_scratch(tiny.engine(), &bare, x.data(), qln.data(), four.data(), 4, 2, 19, &scratch),
              nullptr);
    std::uint8_t* all = indexer_allowed_decode_one(tiny.engine(), &bare, x.data(), qln.data(), four.data(), 4, 2, 19);
    EXPECT_EQ(allowedRows(all, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    std::free(all);
    // Five and nine rows: exactly four, the best by the double-precision scores.
    for (std::uint32_t n : {5u, 9u}) {
        SCOPED_TRACE(n);
        const std::vector<float> rows = keel_test::seeded(10 + n, n * 128, 1.0f);
        const std::uint8_t* mask = indexer_allowed_decode_scratch(tiny.engine(), tiny.layer(kRatio4Layer), x.data(),
                                                                  qln.data(), rows.data(), n, 2, 19, &scratch);
        ASSERT_NE(mask, nullptr);
        const std::vector<std::uint32_t> got = allowedRows(mask, n);
        std::uint8_t* own = indexer_allowed_decode_one(tiny.engine(), tiny.layer(kRatio4Layer), x.data(), qln.data(),
                                                       rows.data(), n, 2, 19);
        EXPECT_EQ(allowedRows(own, n), got);
        std::free(own);
        double gap = 0.0;
        const std::vector<std::uint32_t> want = referenceSelection(tiny, x, qln, rows, n, 19, &gap);
        EXPECT_EQ(got.size(), 4u);
        if (gap > 1e-5) EXPECT_EQ(got, want);
    }
    // Equal rows score alike: the lowest four win.
    std::vector<float> same(6 * 128);
    const std::vector<float> one = keel_test::seeded(4, 128, 1.0f);
    for (int r = 0; r < 6; ++r) std::copy(one.begin(), one.end(), same.begin() + r * 128);
    const std::uint8_t* mask = indexer_allowed_decode_scratch(tiny.engine(), tiny.layer(kRatio4Layer), x.data(),
                                                              qln.data(), same.data(), 6, 2, 19, &scratch);
    EXPECT_EQ(allowedRows(mask, 6), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    cpu_decode_scratch_free(&scratch);
}

TEST(Attention, OneRowFollowsTheSinkFormulaAndAFarSinkSilencesTheHead) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const auto& v = keel_active_variant;
    const std::uint32_t D = v.head_dim, NH = v.n_head;
    const std::vector<float> q = keel_test::seeded(20, std::size_t{NH} * D, 1.0f);
    const std::vector<float> row = keel_test::seeded(21, D, 1.0f);
    std::vector<float> sinks = keel_test::seeded(22, NH, 2.0f), out(std::size_t{NH} * D);
    const auto* base = reinterpret_cast<const std::uint8_t*>(sinks.data());
    layer_attention_rows_one(out.data(), base, 0, q.data(), row.data(), 1);
    double top = 0.0;
    for (std::uint32_t h = 0; h < NH; ++h) {
        double s = 0.0;
        for (std::uint32_t i = 0; i < D; ++i) s += double{q[h * D + i]} * row[i];
        s /= std::sqrt(double{D});
        top = std::max(top, s);
        const double m = std::max<double>(sinks[h], s), w = std::exp(s - m), share = w / (std::exp(sinks[h] - m) + w);
        for (std::uint32_t i = 0; i < D; ++i) ASSERT_NEAR(out[h * D + i], row[i] * share, 1e-5) << h << " " << i;
    }
    std::fill(sinks.begin(), sinks.end(), static_cast<float>(top + 50.0));
    layer_attention_rows_one(out.data(), base, 0, q.data(), row.data(), 1);
    for (float o : out) ASSERT_LT(std::fabs(o), 1e-15f);
}

TEST(Attention, AnUnselectedCompressedRowAddsNothing) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const auto& v = keel_active_variant;
    const std::uint32_t D = v.head_dim, NH = v.n_head;
    const std::vector<float> q = keel_test::seeded(30, std::size_t{NH} * D, 1.0f);
    const std::vector<float> raw = keel_test::seeded(31, 3 * D, 1.0f), comp = keel_test::seeded(32, 2 * D, 1.0f);
    const std::vector<float> sinks = keel_test::seeded(33, NH, 1.0f);
    const auto* base = reinterpret_cast<const std::uint8_t*>(sinks.data());
    std::vector<float> masked(std::size_t{NH} * D), one(masked.size()), both(masked.size());
    const std::uint8_t allowed[2] = {1, 0};
    layer_attention_mixed_one(masked.data(), base, 0, q.data(), raw.data(), 3, comp.data(), 2, allowed);
    layer_attention_mixed_one(one.data(), base, 0, q.data(), raw.data(), 3, comp.data(), 1, nullptr);
    layer_attention_mixed_one(both.data(), base, 0, q.data(), raw.data(), 3, comp.data(), 2, nullptr);
    bool differs = false;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        ASSERT_EQ(bitsOf(masked[i]), bitsOf(one[i])) << i;
        differs |= both[i] != one[i];
    }
    EXPECT_TRUE(differs) << "the second row should count once allowed";
}

// The heads on the pool against the one-head form, bit for bit: head counts
// off the vector width, widths off it, masks that drop rows, a compressed row
// so large that the heads it scores below -5e29 leave it out while the others
// take it, pool sizes and instruction sets, the raw rows in a ring whose
// oldest row sits two slots before its end.
TEST(Attention, HeadsOnThePoolGiveTheOneHeadFormsBits) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const keel_model_variant saved = keel_active_variant;
    struct Shape {
        std::uint32_t heads, width, n_raw, n_comp;
        bool masked, huge_row;
    };
    const Shape shapes[] = {{1, 8, 1, 0, false, false},     {16, 64, 5, 3, true, false},
                            {20, 37, 40, 33, true, false},  {70, 16, 17, 0, false, false},
                            {64, 128, 9, 60, false, false}, {33, 64, 128, 100, true, false},
                            {24, 64, 6, 20, true, true}};
    for (const Shape& shape : shapes) {
        keel_active_variant.n_head = shape.heads;
        keel_active_variant.head_dim = shape.width;
        const std::uint64_t NH = shape.heads, D = shape.width, rows = std::uint64_t{shape.n_raw} + shape.n_comp;
        const std::vector<float> q = keel_test::seeded(60 + NH, NH * D, 1.0f);
        const std::vector<float> raw = keel_test::seeded(61 + D, shape.n_raw * D, 1.0f);
        std::vector<float> comp = keel_test::seeded(62 + rows, shape.n_comp * D + 1, 1.0f);
        if (shape.huge_row)
            for (std::uint64_t i = 0; i < D; ++i) comp[2 * D + i] *= 1e33f;
        const std::vector<float> sinks = keel_test::seeded(63, NH, 2.0f);
        std::vector<std::uint8_t> allowed(shape.n_comp + 1);
        for (std::size_t k = 0; k < allowed.size(); ++k) allowed[k] = k % 3 == 1 ? 0 : 1;
        const std::uint8_t* mask = shape.masked ? allowed.data() : nullptr;
        std::vector<float> want(NH * D), scores(rows + 1);
        for (std::uint64_t h = 0; h < NH; ++h)
            layer_attention_head_one(want.data() + h * D, q.data() + h * D, sinks[h], raw.data(), shape.n_raw,
                                     comp.data(), shape.n_comp, mask, scores.data());
        const std::uint32_t slots = shape.n_raw + 3, first = slots - 2;
        std::vector<float> ring(slots * D, NAN);
        for (std::uint64_t r = 0; r < shape.n_raw; ++r)
            std::copy_n(raw.begin() + r * D, D, ring.begin() + (first + r) % slots * D);
        std::vector<float> q_t(keel_lanes_for(NH) * D);
        keel_transpose_queries(q_t.data(), q.data(), NH, D, 0, NH);
        std::vector<float> by_runs(q_t.size(), NAN);  // as the decode writes it, a lane block at a time
        for (std::uint64_t h = 0; h < NH; h += keel_lane_block)
            keel_transpose_queries(by_runs.data(), q.data(), NH, D, h, std::min(NH, h + keel_lane_block));
        for (std::size_t i = 0; i < q_t.size(); ++i) ASSERT_EQ(bitsOf(by_runs[i]), bitsOf(q_t[i])) << i;
        for (std::int32_t threads : {1, 3, 16}) {
            const keel_test::ScopedPool pool(threads);
            keel_test::forEachForm([&](keel_cpu_isa) {
                std::vector<float> got(NH * D, NAN), all_scores(NH * (rows + 2));
                keel_attend_heads({got.data(), sinks.data(), q_t.data(), ring.data(), comp.data(), mask,
                                   all_scores.data(), rows + 2, shape.n_raw, shape.n_comp, first, slots});
                for (std::uint64_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << NH << "x" << D << ", " << threads << " threads " << i;
            });
        }
    }
    keel_active_variant = saved;
}

TEST(Attention, AFullWindowDropsItsOldestRowAndSteeringRemovesTheDirection) {
    const TinyEngine tiny(fixtures::keelTinyDsv4Geometry());
    const auto& v = keel_active_variant;
    const std::uint64_t E = v.n_embd, S = std::uint64_t{v.n_hc} * E, D = v.head_dim;
    kv_cache cache{};
    kv_cache_init(&cache, 64, 0);
    cpu_decode_scratch scratch{};
    cpu_decode_scratch_init(&scratch, 64);
    kv_cache_layer& c = cache.layers[0];
    ASSERT_EQ(c.raw_cap, v.n_swa);
    std::vector<float> steer(std::size_t{v.n_layer} * E, 0.0f);
    std::vector<float> d = keel_test::seeded(40, E, 1.0f);
    double norm = 0.0;
    for (float x : d) norm += double{x} * x;
    for (float& x : d) x = static_cast<float>(x / std::sqrt(norm));
    std::copy(d.begin(), d.end(), steer.begin());
    std::vector<float> out(S), before(v.n_swa * D), after(v.n_swa * D);
    // Two and a half times round the ring, so the oldest row sits mid-buffer.
    const std::int32_t last = static_cast<std::int32_t>(5 * v.n_swa / 2);
    for (std::int32_t pos = 0; pos <= last; ++pos) {
        if (pos == last) keel_copy_raw_window(before.data(), &c, D);
        const std::vector<float> state = keel_test::seeded(50 + pos, S, 1.0f);
        layer_forward_raw_swa_one(out.data(), tiny.engine(), tiny.layer(0), &c, state.data(), 0, pos, 65 + pos, 1.0f,
                                  0.0f, steer.data(), &scratch);
        float dot = 0.0f, size = 0.0f;
        for (std::uint64_t j = 0; j < E; ++j) {
            dot += scratch.attn_out[j] * d[j];
            size += scratch.attn_out[j] * scratch.attn_out[j];
        }
        EXPECT_LT(std::fabs(dot), 1e-5f * std::sqrt(size)) << pos;
    }
    EXPECT_EQ(c.raw_count, v.n_swa);
    keel_copy_raw_window(after.data(), &c, D);
    for (std::uint64_t i = 0; i < (v.n_swa - 1) * D; ++i) ASSERT_EQ(bitsOf(after[i]), bitsOf(before[D + i])) << i;
    for (std::uint64_t i = 0; i < D; ++i)
        ASSERT_EQ(bitsOf(after[(v.n_swa - 1) * D + i]), bitsOf(keel_round_to_half(scratch.KVcur[i]))) << i;
    cpu_decode_scratch_free(&scratch);
    kv_cache_free(&cache);
}

}  // namespace attention_test
