#pragma once
// qwen_vision: the Qwen3-VL vision tower of the qwen3_5 families and the
// host-side image preprocessing that feeds it.
//
// Preprocessing (pure functions on host memory):
//   auto [h, w] = qwen_vision::smartResizeImage(src_h, src_w, 32, 3136, 1003520);
//   qwen_vision::resizeRgbNormalizedChw(planes, rgb, src_h, src_w, h, w, false);
//   qwen_vision::buildPixelValues(rows, planes, h, w, 16, 2, 2);
// Tower: rows [grid_h·grid_w, 3·T·p·p] float32 in merge-block order →
//   tower.forward(rows, grid_h, grid_w)  // [1, grid_h·grid_w / m², out_hidden] bf16
//
// Merge-block order: for block row bh, block column bw, inner row r, inner
// column c, the patch at grid row bh·m + r and grid column bw·m + c.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "mx/array.h"
#include "models/weight_map.h"

namespace qwen_vision {

// ---- preprocessing ----

// Target (height, width), both multiples of factor: the sizes rounded to the
// nearest multiple (ties to even), scaled down by √(h·w / max_pixels) and
// floored (at least factor) when over max_pixels, scaled up by
// √(min_pixels / (h·w)) and ceiled when under min_pixels.
std::pair<std::uint32_t, std::uint32_t> smartResizeImage(std::uint32_t height, std::uint32_t width,
                                                         std::uint32_t factor, std::uint32_t min_pixels,
                                                         std::uint32_t max_pixels);

// One axis of a separable resize: for each output position the first input
// index and tap count, and K fixed-point weights (22 fraction bits) per row.
struct ResampleTable {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
    std::vector<std::int32_t> coefficients;  // out_size × K
    std::size_t taps = 0;                    // K
};

inline constexpr int kResamplePrecisionBits = 22;

// Bicubic (a = −0.5) or Lanczos-3 weights with half-pixel centres and a
// support widened by the downscale factor. Errors: InvalidImageDimensions (a
// size is 0), Overflow, InvalidResampleCoefficients (an empty window or a
// zero weight sum).
base::Result<ResampleTable> buildResampleCoefficients(std::uint32_t in_size, std::uint32_t out_size, bool lanczos);

// Resizes interleaved 8-bit RGB (horizontal pass first, each pass rounded
// back to 8 bits) and writes planar float32 R, G, B with v / 127.5 − 1.
// Errors: InvalidImageDimensions, InvalidImageBuffer (a length that does not
// match its sizes), Overflow, and those of buildResampleCoefficients.
base::Result<void> resizeRgbNormalizedChw(std::span<float> out, std::span<const std::uint8_t> src,
                                          std::uint32_t src_h, std::uint32_t src_w, std::uint32_t dst_h,
                                          std::uint32_t dst_w, bool lanczos);

// Cuts planar H × W planes into patch rows of 3·T·p·p values (channel, then
// temporal copy, then patch row, then column), rows in merge-block order.
// `out` holds (H/p)·(W/p)·3·T·p² floats; cells past the last whole merge
// block are not written.
void buildPixelValues(std::span<float> out, std::span<const float> planes, std::uint32_t H, std::uint32_t W,
                      std::uint32_t p, std::uint32_t T, std::uint32_t m);

// ---- tower ----

struct QwenBlock {
    mx::array norm1_weight, norm1_bias, norm2_weight, norm2_bias;
    mx::array qkv_weight, qkv_bias, proj_weight, proj_bias;
    mx::array fc1_weight, fc1_bias, fc2_weight, fc2_bias;
};

struct QwenVision {
    double rope_theta = 10000.0;
    mx::array patch_weight;  // [hidden, 3·T·p·p], derived from the channels-last checkpoint tensor
    mx::array patch_bias;
    mx::array pos_embed;  // [G·G, hidden]
    std::vector<QwenBlock> blocks;
    mx::array merger_norm_weight, merger_norm_bias;
    mx::array merger_fc1_weight, merger_fc1_bias, merger_fc2_weight, merger_fc2_bias;
    std::uint32_t depth = 0, hidden = 0, heads = 0, head_dim = 0, merge = 2, grid_side = 0, out_hidden = 0;

    // Errors: MissingVisionWeights (logged as "MISSING QWEN VISION WEIGHT:
    // <name>"), MlxError.
    static base::Result<QwenVision> init(const model::ModelConfig& config, const weight_map::WeightMap& weights);

    // Errors: InvalidPatchGrid (a grid that is not a positive multiple of the
    // merge size, or rows that do not match it), MlxError.
    base::Result<mx::array> forward(const mx::array& rows, std::uint32_t grid_h, std::uint32_t grid_w) const;

    // The G × G table resampled bilinearly (corners aligned) onto the grid,
    // rows in merge-block order, bf16 [grid_h·grid_w, hidden].
    base::Result<mx::array> posEmbedInterpolate(std::uint32_t grid_h, std::uint32_t grid_w) const;
};

// "vision_tower.blocks.<index>.<suffix>"
std::string fmtLayer(std::uint32_t index, std::string_view suffix);

// x · cos + rotate_half(x) · sin, rotate_half(x) = [−x[half:], x[:half]].
mx::array applyVisionRope(const mx::array& x, const mx::array& cos, const mx::array& sin);

}  // namespace qwen_vision
