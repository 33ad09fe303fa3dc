// The Riro-Zadu latent decoder on a 64 × 64 latent (a 1024 × 1024 image) at
// the model's widths: latent stage 256 wide (128 features out), 21 DiCo
// blocks 384 wide with MLP 1,536, 8,192 pixel features per position and
// 64-wide pixel blocks, random float32 weights. Its figure is the FLOP rate
// of the products and convolutions it computes (2 · rows · in · out each,
// the window attention's two products included) against the array
// runtime's float32 sgemm GFLOP/s on 2,048² matrices, in the same run.
// Target: decoder / sgemm ≥ 0.5. The breakdown gives each stage's work.
//
//   bench_riro_zadu_decoder [rounds]   (default 3, after one warm-up pass)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "../fastest.h"
#include "diffusion/riro_zadu_vae.h"
#include "fixtures/riro_zadu_pack.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

constexpr int kSide = 64;  // latent positions per side
constexpr int kSgemmSide = 2048;

const fixtures::RiroZaduVaeSpec kSpec{.latentWidth = 256, .latentFeatures = 128, .dicoWidth = 384, .dicoBlocks = 21,
                                      .dicoMlp = 1536, .timeWidth = 384, .pixelWidth = 64};

double best(int rounds, const std::function<void()>& run) {
    return benchsupport::fastest(rounds, run, benchsupport::WarmUp::no);
}

// The decoder's tensors, uniform in ±√(3 / fan-in) (norm weights near 1).
weight_map::WeightMap randomDecoder() {
    weight_map::WeightMap map;
    std::uint64_t seed = 1;
    for (const fixtures::VaeTensor& t : fixtures::riroZaduVaeTensors(kSpec, false)) {
        const mx::Shape shape(t.shape.begin(), t.shape.end());
        std::int64_t count = 1;
        for (std::int64_t d : t.shape) count *= d;
        const float bound = t.kind == fixtures::VaeTensor::Kind::weight
                                ? std::sqrt(3.0f * static_cast<float>(t.shape[0]) / static_cast<float>(count))
                                : 0.1f;
        mx::array a = mx::random::uniform(mx::array(-bound), mx::array(bound), shape, mx::float32, mx::random::key(seed++));
        if (t.kind == fixtures::VaeTensor::Kind::normWeight) a = mx::add(a, mx::array(1.0f));
        a.eval();
        map.map.emplace(t.name, a);
    }
    return map;
}

// What one decode multiplies and adds, in the three stages.
struct Flops {
    double latent = 0, dico = 0, pixel = 0;
    double total() const { return latent + dico + pixel; }
};

Flops decoderFlops() {
    const double p = kSide * kSide, rows = p * riro_zadu::kPatchPixels;
    const double l = kSpec.latentWidth, f = kSpec.latentFeatures, c = kSpec.dicoWidth, m = kSpec.dicoMlp;
    const double w = kSpec.pixelWidth, features = 8192, windows = p / 1024.0;
    Flops flops;
    flops.latent = 2 * p * 9 * (l * 128 + 6 * l * l + f * l)  // conv_in, three residual blocks, conv_out
                   + 2 * (4 * 2 * p * l * l + windows * 4 * 1024.0 * 1024.0 * l);  // two attention blocks
    flops.dico = 2 * p * c * f + kSpec.dicoBlocks * 2 * p * (2 * c * c + 9 * c + 2 * c * m);
    flops.pixel = 2 * p * features * (f + c)  // the pixel features and conditions
                  + 2 * rows * (32 * w + 3 * (32 * 3 * w + 2 * w * w) + 3 * w);
    return flops;
}

double sgemmGflops(int rounds) {
    const mx::array a = mx::random::normal({kSgemmSide, kSgemmSide}, mx::float32, 0.0f, 1.0f, mx::random::key(90));
    const mx::array b = mx::random::normal({kSgemmSide, kSgemmSide}, mx::float32, 0.0f, 1.0f, mx::random::key(91));
    mx::eval({a, b});
    mx::matmul(a, b).eval();
    const double t = best(rounds, [&] { mx::matmul(a, b).eval(); });
    return 2.0 * kSgemmSide * kSgemmSide * kSgemmSide / t / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("building random weights...\n");
    std::fflush(stdout);
    riro_zadu::VaeDecoder decoder;
    {
        auto loaded = riro_zadu::loadVaeDecoder(randomDecoder(), riro_zadu::VaeGeometry{});
        if (!loaded) {
            std::fprintf(stderr, "load failed: %s %s\n", loaded.error().name.c_str(), loaded.error().detail.c_str());
            return 1;
        }
        decoder = std::move(*loaded);
    }
    mx::array latent = mx::random::normal({1, 128, kSide, kSide}, mx::float32, 0.0f, 1.0f, mx::random::key(7));
    latent.eval();
    auto decode = [&] {
        auto image = decoder.decode(latent);
        if (!image) {
            std::fprintf(stderr, "decode failed: %s\n", image.error().detail.c_str());
            std::exit(1);
        }
        mx::contiguous(*image).eval();
    };
    const auto warm = benchsupport::BenchClock::now();
    decode();
    std::printf("warm-up decode: %.3f s\n", benchsupport::secondsSince(warm));
    std::fflush(stdout);

    double decodeSeconds = 1e30, sgemm = 0;
    for (int r = 0; r < rounds; ++r) {
        decodeSeconds = std::min(decodeSeconds, best(1, decode));
        sgemm = std::max(sgemm, sgemmGflops(3));
        std::printf("round %d: decode %.3f s, sgemm %.0f GFLOP/s\n", r + 1, decodeSeconds, sgemm);
        std::fflush(stdout);
    }
    const Flops flops = decoderFlops();
    const double rate = flops.total() / decodeSeconds / 1e9;
    std::printf("Riro-Zadu decoder, 64x64 latent to 1024x1024: %.1f GFLOP in %.3f s = %.0f GFLOP/s vs sgemm %.0f "
                "GFLOP/s: %.2f (target >= 0.5)\n",
                flops.total() / 1e9, decodeSeconds, rate, sgemm, rate / sgemm);
    std::printf("  work: latent stage %.1f GFLOP, DiCo stage %.1f GFLOP, pixel stage %.1f GFLOP\n", flops.latent / 1e9,
                flops.dico / 1e9, flops.pixel / 1e9);
    return 0;
}
