#pragma once
// Riro-Zadu's latent codec, all float32 and channels-last. The decoder turns
// a 128-channel latent at 1/16 of the image size into RGB: a convolutional
// latent stage (residual blocks and 32 × 32 window attention), a stage of
// DiCo blocks (depthwise convolution, channel attention and modulation by a
// constant time embedding), and a pixel stage that renders each latent
// position as a 16 × 16 patch with a small per-pixel network fed by a fixed
// cosine basis. The encoder of edit packs turns an RGB image into the mean
// and log-variance of that latent. Decoding is deterministic: the slots the
// networks reserve for noise are fed zeros.
//
// Widths come from the stored tensors; the block counts and the depthwise
// groups come from the geometry record, whose defaults are the model's.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace riro_zadu {

inline constexpr int kLatentChannels = 128;
inline constexpr int kPatchSide = 16;                              // pixels per latent position and side
inline constexpr int kPatchPixels = kPatchSide * kPatchSide;       // 256
inline constexpr int kPixelFeatures = 32;                          // per pixel: 8192 = 32 × 256 per position
inline constexpr int kBasisWidth = 64;                             // 8 × 8 cosine frequencies
inline constexpr int kPixelInput = 3 + kPixelFeatures + kBasisWidth;  // 99
inline constexpr int kAttentionWindow = 32;
inline constexpr int kPixelBlocks = 3;

struct VaeGeometry {
    int latentBlocks = 5;
    std::vector<int> attentionBlocks = {1, 3};  // the latent-stage blocks that attend; the others are residual
    int dicoBlocks = 21;
    int dicoWidth = 384;  // channels (and depthwise groups) of the DiCo blocks
    int headWidth = 768;  // channels (and depthwise groups) of the encoder's head blocks
};

// A convolution: weight [out, kernel height, kernel width, in / groups] and bias [out].
struct Conv {
    mx::array weight, bias;
    int groups = 1;
};

// A linear layer: weight [in, out] and bias [out].
struct Dense {
    mx::array weightT, bias;
};

struct Norm {
    mx::array weight, bias;
};

// A DiCo block under the time embedding of time 0. Its modulation by that
// constant is folded into the pointwise convolutions around it: the shift
// and scale of the normalised input into conv1 and conv4, the gates into
// conv3 and conv5.
struct DiCoBlock {
    Conv conv1, conv2, conv3, channelAttention, conv4, conv5;
};

// A residual block (norm1, conv1, norm2, conv2) or an attention block
// (norm1, q, k, v, projOut).
struct LatentBlock {
    bool attention = false;
    Norm norm1, norm2;
    Conv conv1, conv2;
    Conv q, k, v, projOut;
};

// A pixel block; its modulation's three parts are products of their own,
// the scale's holding 1 + scale.
struct PixelBlock {
    Norm inNorm;
    Dense shift, scale, gate;
    Dense mlp0, mlp2;
};

struct HeadBlock {
    Norm norm1;
    Conv conv1, conv2, conv3, channelAttention, conv4, conv5;
    Norm norm2;
};

struct VaeDecoder {
    Conv convIn;
    std::vector<LatentBlock> latentBlocks;
    Norm normOut;
    Conv convOut;
    // s_embedder.proj2 over the latent features (the zeros ahead of them in
    // its input take no part) → the DiCo width.
    Conv stageIn;
    std::vector<DiCoBlock> blocks;
    Dense pixelCondition;  // cond_embed: 8192 condition values per latent position
    // y_embedder_x (8192 features per latent position), then x_embedder and
    // input_proj over each pixel's 99 inputs (3 zeros, its 32 features, the
    // cosine basis), folded into one product of the latent features:
    // [features, 256 · width] and a bias [256 · width].
    Dense pixelInput;
    std::array<PixelBlock, kPixelBlocks> pixelBlocks;
    mx::array finalNorm;
    Dense finalLinear;

    // latent [B, 128, h, w] (any float type) → image [B, 3, 16h, 16w]
    // float32, nominally in [−1, 1] and not clamped. Error: MlxError.
    base::Result<mx::array> decode(const mx::array& latent) const;
};

struct VaeEncoder {
    Conv patchEmbed;
    std::array<HeadBlock, 2> heads;
    Conv projDown, noiseProj, fuse;
    std::vector<DiCoBlock> blocks;
    Norm normOut;
    Conv projOut;

    // image [1, H, W, 3] float32 in [−1, 1], H and W multiples of 16 →
    // moments [1, H/16, W/16, 256]: the mean, then the log-variance.
    // Error: MlxError.
    base::Result<mx::array> encode(const mx::array& image) const;
};

// The widths a "vae" weight map declares: the DiCo blocks (one past the
// highest number under "pipeline.blocks."), their width (the rows of
// pipeline.s_embedder.proj2) and the encoder's head width (the rows of its
// patch_cond_embed); a size whose tensor is absent keeps its default, the
// latent stage its own.
VaeGeometry vaeGeometry(const weight_map::WeightMap& map);

// The decoder's tensors of a pack's "vae" weight map (which stays the
// caller's). Errors: MissingRiroZaduWeight (after its line),
// WeightShapeMismatch (a depthwise weight that does not fit the record's
// groups), MlxError.
base::Result<VaeDecoder> loadVaeDecoder(const weight_map::WeightMap& map, const VaeGeometry& geometry);
// The encoder's tensors under "student.dconv_encoder." of the same map.
base::Result<VaeEncoder> loadVaeEncoder(const weight_map::WeightMap& map, const VaeGeometry& geometry);

// The time embedding of time 0 under `prefix` ("pipeline.t_embedder" or
// "student.dconv_encoder.t_embedder"), [1, D]: SiLU(e · mlp.0 + bias) ·
// mlp.2 + bias for e of 128 ones then 128 zeros (cosines, then sines).
// Errors: MissingRiroZaduWeight, WeightShapeMismatch, MlxError.
base::Result<mx::array> buildTimestepT0(const weight_map::WeightMap& map, const std::string& prefix);

// x · 0.5 + 0.5 in float32, clamped to [0, 1].
mx::array denormImage(const mx::array& image);

// basis[p][8a + b] = cos(π f(a) pos(px)) · cos(π f(b) pos(py)) / (1 + f(a) f(b))
// for pixel p = 16 py + px, pos(i) = i / 15 and f(j) = 8j / 7.
std::vector<float> cosineBasis();

}  // namespace riro_zadu
