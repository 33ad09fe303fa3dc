// One FLUX.2-klein denoising step at the default geometry (D 3072, 24 heads
// of 128, 5 double and 20 single blocks, 4-bit group-64 linears, random
// weights) for a 512 × 512 image: 1,024 image and 512 text tokens. The
// anchor, in the same run, is the step's matrix products as float32 sgemm
// over the dequantized weights (each distinct shape timed and counted as
// often as the step makes it). Target: step / anchor ≤ 1.3. The breakdown
// shows the same products on the quantized weights and the attention calls.
//
//   bench_flux_step [rounds] [nodes]   (default 2, after one warm-up step;
//     nodes: also one more step's time by kind of graph node)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <string>
#include <tuple>
#include <vector>

#include "../node_times.h"
#include "diffusion/flux_transformer.h"
#include "models/weight_map.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "random_linears.h"

namespace {

using namespace bench_diffusion;

constexpr int kD = 3072, kHeads = 24, kHeadDim = 128, kF = 9216, kJoint = 7680, kTokenWidth = 128;
constexpr int kDouble = 5, kSingle = 20, kImage = 1024, kText = 512;

mx::array ones(int n) { return mx::ones({n}, mx::bfloat16); }

// A random pack's transformer tensors under their pack names, read by the
// server's loader as it reads a pack.
flux::Dit randomDit() {
    weight_map::WeightMap map;
    auto linear = [&](const std::string& name, int out, int in) {
        const diffusion::Linear l = randomLinear(out, in);
        map.map.emplace(name + ".weight", l.weight);
        map.map.emplace(name + ".scales", *l.scales);
        map.map.emplace(name + ".biases", *l.biases);
    };
    linear("x_embedder", kD, kTokenWidth);
    linear("context_embedder", kD, kJoint);
    linear("time_guidance_embed.linear_1", kD, 256);
    linear("time_guidance_embed.linear_2", kD, kD);
    linear("double_stream_modulation_img.linear", 6 * kD, kD);
    linear("double_stream_modulation_txt.linear", 6 * kD, kD);
    linear("single_stream_modulation.linear", 3 * kD, kD);
    linear("norm_out.linear", 2 * kD, kD);
    linear("proj_out", kTokenWidth, kD);
    for (int i = 0; i < kDouble; ++i) {
        const std::string p = "transformer_blocks." + std::to_string(i) + ".";
        for (const char* name : {"to_q", "to_k", "to_v", "to_out", "add_q_proj", "add_k_proj", "add_v_proj", "to_add_out"})
            linear(p + "attn." + name, kD, kD);
        for (const char* name : {"norm_q", "norm_k", "norm_added_q", "norm_added_k"})
            map.map.emplace(p + "attn." + name + ".weight", ones(kHeadDim));
        for (const char* stream : {"ff", "ff_context"}) {
            linear(p + stream + ".linear_in", 2 * kF, kD);
            linear(p + stream + ".linear_out", kD, kF);
        }
    }
    for (int i = 0; i < kSingle; ++i) {
        const std::string p = "single_transformer_blocks." + std::to_string(i) + ".attn.";
        linear(p + "to_qkv_mlp_proj", 3 * kD + 2 * kF, kD);
        linear(p + "to_out", kD, kD + kF);
        map.map.emplace(p + "norm_q.weight", ones(kHeadDim));
        map.map.emplace(p + "norm_k.weight", ones(kHeadDim));
    }
    auto dit = flux::loadDit(map);
    if (!dit) {
        std::fprintf(stderr, "load failed: %s\n", dit.error().describe().c_str());
        std::exit(1);
    }
    return std::move(*dit);
}

// (rows, in, out) → how many times one step multiplies that shape.
Products stepProducts() {
    Products p;
    for (auto [in, out] : {std::pair{256, kD}, {kD, kD}, {kD, 6 * kD}, {kD, 6 * kD}, {kD, 3 * kD}, {kD, 2 * kD}})
        ++p[{1, in, out}];
    ++p[{kImage, kTokenWidth, kD}];
    ++p[{kText, kJoint, kD}];
    ++p[{kImage, kD, kTokenWidth}];
    for (int i = 0; i < kDouble; ++i) {
        for (int rows : {kImage, kText}) {
            p[{rows, kD, kD}] += 4;
            ++p[{rows, kD, 2 * kF}];
            ++p[{rows, kF, kD}];
        }
    }
    p[{kImage + kText, kD, 3 * kD + 2 * kF}] += kSingle;
    p[{kImage + kText, kD + kF, kD}] += kSingle;
    return p;
}

// The step's 25 joint attention calls over 1,536 tokens.
double attentionSeconds() {
    auto heads = [](std::uint64_t seed) {
        return mx::astype(mx::random::normal({1, kHeads, kImage + kText, kHeadDim}, mx::float32, 0.0f, 1.0f,
                                             mx::random::key(seed)),
                          mx::bfloat16);
    };
    mx::array q = heads(1), k = heads(2), v = heads(3);
    mx::eval({q, k, v});
    double best = 1e30;
    for (int r = 0; r < 2; ++r) {
        const auto start = clock_type::now();
        mx::fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(float(kHeadDim))).eval();
        best = std::min(best, seconds(start));
    }
    return best * (kDouble + kSingle);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    std::printf("building random weights...\n");
    std::fflush(stdout);
    const flux::Dit dit = randomDit();
    const int side = 32;
    std::vector<flux::PositionId> imageIds, textIds;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) imageIds.push_back({0, r, c, 0});
    for (int j = 0; j < kText; ++j) textIds.push_back({0, 0, 0, j});
    // A step after the first: the sampler's stream is float32.
    mx::array x = mx::random::normal({1, kImage, kTokenWidth}, mx::float32, 0.0f, 1.0f, mx::random::key(100));
    const mx::array text = mx::astype(
        mx::random::normal({1, kText, kJoint}, mx::float32, 0.0f, 1.0f, mx::random::key(101)), mx::bfloat16);
    mx::eval({x, text});

    auto step = [&] {
        const auto start = clock_type::now();
        auto v = dit.forward(x, text, imageIds, 750.0f, textIds);
        if (!v) {
            std::fprintf(stderr, "forward failed: %s\n", v.error().detail.c_str());
            std::exit(1);
        }
        mx::array next = mx::add(x, mx::multiply(mx::array(-0.1f, mx::float32), *v));
        next.eval();
        return seconds(start);
    };
    std::printf("warm-up step: %.2f s\n", step());
    std::fflush(stdout);

    const auto products = stepProducts();
    double best = 1e30, anchor = 1e30;
    for (int r = 0; r < rounds; ++r) {
        best = std::min(best, step());
        anchor = std::min(anchor, productsSeconds(products, false));
        std::printf("round %d: step %.2f s, sgemm anchor %.2f s\n", r + 1, best, anchor);
        std::fflush(stdout);
    }
    const double quantized = productsSeconds(products, true);
    const double attention = attentionSeconds();
    std::printf("FLUX.2-klein step at 512x512: %.2f s vs dequantized-weight sgemm of its products %.2f s: %.2fx "
                "(target <= 1.3x)\n",
                best, anchor, best / anchor);
    std::printf("  breakdown: quantized products %.2f s, attention %.2f s, the rest %.2f s\n", quantized, attention,
                best - quantized - attention);
    if (argc > 2 && std::string_view(argv[2]) == "nodes") {
        mx::start_node_times();
        const double s = step();
        benchsupport::printNodeTimes(mx::stop_node_times(), 1, s);
    }
    return 0;
}
