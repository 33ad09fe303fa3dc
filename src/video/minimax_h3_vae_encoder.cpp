// The video autoencoder's causal convolutional encoder: per-frame group
// norms, reflection-padded 3x3x3 convolutions with two zero frames in front,
// and four strided down-samplings (16 times in space, 4 in time).
#include <string>

#include "mx/conv.h"
#include "mx/ops.h"
#include "video/minimax_h3_vae.h"

namespace minimax_h3_vae {
namespace {

// Video is moved to channels last, normalised and cut into 17-frame chunks, which are encoded
// independently and joined in time. A chunk over 256 pixels on either side is encoded as
// overlapping tiles whose moments are then faded together. The network keeps channels on the last
// axis throughout, so the 1x1x1 projections are plain matmuls and the norm weights broadcast; only
// its output is turned to channels first. Encoding reads the members that load fills and changes
// none of them.
constexpr int kTimeStride[6] = {1, 2, 2, 1, 1, 1};
// Entry i belongs to level i. The space strides multiply to 16, which must stay equal to kPatch
// because assembleTiles divides pixel overlaps by it.
constexpr int kSpaceStride[6] = {2, 2, 2, 2, 1, 1};
constexpr float kEps = 1e-6f;

// Takes the encoder's tensors in float32: convolutions as [out, kT, kH, kW, in]
// and 1x1x1 projections as [in, out] matrices.
class EncoderTaker {
public:
    explicit EncoderTaker(const weight_map::WeightMap& map) : take_(map, mx::float32, kWeightLines) {}

    void vector(const std::string& name, int width, mx::array& into) { take_.tensor(name, {width}, into); }
    void conv(const std::string& prefix, int in, int out, mx::array& weight, mx::array& bias) {
        take_.tensor(prefix + ".weight", {out, in, 3, 3, 3}, weight);
        // The stored layout is [out, in, kT, kH, kW], while conv3d takes the input channels last.
        // The guard avoids transposing a tensor that was not taken.
        if (!take_.failed()) weight = mx::contiguous(mx::transpose(weight, {0, 2, 3, 4, 1}));
        vector(prefix + ".bias", out, bias);
    }
    void projection(const std::string& prefix, int in, int out, mx::array& weight, mx::array& bias) {
        take_.tensor(prefix + ".weight", {out, in, 1, 1, 1}, weight);
        if (!take_.failed()) weight = mx::contiguous(mx::transpose(mx::reshape(weight, {out, in}), {1, 0}));
        vector(prefix + ".bias", out, bias);
    }
    bool failed() const { return take_.failed(); }
    const base::Error& error() const { return take_.error(); }

private:
    riro_zadu::WeightTaker take_;
};

void takeBlock(EncoderTaker& take, const std::string& prefix, int in, int out, ResBlock& b) {
    take.vector(prefix + ".norm1.weight", in, b.norm1Gamma);
    take.vector(prefix + ".norm1.bias", in, b.norm1Beta);
    take.conv(prefix + ".conv1", in, out, b.conv1, b.conv1Bias);
    take.vector(prefix + ".norm2.weight", out, b.norm2Gamma);
    take.vector(prefix + ".norm2.bias", out, b.norm2Beta);
    take.conv(prefix + ".conv2", out, out, b.conv2, b.conv2Bias);
    // With equal widths the shortcut stays empty, which resBlock reads as the sign to add its
    // input unchanged.
    if (in == out) return;
    take.projection(prefix + ".nin_shortcut", in, out, b.shortcut.emplace(), b.shortcutBias.emplace());
}

// x with entry n − 2 of `axis` appended (a reflection of one at the end).
mx::array reflectEnd(const mx::array& x, int axis) {
    const int n = x.shape(axis);
    // Entries a b c d become a b c d c. The axis needs at least 2 entries, or n - 2 is negative.
    return mx::concatenate({x, sliceAxis(x, axis, n - 2, n - 1)}, axis);
}

// x with entry 1 of `axis` in front and entry n − 2 behind.
mx::array reflectBoth(const mx::array& x, int axis) {
    const int n = x.shape(axis);
    // Entries a b c d become b a b c d c; here too the axis needs at least 2 entries.
    return mx::concatenate({sliceAxis(x, axis, 1, 2), x, sliceAxis(x, axis, n - 2, n - 1)}, axis);
}

// Two zero frames in front of the time axis.
mx::array causalPadFront(const mx::array& x) {
    mx::Shape shape = x.shape();
    shape[1] = 2;
    // Nothing is added behind, so with a kernel of 3 and stride 1 output frame t sees only input
    // frames t - 2 to t.
    return mx::concatenate({mx::zeros(shape, x.dtype()), x}, 1);
}

mx::array conv3dBias(const mx::array& x, const mx::array& weight, const mx::array& bias, int timeStride,
                     int spaceStride) {
    return mx::add(mx::conv3d(mx::contiguous(x), weight, {timeStride, spaceStride, spaceStride}), bias);
}

// The stride-1 causal convolution: height and width reflected by one, two zero frames in front.
mx::array causalConv(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    // Two entries added on each of the three axes offset the kernel of 3, so the size does not
    // change. Width is reflected after height, which fills the corners as well.
    return conv3dBias(causalPadFront(reflectBoth(reflectBoth(x, 2), 3)), weight, bias, 1, 1);
}

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

// The moments of the tiles of one chunk assembled across their seams.
mx::array assembleTiles(const std::vector<std::vector<mx::array>>& tiles, const TilePlan& rows, const TilePlan& cols) {
    std::vector<mx::array> rowParts;
    for (std::size_t r = 0; r < tiles.size(); ++r) {
        std::vector<mx::array> pieces;
        for (std::size_t c = 0; c < tiles[r].size(); ++c) {
            mx::array t = tiles[r][c];
            // Blends return new arrays, so the entries of tiles stay as encoded and at full size
            // for their neighbours. An overlap of 64 pixels is 4 latents, over which this tile is
            // weighted 0, 0.25, 0.5 and 0.75. Trimming has to wait until both blends are done, or
            // the sizes would no longer match.
            if (r > 0) t = blendSeam(tiles[r - 1][c], t, rows.overlaps[r - 1] / kPatch, 3, mx::float32);
            if (c > 0) t = blendSeam(tiles[r][c - 1], t, cols.overlaps[c - 1] / kPatch, 4, mx::float32);
            if (r + 1 < tiles.size()) t = sliceAxis(t, 3, 0, t.shape(3) - rows.overlaps[r] / kPatch);
            if (c + 1 < tiles[r].size()) t = sliceAxis(t, 4, 0, t.shape(4) - cols.overlaps[c] / kPatch);
            pieces.push_back(t);
        }
        rowParts.push_back(mx::concatenate(pieces, 4));
    }
    return mx::concatenate(rowParts, 3);
}

}  // namespace

mx::array groupNorm(const mx::array& x, const mx::array& gamma, const mx::array& beta, int groups) {
    const mx::Shape shape = x.shape();
    const int c = shape[4];
    const mx::array g = mx::reshape(x, {shape[0], shape[1], shape[2], shape[3], groups, c / groups});
    // Axis 1 is left out of the reduction, which keeps the frames apart; axis 5 holds the channels
    // of one group. The reduced axes stay with length 1 so that the mean broadcasts against g.
    const mx::array mean = mx::mean(g, {2, 3, 5}, true);
    const mx::array d = mx::subtract(g, mean);
    const mx::array var = mx::mean(mx::multiply(d, d), {2, 3, 5}, true);
    // Epsilon inside the root keeps a constant group finite: its variance of 0 gives a factor of
    // 1000, and d is 0, so the result is 0 and only beta remains.
    const mx::array n = mx::reshape(mx::multiply(d, mx::rsqrt(mx::add(var, mx::array(kEps)))), shape);
    return mx::add(mx::multiply(n, gamma), beta);
}

base::Result<Encoder> Encoder::load(const weight_map::WeightMap& map, const minimax_h3::Geometry& geometry) {
    const minimax_h3::VideoEncoderSizes& s = geometry.videoEncoder;
    Encoder e;
    e.groups_ = s.groups;
    EncoderTaker take(map);
    take.conv("encoder.conv_in", 3, s.baseWidth, e.convIn_, e.convInBias_);
    // Carries the width from one level to the next and ends as the input width of norm_out and
    // conv_out.
    int in = s.baseWidth;
    e.levels_.resize(6);
    for (int level = 0; level < 6 && !take.failed(); ++level) {
        const int out = s.levelWidths[level];
        const std::string prefix = "encoder.down." + std::to_string(level);
        DownLevel& l = e.levels_[level];
        takeBlock(take, prefix + ".block.0", in, out, l.blocks[0]);
        takeBlock(take, prefix + ".block.1", out, out, l.blocks[1]);
        // The product is 2, 4, 4 and 2 on levels 0 to 3 and 1 on the last two, whose down stays
        // empty so that momentsOf skips the step.
        if (kTimeStride[level] * kSpaceStride[level] > 1)
            take.conv(prefix + ".downsample.conv", out, out, l.down.emplace(), l.downBias.emplace());
        in = out;
    }
    take.vector("encoder.norm_out.weight", in, e.normOutGamma_);
    take.vector("encoder.norm_out.bias", in, e.normOutBeta_);
    take.conv("encoder.conv_out", in, s.outWidth, e.convOut_, e.convOutBias_);
    take.projection("quant_conv", s.outWidth, s.momentWidth, e.quantConv_, e.quantConvBias_);
    take.vector("latents_mean", kLatentChannels, e.latentsMean_);
    take.vector("latents_std", kLatentChannels, e.latentsStd_);
    // The loop above only stops early on a failure; this check is what keeps a partly filled
    // encoder from being returned.
    if (take.failed()) return std::unexpected(take.error());
    return e;
}

mx::array Encoder::resBlock(const ResBlock& b, const mx::array& h) const {
    mx::array a = causalConv(silu(groupNorm(h, b.norm1Gamma, b.norm1Beta, groups_)), b.conv1, b.conv1Bias);
    a = causalConv(silu(groupNorm(a, b.norm2Gamma, b.norm2Beta, groups_)), b.conv2, b.conv2Bias);
    if (!b.shortcut) return mx::add(a, h);
    // The shortcut changes the channel count from in to out, without which the sum would not match
    // the second convolution's result.
    return mx::add(a, mx::add(mx::matmul(h, *b.shortcut), *b.shortcutBias));
}

mx::array Encoder::momentsOf(const mx::array& chunk) const {
    mx::array h = causalConv(chunk, convIn_, convInBias_);
    for (std::size_t level = 0; level < levels_.size(); ++level) {
        const DownLevel& l = levels_[level];
        h = resBlock(l.blocks[0], h);
        h = resBlock(l.blocks[1], h);
        if (l.down) {
            // Only the far edge is reflected, so that a stride of 2 halves an even side exactly:
            // 256 + 1 entries give 128. In time the two zero frames take 17 frames to 9 and then 5
            // over the two time-strided levels, while a single frame stays one.
            h = causalPadFront(reflectEnd(reflectEnd(h, 2), 3));
            h = conv3dBias(h, *l.down, *l.downBias, kTimeStride[level], kSpaceStride[level]);
        }
    }
    h = causalConv(silu(groupNorm(h, normOutGamma_, normOutBeta_, groups_)), convOut_, convOutBias_);
    h = mx::add(mx::matmul(h, quantConv_), quantConvBias_);
    return mx::contiguous(mx::transpose(h, {0, 4, 1, 2, 3}));
}

base::Result<mx::array> Encoder::encodeMoments(const mx::array& chunk) const {
    return mx::capture([&] { return momentsOf(chunk); });
}

mx::array Encoder::adaptiveEncode(const mx::array& chunk) const {
    const int height = chunk.shape(2);
    const int width = chunk.shape(3);
    if (height <= kTile && width <= kTile) return momentsOf(chunk);
    // The axes are planned separately, so a chunk of 256 by 512 pixels is split along its width
    // only.
    const TilePlan rows = splitTiles(height);
    const TilePlan cols = splitTiles(width);
    std::vector<std::vector<mx::array>> tiles(rows.starts.size());
    for (std::size_t r = 0; r < rows.starts.size(); ++r) {
        const mx::array band = sliceAxis(chunk, 2, rows.starts[r], rows.starts[r] + rows.length);
        for (const int start : cols.starts)
            tiles[r].push_back(momentsOf(sliceAxis(band, 3, start, start + cols.length)));
    }
    return assembleTiles(tiles, rows, cols);
}

base::Result<mx::array> Encoder::encodeVideo(const mx::array& video) const {
    return mx::capture([&] {
        mx::array x = mx::astype(mx::contiguous(mx::transpose(video, {0, 2, 3, 4, 1})), mx::float32);
        const mx::array mean(kImagenetMean, {1, 1, 1, 1, 3});
        const mx::array std(kImagenetStd, {1, 1, 1, 1, 3});
        // The range goes from [-1, 1] to [0, 1] before the ImageNet statistics apply: a red value
        // of 1 becomes (1 - 0.485) / 0.229, about 2.25.
        x = mx::divide(mx::subtract(mx::add(mx::multiply(x, mx::array(0.5f)), mx::array(0.5f)), mean), std);
        const int frames = x.shape(1);
        mx::array moments;
        // A single frame gives a single latent, so it skips both the padding and the dropping of
        // latents below.
        if (frames == 1) {
            moments = adaptiveEncode(x);
        } else {
            // 20 frames get 14 copies of the last one to make 34. An exact multiple must skip
            // this, or it would gain a whole chunk of copies.
            if (frames % kChunk != 0)
                x = mx::concatenate({x, mx::repeat(sliceAxis(x, 1, frames - 1, frames), kChunk - frames % kChunk, 1)},
                                    1);
            std::vector<mx::array> chunks;
            // No state passes between chunks: each begins with its own zero frames and yields 5
            // latents.
            for (int start = 0; start < x.shape(1); start += kChunk)
                chunks.push_back(adaptiveEncode(sliceAxis(x, 1, start, start + kChunk)));
            moments = chunks.size() == 1 ? mx::contiguous(chunks[0]) : mx::concatenate(chunks, 2);
            // Two chunks give 10 latents, of which 7 stay; one chunk keeps 2 of its 5. From two
            // chunks up, the length fits the decoder's windows without padding.
            moments = sliceAxis(moments, 2, 0, moments.shape(2) - kDroppedLatents);
        }
        // Only the first 24 moment channels become the latent. The normalisation that follows is
        // the one decode reverses first, so both must use the same statistics.
        const mx::array latent = sliceAxis(moments, 1, 0, kLatentChannels);
        return mx::divide(mx::subtract(latent, mx::reshape(latentsMean_, {1, kLatentChannels, 1, 1, 1})),
                          mx::reshape(latentsStd_, {1, kLatentChannels, 1, 1, 1}));
    });
}

}  // namespace minimax_h3_vae
