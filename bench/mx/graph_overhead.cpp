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
// same run: what each costs beyond the graph's own overhead. Last, the
// processor time of a recorded step's small operations replayed.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "mx/compile.h"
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

// Stands for the small operations of a 24-layer one-token decode step
// between its products: each layer's query, key and value heads cut from one
// fused row (slice, reshape, transpose), rotated, the key and value written
// into the cache at the step's position, the heads merged back and added
// into the residual, and normalised.
std::vector<mx::array> decodeStepViews(const std::vector<mx::array>& in) {
    mx::array h = in[0], k_cache = in[2], v_cache = in[3];
    const mx::array& qkv = in[1];
    const mx::array offset = mx::reshape(in[4], {1});
    const mx::array w = mx::ones({1024}, mx::bfloat16);
    auto heads = [&](int part) {
        const mx::array piece = mx::slice(qkv, {0, 0, part * 1024}, {1, 1, (part + 1) * 1024});
        return mx::transpose(mx::reshape(piece, {1, 1, 16, 64}), {0, 2, 1, 3});
    };
    for (int layer = 0; layer < 24; ++layer) {
        const mx::array q = mx::fast::rope(heads(0), 64, false, 10000.0f, 1.0f, offset);
        k_cache = mx::slice_update_at(k_cache, mx::fast::rope(heads(1), 64, false, 10000.0f, 1.0f, offset), in[4], {2});
        v_cache = mx::slice_update_at(v_cache, heads(2), in[4], {2});
        h = mx::fast::rms_norm(mx::add(h, mx::reshape(mx::transpose(q, {0, 2, 1, 3}), {1, 1, 1024})), w, 1e-5f);
    }
    return {h, k_cache, v_cache};
}

// The processor time of a replay of decodeStepViews on the calling thread
// (its kernels are too small for the pool), best of five runs of 200 steps:
// what the runtime spends a step on these operations, unaffected by other
// work holding the core.
void recordedStepViews() {
    mx::CompiledFunction step(decodeStepViews);
    mx::array h = mx::astype(mx::random::normal({1, 1, 1024}), mx::bfloat16);
    mx::array qkv = mx::astype(mx::random::normal({1, 1, 3072}), mx::bfloat16);
    mx::array k_cache = mx::zeros({1, 16, 256, 64}, mx::bfloat16), v_cache = mx::zeros({1, 16, 256, 64}, mx::bfloat16);
    mx::eval({h, qkv, k_cache, v_cache});
    int position = 0;
    auto run = [&] {
        std::vector<mx::array> in;
        in.push_back(h);
        in.push_back(qkv);
        in.push_back(std::move(k_cache));
        in.push_back(std::move(v_cache));
        in.push_back(mx::array(position++ % 256, mx::int32));
        std::vector<mx::array> out = step(std::move(in));
        mx::eval(out);
        k_cache = out[1];
        v_cache = out[2];
    };
    for (int i = 0; i < 20; ++i) run();
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const double t = bench::threadSeconds();
        for (int i = 0; i < 200; ++i) run();
        best = std::min(best, (bench::threadSeconds() - t) / 200);
    }
    std::printf("a recorded step's small operations (24 layers of head views, rotations, cache writes, residual "
                "adds and norms): %.1f us of processor time a replay\n",
                best * 1e6);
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
    recordedStepViews();
    return h[0] > 0 ? 0 : 1;
}
