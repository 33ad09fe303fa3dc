// Compiled functions (recorded once per input signature, replayed after),
// the slice update at a position array and attention over a key range.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mx/compile.h"
#include "mx/fast.h"
#include "mx/kernel_support.h"
#include "mx/node_times.h"
#include "mx/transforms.h"
#include "test_util.h"

using namespace mx;
using namespace mx_test;

namespace compile_test {

// Bits of the values (comparing doubles of bf16/float results exactly).
std::vector<double> bits(const array& a) { return values(a); }

// A small layer: softmax(x W + b) scaled by a reduction, with constants.
std::vector<array> layer(const std::vector<array>& in) {
    static const array w = make(random_values(24, -1, 1, false, 3), {4, 6}, bfloat16);
    static const array b = make(random_values(6, -1, 1, false, 4), {6}, float32);
    array y = add(matmul(in[0], w), b);
    y = multiply(softmax(y, -1), sum(in[1]));
    return {y, astype(y, bfloat16), in[1]};
}

TEST(MxCompile, ReplaysWithoutBuildingNodesAndGivesTheSameBits) {
    CompiledFunction f(layer);
    for (unsigned seed = 0; seed < 4; ++seed) {
        const array x = make(random_values(12, -2, 2, false, seed), {3, 4}, float32);
        const array s = make(random_values(5, 0, 1, false, seed + 10), {5}, float32);
        const std::vector<array> want = layer({x, s});
        const std::uint64_t before = recorded_node_count();
        std::vector<array> got = f({x, s});
        if (seed > 0) {
            EXPECT_EQ(recorded_node_count(), before) << "a replay built nodes";
        }
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << seed << " " << i;
        // An input returned as an output is that input.
        EXPECT_EQ(got[2].id(), s.id());
    }
    EXPECT_EQ(f.recorded(), 1u);
}

// Node times count the nodes of evaluations and of replays by kind (name,
// dtypes and shapes), with the pool jobs their kernels posted, and nothing
// once stopped.
TEST(MxNodeTimes, CountEvaluatedAndReplayedNodesByKind) {
    auto row = [](const std::vector<NodeTime>& rows, const std::string& kind) {
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const NodeTime& r) { return r.kind == kind; });
        return it == rows.end() ? NodeTime{} : *it;
    };
    const array small = make(random_values(8, -1, 1, false, 1), {2, 4}, float32);
    const array big = make(random_values(1 << 20, -1, 1, false, 2), {1 << 20}, float32);
    eval({small, big});
    CompiledFunction f([](const std::vector<array>& in) { return std::vector<array>{exp(in[0])}; });
    f({small})[0].eval();  // recorded
    start_node_times();
    add(small, small).eval();
    add(small, small).eval();
    f({small});  // replayed
    exp(big).eval();
    const std::vector<NodeTime> rows = stop_node_times();
    add(small, small).eval();

    const NodeTime adds = row(rows, "add float32[2,4] float32[2,4]");
    EXPECT_EQ(adds.nodes, 2u);
    EXPECT_EQ(adds.jobs, 0u) << "eight values run on the calling thread";
    EXPECT_EQ(row(rows, "exp float32[2,4]").nodes, 1u);
    const NodeTime big_exp = row(rows, "exp float32[1048576]");
    EXPECT_EQ(big_exp.nodes, 1u);
    EXPECT_GT(big_exp.seconds, 0.0);
    if (cpu::thread_count() > 1) EXPECT_EQ(big_exp.jobs, 1u);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_GE(rows.front().seconds, rows.back().seconds);
}

TEST(MxCompile, RecordsOncePerShapeDtypeAndLayout) {
    CompiledFunction f(layer);
    const array s = ones({5});
    const std::vector<array> inputs = {
        ones({3, 4}), ones({3, 4}), ones({2, 4}), ones({3, 4}, bfloat16), transpose(ones({4, 3})), ones({2, 4}),
    };
    for (const array& x : inputs) {
        const std::vector<array> got = f({x, s});
        EXPECT_EQ(bits(got[0]), bits(layer({x, s})[0]));
    }
    // [3, 4] f32 contiguous, [2, 4], bf16 and the transposed view.
    EXPECT_EQ(f.recorded(), 4u);
}

// A closure that evaluates while it is recorded reads values on the host,
// one that keeps a node elsewhere has an effect: neither is replayed, so
// their results follow the values.
TEST(MxCompile, ClosuresThatEvaluateOrKeepNodesAreCalledAsTheyAre) {
    auto scaled_by_max = [](const std::vector<array>& in) {
        const float m = max(in[0]).item<float>();
        return std::vector<array>{multiply(in[0], array(m))};
    };
    CompiledFunction f(scaled_by_max);
    for (float v : {1.0f, 2.0f, 3.0f}) {
        const array x = full({4}, array(v));
        EXPECT_EQ(values(f({x})[0]), std::vector<double>(4, v * v));
    }
    EXPECT_EQ(f.recorded(), 0u);

    // A closure that keeps a node of its own elsewhere has an effect a replay
    // would not have.
    array kept;
    CompiledFunction keeping([&](const std::vector<array>& in) {
        kept = add(in[0], array(1.0f));
        return std::vector<array>{multiply(in[0], array(2.0f))};
    });
    for (float v : {1.0f, 5.0f, 7.0f}) {
        EXPECT_EQ(values(keeping({full({2}, array(v))})[0]), std::vector<double>(2, 2 * v));
        EXPECT_EQ(values(kept), std::vector<double>(2, v + 1));
    }
    EXPECT_EQ(keeping.recorded(), 0u);

    // A compiled function replayed inside another one's recording counts as
    // an evaluation too.
    CompiledFunction inner(layer);
    const array s = ones({5});
    (void)inner({ones({3, 4}), s});
    CompiledFunction outer([&](const std::vector<array>& in) { return inner({in[0], s}); });
    for (unsigned seed = 0; seed < 3; ++seed) {
        const array x = make(random_values(12, -2, 2, false, seed), {3, 4}, float32);
        EXPECT_EQ(bits(outer({x})[0]), bits(layer({x, s})[0]));
    }
    EXPECT_EQ(outer.recorded(), 0u);
}

// A buffer handed over with no other reference is written in place by a
// replayed update; one the caller still holds is left as it was.
TEST(MxCompile, HandedOverBuffersAreUpdatedInPlace) {
    CompiledFunction write([](const std::vector<array>& in) {
        return std::vector<array>{slice_update_at(in[0], in[1], in[2], {1})};
    });
    array buffer = zeros({2, 8, 3});
    buffer.eval();
    for (int pos = 0; pos < 4; ++pos) {
        const array row = full({2, 1, 3}, array(static_cast<float>(pos + 1)));
        const void* before = buffer.data<float>();
        std::vector<array> in;  // an initializer list would copy the buffer's handle
        in.push_back(std::move(buffer));
        in.push_back(row);
        in.push_back(array(pos, int32));
        buffer = write(std::move(in))[0];
        buffer.eval();
        if (pos > 0) {
            EXPECT_EQ(buffer.data<float>(), before) << pos;
        }
    }
    const std::vector<double> got = values(buffer);
    for (int b = 0; b < 2; ++b)
        for (int p = 0; p < 8; ++p)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(got[(b * 8 + p) * 3 + c], p < 4 ? p + 1 : 0) << b << p << c;

    const array kept = buffer;
    const array updated = write({buffer, full({2, 1, 3}, array(9.0f)), array(7, int32)})[0];
    EXPECT_EQ(values(kept), got);
    EXPECT_EQ(values(updated)[7 * 3], 9.0);
}

// A decode step's head split: slices of one row, each reshaped to heads and
// transposed, read by products and an add; one slice also an output, one
// view read twice and a reshape that must copy (its input transposed).
std::vector<array> head_split(const std::vector<array>& in) {
    const array& row = in[0];  // [1, 1, 3 * 4 * 6]
    auto heads = [&](int part) {
        const array piece = slice(row, {0, 0, part * 24}, {1, 1, (part + 1) * 24});
        return transpose(reshape(piece, {1, 1, 4, 6}), {0, 2, 1, 3});
    };
    const array q = heads(0), k = heads(1);
    const array v_piece = slice(row, {0, 0, 48}, {1, 1, 72});
    const array v = transpose(reshape(v_piece, {1, 1, 4, 6}), {0, 2, 1, 3});
    const array scores = matmul(q, swapaxes(k, -1, -2));
    const array copied = reshape(transpose(in[1], {1, 0}), {-1});  // [5, 3] transposed: not a view
    return {add(matmul(scores, v), v), v_piece, multiply(exp(q), sum(copied))};
}

// After the first replay each chain of views is one step over the chain's
// first input: later replays run fewer kernels and give the same bits,
// whatever else reads the chain's links.
TEST(MxCompile, ChainsOfViewsBecomeOneStepWithTheSameBits) {
    for (Dtype t : {float32, bfloat16}) {
        CompiledFunction f(head_split);
        std::vector<std::uint64_t> counts;
        for (unsigned seed = 0; seed < 4; ++seed) {
            const array x = make(random_values(72, -1, 1, false, seed), {1, 1, 72}, t);
            const array m = make(random_values(15, -1, 1, false, seed + 7), {3, 5}, t);
            const std::vector<array> want = head_split({x, m});
            eval(want);
            const std::uint64_t before = evaluated_node_count();
            const std::vector<array> got = f({x, m});
            eval(got);
            counts.push_back(evaluated_node_count() - before);
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].shape(), want[i].shape()) << seed << " " << i;
                EXPECT_EQ(bits(got[i]), bits(want[i])) << seed << " " << i;
            }
        }
        // The recording (evaluated by eval), the first replay, then two
        // replays with the chains folded: q's slice and reshape into its
        // transpose, k's slice, reshape and transpose into the swap that
        // alone reads it, v's reshape (its slice is an output).
        EXPECT_EQ(counts[2], counts[3]);
        EXPECT_EQ(counts[1], counts[2] + 6);
    }
}

TEST(MxCompile, GradientsAndShapelessCompilationRunTheClosure) {
    Closure square = compile([](const std::vector<array>& in) { return std::vector<array>{sum(multiply(in[0], in[0]))}; });
    const array x = array({1.0f, 2.0f, 3.0f});
    EXPECT_EQ(values(grad(square)({x})[0]), (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(values(grad(square)({x})[0]), (std::vector<double>{2, 4, 6}));
    int calls = 0;
    Closure counted = compile([&](const std::vector<array>& in) { ++calls; return in; }, true);
    (void)counted({x});
    (void)counted({x});
    EXPECT_EQ(calls, 2);
}

TEST(MxSliceUpdateAt, WritesAtThePositionsTheArrayHolds) {
    const array src = reshape(arange(0, 24, 1, float32), {2, 3, 4});
    const array update = full({2, 2, 1}, array(-1.0f));
    const std::vector<double> got = values(slice_update_at(src, update, array({1, 3}), {1, -1}));
    for (int i = 0; i < 24; ++i) {
        const int b = i / 12, r = i / 4 % 3, c = i % 4;
        (void)b;
        EXPECT_EQ(got[i], r >= 1 && c == 3 ? -1.0 : i) << i;
    }
    EXPECT_THROW(eval(slice_update_at(src, update, array({2, 0}), {1, 2})), std::runtime_error);
    EXPECT_THROW(eval(slice_update_at(src, update, array({-1, 0}), {1, 2})), std::runtime_error);
    EXPECT_THROW(slice_update_at(src, ones({2, 4, 1}), array({0}), {1}), std::invalid_argument);
    EXPECT_THROW(slice_update_at(src, update, array({0.5f}), {1}), std::invalid_argument);
}

// Attention over a window of a longer buffer equals attention over that
// slice, bit for bit, for decode and prefill query counts.
TEST(MxAttentionRange, EqualsAttentionOverTheSlice) {
    for (int L : {1, 3, 7}) {
        const array q = make(random_values(1 * 4 * L * 16, -1, 1, false, L), {1, 4, L, 16}, bfloat16);
        const array k = make(random_values(1 * 2 * 300 * 16, -1, 1, false, 50), {1, 2, 300, 16}, bfloat16);
        const array v = make(random_values(1 * 2 * 300 * 16, -1, 1, false, 51), {1, 2, 300, 16}, bfloat16);
        // (position, ahead, window) and the slice [start, end) they give.
        struct Case {
            int position, ahead, window, start, end;
        };
        for (const Case& c : {Case{0, 1, 0, 0, 1}, Case{136, 1, 0, 0, 137}, Case{297, 3, 260, 40, 300},
                              Case{299, 1, 1, 299, 300}, Case{5, 1, 8, 0, 6}}) {
            const array want =
                fast::scaled_dot_product_attention(q, slice(k, {0, 0, c.start, 0}, {1, 2, c.end, 16}),
                                                   slice(v, {0, 0, c.start, 0}, {1, 2, c.end, 16}), 0.25f);
            const array got =
                fast::scaled_dot_product_attention_range(q, k, v, 0.25f, array(c.position, int32), c.ahead, c.window);
            EXPECT_EQ(bits(got), bits(want)) << L << " " << c.start << " " << c.end;
        }
    }
    const array q = ones({1, 2, 1, 8}), k = ones({1, 1, 4, 8});
    EXPECT_THROW(eval(fast::scaled_dot_product_attention_range(q, k, k, 1.0f, array(4, int32), 1, 0)), std::runtime_error);
    EXPECT_THROW(eval(fast::scaled_dot_product_attention_range(q, k, k, 1.0f, array(-3, int32), 1, 0)), std::runtime_error);
    EXPECT_THROW(fast::scaled_dot_product_attention_range(q, k, k, 1.0f, array({1, 2}), 1, 0), std::invalid_argument);
}

}  // namespace compile_test
