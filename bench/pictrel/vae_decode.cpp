// Pictrel's autoencoder decoder at the FLUX.2 preset widths (levels of 512,
// 512, 256 and 128 channels, three residual blocks each, groups of 32, 32
// latent channels) decoding 64 × 64 latents into a 512 × 512 picture, with
// random float32 weights.
//
// Figure 1: the decode's convolution FLOPs (2 · H · W · Cout · Cin · k² per
// convolution at its output size) per second, against OpenBLAS sgemm on the
// decoder's largest im2col product measured in the same run
// ([262144 × 1152] by [1152 × 128]: a 3 × 3 convolution of 128 channels at
// 512 × 512). Target: ≥ 0.5.
//
// Figure 2: one text-to-image loop step as the pipeline takes it (the
// transformer call, the Euler step and the evaluation of the new latents)
// against the transformer forward alone, at the transformer bench's token
// counts and width (1,024 image and 512 text tokens, width 3072, 24 heads
// of 128, text width 7680) with 1 double and 4 single blocks to bound the
// memory; fewer blocks only make the step's own work weigh more. Target:
// ≤ 1.05.
//
//   bench_vae_decode [rounds]   (default 3, after one warm-up; the step figure
//   alternates the two measurements)
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../mx/timing.h"
#include "core/flow_match_euler_scheduler.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/zedu2_rope.h"
#include "flux2/zedu2_transformer.h"
#include "mx/memory.h"
#include "mx/nn.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

constexpr int kLatent = 64;

double conv(double h, double w, double in, double out, double k) { return 2.0 * h * w * in * out * k * k; }

// The decoder's convolution FLOPs for latents of side s.
double decoderFlops(const vae_config::VAEConfig& c, int s) {
    const auto& f = c.blockOutChannels;
    const std::size_t n = f.size();
    double side = s, total = conv(side, side, c.latentChannels, c.latentChannels, 1);  // post-quant
    const double top = f[n - 1];
    total += conv(side, side, c.latentChannels, top, 3);
    total += 4 * conv(side, side, top, top, 3);                                    // mid resnets
    total += 4 * 2.0 * side * side * top * top + 4.0 * side * side * side * side * top;  // mid attention
    double in = top;
    for (std::size_t i = 0; i < n; ++i) {
        const double out = f[n - 1 - i];
        for (int j = 0; j <= c.layersPerBlock; ++j, in = out) {
            total += conv(side, side, in, out, 3) + conv(side, side, out, out, 3);
            if (j == 0 && in != out) total += conv(side, side, in, out, 1);
        }
        if (i + 1 < n) {
            side *= 2;
            total += conv(side, side, out, out, 3);
        }
    }
    return total + conv(side, side, f[0], c.outChannels, 3);
}

void randomize(mx::nn::Module& model, float fanScale) {
    std::vector<std::pair<std::string, mx::array>> weights;
    int seed = 1;
    for (const auto& [path, value] : mx::nn::flatten(model.parameters())) {
        double fan = 1;
        for (std::size_t i = 1; i < value.ndim(); ++i) fan *= value.shape(i);
        const float scale = value.ndim() >= 2 ? fanScale / std::sqrt(static_cast<float>(fan)) : 0.0f;
        mx::array w = value.ndim() >= 2 ? mx::multiply(mx::random::normal(value.shape(), mx::float32, 0.0f, 1.0f,
                                                                          mx::random::key(seed++)),
                                                       scale)
                                        : value;
        mx::eval(w);
        weights.emplace_back(path, std::move(w));
    }
    model.update(mx::nn::unflatten(weights));
}

double sgemmRate(int rounds) {
    const int m = 512 * 512, k = 9 * 128, n = 128;
    std::vector<float> a(static_cast<std::size_t>(m) * k, 0.01f), b(static_cast<std::size_t>(k) * n, 0.02f),
        c(static_cast<std::size_t>(m) * n);
    auto run = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f,
                    c.data(), n);
    };
    // The anchor is OpenBLAS on every core (the runtime keeps it on one
    // thread per call and splits the work itself).
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    run();
    const double seconds = bench::best_seconds(rounds, run);
    openblas_set_num_threads(1);
    return 2.0 * m * n * k / seconds;
}

mx::array normal(const mx::Shape& shape, int seed) {
    mx::array a = mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    mx::eval(a);
    return a;
}

void decodeFigure(int rounds) {
    const auto& config = vae_config::VAEConfig::zedu2Dev();
    autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(config);
    randomize(vae, 1.0f);
    const mx::array z = normal({1, static_cast<int>(config.latentChannels), kLatent, kLatent}, 7);
    mx::eval(vae.decode(z));  // warm-up
    const double seconds = bench::best_seconds(rounds, [&] { mx::eval(vae.decode(z)); });
    const double flops = decoderFlops(config, kLatent);
    const double anchor = sgemmRate(rounds);
    std::printf("decode 64x64 latents -> 512x512: %.2f s, %.2f TFLOP/s (%.2f TFLOP); sgemm [262144 x 1152] x "
                "[1152 x 128]: %.2f TFLOP/s; ratio %.2f (target >= 0.5); peak memory %.1f GB\n",
                seconds, flops / seconds / 1e12, flops / 1e12, anchor / 1e12, flops / seconds / anchor,
                mx::get_peak_memory() / 1e9);
}

void stepFigure(int rounds) {
    auto config = zedu2_config::Zedu2TransformerConfig::klein4B();
    config.numLayers = 1;
    config.numSingleLayers = 4;
    zedu2_transformer::Zedu2Transformer2DModel model(config);
    randomize(model, 1.0f);
    const zedu2_transformer::TransformerInputs in{
        normal({1, 1024, 128}, 1), normal({1, 512, 7680}, 2), mx::array({0.5f}, {1}), std::nullopt,
        zedu2_rope::generateImagePositionIDs(32, 32), zedu2_rope::generateTextPositionIDs(512)};
    auto forward = [&] {
        auto v = model(in);
        if (!v) std::exit(1);
        return *v;
    };
    mx::eval(forward());
    flow_match_euler_scheduler::FlowMatchEulerScheduler scheduler(1000, 1.0f);
    scheduler.setTimesteps(rounds, 1024, 1.0f);
    mx::array latents = in.hiddenStates;
    auto loopStep = [&] {
        zedu2_transformer::TransformerInputs inputs = in;
        inputs.hiddenStates = latents;
        inputs.timestep = mx::array({scheduler.currentSigma()}, {1});
        auto v = model(inputs);
        if (!v) std::exit(1);
        latents = scheduler.step(*v, 0.0f, latents);
        latents.eval();
    };
    // Alternating, so that both see the same load of a shared machine.
    double alone = 1e30, step = 1e30;
    for (int r = 0; r < rounds; ++r) {
        alone = std::min(alone, bench::best_seconds(1, [&] { mx::eval(forward()); }));
        step = std::min(step, bench::best_seconds(1, loopStep));
    }
    std::printf("loop step %.3f s against the forward alone %.3f s: ratio %.3f (target <= 1.05)\n", step, alone,
                step / alone);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    decodeFigure(rounds);
    mx::clear_cache();
    stepFigure(rounds);
}
