/*
 * Converts between the sampler's normalised, 2x2-patched latent and RGB images, and loads the
 * weights for both directions. Decoding undoes the normalisation and the patching, then runs the
 * middle blocks and four up stages; encoding mirrors this with four down stages and ends by
 * patching and normalising. Both directions share the residual block, the attention, the group
 * norm and the same latent statistics, so a change to the scaling or the patch order on one side
 * must be matched on the other. The loaders fill a whole struct first and look at the taker's
 * error state before handing it out.
 */
#include "diffusion/flux_vae.h"

#include <cmath>

#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace flux {
namespace {

mx::array silu(const mx::array& z) { return mx::multiply(z, mx::sigmoid(z)); }

// The latent statistics as float32 [1, 128, 1, 1].
mx::array channelStat(const mx::array& v) { return mx::reshape(mx::astype(v, mx::float32), {1, -1, 1, 1}); }

// The second tensor is a variance, not a deviation: decode and encode add statsEps and take the
// square root themselves.
void takeStats(WeightTaker& take, mx::array& mean, mx::array& variance) {
    take.array("bn.running_mean", mean);
    take.array("bn.running_var", variance);
}

// Also used for the output norms, whose tensors carry the same .weight and .bias suffixes.
void takeConv(WeightTaker& take, const std::string& prefix, mx::array& weight, mx::array& bias) {
    take.array(prefix + ".weight", weight);
    take.array(prefix + ".bias", bias);
}

void takeAttn(WeightTaker& take, const std::string& prefix, VaeAttn& attn) {
    take.array(prefix + ".group_norm.weight", attn.normWeight);
    take.array(prefix + ".group_norm.bias", attn.normBias);
    take.linear(prefix + ".to_q", attn.toQ);
    take.linear(prefix + ".to_k", attn.toK);
    take.linear(prefix + ".to_v", attn.toV);
    take.linear(prefix + ".to_out", attn.toOut);
}

}  // namespace

// The input is often a transposed or repeated view, so it is made contiguous before the
// convolution. The bias holds one value per output channel and broadcasts over the last axis.
mx::array conv2d(const mx::array& x, const mx::array& weight, const mx::array& bias, int padding) {
    return mx::add(mx::conv2d(mx::contiguous(x), weight, {1, 1}, {padding, padding}), bias);
}

mx::array groupNorm(const mx::array& x, const mx::array& weight, const mx::array& bias, const VaeGeometry& g) {
    const mx::Shape s = x.shape();
    // Splits the channels into consecutive groups, so the channel count must be a multiple of
    // normGroups: 512 channels become 32 groups of 16.
    mx::array f = mx::reshape(mx::astype(x, mx::float32), {s[0], s[1] * s[2], g.normGroups, s[3] / g.normGroups});
    // Axes 1 and 3 are the positions and the channels inside one group, so each group gets a
    // single mean and variance over the whole image.
    mx::array d = mx::subtract(f, mx::mean(f, {1, 3}, true));
    mx::array var = mx::mean(mx::multiply(d, d), {1, 3}, true);
    // The epsilon sits under the root; a constant group has variance 0 and comes out as zeros
    // instead of dividing by zero.
    mx::array y = mx::reshape(mx::multiply(d, mx::rsqrt(mx::add(var, g.normEps))), s);
    y = mx::add(mx::multiply(y, mx::astype(weight, mx::float32)), mx::astype(bias, mx::float32));
    return mx::astype(y, mx::bfloat16);
}

mx::array Resnet::forward(const mx::array& x, const VaeGeometry& g) const {
    mx::array h = conv2d(silu(groupNorm(x, norm1Weight, norm1Bias, g)), conv1Weight, conv1Bias, 1);
    h = conv2d(silu(groupNorm(h, norm2Weight, norm2Bias, g)), conv2Weight, conv2Bias, 1);
    // The shortcut is a 1x1 convolution of the raw input, hence padding 0. Without one, input and
    // output must have equal channel counts for the sum to work.
    return mx::add(h, shortcutWeight ? conv2d(x, *shortcutWeight, *shortcutBias, 0) : x);
}

mx::array VaeAttn::forward(const mx::array& x, const VaeGeometry& g) const {
    const mx::Shape s = x.shape();
    const int c = s[3];
    mx::array h = groupNorm(x, normWeight, normBias, g);
    // Flattens the grid to [1, 1, H · W, C]: one batch, one head, each pixel a token of width C.
    auto seq = [&](const QLinear& proj) { return mx::reshape(proj(h), {1, 1, s[1] * s[2], c}); };
    // With a single head the head width is the full channel count, so 512 channels give a scale of
    // about 0.044.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c));
    mx::array o = mx::fast::scaled_dot_product_attention(seq(toQ), seq(toK), seq(toV), scale);
    return mx::add(x, toOut(mx::reshape(o, s)));
}

void takeResnet(WeightTaker& take, const std::string& prefix, Resnet& into) {
    take.array(prefix + ".norm1.weight", into.norm1Weight);
    take.array(prefix + ".norm1.bias", into.norm1Bias);
    take.array(prefix + ".conv1.weight", into.conv1Weight);
    take.array(prefix + ".conv1.bias", into.conv1Bias);
    take.array(prefix + ".norm2.weight", into.norm2Weight);
    take.array(prefix + ".norm2.bias", into.norm2Bias);
    take.array(prefix + ".conv2.weight", into.conv2Weight);
    take.array(prefix + ".conv2.bias", into.conv2Bias);
    // After an earlier failure the optional lookup is skipped and the block stays incomplete; the
    // loaders then return the error instead of the struct.
    if (take.failed()) return;
    into.shortcutWeight = take.optional(prefix + ".conv_shortcut.weight");
    if (into.shortcutWeight) {
        // Read into a local first, so shortcutBias is set only when the tensor was found. forward
        // dereferences it whenever shortcutWeight is set.
        mx::array bias;
        take.array(prefix + ".conv_shortcut.bias", bias);
        if (!take.failed()) into.shortcutBias = std::move(bias);
    }
}

base::Result<mx::array> Vae::decode(const mx::array& tokens, int h, int w) const {
    return mx::capture([&] {
        const VaeGeometry& g = geometry;
        // The tokens are row-major, so they reshape directly to [1, h, w, 128] before the channels
        // move to axis 1.
        mx::array z = mx::transpose(mx::reshape(tokens, {1, h, w, -1}), {0, 3, 1, 2});
        // The exact inverse of encode's last step; both must use the same statsEps for a latent to
        // survive the round trip.
        z = mx::add(mx::multiply(z, mx::sqrt(mx::add(channelStat(latentVariance), g.statsEps))),
                    channelStat(latentMean));
        // Patched channel k splits into latent channel k / 4, row offset (k / 2) % 2 and column
        // offset k % 2. Channel 6 is thus latent channel 1, lower row, left column.
        z = mx::reshape(z, {1, g.latentChannels, 2, 2, h, w});
        // The transpose puts each offset right after its grid axis, giving [1, 32, h, 2, w, 2], so
        // the reshape interleaves them into doubled sides.
        z = mx::reshape(mx::transpose(z, {0, 1, 4, 2, 5, 3}), {1, g.latentChannels, 2 * h, 2 * w});
        // The drop to bfloat16 comes after the statistics were applied in float32.
        mx::array x = mx::transpose(mx::astype(z, mx::bfloat16), {0, 2, 3, 1});
        x = conv2d(conv2d(x, postQuantWeight, postQuantBias, 0), convInWeight, convInBias, 1);
        x = mid1.forward(midAttn.forward(mid0.forward(x, g), g), g);
        for (std::size_t i = 0; i < upBlocks.size(); ++i) {
            for (const Resnet& r : upBlocks[i]) x = r.forward(x, g);
            // There are four stages but three upsamplers, so the last stage keeps its size. With h
            // = 64 the height goes 128, 256, 512, 1024.
            if (i < upsamplerWeights.size()) {
                // Nearest-neighbour doubling: each pixel is repeated along height, then along
                // width, before the convolution smooths the result.
                x = mx::repeat(mx::repeat(x, 2, 1), 2, 2);
                x = conv2d(x, upsamplerWeights[i], upsamplerBiases[i], 1);
            }
        }
        x = conv2d(silu(groupNorm(x, normOutWeight, normOutBias, g)), convOutWeight, convOutBias, 1);
        mx::array rgb = mx::astype(mx::contiguous(mx::transpose(x, {0, 3, 1, 2})), mx::float32);
        // Maps [-1, 1] to [0, 1]; the network's output is not bounded, so 1.2 becomes 1.1 and is
        // then clamped to 1.
        rgb = mx::add(mx::multiply(rgb, 0.5f), 0.5f);
        return mx::minimum(mx::maximum(rgb, mx::array(0.0f)), mx::array(1.0f));
    });
}

base::Result<mx::array> VaeEncoder::encode(const mx::array& image) const {
    return mx::capture([&] {
        const VaeGeometry& g = geometry;
        mx::array x = mx::subtract(mx::multiply(image, 2.0f), 1.0f);
        x = mx::astype(mx::transpose(x, {0, 2, 3, 1}), mx::bfloat16);
        x = conv2d(x, convInWeight, convInBias, 1);
        for (std::size_t i = 0; i < downBlocks.size(); ++i) {
            for (const Resnet& r : downBlocks[i]) x = r.forward(x, g);
            if (i < downsamplerWeights.size()) {
                // Pads one row below and one column to the right only. With a 3x3 kernel and
                // stride 2, a side of 1024 gives (1025 − 3) / 2 + 1 = 512; symmetric padding would
                // shift the sampling grid.
                x = mx::pad(x, {{0, 0}, {0, 1}, {0, 1}, {0, 0}});
                // Calls MLX directly because the local conv2d is fixed to stride 1.
                x = mx::add(mx::conv2d(x, downsamplerWeights[i], {2, 2}, {0, 0}), downsamplerBiases[i]);
            }
        }
        x = mid1.forward(midAttn.forward(mid0.forward(x, g), g), g);
        x = conv2d(silu(groupNorm(x, normOutWeight, normOutBias, g)), convOutWeight, convOutBias, 1);
        x = conv2d(x, quantWeight, quantBias, 0);
        const int hh = x.shape(1), ww = x.shape(2), c = g.latentChannels;
        // Only the first latentChannels channels are used, as the mean. Nothing is sampled, so
        // encoding draws no random numbers.
        mx::array mean = mx::contiguous(mx::slice(x, {0, 0, 0, 0}, {1, hh, ww, c}));
        mx::array z = mx::astype(mx::transpose(mean, {0, 3, 1, 2}), mx::float32);
        // Reverses decode's unpatching with the same offset order. Both latent sides must be even,
        // which is why image sides are multiples of 16: 1040 / 8 = 130 splits into 65 pairs.
        z = mx::reshape(z, {1, c, hh / 2, 2, ww / 2, 2});
        z = mx::reshape(mx::transpose(z, {0, 1, 3, 5, 2, 4}), {1, 4 * c, hh / 2, ww / 2});
        return mx::divide(mx::subtract(z, channelStat(latentMean)),
                          mx::sqrt(mx::add(channelStat(latentVariance), g.statsEps)));
    });
}

base::Result<Vae> loadVae(const weight_map::WeightMap& map, const VaeGeometry& geometry) {
    Vae vae;
    vae.geometry = geometry;
    WeightTaker take(map);
    takeStats(take, vae.latentMean, vae.latentVariance);
    takeConv(take, "post_quant_conv", vae.postQuantWeight, vae.postQuantBias);
    takeConv(take, "decoder.conv_in", vae.convInWeight, vae.convInBias);
    takeResnet(take, "decoder.mid_block.resnets.0", vae.mid0);
    takeResnet(take, "decoder.mid_block.resnets.1", vae.mid1);
    takeAttn(take, "decoder.mid_block.attentions.0", vae.midAttn);
    for (std::size_t i = 0; i < vae.upBlocks.size(); ++i)
        for (std::size_t j = 0; j < vae.upBlocks[i].size(); ++j)
            takeResnet(take, "decoder.up_blocks." + std::to_string(i) + ".resnets." + std::to_string(j),
                       vae.upBlocks[i][j]);
    for (std::size_t i = 0; i < vae.upsamplerWeights.size(); ++i)
        takeConv(take, "decoder.up_blocks." + std::to_string(i) + ".upsamplers.0.conv", vae.upsamplerWeights[i],
                 vae.upsamplerBiases[i]);
    takeConv(take, "decoder.conv_norm_out", vae.normOutWeight, vae.normOutBias);
    takeConv(take, "decoder.conv_out", vae.convOutWeight, vae.convOutBias);
    // Checked once, after all the requests, so a partly filled struct is dropped here and not
    // returned.
    if (take.failed()) return std::unexpected(take.error());
    return vae;
}

// Reads the same latent statistics as loadVae, so both halves agree on the scaling when loaded
// from the same map.
base::Result<VaeEncoder> loadVaeEncoder(const weight_map::WeightMap& map, const VaeGeometry& geometry) {
    VaeEncoder enc;
    enc.geometry = geometry;
    WeightTaker take(map);
    takeStats(take, enc.latentMean, enc.latentVariance);
    takeConv(take, "encoder.conv_in", enc.convInWeight, enc.convInBias);
    for (std::size_t i = 0; i < enc.downBlocks.size(); ++i)
        for (std::size_t j = 0; j < enc.downBlocks[i].size(); ++j)
            takeResnet(take, "encoder.down_blocks." + std::to_string(i) + ".resnets." + std::to_string(j),
                       enc.downBlocks[i][j]);
    for (std::size_t i = 0; i < enc.downsamplerWeights.size(); ++i)
        takeConv(take, "encoder.down_blocks." + std::to_string(i) + ".downsamplers.0.conv",
                 enc.downsamplerWeights[i], enc.downsamplerBiases[i]);
    takeResnet(take, "encoder.mid_block.resnets.0", enc.mid0);
    takeResnet(take, "encoder.mid_block.resnets.1", enc.mid1);
    takeAttn(take, "encoder.mid_block.attentions.0", enc.midAttn);
    takeConv(take, "encoder.conv_norm_out", enc.normOutWeight, enc.normOutBias);
    takeConv(take, "encoder.conv_out", enc.convOutWeight, enc.convOutBias);
    takeConv(take, "quant_conv", enc.quantWeight, enc.quantBias);
    if (take.failed()) return std::unexpected(take.error());
    return enc;
}

}  // namespace flux
