// The DSpark Markov head on the CPU pool: the fused bias-and-argmax against
// a plain loop over the same quantized values at several pool sizes, its
// ties, the rows of no score, the types it declines and the general form
// the caller falls back to, and the dense row reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "allocation_hook.h"
#include "cpu_test_support.h"
#include "ggml_reference.h"
#include "keel/cpu/keel_dspark_markov.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"

namespace dspark_markov_test {

using fixtures::GgmlType;
using fixtures::GgufWriter;
using keel_test::MappedTensors;
using keel_test::ScopedPool;
using keel_test::seeded;

const std::uint32_t kThreadCounts[] = {1, 3, 7, 16};

// A Markov down-projection of `vocab` rows of `rank` values as Q8_0.
struct MarkovFile {
    MarkovFile(std::uint64_t rank, std::uint64_t vocab, const std::vector<float>& values)
        : rank(rank), vocab(vocab), mapped(writer(rank, vocab, values)) {}
    static GgufWriter writer(std::uint64_t rank, std::uint64_t vocab, const std::vector<float>& values) {
        GgufWriter w;
        w.addTensorQ8_0("markov_w2", {rank, vocab}, values);
        return w;
    }
    const keel_tensor* w2() const { return mapped.tensor("markov_w2"); }
    const keel_model* map() const { return mapped.model(); }

    // The plain loop: every score from the file's blocks and the embedding
    // quantized as the head quantizes it, summed in double; the first of
    // the largest wins and nothing below -FLT_MAX does. `gap` receives how
    // far the winner stands above the next distinct score.
    std::uint32_t reference(const std::vector<float>& embedding, const std::vector<float>& logits, double* gap = nullptr) const {
        const std::uint64_t nb = (rank + 31) / 32;
        std::vector<std::int8_t> eq(nb * 32);
        std::vector<float> es(nb);
        keel_quantize_row_q8_0(embedding.data(), eq.data(), es.data(), rank);
        const auto* rows = reinterpret_cast<const block_q8_0*>(mapped.data("markov_w2"));
        double best = -FLT_MAX, second = -std::numeric_limits<double>::infinity();
        std::uint32_t index = 0;
        for (std::uint64_t v = 0; v < vocab; ++v) {
            double score = logits[v];
            for (std::uint64_t b = 0; b < nb; ++b) {
                std::int64_t isum = 0;
                for (std::uint64_t k = 0; k < 32 && 32 * b + k < rank; ++k) isum += rows[v * nb + b].qs[k] * eq[32 * b + k];
                score += static_cast<double>(isum) * es[b] * keel_test::halfValue(rows[v * nb + b].d);
            }
            if (score > best) {
                second = best;
                best = score;
                index = static_cast<std::uint32_t>(v);
            } else if (score < best && score > second) {
                second = score;
            }
        }
        if (gap != nullptr) *gap = best - second;
        return index;
    }

    std::uint64_t rank, vocab;
    MappedTensors mapped;
};

std::uint32_t fused(const MarkovFile& f, const std::vector<float>& embedding, const std::vector<float>& logits) {
    std::uint32_t out = 0xdeadbeef;
    EXPECT_TRUE(dspark_markov_q8_0_argmax(&out, f.map(), f.w2(), embedding.data(), logits.data()));
    return out;
}

// The general form over a copy of the logits.
std::uint32_t biased(const keel_model* map, const keel_tensor* w2, const std::vector<float>& embedding, std::vector<float> logits) {
    std::vector<float> scratch(logits.size());
    std::uint32_t out = 0xdeadbeef;
    EXPECT_TRUE(dspark_markov_biased_argmax(&out, map, w2, embedding.data(), logits.data(), scratch.data()));
    return out;
}

TEST(DsparkMarkov, FusedArgmaxEqualsThePlainLoopAtEveryPoolSize) {
    // Rank 256 (whole blocks), 40 (a second block of 8 values) and 1,056
    // (past the frame's 1,024: heap scratch); vocabularies above and below
    // the pool's 512-row floor.
    struct Case {
        std::uint64_t rank, vocab;
    };
    for (const Case c : {Case{256, 5003}, Case{40, 1500}, Case{1056, 700}, Case{256, 300}}) {
        SCOPED_TRACE(testing::Message() << "rank " << c.rank << " vocab " << c.vocab);
        const MarkovFile f(c.rank, c.vocab, seeded(c.rank + c.vocab, c.rank * c.vocab, 0.5f));
        const std::vector<float> logits = seeded(7, c.vocab, 0.5f);
        std::vector<std::vector<float>> embeddings;
        for (std::uint64_t seed = 1; seed <= 3; ++seed) embeddings.push_back(seeded(100 + seed, c.rank, 2.0f));
        // A block of zeros: its scale is 0 and it adds nothing.
        std::fill(embeddings[2].begin(), embeddings[2].begin() + 32, 0.0f);
        for (const std::vector<float>& e : embeddings) {
            double gap = 0;
            const std::uint32_t want = f.reference(e, logits, &gap);
            ASSERT_GT(gap, 1e-4) << "the fixture's top two must stand apart beyond rounding";
            std::vector<float> zero_logits(c.vocab, 0.0f);
            EXPECT_EQ(biased(f.map(), f.w2(), e, logits), want);
            for (std::uint32_t threads : kThreadCounts) {
                ScopedPool pool(static_cast<std::int32_t>(threads));
                {
                    // Ranks up to 1,024 quantize in the call's frame; larger ones take two blocks and free them.
                    const keel_test::AllocationCounter allocations;
                    EXPECT_EQ(fused(f, e, logits), want) << threads << " threads";
                    EXPECT_EQ(allocations.calls(), c.rank > 1024 ? 2u : 0u);
                    EXPECT_EQ(allocations.frees(), c.rank > 1024 ? 2u : 0u);
                }
                // The bias alone decides under flat logits: the Q8_0 general form gives its bits.
                EXPECT_EQ(fused(f, e, zero_logits), biased(f.map(), f.w2(), e, zero_logits)) << threads << " threads";
            }
        }
    }
}

TEST(DsparkMarkov, TheWinnerAndItsTiesAreFoundInEveryChunk) {
    // Every weight row equal: the scores are the logits plus one bias, so
    // planted logits decide and equal ones tie exactly.
    const std::uint64_t rank = 64, vocab = 4099;
    std::vector<float> rows;
    const std::vector<float> row = seeded(3, rank, 0.5f);
    for (std::uint64_t v = 0; v < vocab; ++v) rows.insert(rows.end(), row.begin(), row.end());
    const MarkovFile f(rank, vocab, rows);
    const std::vector<float> e = seeded(4, rank, 1.0f);
    const std::vector<float> base = seeded(5, vocab, 0.5f);
    for (std::uint32_t threads : kThreadCounts) {
        ScopedPool pool(static_cast<std::int32_t>(threads));
        const std::uint64_t chunk = (vocab + threads - 1) / threads;
        const std::uint64_t inside = chunk / 2, second = std::min(chunk, vocab - 1), third = std::min(2 * chunk, vocab - 1);
        struct Case {
            const char* name;
            std::vector<std::uint64_t> planted;
            std::uint64_t want;
        };
        const Case cases[] = {
            {"the first row", {0}, 0},
            {"the last row", {vocab - 1}, vocab - 1},
            {"a chunk's last row", {chunk - 1}, chunk - 1},
            {"a chunk's first row", {second}, second},
            {"a tie inside a chunk", {inside + 1, inside}, inside},
            {"a tie across a chunk boundary", {second, chunk - 1}, chunk - 1},
            {"a tie across chunks", {third, second}, std::min(second, third)},
            {"a tie of the first and last rows", {vocab - 1, 0}, 0},
        };
        for (const Case& c : cases) {
            std::vector<float> logits = base;
            for (std::uint64_t at : c.planted) logits[at] = 50.0f;
            EXPECT_EQ(fused(f, e, logits), c.want) << c.name << ", " << threads << " threads";
            EXPECT_EQ(biased(f.map(), f.w2(), e, logits), c.want) << c.name;
        }
    }
}

TEST(DsparkMarkov, RowsOfNoScoreNeverWin) {
    const std::uint64_t rank = 32, vocab = 1024;
    const MarkovFile f(rank, vocab, seeded(8, rank * vocab, 0.5f));
    const std::vector<float> e = seeded(9, rank, 1.0f);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> mixed(vocab, -inf);
    mixed[0] = nan;
    mixed[700] = 0.0f;
    mixed[701] = nan;
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::uint32_t want;
    };
    const Case cases[] = {
        {"every logit -inf", std::vector<float>(vocab, -inf), 0},
        {"every logit NaN", std::vector<float>(vocab, nan), 0},
        {"one finite among -inf and NaN", mixed, 700},
    };
    for (std::uint32_t threads : {1u, 7u}) {
        ScopedPool pool(static_cast<std::int32_t>(threads));
        for (const Case& c : cases) {
            EXPECT_EQ(fused(f, e, c.logits), c.want) << c.name << ", " << threads << " threads";
            EXPECT_EQ(biased(f.map(), f.w2(), e, c.logits), c.want) << c.name;
        }
    }
}

// Values q / 64 with each block's largest 127 / 64: the Q8_0 scale is
// 1/64, so an F16 and a Q8_0 file hold the same values, and an embedding
// of them quantizes to the same q.
std::vector<float> exactValues(std::uint64_t seed, std::size_t count) {
    std::vector<float> v(count);
    const std::vector<float> s = seeded(seed, v.size(), 1.0f);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::round(s[i] * 126.0f) / 64.0f;
    for (std::size_t i = 0; i < v.size(); i += 32) v[i] = 127.0f / 64.0f;
    return v;
}

TEST(DsparkMarkov, OtherTypesDeclineAndTheGeneralFormPicksTheSameToken) {
    const std::uint64_t rank = 64, vocab = 2000;
    const std::vector<float> values = exactValues(11, rank * vocab);
    GgufWriter w;
    w.addTensorQ8_0("q8", {rank, vocab}, values);
    w.addTensorF16("f16", {rank, vocab}, values);
    w.addTensorF32("f32", {rank, vocab}, values);
    w.addTensorF32("cube", {rank, 2, vocab / 2}, values);
    const MappedTensors m(w);
    const keel_model* map = m.model();
    const std::vector<float> e = exactValues(12, rank);
    const std::vector<float> logits = seeded(13, vocab, 0.25f);
    ScopedPool pool(3);

    std::uint32_t token = 0;
    ASSERT_TRUE(dspark_markov_q8_0_argmax(&token, map, m.tensor("q8"), e.data(), logits.data()));
    for (const char* name : {"f16", "f32"}) {
        std::uint32_t out = 77;
        EXPECT_FALSE(dspark_markov_q8_0_argmax(&out, map, m.tensor(name), e.data(), logits.data())) << name;
        EXPECT_EQ(out, 77u) << name;
        EXPECT_EQ(biased(map, m.tensor(name), e, logits), token) << name;
    }

    keel_tensor no_rows = *m.tensor("q8"), no_rank = no_rows, flat = no_rows;
    no_rows.dims[1] = 0;
    no_rank.dims[0] = 0;
    flat.n_dims = 1;
    struct Case {
        const char* name;
        const keel_model* map;
        const keel_tensor* w2;
        const float *e, *logits;
    };
    const Case declines[] = {
        {"no map", nullptr, m.tensor("q8"), e.data(), logits.data()},
        {"no tensor", map, nullptr, e.data(), logits.data()},
        {"no embedding", map, m.tensor("q8"), nullptr, logits.data()},
        {"no logits", map, m.tensor("q8"), e.data(), nullptr},
        {"three dimensions", map, m.tensor("cube"), e.data(), logits.data()},
        {"one dimension", map, &flat, e.data(), logits.data()},
        {"no rows", map, &no_rows, e.data(), logits.data()},
        {"rank 0", map, &no_rank, e.data(), logits.data()},
    };
    for (const Case& c : declines) {
        std::uint32_t out = 77;
        EXPECT_FALSE(dspark_markov_q8_0_argmax(&out, c.map, c.w2, c.e, c.logits)) << c.name;
        EXPECT_EQ(out, 77u) << c.name;
    }
}

TEST(DsparkMarkov, DenseRowsReadAsFloats) {
    const std::vector<float> values = seeded(14, 40 * 6, 2.0f);
    GgufWriter w;
    w.addTensorF32("f32", {40, 6}, values);
    w.addTensorF16("f16", {40, 6}, values);
    w.addTensorQ8_0("q8", {40, 6}, values);
    w.addTensorF32("cube", {40, 2, 3}, values);
    w.addTensorI32("ids", {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
    const MappedTensors m(w);
    const std::uint32_t row = 4;
    struct Case {
        const char* name;
        GgmlType type;
        std::uint64_t row_bytes;
    };
    for (const Case c : {Case{"f32", GgmlType::F32, 160}, Case{"f16", GgmlType::F16, 80}, Case{"q8", GgmlType::Q8_0, 68}}) {
        // ggml's decoder of the same row (a Q8_0 row of 40 values: two blocks, the second of 8).
        std::vector<float> want = keel_test::ggmlToFloat(static_cast<std::uint32_t>(c.type), m.data(c.name) + row * c.row_bytes,
                                                         c.type == GgmlType::Q8_0 ? 64 : 40);
        want.resize(40);
        std::vector<float> got(41, -7.0f);
        ASSERT_TRUE(dspark_dense_row_to_f32(got.data(), m.model(), m.tensor(c.name), row)) << c.name;
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 40), want) << c.name;
        EXPECT_EQ(got[40], -7.0f) << c.name;
    }
    const struct {
        const char* name;
        std::uint32_t row;
    } refused[] = {{"f32", 6}, {"cube", 0}, {"ids", 0}};
    for (const auto& c : refused) {
        std::vector<float> got(40, -7.0f);
        EXPECT_FALSE(dspark_dense_row_to_f32(got.data(), m.model(), m.tensor(c.name), c.row)) << c.name;
        EXPECT_EQ(got, std::vector<float>(40, -7.0f)) << c.name;
    }
    float one = 0;
    EXPECT_FALSE(dspark_dense_row_to_f32(nullptr, m.model(), m.tensor("f32"), 0));
    EXPECT_FALSE(dspark_dense_row_to_f32(&one, nullptr, m.tensor("f32"), 0));
    EXPECT_FALSE(dspark_dense_row_to_f32(&one, m.model(), nullptr, 0));
}

}  // namespace dspark_markov_test
