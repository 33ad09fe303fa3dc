#pragma once
// The attention of MiniMax-H3's transformer blocks and token refiner: the
// fused projection, per-head q/k RMS norms, the (t, y, x) rotary rotation,
// dense or sparse attention over the packed sequence, and the profiling
// arms that stand in for it. Sparse attention keeps the rows before the
// generated video dense and restricts each generated video row to the whole
// prefix plus the rows of its own latent frame (pattern 1) or of its own
// spatial position in every frame (pattern 2).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mx/array.h"
#include "video/minimax_h3_dit.h"

namespace minimax_h3 {

// T frames of P rows from row S to the end are the generated video.
struct SparseParams {
    std::uint32_t frames = 0, perFrame = 0, start = 0;
    std::uint8_t pattern = 0;  // 0 none, 1 within a frame, 2 across frames
    bool on = false;
};

// The model's sparse mode a MINIMAX_H3_SPARSE_ATTN value names: "mix" 1,
// "spatial" 2, "temporal" 3 (each logged as the policy at the info level),
// anything else (or none) 0 (dense).
std::uint8_t sparseModeOf(const std::optional<std::string>& word);

// Block b's parameters under the mode for a layout (depth blocks): mix
// makes blocks 2 … depth − 3 sparse except depth/2 and depth/2 + 1, pattern
// 1 on even blocks and 2 on odd ones; spatial is pattern 1 everywhere,
// temporal pattern 2.
SparseParams sparseFor(std::uint8_t mode, int block, int depth, const PackedLayout& layout);

// Tables for rows at (t, y, x) positions (3 per row): angles position ×
// frequency for the F frequencies on each axis, t's then y's then x's.
base::Result<RopeTables> ropeTables(std::span<const double> positions, const mx::array& invFreq, mx::Dtype dtype);

// softmax(q Kᵀ · scale) V per row of q [1, H, L, D] where the rows from
// p.start attend to keys [0, start) and to their own frame's or position's
// rows, the earlier rows to every key. Frames or positions are batched;
// each batch reads its own keys and the prefix keys in one softmax, the
// prefix shared by every batch rather than copied into each. Throws as the
// array operations do (also when L − start is not frames × perFrame).
mx::array sparseAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                          const SparseParams& p);

// The block attention of x [L, hidden]: qkv, norms, rotation when tables
// are given, attention (arm 1: v itself; arm 2: (q + k + v) / 3; else
// sparse when p is on with pattern 1 or 2, otherwise dense), out. Throws.
mx::array attnForward(const AttnW& w, const mx::array& x, const DitConfig& config,
                      const std::optional<RopeTables>& rope, std::uint8_t arm, const SparseParams& p);

}  // namespace minimax_h3
