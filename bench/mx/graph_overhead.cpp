// Graph overhead: build and evaluate 10,000 tiny operations. The anchor is
// the same arithmetic done directly on host memory, in the same run.
//
// Then the small operations of one decode step of a 0.37 B llama-shaped
// model (rotary embedding of one position, KV-cache append, residual add,
// greedy pick over the vocabulary) and of a model with four residual
// streams (each stream's weight times a sub-layer's output, and the
// streams' mixes: all four streams times a narrow float32 matrix) and of
// DeepSeek-V4's attention (the softmax of 16 heads' scores with their sink
// column), per call,
// against one trivial graph node (an add of four floats) measured in the
// same run: what each costs beyond the graph's own overhead.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "timing.h"

namespace {

// Seconds per call of f (best of five runs of `calls` calls).
double perCall(int calls, const std::function<void()>& f) {
    for (int i = 0; i < calls / 10; ++i) f();
    return bench::best_seconds(5, [&] {
               for (int i = 0; i < calls; ++i) f();
           }) /
           calls;
}

void decodeStepOperations() {
    mx::array q = mx::astype(mx::random::normal({1, 16, 1, 64}), mx::bfloat16);
    mx::array logits = mx::random::normal({1, 32000});
    mx::array logits16 = mx::astype(logits, mx::bfloat16);
    mx::array a = mx::astype(mx::random::normal({1, 1, 1024}), mx::bfloat16);
    mx::array b = mx::astype(mx::random::normal({1, 1, 1024}), mx::bfloat16);
    mx::array keys = mx::astype(mx::random::normal({1, 1, 16, 64}), mx::bfloat16);
    mx::array cache = mx::zeros({1, 16, 1024, 64}, mx::bfloat16);
    mx::array stream_weights = mx::random::normal({4, 1});
    mx::array output = mx::random::normal({1, 2048});
    mx::array streams = mx::random::normal({1, 8192});
    mx::array mix_weights = mx::random::normal({8192, 24});
    mx::array mix_rows = mx::random::normal({24, 8192});
    mx::array head_scores = mx::random::normal({1, 16, 193});
    mx::eval({q, logits, logits16, a, b, keys, cache, stream_weights, output, streams, mix_weights, mix_rows, head_scores});
    const double anchor = perCall(2000, [] { mx::add(mx::ones({4}), 1.0f).eval(); });
    struct Op {
        const char* name;
        std::function<void()> run;
    };
    const Op ops[] = {
        {"rope q [1,16,1,64] bf16", [&] { mx::fast::rope(q, 64, false, 10000.0f, 1.0f, 544).eval(); }},
        {"kv append [1,16,1,64] into [1,16,1024,64]",
         [&] {
             mx::array k = mx::transpose(keys, {0, 2, 1, 3});
             mx::array next = mx::slice_update(cache, k, {0, 0, 544, 0}, {1, 16, 545, 64});
             cache = mx::array();  // the update lands in place
             next.eval();
             cache = next;
         }},
        {"add bf16 [1,1,1024]", [&] { mx::add(a, b).eval(); }},
        {"argmax f32 [1,32000]", [&] { mx::argmax(logits, -1).eval(); }},
        {"argmax bf16 [1,32000]", [&] { mx::argmax(logits16, -1).eval(); }},
        {"multiply f32 [4,1] by [1,2048]", [&] { mx::multiply(stream_weights, output).eval(); }},
        {"matmul f32 [1,8192] by [8192,24]", [&] { mx::matmul(streams, mix_weights).eval(); }},
        {"matmul f32 [1,8192] by [24,8192] transposed", [&] { mx::matmul(streams, mx::transpose(mix_rows)).eval(); }},
        {"softmax f32 [1,16,193]", [&] { mx::softmax(head_scores, -1, true).eval(); }},
    };
    std::printf("decode-step operations, per call; anchor: one trivial node %.2f us\n", anchor * 1e6);
    for (const Op& op : ops) {
        double t = perCall(1000, op.run);
        std::printf("  %-44s %8.2f us  ratio %.1f\n", op.name, t * 1e6, t / anchor);
    }
}

}  // namespace

int main() {
    using clock = std::chrono::steady_clock;
    constexpr int ops = 10000;
    mx::array warm = mx::add(mx::ones({4}), 1.0f);
    warm.eval();
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        auto start = clock::now();
        mx::array x = mx::ones({4});
        for (int i = 0; i < ops; ++i) x = (i % 2) ? mx::add(x, 1.0f) : mx::multiply(x, 0.5f);
        x.eval();
        best = std::min(best, std::chrono::duration<double>(clock::now() - start).count());
    }
    auto start = clock::now();
    std::vector<float> h(4, 1.0f);
    for (int i = 0; i < ops; ++i)
        for (auto& v : h) v = (i % 2) ? v + 1.0f : v * 0.5f;
    double direct = std::chrono::duration<double>(clock::now() - start).count();
    double per_thousand_ms = best / ops * 1000 * 1000;
    std::printf("graph overhead: %.3f ms per 1000 ops (target <= 5 ms); direct host loop %.3f ms per 1000 ops; ratio %.1f\n",
                per_thousand_ms, direct / ops * 1e6, best / std::max(direct, 1e-12));
    decodeStepOperations();
    return h[0] > 0 ? 0 : 1;
}
