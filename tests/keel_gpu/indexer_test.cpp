// The indexer's one-token scores on lavapipe: the direct 64 x 128 kernel and
// the generic per-head dots then weighted sum equal a float64 evaluation of
// the score within F32 rounding, and short buffers say why.
#include <cmath>
#include <random>
#include <vector>

#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_indexer.h"

namespace {

using keel_gpu_test::GpuTest;

std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = value(random);
    return v;
}

keel_gpu_tensor upload(const std::vector<float>& v) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(4 * v.size());
    EXPECT_TRUE(keel_gpu_tensor_write(t, 0, v.data(), 4 * v.size()));
    return t;
}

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
                for (std::uint32_t i = 0; i < c.head_dim; ++i) dot += double(q[h * c.head_dim + i]) * keys[r * c.head_dim + i];
                want += std::max(dot, 0.0) * (double(w[h]) * scale);
                magnitude += std::fabs(dot * w[h] * scale);
            }
            ASSERT_NEAR(got[r], want, 1e-5 * (1.0 + magnitude)) << "row " << r;
        }
        for (keel_gpu_tensor t : {tq, tw, tk, ts}) keel_gpu_tensor_free(t);
    }
    keel_gpu_tensor small = upload(std::vector<float>(4, 0.0f));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_indexer_score_one_tensor(small, small, small, small, 3, 2, 2, 1.0f), 0);  // 3 key rows of 2
    EXPECT_EQ(keel_gpu_indexer_score_one_tensor(small, small, small, small, 0, 2, 2, 1.0f), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal graph indexer score received undersized buffers\n");
    keel_gpu_tensor_free(small);
}

// The mask hides every row but the selected ones; -1 and n_comp are ignored.
TEST_F(GpuTest, TopKMaskShowsOnlyTheSelectedRowsInRange) {
    start();
    const std::vector<std::int32_t> ids = {2, -1, 0, 5, 4, 1};  // two tokens, k 3; 5 is n_comp
    keel_gpu_tensor selected = keel_gpu_tensor_alloc(4 * ids.size());
    ASSERT_TRUE(keel_gpu_tensor_write(selected, 0, ids.data(), 4 * ids.size()));
    keel_gpu_tensor mask = upload(std::vector<float>(10, 7.0f));
    ASSERT_EQ(keel_gpu_dsv4_topk_mask_tensor(mask, selected, 5, 2, 3), 1);
    std::vector<float> got(10);
    ASSERT_TRUE(keel_gpu_tensor_read(mask, 0, got.data(), 40));
    const float hidden = -INFINITY;
    EXPECT_EQ(got, (std::vector<float>{0, hidden, 0, hidden, hidden, hidden, 0, hidden, hidden, 0}));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_dsv4_topk_mask_tensor(mask, selected, 6, 2, 3), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal dsv4 top-k mask received undersized buffers\n");
    keel_gpu_tensor_free(selected);
    keel_gpu_tensor_free(mask);
}

}  // namespace
