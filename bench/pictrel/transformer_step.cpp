// One plain denoising step of Pictrel's FLUX.2 transformer at klein-4B
// geometry (width 3072, 24 heads of 128, 5 double and 20 single blocks, text
// width 7680) for 512 × 512: 1,024 image and 512 text tokens, float32
// inputs. Random float16 weights (the type the BFL mapping loads), then the
// same model quantized on the fly to 8 bits (group 64).
//
// Figure: the step's FLOPs (2·m·n·k per product plus the attention's
// 4·S²·D per head) per second, against the rate measured in the same run on
// the step's largest product ([1536 × 3072] by [27648 × 3072]ᵀ) with the
// same operand types: mx::matmul of float32 rows by the float16 weight, and
// mx::quantized_matmul for the 8-bit model. Target: ≥ 0.6. Also: the cached
// step against the extraction step with one 512² reference (1,024 tokens).
//
//   bench_transformer_step [rounds]   (default 1, after one warm-up step)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "../mx/timing.h"
#include "flux2/zedu2_rope.h"
#include "flux2/zedu2_transformer.h"
#include "mx/memory.h"
#include "mx/nn.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "random_weights.h"

namespace {

using zedu2_transformer::Zedu2Transformer2DModel;

constexpr int kWidth = 3072, kHeads = 24, kHeadDim = 128, kFf = 9216, kJoint = 7680, kChannels = 128;
constexpr int kDouble = 5, kSingle = 20, kImage = 1024, kText = 512, kGrid = 32;

double products(double m, double n, double k) { return 2.0 * m * n * k; }

// The FLOPs of one step with `reference` extra image tokens and `cachedKeys`
// stored reference keys; attention is 4·S·keys·D per head (scores and
// weighted values).
double stepFlops(int reference, int cachedKeys) {
    const double img = kImage + reference, txt = kText, seq = img + txt;
    double f = products(img, kWidth, kChannels) + products(txt, kWidth, kJoint);
    f += products(1, kWidth, 256) + products(1, kWidth, kWidth) + 2 * products(1, 6 * kWidth, kWidth) +
         products(1, 3 * kWidth, kWidth) + products(1, 2 * kWidth, kWidth);
    const double keys = seq + cachedKeys;
    const double perDouble = 4 * products(img, kWidth, kWidth) + 4 * products(txt, kWidth, kWidth) +
                             products(img, 2 * kFf, kWidth) + products(img, kWidth, kFf) +
                             products(txt, 2 * kFf, kWidth) + products(txt, kWidth, kFf) +
                             4.0 * seq * keys * kHeadDim * kHeads;
    const double perSingle = products(seq, 3 * kWidth + 2 * kFf, kWidth) + products(seq, kWidth, kWidth + kFf) +
                             4.0 * seq * keys * kHeadDim * kHeads;
    return f + kDouble * perDouble + kSingle * perSingle + products(kImage, kChannels, kWidth);
}

double seconds(int rounds, const std::function<mx::array()>& run) {
    mx::eval(run());  // warm-up
    return bench::best_seconds(rounds, [&] { mx::eval(run()); });
}

mx::array must(base::Result<mx::array> r) {
    if (!r) {
        std::fprintf(stderr, "forward failed: %s\n", r.error().detail.c_str());
        std::exit(1);
    }
    return *r;
}

// The anchor's rate in FLOP/s: the largest product with the model's operand types.
double anchorRate(int rounds, bool quantized) {
    const mx::array x = bench::seededNormal({kText + kImage, kWidth}, 90);
    const mx::array w =
        mx::astype(mx::multiply(bench::seededNormal({3 * kWidth + 2 * kFf, kWidth}, 91), 0.02f), mx::float16);
    std::vector<mx::array> q = mx::quantize(w, 64, 8);
    mx::eval(q);
    const double s = seconds(rounds, [&] {
        return quantized ? mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 8) : mx::matmul(x, mx::transpose(w));
    });
    return products(kText + kImage, 3 * kWidth + 2 * kFf, kWidth) / s;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
    std::printf("building random float16 weights...\n");
    Zedu2Transformer2DModel model(zedu2_config::Zedu2TransformerConfig::klein4B());
    bench::randomScaledWeights(model, mx::float16);
    const zedu2_transformer::TransformerInputs in{
        bench::seededNormal({1, kImage, kChannels}, 1), bench::seededNormal({1, kText, kJoint}, 2), mx::array({0.5f}),
        std::nullopt,
        zedu2_rope::generateImagePositionIDs(kGrid, kGrid), zedu2_rope::generateTextPositionIDs(kText)};
    const mx::array reference = bench::seededNormal({1, kImage, kChannels}, 3);
    const mx::array refIds = mx::add(zedu2_rope::generateImagePositionIDs(kGrid, kGrid),
                                     mx::array({10, 0, 0, 0}, {1, 4}));

    const double flops = stepFlops(0, 0);
    for (bool quantized : {false, true}) {
        if (quantized) {
            mx::nn::quantize(model, 64, 8);
            mx::clear_cache();
        }
        const char* kind = quantized ? "8-bit" : "float16";
        const double step = seconds(rounds, [&] { return must(model(in)); });
        const double anchor = anchorRate(rounds, quantized);
        std::printf("%s step: %.2f s, %.2f TFLOP/s; %s on [1536 x 3072] x [27648 x 3072]^T: %.2f TFLOP/s; "
                    "ratio %.2f (target >= 0.6)\n",
                    kind, step, flops / step / 1e12, quantized ? "quantized_matmul" : "matmul", anchor / 1e12,
                    flops / step / anchor);
        if (quantized) continue;
        zedu2_kv_cache::TransformerKVCache cache(0);
        const double extract = seconds(rounds, [&] {
            auto r = model.forwardKVExtract(in, reference, refIds);
            if (!r) std::exit(1);
            cache = r->second;
            return r->first;
        });
        const double cached = seconds(rounds, [&] { return must(model.forwardKVCached(in, cache)); });
        std::printf("%s with one 512x512 reference: extraction step %.2f s (%.2f TFLOP/s), cached step %.2f s "
                    "(%.2f TFLOP/s): cached / extraction %.2f\n",
                    kind, extract, stepFlops(kImage, 0) / extract / 1e12, cached,
                    stepFlops(0, kImage) / cached / 1e12, cached / extract);
    }
    std::printf("peak memory %.1f GB\n", mx::get_peak_memory() / 1e9);
}
