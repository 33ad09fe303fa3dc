// The audio autoencoder's decoder: an input projection, seven transposed
// up-sampling stages each followed by three residual blocks of anti-aliased
// SnakeBeta activations, and the output convolution, in bfloat16.
#include <string>

#include "mx/ops.h"
#include "video/minimax_h3_audio.h"
#include "video/minimax_h3_audio_weights.h"

namespace minimax_h3_audio {
namespace {

using weight_map::WeightMap;

// The rates multiply to 800, which must stay equal to kSamplesPerStep for a latent step to give
// that many samples.
constexpr int kRates[7] = {5, 5, 2, 2, 2, 2, 2};
// Kernel minus rate is even at each stage (9 − 5, 4 − 2), so the paddings 2 and 1 scale the length
// by exactly the rate.
constexpr int kStageKernels[7] = {9, 9, 4, 4, 4, 4, 4};
constexpr int kBlockKernels[3] = {3, 7, 11};
constexpr int kDilations[3] = {1, 3, 5};

// Each dilation uses two activations, numbered 2k and 2k + 1, and adds its result to xr. The
// paddings preserve length for these odd kernels: kernel 11 at dilation 5 pads 25 a side.
mx::array residualBlock(const WeightMap& map, int n, int kernel, const mx::array& x) {
    const std::string p = "decoder.resblocks." + std::to_string(n);
    mx::array xr = mx::contiguous(x);
    for (int k = 0; k < 3; ++k) {
        const int d = kDilations[k];
        mx::array h = actAt(map, p + ".activations." + std::to_string(2 * k), xr);
        h = conv(map, p + ".convs1." + std::to_string(k), h, 1, ((kernel - 1) * d) >> 1, d);
        h = actAt(map, p + ".activations." + std::to_string(2 * k + 1), h);
        h = conv(map, p + ".convs2." + std::to_string(k), h, 1, (kernel - 1) >> 1, 1);
        xr = mx::add(xr, h);
    }
    return xr;
}

}  // namespace

base::Result<mx::array> decode(const WeightMap& map, const mx::array& latent) {
    return run([&] {
        const int channels = latent.shape(2);
        const int steps = latent.shape(3);
        // Reorders to [1, C, T, 32] and folds the leading 1 away, so each audio channel becomes a
        // batch row.
        mx::array x = mx::reshape(mx::contiguous(mx::transpose(latent, {0, 2, 3, 1})),
                                  {channels, steps, kLatentFeatures});
        const mx::array mean = mx::reshape(required(map, "latents_mean"), {1, 1, kLatentFeatures});
        const mx::array std = mx::reshape(required(map, "latents_std"), {1, 1, kLatentFeatures});
        // Reverses the encoder's normalisation, in float32 so that the cast to bfloat16 is the
        // last rounding.
        x = mx::astype(mx::add(mx::multiply(mx::astype(x, mx::float32), std), mean), mx::bfloat16);
        x = conv(map, "dec_in_proj", x, 1, 0, 1);
        x = conv(map, "decoder.conv_pre", x, 1, 3, 1);
        // Held in bfloat16 because a float32 array here would promote every later stage.
        const mx::array third(1.0f / 3.0f, mx::bfloat16);
        for (int i = 0; i < 7; ++i) {
            const int r = kRates[i];
            x = convTranspose(map, "decoder.ups." + std::to_string(i) + ".0", x, r, (kStageKernels[i] - r) >> 1);
            mx::array acc;
            for (int j = 0; j < 3; ++j) {
                // Blocks are numbered across stages, from 0 to 20, and all three of a stage start
                // from the same x.
                mx::array xr = residualBlock(map, 3 * i + j, kBlockKernels[j], x);
                acc = j == 0 ? xr : mx::add(acc, xr);
            }
            x = mx::multiply(acc, third);
        }
        x = actAt(map, "decoder.activation_post", x);
        x = conv(map, "decoder.conv_post", x, 1, 3, 1);
        x = mx::clip(mx::astype(x, mx::float32), mx::array(-1.0f), mx::array(1.0f));
        // Dropping the last axis works because the output convolution yields a single feature per
        // sample.
        return mx::reshape(x, {channels, x.shape(1)});
    });
}

}  // namespace minimax_h3_audio
