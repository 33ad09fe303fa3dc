#pragma once
// MiniMax-H3's video autoencoder (video_vae.safetensors): a causal 3-D
// convolutional encoder from RGB video in [-1, 1] to the normalised latent
// [1, 24, Tl, H/16, W/16], and a transformer decoder back to RGB. Long
// inputs go in time chunks (encoder: 17 frames) or windows (decoder: 7
// latent frames cross-faded over 5 output frames); frames above 256 pixels
// go in 256-pixel spatial tiles whose seams are cross-faded.
//
//   auto geometry = minimax_h3::videoVaeGeometry(configText, map);
//   auto encoder = minimax_h3_vae::Encoder::load(map, geometry);
//   auto latent = encoder->encodeVideo(video);   // [1, 3, F, H, W] → [1, 24, Tl, H/16, W/16]
//   auto decoder = minimax_h3_vae::Decoder::load(map, geometry);
//   auto frames = decoder->decode(*latent);       // float32 [1, 3, F', H, W] in [−1, 1]
//
// The networks take their own references of the map's arrays, so the map may
// be released after load. Nothing is evaluated inside; the caller evaluates.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "diffusion/riro_zadu_linear.h"
#include "models/weight_map.h"
#include "mx/array.h"
#include "video/minimax_h3_geometry.h"

namespace minimax_h3_vae {

inline constexpr int kLatentChannels = 24;
inline constexpr int kPatch = 16;      // pixels per latent row and column
inline constexpr int kTimePatch = 4;   // frames per decoded token
inline constexpr int kTile = 256;      // pixels
inline constexpr int kMinSeam = 64;    // pixels
inline constexpr int kSeamStep = 16;   // pixels
inline constexpr int kChunk = 17;      // frames the encoder takes at once
inline constexpr int kDroppedLatents = 3;
inline constexpr int kWindow = 7;      // latent frames the decoder takes at once
inline constexpr int kRegisterTokens = 4;
inline constexpr int kPatchValues = 3 * kTimePatch * kPatch * kPatch;  // 3,072 per token

inline constexpr float kImagenetMean[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float kImagenetStd[3] = {0.229f, 0.224f, 0.225f};

// The lines and error of a missing or misshapen autoencoder tensor.
inline constexpr riro_zadu::WeightLines kWeightLines{
    .missing = "[minimax-h3-vae] MISSING WEIGHT: ",
    .missingError = "MissingMiniMaxH3VaeWeight",
    .tag = "[minimax-h3-vae]",
};

// Spatial tiles along one axis of n pixels: n ≤ 256 is one tile of n;
// otherwise tiles of 256 whose k − 1 seams start at 64 pixels and grow by 16
// round-robin while the tiles overrun n by 16 or more. The last tile may run
// past n (by n mod 16 when n is not a multiple of 16); a slice stops at the
// array's end.
struct TilePlan {
    std::vector<int> starts;
    std::vector<int> overlaps;  // one per seam
    int length = 0;             // of every tile
};
TilePlan splitTiles(int n);

// `previous` and `next` joined across a seam along `axis`: with w =
// min(both lengths, overlap), the last w entries of previous times 1 − r and
// the first w of next times r, r = i / w (0 … (w − 1)/w) computed in float32
// and cast to `dtype`, followed by the rest of next; w = 0 gives next.
// Errors: MlxError.
base::Result<mx::array> blendAxis(const mx::array& previous, const mx::array& next, int overlap, int axis,
                                  mx::Dtype dtype);
// The same recorded inside a graph being built (throws as the array operations do).
mx::array blendSeam(const mx::array& previous, const mx::array& next, int overlap, int axis, mx::Dtype dtype);

// Entries [start, stop) along `axis`, contiguous (stop is cut to the length).
mx::array sliceAxis(const mx::array& x, int axis, int start, int stop);

// The group norm of x [1, T, H, W, C] (C a multiple of `groups`) with
// statistics per frame and group, never across frames, epsilon 1e-6, then
// gamma and beta [C]. Recorded into the graph being built.
mx::array groupNorm(const mx::array& x, const mx::array& gamma, const mx::array& beta, int groups);

struct ResBlock {
    mx::array norm1Gamma, norm1Beta, conv1, conv1Bias, norm2Gamma, norm2Beta, conv2, conv2Bias;
    std::optional<mx::array> shortcut, shortcutBias;  // [in, out] when the widths differ
};

struct DownLevel {
    ResBlock blocks[2];
    std::optional<mx::array> down, downBias;  // levels 0-3
};

class Encoder {
public:
    // Takes the encoder's tensors in the model's order, checked against the
    // geometry's sizes. Errors: MissingMiniMaxH3VaeWeight (after the line
    // "[minimax-h3-vae] MISSING WEIGHT: <name>"), WeightShapeMismatch,
    // MlxError.
    static base::Result<Encoder> load(const weight_map::WeightMap& map, const minimax_h3::Geometry& geometry);

    // video [1, 3, F, H, W] in [−1, 1] (any float type), H and W multiples
    // of 16, F = 1 or more frames (padded with the last to a multiple of 17)
    // → float32 [1, 24, Tl, H/16, W/16] with Tl = 1 for F = 1, else
    // 5·ceil(F / 17) − 3. Errors: MlxError.
    base::Result<mx::array> encodeVideo(const mx::array& video) const;

    // The network on one chunk or tile, channels last [1, T, H, W, 3] float32
    // (already normalised) → moments [1, C, T', H/16, W/16]. Errors: MlxError.
    base::Result<mx::array> encodeMoments(const mx::array& chunk) const;

private:
    mx::array momentsOf(const mx::array& chunk) const;
    mx::array adaptiveEncode(const mx::array& chunk) const;
    mx::array resBlock(const ResBlock& block, const mx::array& h) const;

    int groups_ = 32;
    mx::array convIn_, convInBias_;
    std::vector<DownLevel> levels_;
    mx::array normOutGamma_, normOutBeta_, convOut_, convOutBias_;
    mx::array quantConv_, quantConvBias_;  // [in, out]
    mx::array latentsMean_, latentsStd_;
};

struct DecoderBlock {
    mx::array norm1, norm2, scale1, scale2;
    riro_zadu::MfLinear toQkv, toOut, ffIn, ffOut;
};

class Decoder {
public:
    // Takes the decoder's tensors in the model's order (blocks one by one,
    // each only once its tensors are found), checked against the geometry.
    // Errors: MissingMiniMaxH3VaeWeight (naming the first missing tensor, so
    // a depth past the blocks present names the first missing block),
    // WeightShapeMismatch, MlxError.
    static base::Result<Decoder> load(const weight_map::WeightMap& map, const minimax_h3::Geometry& geometry);

    // latent [1, 24, Tl, h, w] as the encoder makes it → float32
    // [1, 3, F, 16h, 16w] in [−1, 1]; Tl = 5k + 2 gives F = 17k + 5.
    // Errors: MlxError.
    base::Result<mx::array> decode(const mx::array& latent) const;

    // One piece [1, 24, T, h, w] (de-normalised, post-quant) → [1, 3, 4T,
    // 16h, 16w] in the compute type, its rotary positions relative to the
    // piece. Errors: MlxError.
    base::Result<mx::array> decodePixels(const mx::array& piece) const;

    int layers() const { return static_cast<int>(blocks_.size()); }

private:
    mx::array pixelsOf(const mx::array& piece) const;
    mx::array windowOf(const mx::array& window) const;
    mx::array blockForward(const DecoderBlock& block, const mx::array& x, const mx::array& cos,
                           const mx::array& sin) const;

    minimax_h3::VideoDecoderSizes sizes_;
    mx::Dtype dtype_ = mx::bfloat16;
    riro_zadu::MfLinear xEmbedder_, projOut_;
    mx::array registerTokens_, normOut_, normOutBias_;
    mx::array postQuant_, postQuantBias_;  // [in, out]
    mx::array latentsMean_, latentsStd_;
    std::vector<DecoderBlock> blocks_;
};

}  // namespace minimax_h3_vae
