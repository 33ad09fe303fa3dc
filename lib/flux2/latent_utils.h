#pragma once
// The three layouts latents take on the image path (latent image
// [B, C, h, w], patchified [B, C·p², h/p, w/p], token sequence
// [B, L, C·p²]), the initial noise, the four-column position ids the
// rotary embedding reads (reference coordinate, block row, block column,
// text index) and the latent normalisations. Every conversion is a lazy
// reshape and transpose; sizes are pixel sizes unless named in blocks.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace latent_utils {

inline constexpr float zedu2ScalingFactor = 0.3611f;
inline constexpr float zedu2ShiftFactor = 0.1159f;

struct LatentDimensions {
    int latentH, latentW, numPatches;
};

struct PositionIDs {
    mx::array textIds, imageIds, combinedIds;
};

// Each side rounded up to the next multiple of 8·patchSize.
std::pair<int, int> validateDimensions(int height, int width, int patchSize = 2);
LatentDimensions getLatentDimensions(int height, int width);

// Standard normal float32 draws; a seed reseeds the process-wide generator
// first, without one the draw continues from its state.
mx::array generateInitialLatents(int batchSize, int height, int width, int latentChannels,
                                 std::optional<std::uint64_t> seed);
mx::array generatePatchifiedLatents(int batchSize, int height, int width, int latentChannels, int patchSize,
                                    std::optional<std::uint64_t> seed);

// [B, C, H, W] → [B, (H/p)·(W/p), C·p²].
mx::array packLatents(const mx::array& latents, int patchSize = 2);
// [B, L, C·p²] → [B, C, height/8, width/8].
mx::array unpackLatents(const mx::array& latents, int height, int width, int latentChannels, int patchSize = 2);
// [B, C, H, W] → [B, C·p², H/p, W/p]; channel c·p² + i·p + j.
mx::array packLatentsToPatchified(const mx::array& latents, int patchSize = 2);
// [B, C·p², h, w] → [B, C, h·p, w·p].
mx::array unpatchifyLatents(const mx::array& patchified, int latentChannels, int patchSize = 2);
// [B, D, h, w] → [B, h·w, D].
mx::array packPatchifiedToSequence(const mx::array& patchified);
// [B, L, D] → [B, D, height/16, width/16].
mx::array unpackSequenceToPatchified(const mx::array& sequence, int height, int width);

// (x − m) / √(v + eps) and back, the statistics broadcast over axis 1.
mx::array normalizeLatentsWithBatchNorm(const mx::array& x, const mx::array& runningMean,
                                        const mx::array& runningVar, float eps);
mx::array denormalizeLatentsWithBatchNorm(const mx::array& x, const mx::array& runningMean,
                                          const mx::array& runningVar, float eps);
mx::array scaleLatents(const mx::array& x, float scalingFactor);
mx::array unscaleLatents(const mx::array& x, float scalingFactor);
mx::array normalizeZedu2Latents(const mx::array& x);
mx::array denormalizeZedu2Latents(const mx::array& x);

// int32 [length, 4]: rows (0, 0, 0, l).
mx::array generateTextPositionIDs(int length);
// int32 [gh·gw, 4] over the block grid of a pixel size: rows (0, r, c, 0).
mx::array generateImagePositionIDs(int height, int width, int patchSize = 2);
PositionIDs combinePositionIDs(int textLength, int height, int width, int patchSize = 2);
// Sizes in blocks: rows (scale·(imageIndex + 1), r, c, 0).
mx::array generateSingleReferenceImagePositionIDs(int latentHeight, int latentWidth, int imageIndex, int scale = 10);
// The single-image tables of every reference k, appended in order.
mx::array generateReferenceImagePositionIDs(const std::vector<int>& latentHeights,
                                            const std::vector<int>& latentWidths, int scale = 10);

}  // namespace latent_utils
