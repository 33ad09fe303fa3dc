#pragma once
// The Qwen3-VL-style vision tower of Riro-Zadu's edit packs, shared with the
// MiniMax-H3 video model: pictures, cut into patches of 2 frames × 16 × 16
// pixels × 3 channels, become tokens of the text encoder's width (one per
// 2 × 2 patches), plus three deep-stack outputs taken after chosen blocks.
// Each frame of each image is its own attention window; positions come
// from a learned 48 × 48 table, interpolated to the image's grid, and a
// rotary embedding over the patch row and column.
//
// Patch rows are in merge-window order: per image and frame, 2 × 2 windows
// in row-major order, and within a window the patches (2a, 2b), (2a, 2b + 1),
// (2a + 1, 2b), (2a + 1, 2b + 1). Each row holds its 1,536 values in
// (channel, frame, row, column) order.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "diffusion/riro_zadu_linear.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace riro_zadu {

// The tower's geometry; the defaults are Riro-Zadu's. The patch (2 × 16 ×
// 16 × 3), the 2 × 2 merge and the 48 × 48 position table are fixed.
struct VisionConfig {
    int depth = 24;
    std::array<int, 3> deepStackTaps = {5, 11, 17};  // blocks after which deep-stack mergers 0, 1, 2 run
    std::string prefix = "model.visual";
    int hidden = 1024;
    int heads = 16;  // head width hidden / heads, a multiple of 4
    int intermediate = 4096;
    int outHidden = 2560;
};

inline constexpr int kPatchValues = 3 * 2 * 16 * 16;
inline constexpr int kPositionSide = 48;

struct VitBlockW {
    mx::array norm1Weight, norm1Bias, norm2Weight, norm2Bias;  // [hidden], float32
    MfLinear qkv, proj, fc1, fc2;                              // with their biases, compute type
};

struct VitMergerW {
    mx::array normWeight, normBias;  // [hidden] (final merger) or [4 · hidden] (deep stack), float32
    MfLinear fc1, fc2;               // 4 · hidden → 4 · hidden → outHidden, with biases
};

// One image: t frames of patches, h patch rows and w patch columns.
struct VisionGrid {
    std::uint64_t t = 1, h = 0, w = 0;
};

// Output tokens [M, outHidden] in the compute type, M a quarter of the patches.
struct VisionOut {
    mx::array main;
    std::array<mx::array, 3> deepStack;
};

struct VisionTower {
    VisionConfig config;
    mx::Dtype dtype = mx::bfloat16;
    mx::array patchWeight;    // [1536, hidden] (a transposed view), rows in (frame, row, column, channel) order
    mx::array patchBias;      // [hidden]
    mx::array positionTable;  // [2304, hidden]
    std::vector<VitBlockW> blocks;
    VitMergerW merger;
    std::array<VitMergerW, 3> deepStackMergers;

    // patches [N, 1536] (any float type) for the images of `grids`, in
    // order. Error: MlxError (among others when the grids do not describe
    // N patches, or a grid has an odd or zero h or w).
    base::Result<VisionOut> forward(const mx::array& patches, std::span<const VisionGrid> grids) const;
};

// The tower under config.prefix; the map stays the caller's. Errors:
// DeepStackTapOutOfRange (a tap not below the depth), RiroZaduGeometry (a
// head width that is not a multiple of 4), MissingRiroZaduWeight,
// WeightShapeMismatch, MlxError.
base::Result<VisionTower> loadVisionTower(const weight_map::WeightMap& map, const VisionConfig& config, mx::Dtype dtype);

// The merger over x [N, hidden]: the layer norm per patch, then the 2 × 2
// windows joined into rows of 4 · hidden (postShuffle false, the final
// merger), or joined first and normed over 4 · hidden (the deep stack).
// Throws as the array operations do.
mx::array mergerForward(const VitMergerW& merger, const mx::array& x, bool postShuffle);

// The table rows and weights of the bilinear position lookup for an h × w
// grid, four per patch in row-major patch order: rows[c][i] with weight
// weights[c][i] for corner c of patch i.
struct PositionLookup {
    std::array<std::vector<std::int32_t>, 4> rows;
    std::array<std::vector<float>, 4> weights;
};
PositionLookup positionLookup(std::uint64_t h, std::uint64_t w);

// base [L, D] with row indices[n] replaced by rows[n] (add: by base's row
// plus rows[n]); rows [K, D] in base's type. base itself is unchanged.
// Throws as the array operations do.
mx::array scatterRows(const mx::array& base, std::span<const std::int32_t> indices, const mx::array& rows, bool add);

}  // namespace riro_zadu
