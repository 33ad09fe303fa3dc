// One denoising step of the Hunyuan3D-2.1 shape transformer at the model's
// widths (hidden 2048, 16 heads of 128, 4,096 latents of 64 channels, 1,370
// image tokens of 1,024, MLPs of 8,192, 8 experts with top 2), dense float16
// random weights, over 3 blocks: one skip pair around the middle block and
// the last block mixture-of-experts. The step is the guidance batch of 2.
// Its work is counted from the shapes (every product and both attention
// products) and set against the array runtime's float16 matmul rate on the
// step's largest product, timed in the same run. Target: ratio ≥ 0.6.
//
//   bench_dit_step [rounds]   (default 2, after one warm-up step)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "mesh/hunyuan3d_dit.h"
#include "bench_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using mesh_bench::clock_type;
using mesh_bench::randomHalf;
using mesh_bench::seconds;

constexpr int kHidden = 2048, kHeads = 16, kHeadDim = 128, kLatents = 4096, kChannels = 64;
constexpr int kContext = 1370, kContextWidth = 1024, kMlp = 8192, kExperts = 8, kTopK = 2, kTime = 256;
constexpr int kDepth = 3, kBatch = 2, kTokens = kLatents + 1;

// A dense layer in the loaded form: [in, out] float16 with a float16 bias.
hunyuan3d::MixedLinear linear(int out, int in) {
    hunyuan3d::MixedLinear l;
    l.weight = randomHalf({in, out}, 1.0f / std::sqrt(static_cast<float>(in)));
    l.bias = randomHalf({out}, 0.02f);
    return l;
}

hunyuan3d::Mlp mlp(int in, int width) { return {linear(width, in), linear(in, width)}; }

mx::array normVector(float value) { return mx::full({kHidden}, mx::array(value), mx::float32); }

hunyuan3d::DitAttn attention(int kvIn) {
    hunyuan3d::DitAttn a{linear(kHidden, kHidden), linear(kHidden, kvIn), linear(kHidden, kvIn),
                         linear(kHidden, kHidden), mx::ones({kHeadDim}), mx::ones({kHeadDim})};
    return a;
}

hunyuan3d::ExpertLinear experts(int out, int in) {
    hunyuan3d::ExpertLinear e;
    e.weight = randomHalf({kExperts, in, out}, 1.0f / std::sqrt(static_cast<float>(in)));
    e.bias = randomHalf({kExperts, out}, 0.02f);
    return e;
}

hunyuan3d::Dit randomDit() {
    hunyuan3d::Dit dit;
    dit.config.hidden = kHidden;
    dit.config.depth = kDepth;
    dit.config.heads = kHeads;
    dit.config.contextDim = kContextWidth;
    dit.config.numLatents = kLatents;
    dit.config.embedDim = kChannels;
    dit.config.numMoeLayers = 1;
    dit.config.moeTopK = kTopK;
    dit.xEmbedder = linear(kHidden, kChannels);
    dit.timeMlp1 = linear(kTime, kHidden);
    dit.timeMlp2 = linear(kHidden, kTime);
    for (int i = 0; i < kDepth; ++i) {
        hunyuan3d::DitBlock b{normVector(1), normVector(0), normVector(1), normVector(0), normVector(1), normVector(0),
                              attention(kHidden), attention(kContextWidth), mlp(kHidden, kMlp), std::nullopt};
        if (i == kDepth - 1) {
            hunyuan3d::MoeLayer moe;
            moe.gate = randomHalf({kHidden, kExperts}, 0.05f);
            moe.fc1 = experts(kMlp, kHidden);
            moe.fc2 = experts(kHidden, kMlp);
            moe.shared = mlp(kHidden, kMlp);
            moe.topK = kTopK;
            b.ffn = std::move(moe);
            b.skip = hunyuan3d::DitSkip{linear(kHidden, 2 * kHidden), normVector(1), normVector(0)};
        }
        dit.blocks.push_back(std::move(b));
    }
    dit.finalNormWeight = normVector(1);
    dit.finalNormBias = normVector(0);
    dit.finalLinear = linear(kChannels, kHidden);
    return dit;
}

double product(double rows, double in, double out) { return 2.0 * rows * in * out; }

// The step's floating-point operations, from its shapes.
double stepFlops() {
    const double rows = double(kBatch) * kTokens, contextRows = double(kBatch) * kContext;
    const double attend = 4.0 * kBatch * kHeads * kHeadDim;  // q·kᵀ and p·v
    double f = product(rows, kChannels, kHidden) + product(1, kHidden, kTime) + product(1, kTime, kHidden);
    for (int i = 0; i < kDepth; ++i) {
        f += 4 * product(rows, kHidden, kHidden) + attend * kTokens * kTokens;
        f += 2 * product(rows, kHidden, kHidden) + 2 * product(contextRows, kContextWidth, kHidden) +
             attend * kTokens * kContext;
        f += 2 * product(rows, kHidden, kMlp);  // the dense MLP, or the MoE block's shared expert
    }
    f += product(rows, kHidden, kExperts) + 2 * product(kTopK * rows, kHidden, kMlp);
    f += product(rows, 2 * kHidden, kHidden) + product(rows, kHidden, kChannels);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const hunyuan3d::Dit dit = randomDit();
    mx::array x16 = randomHalf({1, kLatents, kChannels}, 1.0f);
    const mx::array xx = mx::concatenate({x16, x16}, 0);
    const mx::array cond = randomHalf({1, kContext, kContextWidth}, 1.0f);
    const mx::array ctx = mx::concatenate({cond, mx::zeros(cond.shape(), mx::float16)}, 0);
    mx::eval({xx, ctx});

    auto step = [&] {
        const auto start = clock_type::now();
        mx::array v = dit.forward(xx, 0.5f, ctx);
        v.eval();
        return seconds(start);
    };
    step();
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) best = std::min(best, step());

    // The anchor: the largest product of the step, rows × hidden times hidden × MLP.
    const mx::array a = randomHalf({kBatch * kTokens, kHidden}, 1.0f);
    const mx::array w = randomHalf({kHidden, kMlp}, 0.02f);
    double anchor = 1e30;
    for (int r = 0; r < rounds + 1; ++r) {
        const auto start = clock_type::now();
        mx::array y = mx::matmul(a, w);
        y.eval();
        anchor = std::min(anchor, seconds(start));
    }
    const double flops = stepFlops();
    const double stepRate = flops / best / 1e9;
    const double anchorRate = product(kBatch * kTokens, kHidden, kMlp) / anchor / 1e9;
    std::printf("shape DiT step (batch 2, %d blocks, %d latents, %d image tokens): %.1f GFLOP in %.3f s = %.1f GFLOP/s\n",
                kDepth, kLatents, kContext, flops / 1e9, best, stepRate);
    std::printf("anchor: float16 matmul [%d, %d] x [%d, %d] = %.1f GFLOP/s\n", kBatch * kTokens, kHidden, kHidden, kMlp,
                anchorRate);
    std::printf("ratio: %.2f (target >= 0.6)\n", stepRate / anchorRate);
    return 0;
}
