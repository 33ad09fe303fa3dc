// The video autoencoder's transformer decoder: one token per latent position
// (plus four register tokens and a zero token), pre-norm blocks with 3-D
// rotary positions relative to the piece, and a head that emits a 4-frame,
// 16x16-pixel RGB patch per token; 7-frame windows cross-faded over 5
// frames and 256-pixel tiles cross-faded across their seams.
#include <cmath>
#include <numbers>
#include <string>

#include "mx/fast.h"
#include "mx/ops.h"
#include "video/minimax_h3_rope.h"
#include "video/minimax_h3_vae.h"

namespace minimax_h3_vae {
namespace {

// Decoding undoes the latent statistics, applies the post-quant matrix and pads the time axis
// until it divides into 7-latent windows that start 5 apart. A window goes through the transformer
// whole, or tile by tile when either side exceeds 16 latents, and comes back as 28 frames, of
// which a head and a tail are used. One window's tail is faded into the next one's head, so
// windows run in order. The private methods throw; the public ones capture the failure as an
// error. Decoding only reads the members that load fills, and keeps no state between calls.
constexpr float kEps = 1e-5f;
constexpr double kRopeBase = 100.0;
constexpr double kRopeFraction = 0.75;
constexpr int kHeadStart = 3;   // of a window's 28 frames, [3, 20) is its head
constexpr int kHeadEnd = 20;
constexpr int kTailStart = 23;  // and [23, 28) its tail
// The next window starts 5 latents, or 20 frames, later, so frames 23 to 27 here show the same
// latents as that window's frames 3 to 7, which open its head. Frames 0 to 2 and 20 to 22 are
// discarded. Changing one of these bounds, or the step of 5 in decode, without the others
// misaligns the fade.
constexpr int kFade = 5;        // frames a window's head shares with the previous tail

// Rotated pairs per axis for a head width: floor((floor(0.75 · width) + 5) / 6).
int pairsPerAxis(int headWidth) {
    // Adding 5 before the division by 6 rounds up. A head width of 64 gives 48 + 5 = 53 and so 8
    // pairs per axis, 24 over the three axes, which is 48 of the 64 values.
    return (static_cast<int>(std::floor(kRopeFraction * headWidth)) + 5) / 6;
}

// The rotary cos and sin [1, N + 5, 1, 3p] of a T × h × w piece: coordinates
// are the centres of the piece's own cells in (−1, 1); the register and zero
// tokens do not rotate.
std::pair<mx::array, mx::array> rotaryTables(int t, int h, int w, int pairs, mx::Dtype dtype) {
    const int n = t * h * w;
    const int columns = 3 * pairs;
    // Rows from n on keep their zero angles, so their cos is 1 and their sin 0.
    std::vector<float> angles(static_cast<std::size_t>(n + kRegisterTokens + 1) * columns, 0.0f);
    std::vector<double> freq(pairs);
    for (int j = 0; j < pairs; ++j)
        freq[j] = 2.0 * std::numbers::pi / std::pow(kRopeBase, static_cast<double>(j) / pairs);
    // Four cells give -0.75, -0.25, 0.25 and 0.75; a single cell gives 0. Only the piece's size
    // matters, so a tile gets the same table wherever it lies in the picture.
    const auto centre = [](int i, int size) { return 2.0 * (i + 0.5) / size - 1.0; };
    std::size_t row = 0;
    // Time is outermost and column innermost, the order in which pixelsOf flattens the latent; any
    // other order would give tokens the wrong angles.
    for (int ti = 0; ti < t; ++ti)
        for (int yi = 0; yi < h; ++yi)
            for (int xi = 0; xi < w; ++xi, ++row) {
                const double c[3] = {centre(ti, t), centre(yi, h), centre(xi, w)};
                for (int a = 0; a < 3; ++a)
                    for (int j = 0; j < pairs; ++j)
                        angles[row * columns + a * pairs + j] = static_cast<float>(c[a] * freq[j]);
            }
    const mx::array table(angles, {1, n + kRegisterTokens + 1, 1, columns});
    return {mx::astype(mx::cos(table), dtype), mx::astype(mx::sin(table), dtype)};
}

// The frames a padded latent position stands for: 1 at a multiple of 5, else 4.
int paddedFrames(int position) { return position % 5 == 0 ? 1 : 4; }

}  // namespace

base::Result<Decoder> Decoder::load(const weight_map::WeightMap& map, const minimax_h3::Geometry& geometry) {
    Decoder d;
    d.sizes_ = geometry.videoDecoder;
    d.dtype_ = geometry.videoDecoderType;
    const int width = d.sizes_.width();
    const int ff = d.sizes_.feedForward;
    riro_zadu::WeightTaker take(map, d.dtype_, kWeightLines);
    take.linear("decoder.x_embedder", kLatentChannels, width, true, d.xEmbedder_);
    take.tensor("decoder.register_tokens", {1, kRegisterTokens, width}, d.registerTokens_);
    take.tensor("decoder.norm_out.weight", {width}, d.normOut_);
    take.tensor("decoder.norm_out.bias", {width}, d.normOutBias_);
    take.linear("decoder.proj_out", width, kPatchValues, true, d.projOut_);
    take.tensor("post_quant_conv.weight", {kLatentChannels, kLatentChannels, 1, 1, 1}, d.postQuant_);
    take.tensor("post_quant_conv.bias", {kLatentChannels}, d.postQuantBias_);
    // The statistics stay in float32 because decode applies them before it casts to the compute
    // type.
    riro_zadu::WeightTaker stats(map, mx::float32, kWeightLines);
    if (!take.failed()) {
        stats.tensor("latents_mean", {kLatentChannels}, d.latentsMean_);
        stats.tensor("latents_std", {kLatentChannels}, d.latentsStd_);
    }
    if (take.failed()) return std::unexpected(take.error());
    if (stats.failed()) return std::unexpected(stats.error());
    // The stored matrix is [out, in]; transposed, it lets decode apply the 1x1x1 convolution as a
    // matmul on rows of 24 channels. This must follow the failure checks, which make sure the
    // tensor was taken.
    d.postQuant_ = mx::contiguous(mx::transpose(mx::reshape(d.postQuant_, {kLatentChannels, kLatentChannels}), {1, 0}));
    for (int i = 0; i < d.sizes_.layers; ++i) {
        const std::string p = "decoder.transformer_blocks." + std::to_string(i);
        DecoderBlock b;
        take.tensor(p + ".norm1.weight", {width}, b.norm1);
        take.tensor(p + ".norm2.weight", {width}, b.norm2);
        take.tensor(p + ".scale1", {width}, b.scale1);
        take.tensor(p + ".scale2", {width}, b.scale2);
        take.linear(p + ".attn.to_qkv", width, 3 * width, true, b.toQkv);
        take.linear(p + ".attn.to_out", width, width, true, b.toOut);
        // Twice the feed-forward width, because blockForward splits the result into a gate and a
        // value; ff.w2 therefore takes only ff inputs.
        take.linear(p + ".ff.w1", width, 2 * ff, true, b.ffIn);
        take.linear(p + ".ff.w2", ff, width, true, b.ffOut);
        if (take.failed()) return std::unexpected(take.error());
        d.blocks_.push_back(std::move(b));
    }
    return d;
}

mx::array Decoder::blockForward(const DecoderBlock& b, const mx::array& x, const mx::array& cos,
                                const mx::array& sin) const {
    const int s = x.shape(1);
    const int heads = sizes_.heads;
    const int hw = sizes_.headWidth;
    const int half = 3 * pairsPerAxis(hw);
    const mx::array qkv = mx::reshape(b.toQkv(mx::fast::rms_norm(x, b.norm1, kEps)), {1, s, heads, 3 * hw});
    const std::vector<mx::array> parts = mx::split(qkv, 3, 3);
    // Queries and keys are normalised without a learned weight and rotated while the heads are
    // still on axis 2, where the tables' axis of length 1 broadcasts over them. Values are neither
    // normalised nor rotated.
    const auto rotated = [&](const mx::array& t) {
        const mx::array normed = mx::fast::rms_norm(t, std::nullopt, kEps);
        return mx::contiguous(mx::transpose(minimax_h3::applyRopePub(normed, cos, sin, half, hw).value(), {0, 2, 1, 3}));
    };
    const mx::array q = rotated(parts[0]);
    const mx::array k = rotated(parts[1]);
    const mx::array v = mx::contiguous(mx::transpose(parts[2], {0, 2, 1, 3}));
    // No mask is passed, so each token attends to the whole piece, later frames and the extra
    // tokens included.
    mx::array att = mx::fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(hw)));
    att = mx::reshape(mx::transpose(att, {0, 2, 1, 3}), {1, s, heads * hw});
    mx::array y = mx::add(x, mx::multiply(b.toOut(att), b.scale1));
    const std::vector<mx::array> u = mx::split(b.ffIn(mx::fast::rms_norm(y, b.norm2, kEps)), 2, 2);
    const mx::array m = mx::multiply(mx::multiply(u[0], mx::sigmoid(u[0])), u[1]);
    return mx::add(y, mx::multiply(b.ffOut(m), b.scale2));
}

mx::array Decoder::pixelsOf(const mx::array& piece) const {
    const int t = piece.shape(2);
    const int h = piece.shape(3);
    const int w = piece.shape(4);
    const int n = t * h * w;
    const int width = sizes_.width();
    const mx::array rows =
        mx::astype(mx::contiguous(mx::transpose(mx::reshape(piece, {1, kLatentChannels, n}), {0, 2, 1})), dtype_);
    // The five extra tokens go behind the n latent tokens, so they line up with the unrotated rows
    // of the tables and the slice from 0 to n below drops them.
    mx::array x = mx::concatenate({xEmbedder_(rows), registerTokens_, mx::zeros({1, 1, width}, dtype_)}, 1);
    x = mx::astype(x, dtype_);
    const auto [cos, sin] = rotaryTables(t, h, w, pairsPerAxis(sizes_.headWidth), dtype_);
    for (const DecoderBlock& b : blocks_) x = blockForward(b, x, cos, sin);
    x = projOut_(mx::fast::layer_norm(x, normOut_, normOutBias_, kEps));
    x = mx::reshape(sliceAxis(x, 1, 0, n), {1, t, h, w, 3, kTimePatch, kPatch, kPatch});
    // This puts each patch axis right behind its piece axis, [1, 3, t, 4, h, 16, w, 16], so that
    // the reshape can merge the pairs: 7 latents of 16 by 16 become 28 frames of 256 by 256.
    x = mx::transpose(x, {0, 4, 1, 5, 2, 6, 3, 7});
    return mx::reshape(x, {1, 3, kTimePatch * t, kPatch * h, kPatch * w});
}

base::Result<mx::array> Decoder::decodePixels(const mx::array& piece) const {
    return mx::capture([&] { return pixelsOf(piece); });
}

// One window [1, 24, 7, h, w] decoded whole or in spatial tiles, keeping only
// the previous row's bottom strips and the previous tile's right strip.
mx::array Decoder::windowOf(const mx::array& window) const {
    const int h = window.shape(3);
    const int w = window.shape(4);
    if (h <= kTile / kPatch && w <= kTile / kPatch) return pixelsOf(window);
    // Plans are made in pixels and divided by 16 to slice latents; starts and lengths are
    // multiples of 16, so nothing is rounded.
    const TilePlan rows = splitTiles(kPatch * h);
    const TilePlan cols = splitTiles(kPatch * w);
    std::vector<mx::array> rowParts;
    std::vector<mx::array> stripsAbove;
    for (std::size_t r = 0; r < rows.starts.size(); ++r) {
        const bool lastRow = r + 1 == rows.starts.size();
        const int r0 = rows.starts[r] / kPatch;
        const mx::array band = sliceAxis(window, 3, r0, r0 + rows.length / kPatch);
        std::vector<mx::array> pieces;
        std::vector<mx::array> stripsBelow;
        std::optional<mx::array> stripLeft;
        for (std::size_t c = 0; c < cols.starts.size(); ++c) {
            const bool lastColumn = c + 1 == cols.starts.size();
            const int c0 = cols.starts[c] / kPatch;
            mx::array tile = pixelsOf(sliceAxis(band, 4, c0, c0 + cols.length / kPatch));
            const int th = tile.shape(3);
            const int tw = tile.shape(4);
            // Both strips are cut from the tile as decoded, before it is blended or trimmed,
            // because the neighbours below and to the right need these pixels for their own fades.
            if (!lastRow) stripsBelow.push_back(sliceAxis(tile, 3, th - rows.overlaps[r], th));
            std::optional<mx::array> stripRight;
            if (!lastColumn) stripRight = sliceAxis(tile, 4, tw - cols.overlaps[c], tw);
            // Blending comes before trimming, since the strips span the tile's full width or
            // height and would not match a trimmed tile.
            if (r > 0) tile = blendSeam(stripsAbove[c], tile, rows.overlaps[r - 1], 3, dtype_);
            if (c > 0) tile = blendSeam(*stripLeft, tile, cols.overlaps[c - 1], 4, dtype_);
            // The overlap is dropped here because the next tile supplies it already faded.
            if (!lastRow) tile = sliceAxis(tile, 3, 0, tile.shape(3) - rows.overlaps[r]);
            if (!lastColumn) tile = sliceAxis(tile, 4, 0, tile.shape(4) - cols.overlaps[c]);
            pieces.push_back(tile);
            stripLeft = stripRight;
        }
        rowParts.push_back(mx::concatenate(pieces, 4));
        stripsAbove = std::move(stripsBelow);
    }
    return mx::concatenate(rowParts, 3);
}

base::Result<mx::array> Decoder::decode(const mx::array& latent) const {
    return mx::capture([&] {
        const int tl = latent.shape(2);
        const int h = latent.shape(3);
        const int w = latent.shape(4);
        const int n = tl * h * w;
        mx::array z = mx::add(mx::multiply(mx::astype(latent, mx::float32),
                                           mx::reshape(latentsStd_, {1, kLatentChannels, 1, 1, 1})),
                              mx::reshape(latentsMean_, {1, kLatentChannels, 1, 1, 1}));
        z = mx::astype(mx::transpose(mx::reshape(z, {1, kLatentChannels, n}), {0, 2, 1}), dtype_);
        z = mx::add(mx::matmul(z, mx::astype(postQuant_, dtype_)), mx::astype(postQuantBias_, dtype_));
        z = mx::reshape(mx::transpose(z, {0, 2, 1}), {1, kLatentChannels, tl, h, w});

        // The padded length must be 5 · windows + 2. For 8 latents r is 1, so a pad of 4 makes 12,
        // and q = 3 gives two windows, starting at 0 and 5.
        const int r = (tl + 3) % 5;
        int pad = r == 0 ? 0 : 5 - r;
        const int q = (tl + 3 + pad) / 5;
        int windows = q - 1;
        // One or two latents give q = 1, too short for a window, so 5 more are added: a single
        // latent gets 1 + 5 = 6 and reaches 7.
        if (q == 1) {
            windows = 1;
            pad += 5;
        }
        if (pad > 0) z = mx::concatenate({z, mx::repeat(sliceAxis(z, 2, tl - 1, tl), pad, 2)}, 2);
        int paddingFrames = 0;
        // For 8 latents the padded positions 8 to 11 count 4 + 4 + 1 + 4 = 13 frames, leaving 17 ·
        // 2 + 5 - 13 = 26 after the cut below. For a single latent they count 21, leaving one
        // frame.
        for (int p = tl; p < tl + pad; ++p) paddingFrames += paddedFrames(p);

        std::vector<mx::array> parts;
        std::optional<mx::array> tail;
        for (int i = 0; i < windows; ++i) {
            const mx::array frames = windowOf(sliceAxis(z, 2, 5 * i, 5 * i + kWindow));
            mx::array head = sliceAxis(frames, 2, kHeadStart, kHeadEnd);
            // The new head is weighted 0, 0.2, 0.4, 0.6 and 0.8 over its first five frames and
            // stays 17 frames long.
            if (tail) head = blendSeam(*tail, head, kFade, 2, dtype_);
            parts.push_back(head);
            tail = sliceAxis(frames, 2, kTailStart, frames.shape(2));
        }
        // There is at least one window, so tail is set; the last one has no successor and closes
        // the video unfaded.
        parts.push_back(*tail);
        mx::array video = mx::concatenate(parts, 2);
        const int target = 17 * windows + 5 - paddingFrames;
        if (video.shape(2) > target) video = sliceAxis(video, 2, 0, target);
        const mx::array mean(kImagenetMean, {1, 3, 1, 1, 1});
        const mx::array std(kImagenetStd, {1, 3, 1, 1, 1});
        // The network's colours are ImageNet-normalised; this returns them to [0, 1], where the
        // clip removes overshoot before the range is stretched to [-1, 1].
        video = mx::add(mx::multiply(mx::astype(video, mx::float32), std), mean);
        video = mx::clip(video, mx::array(0.0f), mx::array(1.0f));
        return mx::subtract(mx::multiply(video, mx::array(2.0f)), mx::array(1.0f));
    });
}

}  // namespace minimax_h3_vae
