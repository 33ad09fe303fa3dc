// The indexer on lavapipe: the direct 64 x 128 kernel, the generic per-head
// dots then weighted sum and the tiled batch scorers equal a float64
// evaluation of the score (over F16-rounded rows where the kernel stages
// F16), the batch hiding the rows a token cannot see yet; the top-k returns
// each token's best rows in descending order and picks the CPU indexer's
// rows; the mask and the argmax; and short buffers say why.
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/cpu/keel_compressor.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/gpu/keel_gpu_indexer.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/keel_variant_testing.h"

namespace indexer_test {

using keel_gpu_test::GpuTest;

// A fixed seed makes each run of a test see the same values in [-1, 1). Operands of one product
// take different seeds (81, 82 and 83 below), because two calls with the same seed start with the
// same numbers and a query would then equal the first key row.
std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = value(random);
    return v;
}

// T must be a 4-byte type, since both the allocation and the write count 4 bytes per element; the
// tests use float and int32. The caller frees the tensor. The write is checked with EXPECT because
// a gtest ASSERT cannot be used in a function that returns a value.
template <class T>
keel_gpu_tensor upload(const std::vector<T>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()));
    return t;
}

// n counts elements, not bytes, and may cover just the front of a tensor: the direct scorer's
// buffer below has room for 1,002 scores and is read for 999.
template <class T>
std::vector<T> download(keel_gpu_tensor t, std::size_t n) {
    std::vector<T> v(n);
    EXPECT_TRUE(keel_gpu_tensor_read(t, 0, v.data(), 4 * n));
    return v;
}

float half_round(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

// Rows visible to the token at `pos`: one per `ratio` positions closed.
std::uint32_t visible_rows(std::uint32_t pos, std::uint32_t ratio, std::uint32_t n_comp) { return std::min((pos + 1) / ratio, n_comp); }

// The float64 score of key row r for one token (q: heads x 128, w: heads),
// with its magnitude (the sum of the terms' absolute parts) for a tolerance.
struct Score {
    double value, magnitude;
};
// The width is fixed at 128, so cases with other head widths need their own reference loop. `half`
// rounds the query and the key as the F16 staging does, and leaves the weights in F32.
Score score64(const float* q, const float* w, const float* key, std::uint32_t n_head, float scale, bool half) {
    Score s{0, 0};
    for (std::uint32_t h = 0; h < n_head; ++h) {
        double dot = 0, size = 0;
        for (std::uint32_t i = 0; i < 128; ++i) {
            const double x = half ? half_round(q[h * 128 + i]) : q[h * 128 + i], y = half ? half_round(key[i]) : key[i];
            dot += x * y;
            // The absolute terms are summed before any cancellation. A head whose products nearly
            // cancel has a dot near 0 but still carries the rounding error of its large terms, and
            // the tolerance has to grow with those.
            size += std::fabs(x * y);
        }
        const double weight = double(w[h]) * scale;
        // Rectify first, then weight: a negative dot adds nothing whatever its weight's sign,
        // while a positive dot under a negative weight lowers the score. A dot of -2 with weight
        // -1 gives 0, not 2.
        s.value += std::max(dot, 0.0) * weight;
        s.magnitude += size * std::fabs(weight);
    }
    return s;
}

// Covers the direct kernel's shape (64 heads of 128) and three generic shapes, two of them with
// head widths that are not powers of two. The scorer takes no position, so each row is expected to
// have a finite score.
TEST_F(GpuTest, OneTokenScoresEqualTheWeightedSumOfRectifiedHeadDots) {
    struct Case {
        std::uint32_t n_head, head_dim, n_comp;
    };
    start();
    for (const Case& c : {Case{64, 128, 37}, Case{4, 128, 300}, Case{3, 20, 9}, Case{2, 34, 5}}) {
        SCOPED_TRACE(testing::Message() << c.n_head << " heads of " << c.head_dim << ", " << c.n_comp << " rows");
        const std::vector<float> q = seeded(std::size_t{c.n_head} * c.head_dim, 81), w = seeded(c.n_head, 82),
                                 keys = seeded(std::size_t{c.n_comp} * c.head_dim, 83);
        const float scale = 0.0883883f;
        keel_gpu_tensor tq = upload(q), tw = upload(w), tk = upload(keys), ts = upload(std::vector<float>(c.n_comp, 0.0f));
        ASSERT_EQ(keel_gpu_indexer_score_one_tensor(ts, tq, tw, tk, c.n_comp, c.n_head, c.head_dim, scale), 1);
        std::vector<float> got(c.n_comp);
        ASSERT_TRUE(keel_gpu_tensor_read(ts, 0, got.data(), 4 * got.size()));
        for (std::uint32_t r = 0; r < c.n_comp; ++r) {
            double want = 0, magnitude = 0;
            for (std::uint32_t h = 0; h < c.n_head; ++h) {
                double dot = 0;
                // Written out here because score64 handles 128-wide heads, while this test also
                // runs 20 and 34.
                for (std::uint32_t i = 0; i < c.head_dim; ++i) dot += double(q[h * c.head_dim + i]) * keys[r * c.head_dim + i];
                want += std::max(dot, 0.0) * (double(w[h]) * scale);
                // This magnitude uses the finished dot, not the sum of absolute terms as in
                // score64, so the tolerance does not widen when terms cancel within a head.
                magnitude += std::fabs(dot * w[h] * scale);
            }
            // The 1.0 keeps an absolute floor of 1e-5, needed for a row whose heads are all
            // rectified away, where a purely relative tolerance would shrink to nothing.
            ASSERT_NEAR(got[r], want, 1e-5 * (1.0 + magnitude)) << "row " << r;
        }
        for (keel_gpu_tensor t : {tq, tw, tk, ts}) keel_gpu_tensor_free(t);
    }
    // Four floats hold the 2 x 2 query, the 2 weights and the 3 scores of the first call below;
    // the 3 x 2 keys need 6, so the keys alone are too short.
    keel_gpu_tensor small = upload(std::vector<float>(4, 0.0f));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_indexer_score_one_tensor(small, small, small, small, 3, 2, 2, 1.0f), 0);  // 3 key rows of 2
    EXPECT_EQ(keel_gpu_indexer_score_one_tensor(small, small, small, small, 0, 2, 2, 1.0f), 0);
    // One line for two refusals: the call with zero rows returns 0 without a message.
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal graph indexer score received undersized buffers\n");
    keel_gpu_tensor_free(small);
}

// The mask hides every row but the selected ones; -1 and n_comp are ignored.
TEST_F(GpuTest, TopKMaskShowsOnlyTheSelectedRowsInRange) {
    start();
    // Token 0 selects {2, -1, 0} and token 1 {5, 4, 1}. An unchecked 5 for token 1 would land at
    // cell 1 * 5 + 5 = 10, just past the 10-cell mask, and an unchecked -1 for token 0 just before
    // it.
    const std::vector<std::int32_t> ids = {2, -1, 0, 5, 4, 1};  // two tokens, k 3; 5 is n_comp
    keel_gpu_tensor selected = keel_gpu_tensor_alloc(4 * ids.size());
    ASSERT_TRUE(keel_gpu_tensor_write(selected, 0, ids.data(), 4 * ids.size()));
    // The mask starts at 7, which is neither 0 nor -inf, so a cell the kernel leaves unwritten
    // fails the comparison.
    keel_gpu_tensor mask = upload(std::vector<float>(10, 7.0f));
    ASSERT_EQ(keel_gpu_dsv4_topk_mask_tensor(mask, selected, 5, 2, 3), 1);
    std::vector<float> got(10);
    ASSERT_TRUE(keel_gpu_tensor_read(mask, 0, got.data(), 40));
    const float hidden = -INFINITY;
    // One row of 5 cells per token: token 0 shows rows 0 and 2, token 1 rows 1 and 4.
    EXPECT_EQ(got, (std::vector<float>{0, hidden, 0, hidden, hidden, hidden, 0, hidden, hidden, 0}));
    ::testing::internal::CaptureStderr();
    // Six rows for two tokens need 12 cells and the mask has 10; the ids still fit.
    EXPECT_EQ(keel_gpu_dsv4_topk_mask_tensor(mask, selected, 6, 2, 3), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal dsv4 top-k mask received undersized buffers\n");
    keel_gpu_tensor_free(selected);
    keel_gpu_tensor_free(mask);
}

// The batch scorer, default (F16 staging) and quality mode (F32): every
// visible cell equals the float64 score of the staged rows, every other cell
// is -inf; the prefill form is the batch at pos0 0, the decode-batch form
// the batch itself.
TEST_F(GpuTest, BatchScoresShowEachTokenOnlyTheRowsItsPositionHasClosed) {
    struct Case {
        std::uint32_t n_head, n_comp, n_tokens, pos0, ratio;
    };
    start();
    const float scale = 0.125f;
    for (int quality : {0, 1}) {
        // Quality is a global mode, so it is set for each half of the test and put back to 0 after
        // the loops.
        keel_gpu_set_quality(quality);
        // The first case starts with tokens that see nothing and ends at (18 + 1) / 4 = 4 of 70
        // rows. In the second (250 + 1) / 4 = 62 is capped at 40, so each token sees all rows. The
        // third crosses a boundary at ratio 128: positions 126, 127 and 128 see 0, 1 and 1 rows.
        for (const Case& c : {Case{3, 70, 19, 0, 4}, Case{2, 40, 9, 250, 4}, Case{2, 2, 3, 126, 128}}) {
            SCOPED_TRACE(testing::Message() << "quality " << quality << ", " << c.n_comp << " rows, " << c.n_tokens << " tokens at " << c.pos0
                                            << ", ratio " << c.ratio);
            const std::vector<float> q = seeded(std::size_t{c.n_tokens} * c.n_head * 128, 91), w = seeded(std::size_t{c.n_tokens} * c.n_head, 92),
                                     keys = seeded(std::size_t{c.n_comp} * 128, 93);
            const std::size_t cells = std::size_t{c.n_comp} * c.n_tokens;
            // The 7.0 fill exposes hidden cells that the scorer skips instead of setting to -inf.
            keel_gpu_tensor tq = upload(q), tw = upload(w), tk = upload(keys), ts = upload(std::vector<float>(cells, 7.0f));
            ASSERT_EQ(keel_gpu_indexer_scores_batch_tensor(ts, tq, tw, tk, c.n_comp, c.n_tokens, c.pos0, c.n_head, scale, 128, c.ratio), 1);
            const std::vector<float> got = download<float>(ts, cells);
            for (std::uint32_t t = 0; t < c.n_tokens; ++t) {
                const std::uint32_t seen = visible_rows(c.pos0 + t, c.ratio, c.n_comp);
                for (std::uint32_t r = 0; r < c.n_comp; ++r) {
                    // Scores lie token by token, n_comp cells each, hidden rows included; the
                    // top-k reads the same layout.
                    const float cell = got[std::size_t{t} * c.n_comp + r];
                    if (r >= seen) {
                        ASSERT_EQ(cell, -INFINITY) << "token " << t << " row " << r;
                        continue;
                    }
                    // The reference rounds to F16 just in default mode. Rounding it in quality
                    // mode too would compare against values that the F32 path does not use.
                    const Score want = score64(&q[std::size_t{t} * c.n_head * 128], &w[std::size_t{t} * c.n_head], &keys[std::size_t{r} * 128],
                                               c.n_head, scale, quality == 0);
                    ASSERT_NEAR(cell, want.value, 2e-5 * (1.0 + want.magnitude)) << "token " << t << " row " << r;
                }
            }
            keel_gpu_tensor other = upload(std::vector<float>(cells, 7.0f));
            // The prefill form has no position argument, so it can be compared with the batch only
            // where pos0 is 0. It also takes the row width before the scale, the other way round
            // from the two batch forms.
            if (c.pos0 == 0) {
                // Token 0 sees no row, token 3 row 0, token 7 rows 0 and 1.
                for (auto [t, n] : {std::pair{0u, 0}, {3u, 1}, {7u, 2}}) {
                    EXPECT_EQ(std::count_if(got.begin() + t * c.n_comp, got.begin() + (t + 1) * c.n_comp, [](float x) { return std::isfinite(x); }), n);
                }
                ASSERT_EQ(keel_gpu_indexer_scores_prefill_tensor(other, tq, tw, tk, c.n_comp, c.n_tokens, c.n_head, 128, scale, c.ratio), 1);
            } else {
                ASSERT_EQ(keel_gpu_indexer_scores_decode_batch_tensor(other, tq, tw, tk, c.n_comp, c.n_tokens, c.pos0, c.n_head, scale, 128, c.ratio), 1);
            }
            // Bitwise, not within a tolerance: the forms get the same inputs and must give
            // identical cells, the -inf ones included. The downloaded temporary lives until the
            // end of the whole expression, so its data pointer stays valid through memcmp.
            EXPECT_EQ(std::memcmp(download<float>(other, cells).data(), got.data(), 4 * cells), 0);
            for (keel_gpu_tensor t : {tq, tw, tk, ts, other}) keel_gpu_tensor_free(t);
        }
    }
    keel_gpu_set_quality(0);
}

TEST_F(GpuTest, BatchScorerRefusesShortBuffersAndRowsOtherThan128) {
    start();
    keel_gpu_tensor big = upload(std::vector<float>(4 * 128, 0.0f));  // 2 tokens x 2 heads of 128, or 4 key rows
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_indexer_scores_batch_tensor(big, big, big, big, 4, 2, 0, 2, 1.0f, 64, 4), 0);
    EXPECT_EQ(keel_gpu_indexer_scores_batch_tensor(big, big, big, big, 5, 2, 0, 2, 1.0f, 128, 4), 0);  // 5 key rows of 128
    // Ratio 0 would be the divisor in the visible-row count (pos + 1) / ratio, so it has to be
    // refused before any work.
    EXPECT_EQ(keel_gpu_indexer_scores_batch_tensor(big, big, big, big, 4, 2, 0, 2, 1.0f, 128, 0), 0);  // silent
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal fused KEEL indexer scores expect 128-wide rows\n"
              "keel: Metal graph indexer prefill scores received undersized buffers\n");
    keel_gpu_tensor_free(big);
}

// Top-k against a host sort over distinct scores (some -inf): one block, or
// blocks of 512 (the sort's threads) merged pass by pass, an odd run carried
// over, k past a block.
TEST_F(GpuTest, TopKReturnsEachTokensLargestScoresInDescendingOrder) {
    // `blocks` is n_comp / 512 rounded up and `merges` the passes that halve the run count,
    // rounding up, until one run is left: 1,500 rows make 3 runs, then 2 (one carried over), then
    // 1, hence 2 merges.
    struct Case {
        std::uint32_t n_comp, n_tokens, k, blocks, merges;
    };
    start();
    for (const Case& c : {Case{1, 1, 1, 1, 0}, Case{300, 2, 7, 1, 0}, Case{512, 1, 512, 1, 0}, Case{1000, 3, 512, 2, 1}, Case{1000, 2, 5, 2, 1},
                          Case{2000, 2, 3, 4, 2}, Case{1500, 1, 600, 3, 2}}) {
        SCOPED_TRACE(testing::Message() << c.n_comp << " rows, " << c.n_tokens << " tokens, k " << c.k);
        std::vector<float> scores(std::size_t{c.n_comp} * c.n_tokens);
        std::mt19937 random(c.n_comp + c.k);
        for (std::uint32_t t = 0; t < c.n_tokens; ++t) {
            std::vector<int> rank(c.n_comp);
            std::iota(rank.begin(), rank.end(), 0);
            std::shuffle(rank.begin(), rank.end(), random);
            // Shuffled ranks make a token's scores distinct, so the right order is unique and does
            // not depend on how the sort breaks ties. For 300 rows they run from -55.5 to 55.13,
            // covering both signs.
            for (std::uint32_t r = 0; r < c.n_comp; ++r) scores[std::size_t{t} * c.n_comp + r] = 0.37f * float(rank[r] - int(c.n_comp / 2));
        }
        // Token 1 cannot see its last tenth.
        if (c.n_tokens > 1) std::fill(scores.begin() + c.n_comp + c.n_comp * 9 / 10, scores.begin() + 2 * c.n_comp, -INFINITY);
        // The -inf rows are tied with each other, but no case's k reaches them: with 1,000 rows
        // token 1 still has 900 finite scores for k 512. The -7 fill is no row id, so an unwritten
        // place shows.
        keel_gpu_tensor ts = upload(scores), sel = upload(std::vector<std::int32_t>(std::size_t{c.k} * c.n_tokens, -7));
        std::vector<gpu::TracedDispatch> trace;
        gpu::dispatch_trace = &trace;
        ASSERT_EQ(keel_gpu_indexer_topk_tensor(sel, ts, c.n_comp, c.n_tokens, c.k), 1);
        gpu::dispatch_trace = nullptr;
        // One dispatch sorts the blocks and each merge pass adds one, so 2,000 rows take 3.
        ASSERT_EQ(trace.size(), 1 + c.merges);
        // The sort gets one workgroup per block and token: 1,000 rows for 3 tokens give 2 * 3 = 6.
        EXPECT_EQ(trace[0].grid[0], c.n_tokens * c.blocks);
        const std::vector<std::int32_t> got = download<std::int32_t>(sel, std::size_t{c.k} * c.n_tokens);
        for (std::uint32_t t = 0; t < c.n_tokens; ++t) {
            const float* row = &scores[std::size_t{t} * c.n_comp];
            std::vector<std::int32_t> want(c.n_comp);
            std::iota(want.begin(), want.end(), 0);
            std::stable_sort(want.begin(), want.end(), [&](std::int32_t a, std::int32_t b) { return row[a] > row[b]; });
            // Cutting at k after a full host sort also drops the tied -inf rows, leaving one valid
            // answer.
            want.resize(c.k);
            EXPECT_EQ(std::vector<std::int32_t>(got.begin() + t * c.k, got.begin() + (t + 1) * c.k), want) << "token " << t;
        }
        keel_gpu_tensor_free(ts);
        keel_gpu_tensor_free(sel);
    }
}

TEST_F(GpuTest, ArgmaxFindsTheLargestAndEitherOfTwoEqualMaxima) {
    start();
    keel_gpu_tensor index = upload(std::vector<std::int32_t>{-7});
    const std::vector<std::vector<float>> rows = {{4.0f}, {1.0f, -3.0f, 8.5f, 2.0f, 8.25f}, {3.0f, 9.0f, 1.0f, 9.0f, -2.0f}};
    // With equal maxima at 1 and 3 either index is accepted. The three sets are disjoint and lack
    // -7, so an index left over from the previous row or from the upload cannot pass.
    const std::vector<std::set<std::int32_t>> want = {{0}, {2}, {1, 3}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keel_gpu_tensor values = upload(rows[i]);
        ASSERT_EQ(keel_gpu_argmax_tensor(index, values, static_cast<std::uint32_t>(rows[i].size())), 1);
        EXPECT_TRUE(want[i].contains(download<std::int32_t>(index, 1)[0])) << "row " << i;
        keel_gpu_tensor_free(values);
    }
    keel_gpu_tensor values = upload(rows[1]);
    ::testing::internal::CaptureStderr();
    // Two of these four refusals print: 6 values from a buffer of 5, and k 2 into a buffer with
    // room for one id. A count of 0 and a k above n_comp return 0 silently.
    EXPECT_EQ(keel_gpu_argmax_tensor(index, values, 6), 0);
    EXPECT_EQ(keel_gpu_argmax_tensor(index, values, 0), 0);
    EXPECT_EQ(keel_gpu_indexer_topk_tensor(index, values, 5, 1, 6), 0);  // k past n_comp: silent
    EXPECT_EQ(keel_gpu_indexer_topk_tensor(index, values, 5, 1, 2), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal graph argmax received undersized buffers\n"
              "keel: Metal graph indexer top-k received undersized buffers\n");
    keel_gpu_tensor_free(values);
    keel_gpu_tensor_free(index);
}

// The CPU indexer of the 64 x 128 indexer (top 512) chooses among 999 to
// 1,001 rows for 8 tokens at positions 3,996 on; its rotated, rounded
// queries and scaled weights fed to the GPU's batch scorer (F16 staging)
// and, for the first token, the direct scorer, the top-k picks the same
// rows in descending score order, but for rows whose float64 score lies
// within the staging's error of the 512th.
TEST_F(GpuTest, TopKOfTheGpuScoresPicksTheCpuIndexersRows) {
    // The destructor restores the global variant even when an ASSERT returns early. `saved` is
    // initialised before the constructor body runs, so it holds the earlier variant and not the
    // one just set.
    struct FlashShape {
        keel_model_variant saved = keel_active_variant;
        FlashShape() { keel_active_variant = keel_variant_rows[KEEL_VARIANT_FLASH]; }
        ~FlashShape() { keel_active_variant = saved; }
    } flash;
    const keel_model_variant& v = keel_active_variant;
    // The constants below repeat these numbers, so a changed variant table stops the test here and
    // not in a confusing mismatch later.
    ASSERT_EQ(v.n_indexer_head, 64u);
    ASSERT_EQ(v.indexer_head_dim, 128u);
    ASSERT_EQ(v.indexer_top_k, 512u);
    start();
    // Positions 3,996 to 4,003 see (3996 + 1) / 4 = 999 up to 4004 / 4 = 1,001 rows. With n_comp
    // 1,002 the cap is not reached and the last row stays hidden from each token.
    constexpr std::uint32_t n_head = 64, k = 512, n_tokens = 8, pos0 = 3996, n_comp = 1002;
    cpu_decode_scratch scratch{};
    cpu_decode_scratch_init(&scratch, 8192);
    const std::vector<float> keys = seeded(std::size_t{n_comp} * 128, 95);
    std::vector<float> q(std::size_t{n_tokens} * n_head * 128), w(std::size_t{n_tokens} * n_head);
    std::vector<std::set<std::int32_t>> cpu(n_tokens);
    std::vector<std::vector<float>> cpu_scores(n_tokens);
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        const std::vector<float> raw_q = seeded(std::size_t{n_head} * 128, 200 + t), raw_w = seeded(n_head, 300 + t);
        std::copy(raw_q.begin(), raw_q.end(), scratch.indexer_q);
        std::copy(raw_w.begin(), raw_w.end(), scratch.indexer_weights);
        const std::uint32_t n_rows = visible_rows(pos0 + t, 4, n_comp);
        const std::uint8_t* allowed = indexer_allowed_decode_projected(keys.data(), n_rows, 2, pos0 + t, &scratch);
        ASSERT_NE(allowed, nullptr);
        for (std::uint32_t r = 0; r < n_rows; ++r)
            if (allowed[r] != 0) cpu[t].insert(static_cast<std::int32_t>(r));
        // There are more visible rows than k, so the CPU must allow exactly k; a smaller set would
        // make the comparison below meaningless.
        ASSERT_EQ(cpu[t].size(), k);
        cpu_scores[t].assign(scratch.indexer_scores, scratch.indexer_scores + n_rows);
        // Copied after the CPU call, because that call leaves the rotated, rounded queries and
        // scaled weights in the scratch, and before the next token overwrites them.
        std::copy(scratch.indexer_q, scratch.indexer_q + n_head * 128, q.begin() + std::size_t{t} * n_head * 128);
        std::copy(scratch.indexer_weights, scratch.indexer_weights + n_head, w.begin() + std::size_t{t} * n_head);
    }
    cpu_decode_scratch_free(&scratch);
    keel_gpu_tensor tq = upload(q), tw = upload(w), tk = upload(keys), ts = upload(std::vector<float>(std::size_t{n_comp} * n_tokens));
    keel_gpu_tensor sel = upload(std::vector<std::int32_t>(std::size_t{k} * n_tokens));
    keel_gpu_tensor one_scores = upload(std::vector<float>(n_comp)), one_sel = upload(std::vector<std::int32_t>(k));
    // The scale is 1.0 because the CPU has already scaled these weights; another factor would
    // shift each score away from the CPU's.
    ASSERT_EQ(keel_gpu_indexer_scores_batch_tensor(ts, tq, tw, tk, n_comp, n_tokens, pos0, n_head, 1.0f, 128, 4), 1);
    ASSERT_EQ(keel_gpu_indexer_topk_tensor(sel, ts, n_comp, n_tokens, k), 1);
    const std::uint32_t first_rows = visible_rows(pos0, 4, n_comp);
    // The direct scorer reads one token, so it takes the first 64 x 128 queries and 64 weights of
    // the batch's buffers. It hides no rows, so it is given token 0's 999 visible rows as its row
    // count.
    ASSERT_EQ(keel_gpu_indexer_score_one_tensor(one_scores, tq, tw, tk, first_rows, n_head, 128, 1.0f), 1);
    ASSERT_EQ(keel_gpu_indexer_topk_tensor(one_sel, one_scores, first_rows, 1, k), 1);
    const std::vector<float> scores = download<float>(ts, std::size_t{n_comp} * n_tokens), single = download<float>(one_scores, first_rows);
    const std::vector<std::int32_t> picked = download<std::int32_t>(sel, std::size_t{k} * n_tokens), picked_one = download<std::int32_t>(one_sel, k);
    // Token t's scores and selection against the CPU's. F16 staging moves a
    // product by at most 2^-10 of itself.
    auto check = [&](std::uint32_t t, const std::int32_t* ids, const float* ranked, bool half) {
        const std::uint32_t n_rows = visible_rows(pos0 + t, 4, n_comp);
        std::vector<double> exact(n_rows);
        double margin = 0;
        for (std::uint32_t r = 0; r < n_rows; ++r) {
            // The exact score uses unrounded values even for the F16 scorer, so that both pickers
            // are judged against the same ranking.
            const Score s = score64(&q[std::size_t{t} * n_head * 128], &w[std::size_t{t} * n_head], &keys[std::size_t{r} * 128], n_head, 1.0f, false);
            exact[r] = s.value;
            // Rounding to F16 moves a normal value by at most 2^-11 of itself, so a product of two
            // moves by about 2^-10 = 0.00098, just under the 1e-3 used here.
            const double tolerance = (half ? 1e-3 : 2e-5) * (1.0 + s.magnitude);
            ASSERT_NEAR(ranked[r], cpu_scores[t][r], tolerance) << "token " << t << " row " << r;
            margin = std::max(margin, tolerance);
        }
        std::vector<double> sorted = exact;
        // This works on a copy because it reorders the values, and `exact` must stay indexed by
        // row. With std::greater, place k - 1 then holds the 512th largest score.
        std::nth_element(sorted.begin(), sorted.begin() + (k - 1), sorted.end(), std::greater<>());
        const double kth = sorted[k - 1];
        // A set drops repeats, so the size check catches an id returned twice. Its ascending order
        // is also what set_symmetric_difference requires of its inputs.
        const std::set<std::int32_t> gpu(ids, ids + k);
        EXPECT_EQ(gpu.size(), k);
        std::vector<std::int32_t> differ;
        std::set_symmetric_difference(gpu.begin(), gpu.end(), cpu[t].begin(), cpu[t].end(), std::back_inserter(differ));
        for (std::int32_t r : differ) {
            // Checked before `exact` is indexed. A negative id becomes a huge unsigned number, so
            // this one test rejects both negative ids and rows the token cannot see.
            ASSERT_LT(std::uint32_t(r), n_rows);
            // A row picked by one side alone must lie near the cutoff; a clearly better or worse
            // row fails.
            EXPECT_LE(std::fabs(exact[r] - kth), margin) << "token " << t << " row " << r;
        }
        // Order is checked on the GPU's own scores, since those are what it sorted; equal
        // neighbours are allowed.
        for (std::uint32_t i = 1; i < k; ++i) EXPECT_GE(ranked[ids[i - 1]], ranked[ids[i]]) << "token " << t << " place " << i;
    };
    for (std::uint32_t t = 0; t < n_tokens; ++t) check(t, &picked[std::size_t{t} * k], &scores[std::size_t{t} * n_comp], true);
    check(0, picked_one.data(), single.data(), false);
    for (keel_gpu_tensor t : {tq, tw, tk, ts, sel, one_scores, one_sel}) keel_gpu_tensor_free(t);
}

}  // namespace indexer_test
