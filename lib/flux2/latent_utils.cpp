/*
 * Draws starting noise, moves latents between their layouts, normalises them and builds the
 * position ids that go with the tokens. Packing, the patchified forms and the image ids share one
 * ordering: blocks row by row, and within a block channel first, then row, then column. Changing
 * that order in one function breaks its inverse and the match between tokens and ids. Apart from
 * the process-wide random generator, the functions share no state.
 */
#include "flux2/latent_utils.h"

#include "mx/ops.h"
#include "mx/random.h"

namespace latent_utils {
namespace {

int batchOf(const mx::array& a) { return static_cast<int>(a.shape()[0]); }

mx::array normalDraw(const mx::Shape& shape, std::optional<std::uint64_t> seed) {
    if (seed) mx::random::seed(*seed);
    return mx::random::normal(shape, mx::float32);
}

// One value per channel, reshaped from [C] to [1, C, 1, 1] so that it broadcasts over batch and
// both spatial axes.
mx::array statistic(const mx::array& values) {
    return mx::reshape(values, {1, static_cast<int>(values.shape()[0]), 1, 1});
}

mx::array sqrtWithEps(const mx::array& runningVar, float eps) {
    // eps goes in under the root, so a channel with zero variance still gives a non-zero divisor
    // when eps is positive.
    return mx::sqrt(statistic(runningVar) + mx::array(eps));
}

// Columns (a, b, c, d) stacked on axis 1 into int32 [N, 4].
mx::array idColumns(const mx::array& a, const mx::array& b, const mx::array& c, const mx::array& d) {
    return mx::stack({a, b, c, d}, 1);
}

// Rows (scale·(imageIndex + 1), r, c, 0), r outer, c inner.
void appendReferenceRows(std::vector<std::int32_t>& values, int height, int width, int imageIndex, int scale) {
    // Computed in 64 bits so the intermediate product cannot overflow, then narrowed to the id
    // type. A scale of 10 gives 10 for image 0 and 20 for image 1, both apart from the 0 that the
    // generated image's rows carry.
    const auto t = static_cast<std::int32_t>(static_cast<std::int64_t>(scale) * (imageIndex + std::int64_t{1}));
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) values.insert(values.end(), {t, r, c, 0});
}

mx::array idTable(const std::vector<std::int32_t>& values) {
    return mx::array(values.data(), {static_cast<int>(values.size() / 4), 4}, mx::int32);
}

}  // namespace

std::pair<int, int> validateDimensions(int height, int width, int patchSize) {
    const int m = 8 * patchSize;
    // Integer rounding up: with a patch size of 2, m is 16, so 500 becomes 515 / 16 · 16 = 512,
    // and 512 stays 512.
    auto up = [m](int x) { return (x + m - 1) / m * m; };
    return {up(height), up(width)};
}

LatentDimensions getLatentDimensions(int height, int width) {
    // The patch count assumes 2×2 patches and drops partial blocks: 520×512 pixels give 65×64
    // latents but 32·32 = 1024 patches.
    return {height / 8, width / 8, (height / 16) * (width / 16)};
}

mx::array generateInitialLatents(int batchSize, int height, int width, int latentChannels,
                                 std::optional<std::uint64_t> seed) {
    return normalDraw({batchSize, latentChannels, height / 8, width / 8}, seed);
}

mx::array generatePatchifiedLatents(int batchSize, int height, int width, int latentChannels, int patchSize,
                                    std::optional<std::uint64_t> seed) {
    const int block = 8 * patchSize;
    // Holds as many values as the unpacked form when the sides are multiples of the block:
    // 1024×1024 with 32 channels and patch size 2 gives [B, 128, 64, 64].
    return normalDraw({batchSize, latentChannels * patchSize * patchSize, height / block, width / block}, seed);
}

mx::array packLatents(const mx::array& latents, int p) {
    const auto& s = latents.shape();
    const int b = batchOf(latents), c = static_cast<int>(s[1]), h = static_cast<int>(s[2]) / p,
              w = static_cast<int>(s[3]) / p;
    auto x = mx::reshape(latents, {b, c, h, p, w, p});
    // From [b, c, h, p, w, p] to [b, h, w, c, p, p], after which the reshape can merge the block
    // axes into tokens and the rest into features.
    x = mx::transpose(x, {0, 2, 4, 1, 3, 5});
    return mx::reshape(x, {b, h * w, c * p * p});
}

mx::array unpackLatents(const mx::array& latents, int height, int width, int latentChannels, int p) {
    const int b = batchOf(latents), h = height / 8 / p, w = width / 8 / p;
    auto x = mx::reshape(latents, {b, h, w, latentChannels, p, p});
    // Undoes the packing permutation, giving [b, c, h, p, w, p]. The pixel sides must be the ones
    // the tokens came from, as the sequence itself records only their product.
    x = mx::transpose(x, {0, 3, 1, 4, 2, 5});
    return mx::reshape(x, {b, latentChannels, height / 8, width / 8});
}

mx::array packLatentsToPatchified(const mx::array& latents, int p) {
    const auto& s = latents.shape();
    const int b = batchOf(latents), c = static_cast<int>(s[1]), h = static_cast<int>(s[2]) / p,
              w = static_cast<int>(s[3]) / p;
    auto x = mx::reshape(latents, {b, c, h, p, w, p});
    x = mx::transpose(x, {0, 2, 4, 1, 3, 5});
    x = mx::reshape(x, {b, h, w, c * p * p});
    // Same steps as packLatents, except that the block grid stays two-dimensional and the merged
    // features move to the channel axis.
    return mx::transpose(x, {0, 3, 1, 2});
}

mx::array unpatchifyLatents(const mx::array& patchified, int latentChannels, int p) {
    const auto& s = patchified.shape();
    const int b = batchOf(patchified), h = static_cast<int>(s[2]), w = static_cast<int>(s[3]);
    auto x = mx::reshape(patchified, {b, latentChannels, p, p, h, w});
    // Places each in-block axis right after its block axis, giving [b, c, h, p, w, p]. With p = 2,
    // block (2, 1) at offset (1, 0) ends up at row 5, column 2.
    x = mx::transpose(x, {0, 1, 4, 2, 5, 3});
    return mx::reshape(x, {b, latentChannels, h * p, w * p});
}

mx::array packPatchifiedToSequence(const mx::array& patchified) {
    const auto& s = patchified.shape();
    const int b = batchOf(patchified), d = static_cast<int>(s[1]);
    const int l = static_cast<int>(s[2] * s[3]);
    // Channels must go last before flattening, so that each token is one block's features; block
    // (r, c) becomes token r·w + c.
    return mx::reshape(mx::transpose(patchified, {0, 2, 3, 1}), {b, l, d});
}

mx::array unpackSequenceToPatchified(const mx::array& sequence, int height, int width) {
    const int b = batchOf(sequence), d = static_cast<int>(sequence.shape()[2]);
    // Dividing by 16 fixes the patch size at 2 (8 pixels per latent, 2 latents per block). The
    // sequence length must equal the grid's area for the reshape to work.
    auto x = mx::reshape(sequence, {b, height / 16, width / 16, d});
    return mx::transpose(x, {0, 3, 1, 2});
}

mx::array normalizeLatentsWithBatchNorm(const mx::array& x, const mx::array& runningMean,
                                        const mx::array& runningVar, float eps) {
    return (x - statistic(runningMean)) / sqrtWithEps(runningVar, eps);
}

mx::array denormalizeLatentsWithBatchNorm(const mx::array& x, const mx::array& runningMean,
                                          const mx::array& runningVar, float eps) {
    // Restores the input of the normalisation only with the same statistics and the same eps.
    return x * sqrtWithEps(runningVar, eps) + statistic(runningMean);
}

mx::array scaleLatents(const mx::array& x, float scalingFactor) { return x * mx::array(scalingFactor); }

mx::array unscaleLatents(const mx::array& x, float scalingFactor) { return x / mx::array(scalingFactor); }

mx::array normalizeZedu2Latents(const mx::array& x) {
    // Shifts first, then scales, so a latent equal to the shift maps to 0; the inverse below
    // therefore divides before it adds.
    return mx::array(zedu2ScalingFactor) * (x - mx::array(zedu2ShiftFactor));
}

mx::array denormalizeZedu2Latents(const mx::array& x) {
    return x / mx::array(zedu2ScalingFactor) + mx::array(zedu2ShiftFactor);
}

mx::array generateTextPositionIDs(int length) {
    const auto zero = mx::zeros({length}, mx::int32);
    return idColumns(zero, zero, zero, mx::arange(0, length));
}

mx::array generateImagePositionIDs(int height, int width, int patchSize) {
    const int gh = height / 8 / patchSize, gw = width / 8 / patchSize;
    // A column of row numbers is repeated across the grid and flattened, while the next line
    // repeats a row of column numbers downwards. A 2×3 grid gives rows 0, 0, 0, 1, 1, 1 and
    // columns 0, 1, 2, 0, 1, 2, the order packLatents gives its tokens.
    const auto rows = mx::reshape(mx::broadcast_to(mx::expand_dims(mx::arange(0, gh), 1), {gh, gw}), {gh * gw});
    const auto cols = mx::reshape(mx::broadcast_to(mx::expand_dims(mx::arange(0, gw), 0), {gh, gw}), {gh * gw});
    const auto zero = mx::zeros({gh * gw}, mx::int32);
    return idColumns(zero, rows, cols, zero);
}

PositionIDs combinePositionIDs(int textLength, int height, int width, int patchSize) {
    auto text = generateTextPositionIDs(textLength);
    auto image = generateImagePositionIDs(height, width, patchSize);
    // Text rows come first, so row textLength is the first image block; a joined token sequence
    // needs the same order.
    auto combined = mx::concatenate({text, image}, 0);
    return {std::move(text), std::move(image), std::move(combined)};
}

mx::array generateSingleReferenceImagePositionIDs(int latentHeight, int latentWidth, int imageIndex, int scale) {
    std::vector<std::int32_t> values;
    appendReferenceRows(values, latentHeight, latentWidth, imageIndex, scale);
    return idTable(values);
}

mx::array generateReferenceImagePositionIDs(const std::vector<int>& latentHeights,
                                            const std::vector<int>& latentWidths, int scale) {
    std::vector<std::int32_t> values;
    // The heights set the number of images, so latentWidths needs at least as many entries.
    // Heights {2, 1} with widths {2, 3} give four rows marked 10 and then three marked 20 at the
    // default scale, a [7, 4] table.
    for (std::size_t k = 0; k < latentHeights.size(); ++k)
        appendReferenceRows(values, latentHeights[k], latentWidths[k], static_cast<int>(k), scale);
    return idTable(values);
}

}  // namespace latent_utils
