#pragma once
// vedi_vision: the VEDI vision tower of "zazo_zireraz" models. Patch rows go
// through a patch embedding, a position table resampled bilinearly onto the
// patch grid, transformer blocks with two-axis rotary attention that is
// global or confined to P × P windows, a post-norm, merging of M × M patch
// blocks, an adapter, a projection and a final RMS normalisation.
//
//   vedi_vision::buildPixelValues(rows, planes, h, w, 16, 2);
//   auto soft = tower.forward(rows_array, h / 16, w / 16);  // [1, N / M², out]
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "mx/array.h"
#include "models/weight_map.h"

namespace vedi_vision {

// y = x · Wᵀ (+ bias); a quantized product exactly when scales are present.
struct Linear {
    mx::array weight, scales, biases, bias;  // scales, biases, bias optional
    std::string mode = "affine";
    std::uint32_t bits = 0, group_size = 0;  // 0 for a dense linear

    bool quantized() const { return scales.valid(); }
};

struct Layer {
    mx::array norm1_weight, norm1_bias, norm2_weight, norm2_bias;
    Linear q_proj, k_proj, v_proj, proj, fc1, fc2;
};

inline constexpr std::size_t kMaxFlaggedBlocks = 64;

struct VediVision {
    double rope_base = 10000.0;
    mx::array patch_embedding;  // [hidden, T·3·p²], always dense
    mx::array position_table;   // [side², hidden], row y·side + x
    mx::array pre_norm_weight, pre_norm_bias, post_norm_weight, post_norm_bias;
    std::vector<Layer> layers;
    Linear adapter_fc1, adapter_fc2, projection;
    mx::array unit_weight;  // bf16 ones [output size]
    std::uint32_t hidden = 0, heads = 0, head_size = 0, merge = 2, table_side = 0, output_size = 0;
    float layer_norm_eps = 1e-5f, output_norm_eps = 1e-6f;
    // Block i attends over the whole image when set, within windows
    // otherwise; blocks past the table are windowed.
    std::array<bool, kMaxFlaggedBlocks> full_attention{};

    // Errors: MissingVisionWeights (logged as "MISSING VEDI VISION WEIGHT:
    // <name>"), MlxError.
    static base::Result<VediVision> init(const model::ModelConfig& config, const weight_map::WeightMap& weights);

    // rows: float32 [rows·columns, T·3·p²] in row-major patch order →
    // [1, rows·columns / M², output size]. Errors: InvalidPatchGrid (rows or
    // columns not a positive multiple of M, a row count that does not match,
    // a head size not divisible by 4, a table that is not side² rows),
    // MlxError.
    base::Result<mx::array> forward(const mx::array& rows, std::uint32_t grid_rows, std::uint32_t grid_columns) const;

    mx::array linear(const mx::array& x, const Linear& l) const;
    bool blockIsFull(std::size_t block) const { return block < full_attention.size() && full_attention[block]; }
};

// x · cos + rotate(x) · sin over x [tokens, heads, D], rotate(x) = [−x[D/2:], x[:D/2]].
mx::array applyRope(const mx::array& x, const mx::array& cos, const mx::array& sin);
// Exact GELU x · (1 + erf(x · 0.70710677)) · 0.5 with bf16 constants.
mx::array gelu(const mx::array& x);

// One axis of the table resampling: n output positions over a table of m,
// half-pixel centres; a neighbour outside the table has a cleared valid flag
// (it weighs nothing rather than being clamped in).
struct Axis {
    std::vector<std::int32_t> low, high;
    std::vector<double> fraction;
    std::vector<bool> low_valid, high_valid;
};
Axis bilinearAxis(std::uint32_t n, std::uint32_t m);

// Cuts planar H × W planes into (H/p)·(W/p) rows of T·3·p² values (temporal
// copy, channel, patch row, column), patches in row-major order. Nothing is
// written unless p ≤ H and p ≤ W.
void buildPixelValues(std::span<float> out, std::span<const float> planes, std::uint32_t height, std::uint32_t width,
                      std::uint32_t patch, std::uint32_t temporal);

}  // namespace vedi_vision
