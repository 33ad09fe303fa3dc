// Compressed sparse attention: the sink in the softmax, the indexer's choice
// of compressed rows, and the one-node KV rows and attention against their
// chains of nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "deepseek_v4/attention.h"
#include "dsv4_folder.h"
#include "every_isa.h"
#include "deepseek_v4/minifloat.h"
#include "deepseek_v4/quantized_linear.h"
#include "deepseek_v4/rotary.h"
#include "mx/fast.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/dsv4_binding.h"

namespace attention_test {

using dsv4_test::Dsv4Folder;

// A slice or transpose can be a view with strides, whose memory order isn't its logical order.
// Making it contiguous first lets the flat copy read elements row by row, and eval has to run
// before data() because MLX arrays are lazy. Integer arrays, such as indices, come back as floats
// too.
std::vector<float> floats(mx::array a) {
    a = mx::contiguous(mx::astype(a, mx::float32));
    a.eval();
    return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

// The returned weights cover the keys alone, so what their sum lacks to 1 is the sink's share.
TEST(Dsv4Attention, TheSinkTakesItsShareOfTheSoftmax) {
    const float inf = std::numeric_limits<float>::infinity();
    mx::random::seed(3);
    // Two queries, three heads and five keys, which makes the six rows of five weights that are
    // summed below.
    const mx::array scores = mx::random::normal({2, 3, 5});
    // The sink of each of the three heads, and what the keys' weights of that head sum to.
    struct Case {
        float sink;
        double sum;
    };
    // A sink of -inf adds exp(-inf) = 0 to the denominator, leaving a plain softmax. One of 60
    // adds about 1e26, against which the normal scores vanish.
    const std::vector<Case> cases = {{-inf, 1.0}, {60.0f, 0.0}};
    for (const Case& c : cases) {
        auto p = deepseek_v4::sinkSoftmax(scores, mx::full({3, 1}, mx::array(c.sink)));
        ASSERT_TRUE(p.has_value());
        const std::vector<float> v = floats(*p);
        for (int row = 0; row < 6; ++row) {
            double sum = 0;
            for (int j = 0; j < 5; ++j) sum += v[row * 5 + j];
            EXPECT_NEAR(sum, c.sum, 1e-6) << c.sink << " " << row;
        }
    }
    // A sink of 0 against scores of 0: every key and the sink share equally.
    auto even = deepseek_v4::sinkSoftmax(mx::zeros({1, 1, 3}), mx::zeros({1, 1}));
    ASSERT_TRUE(even.has_value());
    for (float w : floats(*even)) EXPECT_NEAR(w, 0.25f, 1e-7);
}

// Each query may attend only to compressed rows whose window has closed by its position. Six rows
// are held but at most four are closed here, so an indexer that ignored the positions could pick
// rows 4 and 5.
TEST(Dsv4Attention, TheIndexerPicksTopKAmongTheWindowsClosedByEachQuery) {
    Dsv4Folder folder;
    auto bound = transformer::bindDsv4Model(folder.config, folder.weights);
    ASSERT_TRUE(bound.has_value());
    deepseek_v4::Dsv4Model& m = **bound;
    deepseek_v4::LayerDecodeState ls;
    ls.compressed.width = 128;
    ls.indexer.width = 64;
    mx::random::seed(4);
    // Both stores get the same number of rows, since a row number chosen by indexer scores is then
    // used to read the compressed store.
    ASSERT_TRUE(ls.compressed.appendGpu(mx::random::normal({6, 128}), 6));
    ASSERT_TRUE(ls.indexer.appendGpu(mx::random::normal({6, 64}), 6));
    const mx::array x = mx::random::normal({4, 128}), qa = mx::random::normal({4, 32});
    const deepseek_v4::FreqTable* t = *deepseek_v4::freqsFor(m.rotary, deepseek_v4::RotaryKind::compressed, 64);
    const int half = static_cast<int>(t->half);
    auto rows_at = [&](int p0) {
        // The table is flat with half values per position, so position p0 starts at p0 * half and
        // four consecutive rows serve the four queries.
        return deepseek_v4::RotaryRows{mx::array(t->cos.data() + p0 * half, {4, half}),
                                       mx::array(t->sin.data() + p0 * half, {4, half})};
    };
    // p0 = 14: queries at 14…17 have closed 3, 3, 4 and 4 windows of ratio 4; K is 2.
    // p0 = 0: queries at 0…3 have closed none, then one.
    for (int p0 : {14, 0}) {
        auto keys = deepseek_v4::indexerKeys(m, ls, 1, x, qa, static_cast<std::uint64_t>(p0), rows_at(p0));
        ASSERT_TRUE(keys.has_value());
        ASSERT_TRUE(keys->has_value());
        // The compressed rows themselves, and which of them each query takes.
        EXPECT_EQ(floats((*keys)->keys), floats(mx::slice(ls.compressed.array, {0, 0}, {6, 128})));
        // The index has a fixed width of K = 2, even for a query that has fewer than two rows to
        // look at. The surplus places are closed by their bias.
        ASSERT_EQ((*keys)->index.shape(), (mx::Shape{4, 2}));
        const std::vector<float> bias = floats((*keys)->bias);
        const std::vector<float> index = floats((*keys)->index);
        for (int i = 0; i < 4; ++i) {
            // Integer division counts the closed windows: the query at 14 gives 15 / 4 = 3, the
            // one at 16 gives 17 / 4 = 4, and the one at 3 gives 4 / 4 = 1.
            const int visible = (p0 + 1 + i) / 4;
            std::set<int> picked;
            for (int k = 0; k < 2; ++k) {
                const int which = static_cast<int>(index[i * 2 + k]);
                // A closed place must still name a row that is held, so the range is checked
                // before the bias is looked at.
                ASSERT_GE(which, 0);
                ASSERT_LT(which, 6);
                const bool open = bias[i * 2 + k] == 0.0f;
                EXPECT_EQ(open, which < visible) << p0 << " " << i << " " << which;
                if (open) picked.insert(which);
            }
            // The set drops repeats, so picking the same open row twice fails here. With one
            // visible row, exactly one of the two places may be open.
            EXPECT_EQ(static_cast<int>(picked.size()), std::min(visible, 2)) << p0 << " " << i;
        }
    }
}

TEST(Dsv4Attention, IndexerScoresMatchTheirChainOfNodesOnAnyThreadCountAndInstructionSet) {
    const float inf = std::numeric_limits<float>::infinity();
    mx::random::seed(13);
    struct Case {
        int n, heads, d, rows, scored;
    };
    // Widths no vector width fits, fewer rows scored than held, and enough
    // (query, row) pairs to split over threads.
    for (const Case c : {Case{1, 1, 1, 1, 1}, Case{1, 8, 64, 140, 129}, Case{3, 5, 17, 20, 11}, Case{40, 3, 33, 70, 70}}) {
        const mx::array q = mx::random::normal({c.n, c.heads, c.d});
        const mx::array rows = mx::random::normal({c.rows, c.d});
        const mx::array w = mx::random::normal({c.n, c.heads});
        std::vector<float> bias(static_cast<std::size_t>(c.n * c.scored), 0.0f);
        // Every fourth pair is masked, starting with the first, so the case with a single pair has
        // nothing but a masked score.
        for (std::size_t i = 0; i < bias.size(); i += 4) bias[i] = -inf;
        const mx::array b(bias.data(), {c.n, c.scored});
        const mx::array scored = mx::slice(rows, {0, 0}, {c.scored, c.d});
        // Negative products are cut to 0 for each head before the heads are weighted and summed;
        // doing it after the sum would give other scores. The shapes run from [n, heads, scored]
        // to [n, scored], where the bias is added.
        const mx::array relu = mx::maximum(mx::matmul(q, mx::transpose(scored)), mx::array(0.0f));
        const std::vector<float> want =
            floats(mx::add(mx::sum(mx::multiply(relu, mx::reshape(w, {c.n, c.heads, 1})), 1), b));
        std::vector<float> first;
        dsv4_test::onEveryIsaAndThreadCount([&](const std::string& run) {
            const std::string what = "n " + std::to_string(c.n) + " I " + std::to_string(c.heads) + " d " +
                                     std::to_string(c.d) + " " + run;
            auto score = deepseek_v4::indexScores(q, rows, w, b);
            ASSERT_TRUE(score.has_value()) << what;
            const std::vector<float> got = floats(*score);
            ASSERT_EQ(got.size(), want.size()) << what;
            for (std::size_t i = 0; i < got.size(); ++i) {
                // The difference of two equal infinities is NaN, which would fail EXPECT_NEAR, so
                // masked scores are compared for equality.
                if (std::isinf(want[i])) {
                    EXPECT_EQ(got[i], want[i]) << what << " at " << i;
                    continue;
                }
                // The tolerance grows with the score, since rounding errors do as well, and the 1
                // keeps it from shrinking to nothing near 0.
                EXPECT_NEAR(got[i], want[i], 1e-4f * (1 + std::abs(want[i]))) << what << " at " << i;
            }
            // Later runs have to equal the first one exactly, a stricter demand than closeness to
            // the chain of nodes.
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << what << ": the bits depend on the thread count or the instruction set";
        });
    }
    // More rows scored than held are refused.
    EXPECT_FALSE(deepseek_v4::indexScores(mx::zeros({1, 2, 8}), mx::zeros({3, 8}), mx::zeros({1, 2}), mx::zeros({1, 4})));
}

// The one-node version has to equal projection, RMS norm, rotation of the tail and rounding of the
// head, in that order. The comparison is exact, so a change in the order of float operations can
// fail it.
TEST(Dsv4Attention, KvRowsGiveTheBitsOfTheirChainOfNodes) {
    Dsv4Folder folder;
    auto bound = transformer::bindDsv4Model(folder.config, folder.weights);
    ASSERT_TRUE(bound.has_value());
    const deepseek_v4::Dsv4Model& m = **bound;
    const int d = static_cast<int>(m.config.head_dim), rd = static_cast<int>(m.config.qk_rope_head_dim);
    auto table = deepseek_v4::precomputeFreqs(static_cast<std::uint64_t>(rd), 256, 0, 10000.0, 1.0, 32.0, 1.0);
    ASSERT_TRUE(table.has_value());
    mx::random::seed(9);
    // One row and several (the E4M3 blocks of each row one after another).
    for (int n : {1, 3, 37}) {
        const mx::array x = mx::random::normal({n, static_cast<int>(m.config.hidden_size)});
        // The rows start at position 5, because at position 0 the rotation is the identity and a
        // skipped rotation would go unnoticed.
        const deepseek_v4::RotaryRows rows{mx::array(table->cos.data() + 5 * table->half, {n, rd / 2}),
                                           mx::array(table->sin.data() + 5 * table->half, {n, rd / 2})};
        auto fused = deepseek_v4::kvRows(m, 1, x, rows);
        ASSERT_TRUE(fused.has_value()) << n;
        auto projected = deepseek_v4::gpuQmmB(m.globals.blocks[1].wkv, x);
        ASSERT_TRUE(projected.has_value()) << n;
        const mx::array normed = mx::fast::rms_norm(*projected, m.layer_hosts[1].kv_norm_f32, m.config.rms_norm_eps);
        auto turned = deepseek_v4::gpuRopeTailRows(normed, static_cast<std::uint64_t>(rd), rows.cos, rows.sin, false);
        ASSERT_TRUE(turned.has_value()) << n;
        // Only the first d - rd columns are rounded; the rotated tail keeps its full precision.
        // gpuSim takes whole blocks only, so d - rd has to be a multiple of the profile's block.
        auto rounded = deepseek_v4::gpuSim(mx::slice(*turned, {0, 0}, {n, d - rd}), deepseek_v4::kFp8);
        ASSERT_TRUE(rounded.has_value()) << n;
        const mx::array chain = mx::concatenate({*rounded, mx::slice(*turned, {0, d - rd}, {n, d})}, 1);
        EXPECT_EQ(floats(*fused), floats(chain)) << n;
    }
}

// Window keys, compressed keys and the sink compete in one softmax, and the result is the weighted
// sum of the keys. It is held close to the separate nodes, and exactly equal between runs and
// between the two ways of passing keys.
TEST(Dsv4Attention, SinkAttentionMatchesScoresSoftmaxAndProductsOnAnyThreadCountAndInstructionSet) {
    const float inf = std::numeric_limits<float>::infinity();
    mx::random::seed(12);
    struct Case {
        int n, h, d, window, compressed;  // compressed 0: none
    };
    // Head widths no vector width fits, a masked key in each set.
    for (const Case c : {Case{1, 1, 1, 1, 0}, Case{1, 5, 17, 7, 3}, Case{3, 4, 130, 9, 0}, Case{2, 16, 33, 20, 11}}) {
        const mx::array q = mx::random::normal({c.n, c.h, c.d});
        // Each set of keys twice: gathered [n, k, D], and as rows [R, D]
        // with the index of each query's keys (out of order, repeated).
        struct Keys {
            // Both forms describe the same keys and share one bias, so a difference in the result
            // can only come from how the keys are read.
            deepseek_v4::CompressedKeys gathered, indexed;
        };
        auto keysOf = [&](int count) {
            std::vector<float> bias(static_cast<std::size_t>(c.n * count), 0.0f);
            // The first key of query 0 is masked. In the case with one key and no compressed set
            // this leaves the sink all the weight, so the output is 0.
            bias[0] = -inf;
            // Finite biases between -1 and 1 show that the bias is added, not just read as a mask:
            // i = 1 gives -0.5 and i = 4 gives 1.
            for (std::size_t i = 1; i < bias.size(); i += 3) bias[i] = 0.5f * static_cast<float>(i % 5) - 1.0f;
            // Two rows more than a query has keys, so that row numbers and key places can't
            // coincide throughout. With count 3 the first query reads rows 3, 0 and 2 of 5.
            const int rows = count + 2;
            std::vector<std::int32_t> index(bias.size());
            for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int32_t>((7 * i + 3) % rows);
            const mx::array table = mx::random::normal({rows, c.d});
            const mx::array at(index.data(), {c.n, count});
            // The middle dimension of 1 spreads the bias over all heads.
            const mx::array b(bias.data(), {c.n, 1, count});
            return Keys{{mx::take(table, at, 0), b}, {table, b, at}};
        };
        const Keys window = keysOf(c.window);
        std::optional<Keys> comp;
        if (c.compressed > 0) comp = keysOf(c.compressed);
        auto gathered = [&](const std::optional<Keys>& k) {
            return k ? std::optional(k->gathered) : std::nullopt;
        };
        const mx::array sink = mx::random::normal({c.h, 1});
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
        // The same as separate nodes: scores, the sink softmax, two products.
        auto part = [&](const deepseek_v4::CompressedKeys& k) {
            // This is scale * (q · k) + bias; the bias itself is not scaled.
            return mx::addmm(k.bias, q, mx::transpose(k.keys, {0, 2, 1}), scale, 1.0f);
        };
        // Window scores come first, and the slices of p below rely on that order.
        const mx::array scores =
            comp ? mx::concatenate({part(window.gathered), part(comp->gathered)}, 2) : part(window.gathered);
        auto p = deepseek_v4::sinkSoftmax(scores, sink);
        ASSERT_TRUE(p.has_value());
        // The sink has a weight but no vector, so its share adds nothing and the output shrinks as
        // the sink grows.
        mx::array want = mx::matmul(mx::slice(*p, {0, 0, 0}, {c.n, c.h, c.window}), window.gathered.keys);
        if (comp)
            want = mx::add(want, mx::matmul(mx::slice(*p, {0, 0, c.window}, {c.n, c.h, c.window + c.compressed}),
                                            comp->gathered.keys));
        const std::vector<float> expected = floats(want);
        // Declared outside the lambda so that it outlives a single run, and later runs can be
        // compared with it.
        std::vector<float> first;
        dsv4_test::onEveryIsaAndThreadCount([&](const std::string& run) {
            const std::string what = "n " + std::to_string(c.n) + " H " + std::to_string(c.h) + " D " +
                                     std::to_string(c.d) + " " + run;
            auto o = deepseek_v4::sinkAttention(q, window.gathered, gathered(comp), sink, scale);
            ASSERT_TRUE(o.has_value()) << what;
            const std::vector<float> got = floats(*o);
            dsv4_test::expectNearAndAsFirst(got, expected, 2e-6f, first, what);
            // The keys read in place through their index: the same bits,
            // each set indexed or not.
            for (const bool window_indexed : {false, true})
                for (const bool comp_indexed : {false, true}) {
                    // Neither set indexed is the call already made above.
                    if (!window_indexed && !comp_indexed) continue;
                    // Without a compressed set there is nothing to index.
                    if (comp_indexed && !comp) continue;
                    std::optional<deepseek_v4::CompressedKeys> k = gathered(comp);
                    if (comp_indexed) k = comp->indexed;
                    auto in_place = deepseek_v4::sinkAttention(
                        q, window_indexed ? window.indexed : window.gathered, k, sink, scale);
                    ASSERT_TRUE(in_place.has_value()) << what;
                    EXPECT_EQ(floats(*in_place), first)
                        << what << " window indexed " << window_indexed << " compressed indexed " << comp_indexed;
                }
        });
    }
    // Keys for another number of queries are refused.
    const deepseek_v4::CompressedKeys two{mx::zeros({2, 3, 8}), mx::zeros({2, 1, 3})};
    // The query tensor holds one query, while keys and bias are made for two.
    EXPECT_FALSE(deepseek_v4::sinkAttention(mx::zeros({1, 2, 8}), two, std::nullopt, mx::zeros({2, 1}), 1.0f));
    // So is an index of another shape than the bias, or rows of another width.
    const mx::array index = mx::zeros({1, 2}, mx::int32);
    // The rows have the right width of 8, which leaves two indices against three biases as the
    // reason to refuse.
    const deepseek_v4::CompressedKeys short_index{mx::zeros({5, 8}), mx::zeros({1, 1, 3}), index};
    EXPECT_FALSE(deepseek_v4::sinkAttention(mx::zeros({1, 2, 8}), short_index, std::nullopt, mx::zeros({2, 1}), 1.0f));
    // Index and bias agree on two keys here, so the width of 7 against the queries' 8 is what must
    // be noticed.
    const deepseek_v4::CompressedKeys narrow{mx::zeros({5, 7}), mx::zeros({1, 1, 2}), index};
    EXPECT_FALSE(deepseek_v4::sinkAttention(mx::zeros({1, 2, 8}), narrow, std::nullopt, mx::zeros({2, 1}), 1.0f));
}

}  // namespace attention_test
