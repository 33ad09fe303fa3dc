#pragma once
// The LTX video autoencoder's decoder (vae_decoder.safetensors): the
// normalised latent [1, 128, F, H, W] back to RGB [1, 3, 8F − 7, 32H, 32W]
// (nominally [−1, 1], not clamped), its tiled form that bounds memory on
// long or large clips, the latent normalisation the upsamplers are wrapped
// in, and the RGB24 bytes a clip is sent as.
//
//   auto video = ltx_video::vaeDecodeTiledF(decoder, latent);   // [1, 3, 8F − 7, 32H, 32W]
//   auto bytes = ltx_video::framesToU8(*video);                // F·H·W·3 bytes, R G B
//
// Like the encoder, the residual blocks of each group are the numbered ones
// present and every kernel is checked against the width it is applied to.
// The upsamplers' factors (time, space) are the network's: (2, 2), (2, 2),
// (2, 1), (1, 2); the first of a time-doubled clip's frames is dropped.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "video/ltx_video.h"

namespace ltx_video {

// Latent rows and columns from which the tiled decoder splits a latent in
// halves overlapping by kSpatialOverlap positions (256 pixels).
inline constexpr int kTileRows = 24, kTileColumns = 12, kSpatialOverlap = 8;
// Latent frames from which it decodes in chunks of about kChunkFrames,
// overlapping by 4 (24 decoded frames cross-faded).
inline constexpr int kTileFrames = 21, kChunkFrames = 16, kChunkOverlap = 2, kFadeFrames = 24;

// Tokens [1, F·H·W, C] (token (f·H + h)·W + w) → [1, C, F, H, W]. Errors: MlxError.
base::Result<mx::array> unpatchifyVideo(const mx::array& tokens, int frames, int height, int width);

// (x − mean)/std with `normalise`, else x·std + mean, with the encoder's
// map's "_mean_of_means" and "_std_of_means" over the latent's channels.
// Errors: MissingVaeWeight, MlxError.
base::Result<mx::array> latentStatsApply(const Component& encoder, const mx::array& latent, bool normalise);

// The decoder's convolution "<key>.weight" (+ optional bias) of a
// channels-last x: frame 0 once in front and the last frame once behind,
// one zero row and column on each side. Errors: MissingVaeWeight, NoSpaceLeft, MlxError.
base::Result<mx::array> convByKey(const Component& weights, std::string_view key, const mx::array& x);

// The whole decoder in one piece. Errors: MissingVaeWeight (a kernel or the
// decoder's statistics), WeightShapeMismatch, NoSpaceLeft, MlxError.
base::Result<mx::array> vaeDecode(const Component& weights, const mx::array& latent);

// The decoder run on one latent position, as a load checks a map. Errors:
// those of vaeDecode.
base::Result<void> checkVaeDecoder(const Component& weights);

// The tiled decoder: below kTileRows rows vaeDecodeTiledH decodes in one
// piece, else in two row halves [0, n/2 + 4) and [n/2 − 4, n) cross-faded
// over 256 pixel rows; vaeDecodeTiledW does the same by columns (below
// kTileColumns in one piece), each column half through vaeDecodeTiledH;
// vaeDecodeTiledF decodes latents of kTileFrames frames or more in
// ⌈F/16⌉ overlapping chunks through vaeDecodeTiledW, logging
// "[ltx][vae] temporal chunk i/n (latent frames a..b) decoded — running peak x GB"
// after each, and cross-fades 24 frames at each boundary. Every piece is
// evaluated and the buffer cache cleared after it. The result has the
// untiled decoder's shape. Errors: those of vaeDecode.
base::Result<mx::array> vaeDecodeTiledH(const Component& weights, const mx::array& latent);
base::Result<mx::array> vaeDecodeTiledW(const Component& weights, const mx::array& latent);
base::Result<mx::array> vaeDecodeTiledF(const Component& weights, const mx::array& latent);

// The latent frame ranges [first, end) of the temporal chunks of F latent
// frames; one range [0, F) when the clip decodes in one piece (F < 21, or a
// chunk that would keep no frame).
struct FrameRange {
    int first = 0, end = 0;
    bool operator==(const FrameRange&) const = default;
};
std::vector<FrameRange> temporalChunks(int frames);
// The halves [0, n/2 + 4) and [n/2 − 4, n) of n latent rows or columns, or
// [0, n) below `threshold` (kTileRows, kTileColumns).
std::vector<FrameRange> spatialHalves(int n, int threshold);

// a·w + b·(1 − w) along `axis` for two pieces of n entries there, with
// w_k = 1 − (k + 1)/(n + 1), k = 0 … n − 1 (built in float32, then a's type).
// Errors: MlxError.
base::Result<mx::array> crossFade(const mx::array& a, const mx::array& b, int axis);

// The RGB24 bytes of video [B, 3, F, H, W] (its first item): frames in
// order, rows from the top, pixels from the left, R G B each
// ⌊(clamp(x, −1, 1) + 1)·127.5⌋; a NaN sample is 0. Errors: MlxError, OutOfMemory.
base::Result<std::vector<std::uint8_t>> framesToU8(const mx::array& video);

}  // namespace ltx_video
