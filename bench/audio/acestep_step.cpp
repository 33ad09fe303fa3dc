// One ACE-Step diffusion-transformer step for 60 s of music (T 1,500 latent
// frames, 750 patches, a 300-token condition) at the model's widths (hidden
// 2,560; 32 query and 8 key/value heads of 128; MLP 9,728) over 4 layers, two
// banded and two global, with random bfloat16 weights. Its work is counted
// from the shapes (every product, both attention products of every layer
// over all P × P and P × S pairs) and set against the array runtime's
// bfloat16 matmul rate on the step's largest product, timed in the same run.
// Target: ratio ≥ 0.6.
//
// Beside it the audio decoder on one 512-frame chunk (20.48 s of audio) in
// seconds per minute of audio. The decoder's channel widths follow its
// weights; this bench assumes 1,024 after the input convolution, halving per
// block down to 64, with random float32 weights.
//
//   bench_acestep_step [rounds]   (default 2, after one warm-up)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/acestep.h"
#include "audio/acestep_dit.h"
#include "audio/acestep_vae.h"
#include "acestep_random_dit.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using clock_type = std::chrono::steady_clock;

using acestep_bench::kCondition;
using acestep_bench::kEncHidden;
using acestep_bench::kFrames;
using acestep_bench::kHeadDim;
using acestep_bench::kHeads;
using acestep_bench::kHidden;
using acestep_bench::kKvHeads;
using acestep_bench::kLatent;
using acestep_bench::kLayers;
using acestep_bench::kMlp;
using acestep_bench::kPatches;
using acestep_bench::put;
using acestep_bench::random;
using acestep_bench::randomDit;

constexpr int kChunk = 512;
constexpr int kVaeChannels[6] = {1024, 512, 256, 128, 64, 64};

double seconds(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

weight_map::WeightMap randomVae() {
    weight_map::WeightMap w;
    auto conv = [&](const std::string& p, int out, int kernel, int in) {
        put(w, p + ".weight", random({out, kernel, in}, 1.0f / std::sqrt(static_cast<float>(kernel * in)), mx::float32));
        put(w, p + ".bias", random({out}, 0.02f, mx::float32));
    };
    auto snake = [&](const std::string& p, int c) {
        put(w, p + ".alpha", random({c}, 0.1f, mx::float32));
        put(w, p + ".beta", random({c}, 0.1f, mx::float32));
    };
    conv("decoder.conv1", kVaeChannels[0], 7, kLatent);
    for (int i = 0; i < 5; ++i) {
        const std::string b = "decoder.block." + std::to_string(i);
        const int in = kVaeChannels[i], out = kVaeChannels[i + 1];
        snake(b + ".snake1", in);
        conv(b + ".conv_t1", out, 2 * acestep::kVaeStrides[i], in);
        for (int r = 1; r <= 3; ++r) {
            const std::string u = b + ".res_unit" + std::to_string(r);
            snake(u + ".snake1", out);
            conv(u + ".conv1", out, 7, out);
            snake(u + ".snake2", out);
            conv(u + ".conv2", out, 1, out);
        }
    }
    snake("decoder.snake1", kVaeChannels[5]);
    conv("decoder.conv2", 2, 7, kVaeChannels[5]);
    return w;
}

double product(double rows, double in, double out) { return 2.0 * rows * in * out; }

// The step's floating-point operations, from its shapes.
double stepFlops() {
    const double P = kPatches, q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
    const double attend = 4.0 * kHeads * kHeadDim;  // q·kᵀ and p·v per pair
    double f = 2 * (product(1, 256, kHidden) + product(1, kHidden, kHidden) + product(1, kHidden, 6 * kHidden));
    f += product(P, 2 * 3 * kLatent, kHidden) + product(P, kHidden, 2 * kLatent);
    for (int i = 0; i < kLayers; ++i) {
        f += product(P, kHidden, q) + 2 * product(P, kHidden, kv) + product(P, q, kHidden) + attend * P * P;
        f += 2 * product(P, kHidden, q) + attend * P * kCondition;
        f += 3 * product(P, kHidden, kMlp);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    acestep::Config config;
    config.ditLayers = kLayers;
    const weight_map::WeightMap dit = randomDit();
    const mx::array xt = random({1, kFrames, kLatent}, 1.0f, mx::float32);
    const mx::array context = random({1, kFrames, 2 * kLatent}, 1.0f, mx::float32);
    const acestep::CrossKv cross = acestep::crossKeysValues(dit, config, random({1, kCondition, kEncHidden}, 1.0f));

    auto step = [&] {
        const auto start = clock_type::now();
        mx::array v = acestep::ditForward(dit, config, 0.75f, xt, context, cross);
        v.eval();
        return seconds(start);
    };
    step();
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) best = std::min(best, step());

    // The anchor: the step's largest product, patches × hidden times the MLP's weight.
    const mx::array a = random({kPatches, kHidden}, 1.0f);
    const mx::array w = random({kMlp, kHidden}, 0.02f);
    double anchor = 1e30;
    for (int r = 0; r < rounds + 1; ++r) {
        const auto start = clock_type::now();
        mx::array y = mx::matmul(a, mx::transpose(w));
        y.eval();
        anchor = std::min(anchor, seconds(start));
    }
    const double flops = stepFlops();
    const double stepRate = flops / best / 1e9;
    const double anchorRate = product(kPatches, kHidden, kMlp) / anchor / 1e9;
    std::printf("ACE-Step DiT step (60 s: %d patches, %d condition tokens, %d layers): %.1f GFLOP in %.3f s = %.1f GFLOP/s\n",
                kPatches, kCondition, kLayers, flops / 1e9, best, stepRate);
    std::printf("anchor: bfloat16 matmul [%d, %d] x [%d, %d] = %.1f GFLOP/s\n", kPatches, kHidden, kHidden, kMlp,
                anchorRate);
    std::printf("ratio: %.2f (target >= 0.6)\n", stepRate / anchorRate);

    const weight_map::WeightMap vae = randomVae();
    const mx::array z = random({1, kChunk, kLatent}, 1.0f);
    const auto start = clock_type::now();
    mx::array audio = acestep::vaeDecode(vae, z);
    audio.eval();
    const double decode = seconds(start);
    const double audioSeconds = static_cast<double>(kChunk) * config.samplesPerFrame / config.sampleRate;
    std::printf("audio decoder, one %d-frame chunk (%.2f s of audio, widths %d..%d): %.2f s = %.1f s per minute of audio\n",
                kChunk, audioSeconds, kVaeChannels[0], kVaeChannels[5], decode, decode * 60.0 / audioSeconds);
    return 0;
}
