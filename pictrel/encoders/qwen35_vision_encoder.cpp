/*
 * Turns pixels into language-model tokens along one path: patch convolution, added positions,
 * rotary attention blocks, window merge. The encoder's operator() checks the shape, derives the
 * patch grid and uses one merge size for the patch step, the position table and the rotary angles,
 * because all three must list the patches in the same order, window by window. The blocks keep
 * that order, so the merger can gather a window with a plain reshape. Layers are looked up by the
 * names their constructors register. The statistics printed on the way read values back to the
 * host, so a pass evaluates parts of its graph early.
 */
#include "encoders/qwen35_vision_encoder.h"

#include <cmath>

#include "base/console_output.h"
#include "base/float_text.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace qwen35_vision_encoder {
namespace {

constexpr float kNormEps = 1e-6f;

int dim(std::int64_t v) { return static_cast<int>(v); }

// The key must equal the name used in register_child, which is also the name under which loaded
// weights reach the layer.
mx::array linear(const mx::nn::Module& m, const char* key, const mx::array& x) {
    return m.child_as<mx::nn::Linear>(key)(x);
}

// The convolution under "proj": its own weight and bias.
class Conv3dProjection : public mx::nn::Module {
public:
    // The random weight and zero bias fix the parameter shapes until weights are loaded. There is
    // no call operator here: Qwen35PatchEmbed reads both parameters by name and runs the
    // convolution itself.
    Conv3dProjection(const mx::Shape& weightShape, int out) {
        register_parameter("weight", mx::random::uniform(-0.05f, 0.05f, weightShape));
        register_parameter("bias", mx::zeros({out}));
    }
};

std::string listText(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + float_text::floatText(values[i]);
    return out + "]";
}

std::string shapeText(const mx::Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Copies at most count leading values to the host. Arrays are lazy and may be strided views, so
// the array is made contiguous and evaluated before its raw pointer is read; the clamp keeps the
// copy inside arrays shorter than count.
std::vector<float> hostValues(const mx::array& a, std::size_t count) {
    const mx::array f = mx::contiguous(mx::astype(mx::reshape(a, {-1}), mx::float32));
    mx::eval(f);
    count = std::min(count, f.size());
    return std::vector<float>(f.data<float>(), f.data<float>() + count);
}

float scalar(const mx::array& a) { return mx::astype(a, mx::float32).item<float>(); }

void printTagged(const std::string& text) { console_output::printLine("[Qwen3.5-Vision] " + text); }

void printPositions(const mx::array& pos) {
    // The printed norm is the root mean square, not the Euclidean length: values 3 and 4 give
    // sqrt(12.5), about 3.54, rather than 5. This keeps it comparable between grids of different
    // size.
    const float mean = scalar(mx::mean(pos)), norm = std::sqrt(scalar(mx::mean(mx::square(pos))));
    printTagged("posEmb: " + shapeText(pos.shape()) + ", mean=" + float_text::floatText(mean) +
                ", norm=" + float_text::floatText(norm));
    printTagged("posEmb first5: " + listText(hostValues(pos, 5)));
}

void printRotary(const mx::array& rot) {
    const int n = rot.shape(0), width = rot.shape(1);
    // A grid can hold fewer than three patches, so a row past the end prints as an empty list
    // instead of being sliced.
    auto row = [&](int r, std::size_t count) {
        return r < n ? hostValues(mx::slice(rot, {r, 0}, {r + 1, width}), count) : std::vector<float>{};
    };
    printTagged("rotary: " + shapeText(rot.shape()) + ", mean=" + float_text::floatText(scalar(mx::mean(rot))));
    printTagged("rotary patch[0] first8: " + listText(row(0, 8)));
    printTagged("rotary patch[1] full: " + listText(row(1, static_cast<std::size_t>(width))));
    printTagged("rotary patch[2] first8: " + listText(row(2, 8)));
}

// Sample point, floor, ceiling and fraction of each of `count` cells
// spread over a table side of n.
struct Samples {
    std::vector<int> floor, ceil;
    std::vector<float> frac;
};

// Spreads the samples so that the first hits entry 0 and the last hits entry n - 1. With count 4
// and n 3, sample 1 lies at 1 * 2 / 3 = 0.667, giving floor 0, ceil 1 and frac 0.667. A single
// sample takes entry 0, which also avoids dividing by count - 1 = 0.
Samples samplePoints(int count, int n) {
    Samples s;
    for (int i = 0; i < count; ++i) {
        const float t = count == 1 ? 0.0f
                                   : static_cast<float>(i) * static_cast<float>(n - 1) / static_cast<float>(count - 1);
        const int f = static_cast<int>(t);
        s.floor.push_back(f);
        // The last sample sits on n - 1, whose upper neighbour would fall outside the table. Its
        // fraction is 0, so the clamped neighbour adds nothing to the result.
        s.ceil.push_back(std::min(f + 1, n - 1));
        s.frac.push_back(t - static_cast<float>(f));
    }
    return s;
}

}  // namespace

Qwen35PatchEmbed::Qwen35PatchEmbed(const qwen35_config::Qwen35VisionConfig& c) {
    const int d = dim(c.hiddenSize), p = dim(c.patchSize);
    register_child("proj", std::make_shared<Conv3dProjection>(
                               mx::Shape{d, dim(c.temporalPatchSize), p, p, dim(c.inChannels)}, d));
}

mx::array Qwen35PatchEmbed::operator()(const mx::array& pixels, int m) const {
    const auto& proj = *child("proj");
    const mx::array& weight = proj.parameter("weight");
    // Kernel and stride are both read from the weight, so patches never overlap and the step
    // follows the weight that is set.
    const int t = weight.shape(1), p = weight.shape(2);
    const mx::array frame = mx::expand_dims(pixels, 1);
    // The kernel is two frames deep, so the single picture is doubled along a new time axis; the
    // convolution then yields a depth of exactly 1, which the reshape below drops.
    const mx::array frames = mx::concatenate({frame, frame}, 1);
    mx::array x = mx::add(mx::conv3d(frames, weight, {t, p, p}), proj.parameter("bias"));
    const int b = x.shape(0), gh = x.shape(2), gw = x.shape(3), d = x.shape(4);
    // Splits rows and columns into window index and position inside the window, then brings the
    // two window indices to the front. For a 4 x 4 grid with m = 2, raster patches 0, 1, 4, 5 come
    // first, then 2, 3, 6, 7.
    x = mx::reshape(x, {b, gh / m, m, gw / m, m, d});
    x = mx::transpose(x, {0, 1, 3, 2, 4, 5});
    return mx::reshape(x, {b, gh * gw, d});
}

mx::array applyRotaryPosEmb(const mx::array& x, const mx::array& freqs) {
    const int n = freqs.shape(0), half = freqs.shape(1);
    // The axes of size 1 broadcast one angle table over batch and heads, so x must still be [B, N,
    // heads, D], before the heads are moved forward.
    const mx::array cos = mx::reshape(mx::cos(freqs), {1, n, 1, half});
    const mx::array sin = mx::reshape(mx::sin(freqs), {1, n, 1, half});
    const std::vector<mx::array> h = mx::split(x, 2, -1);
    const mx::array out = mx::concatenate({mx::subtract(mx::multiply(h[0], cos), mx::multiply(h[1], sin)),
                                           mx::add(mx::multiply(h[0], sin), mx::multiply(h[1], cos))},
                                          -1);
    // The angles are float32 and would promote a half-precision x, so the result is cast back to
    // the type it came in.
    return mx::astype(out, x.dtype());
}

Qwen35VisionAttention::Qwen35VisionAttention(int hiddenSize, int numHeads)
    : numHeads_(numHeads),
      headDim_(hiddenSize / numHeads),
      scale_(1.0f / std::sqrt(static_cast<float>(hiddenSize / numHeads))) {
    register_child("qkv", std::make_shared<mx::nn::Linear>(hiddenSize, 3 * hiddenSize, true));
    register_child("proj", std::make_shared<mx::nn::Linear>(hiddenSize, hiddenSize, true));
}

mx::array Qwen35VisionAttention::operator()(const mx::array& x, const std::optional<mx::array>& rot) const {
    const int b = x.shape(0), n = x.shape(1);
    // One projection yields query, key and value together; the axis of size 3 tells them apart, in
    // that order, and part(i) cuts one out and drops the axis.
    const mx::array qkv = mx::reshape(linear(*this, "qkv", x), {b, n, 3, numHeads_, headDim_});
    auto part = [&](int i) {
        return mx::reshape(mx::slice(qkv, {0, 0, i, 0, 0}, {b, n, i + 1, numHeads_, headDim_}),
                           {b, n, numHeads_, headDim_});
    };
    mx::array q = part(0), k = part(1);
    const mx::array v = part(2);
    // Only query and key turn. Their dot product then depends on the distance between two patches,
    // while the values carry content without position.
    if (rot) {
        q = applyRotaryPosEmb(q, *rot);
        k = applyRotaryPosEmb(k, *rot);
    }
    auto heads = [](const mx::array& t) { return mx::transpose(t, {0, 2, 1, 3}); };
    // No mask is passed, so each patch attends to all patches of its own batch entry.
    const mx::array out = mx::fast::scaled_dot_product_attention(heads(q), heads(k), heads(v), scale_);
    return linear(*this, "proj", mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, n, numHeads_ * headDim_}));
}

Qwen35VisionMLP::Qwen35VisionMLP(int inputSize, int hiddenSize, int outputSize) {
    register_child("linear_fc1", std::make_shared<mx::nn::Linear>(inputSize, hiddenSize, true));
    register_child("linear_fc2", std::make_shared<mx::nn::Linear>(hiddenSize, outputSize, true));
}

mx::array Qwen35VisionMLP::operator()(const mx::array& x) const {
    return linear(*this, "linear_fc2", mx::nn::gelu(linear(*this, "linear_fc1", x)));
}

Qwen35VisionBlock::Qwen35VisionBlock(const qwen35_config::Qwen35VisionConfig& c) {
    const int d = dim(c.hiddenSize);
    register_child("norm1", std::make_shared<mx::nn::LayerNorm>(d, kNormEps));
    register_child("norm2", std::make_shared<mx::nn::LayerNorm>(d, kNormEps));
    register_child("attn", std::make_shared<Qwen35VisionAttention>(d, dim(c.numHeads)));
    register_child("mlp", std::make_shared<Qwen35VisionMLP>(d, dim(c.intermediateSize), d));
}

mx::array Qwen35VisionBlock::operator()(const mx::array& x, const std::optional<mx::array>& rot) const {
    // Both sublayers read a normalised copy, while the sum keeps the unnormalised input, so the
    // residual path runs through the block unchanged.
    const mx::array h =
        mx::add(x, child_as<Qwen35VisionAttention>("attn")(child_as<mx::nn::LayerNorm>("norm1")(x), rot));
    return mx::add(h, child_as<Qwen35VisionMLP>("mlp")(child_as<mx::nn::LayerNorm>("norm2")(h)));
}

// The merger's layers sit directly under it (linear_fc1, linear_fc2), as
// the MLP's do.
Qwen35PatchMerger::Qwen35PatchMerger(const qwen35_config::Qwen35VisionConfig& c)
    : mergedDim_(dim(c.hiddenSize * c.spatialMergeSize * c.spatialMergeSize)) {
    register_child("norm", std::make_shared<mx::nn::LayerNorm>(dim(c.hiddenSize), kNormEps));
    register_child("linear_fc1", std::make_shared<mx::nn::Linear>(mergedDim_, mergedDim_, true));
    register_child("linear_fc2", std::make_shared<mx::nn::Linear>(mergedDim_, dim(c.outHiddenSize), true));
}

mx::array Qwen35PatchMerger::operator()(const mx::array& x) const {
    const mx::array y = child_as<mx::nn::LayerNorm>("norm")(x);
    // Joins m² neighbouring rows into one wide row. With d = 8, m = 2 and 16 patches, mergedDim_
    // is 32 and windows is 16 * 8 / 32 = 4. This groups true image windows only because the
    // patches arrive in merge-window order; raster order would fit the shapes but mix distant
    // patches.
    const int b = y.shape(0), d = y.shape(2), windows = y.shape(1) * d / mergedDim_;
    const mx::array rows = mx::reshape(y, {b, windows, mergedDim_});
    return linear(*this, "linear_fc2", mx::nn::gelu(linear(*this, "linear_fc1", rows)));
}

// Divides by numHeads, so validate() must have passed first. The position table is a plain member
// rather than a registered parameter: update() and parameters() do not reach it, and a loader has
// to assign and evaluate it separately.
Qwen35VisionEncoder::Qwen35VisionEncoder(const qwen35_config::Qwen35VisionConfig& c)
    : posEmbedStorage(mx::zeros({dim(c.numPositionEmbeddings), dim(c.hiddenSize)})),
      config_(c),
      rotaryDim_(dim(c.hiddenSize / c.numHeads)) {
    register_child("patch_embed", std::make_shared<Qwen35PatchEmbed>(c));
    std::vector<std::shared_ptr<mx::nn::Module>> blocks;
    for (std::int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<Qwen35VisionBlock>(c));
    register_list("blocks", std::move(blocks));
    register_child("merger", std::make_shared<Qwen35PatchMerger>(c));
}

base::Result<void> Qwen35VisionEncoder::validate(const qwen35_config::Qwen35VisionConfig& c) {
    // A depth of 0 is accepted and leaves the patches to go straight to the merger. The positive
    // checks come first so that the modulo tests below cannot divide by zero.
    const bool sizes = c.depth >= 0 && c.hiddenSize > 0 && c.intermediateSize > 0 && c.numHeads > 0 &&
                       c.patchSize > 0 && c.spatialMergeSize > 0 && c.inChannels > 0 && c.outHiddenSize > 0 &&
                       c.numPositionEmbeddings > 0;
    // A head is halved for the rotation, and the angles of that half are shared equally by rows
    // and columns, hence the multiple of 4. A head of 64 channels has 32 rotated pairs, 16 turned
    // by row and 16 by column.
    const bool heads = sizes && c.hiddenSize % c.numHeads == 0 && (c.hiddenSize / c.numHeads) % 4 == 0;
    // The temporal size must be 2 because the patch step always builds exactly two frames.
    if (!heads || c.temporalPatchSize != 2)
        return std::unexpected(base::Error{"invalidConfig", "Invalid Qwen3.5 vision configuration"});
    return {};
}

int Qwen35VisionEncoder::numOutputTokens(int imageHeight, int imageWidth) const {
    const int p = dim(config_.patchSize), m = dim(config_.spatialMergeSize);
    // Integer division drops incomplete windows. With patch 16 and merge 2, a 256 x 320 image
    // gives 8 * 10 = 80 tokens.
    return (imageHeight / p / m) * (imageWidth / p / m);
}

mx::array Qwen35VisionEncoder::interpolatePositionEmbeddings(int gridH, int gridW) const {
    // The table is read as n rows of n entries, so entry (r, c) lies at r * n + c; 2304 entries
    // give n = 48.
    const int n = static_cast<int>(std::sqrt(static_cast<double>(config_.numPositionEmbeddings)));
    const int d = dim(config_.hiddenSize), m = dim(config_.spatialMergeSize);
    const Samples rows = samplePoints(gridH, n), cols = samplePoints(gridW, n);
    std::vector<std::int32_t> index[4];
    std::vector<float> weight[4];
    for (int i = 0; i < gridH; ++i)
        for (int j = 0; j < gridW; ++j) {
            const float dh = rows.frac[i], dw = cols.frac[j];
            const int corners[4] = {rows.floor[i] * n + cols.floor[j], rows.floor[i] * n + cols.ceil[j],
                                    rows.ceil[i] * n + cols.floor[j], rows.ceil[i] * n + cols.ceil[j]};
            // Bilinear shares in the order of the corners above; they sum to 1. With dh = 0.5 and
            // dw = 0.25 they are 0.375, 0.125, 0.375 and 0.125.
            const float weights[4] = {(1 - dh) * (1 - dw), (1 - dh) * dw, dh * (1 - dw), dh * dw};
            for (int c = 0; c < 4; ++c) {
                index[c].push_back(corners[c]);
                weight[c].push_back(weights[c]);
            }
        }
    const int cells = gridH * gridW;
    mx::array pos = mx::zeros({cells, d});
    // Each round gathers one corner for all cells at once, so the table is indexed four times
    // whatever the grid size.
    for (int c = 0; c < 4; ++c)
        pos = mx::add(pos, mx::multiply(mx::take(posEmbedStorage, mx::array(index[c], {cells}), 0),
                                        mx::array(weight[c], {cells, 1})));
    // The cells were filled in raster order; this applies the same window reordering as the patch
    // step, so that each position is added to its own patch.
    pos = mx::reshape(pos, {gridH / m, m, gridW / m, m, d});
    return mx::reshape(mx::transpose(pos, {0, 2, 1, 3, 4}), {cells, d});
}

mx::array Qwen35VisionEncoder::compute2DRotaryEmb(int gridH, int gridW, int m) const {
    const int half = rotaryDim_ / 2;
    std::vector<float> inv;
    // Takes every second exponent, giving headDim / 4 frequencies for each axis. For a head of 16
    // channels, half is 8, e runs over 0, 2, 4, 6 and the frequencies are 1, 0.1, 0.01 and 0.001.
    for (int e = 0; e < half; e += 2)
        inv.push_back(1.0f / std::pow(10000.0f, static_cast<float>(e) / static_cast<float>(half)));
    const int width = static_cast<int>(inv.size());
    std::vector<float> rot;
    rot.reserve(static_cast<std::size_t>(gridH) * gridW * 2 * width);
    // The loops visit windows first and the patches inside them second, so the rows come out in
    // merge-window order without a transpose. With m = 2, window (0, 1) starts at row 0, column 2.
    for (int a = 0; a < gridH / m; ++a)
        for (int b = 0; b < gridW / m; ++b)
            for (int j = 0; j < m; ++j)
                for (int k = 0; k < m; ++k) {
                    const float row = static_cast<float>(a * m + j), col = static_cast<float>(b * m + k);
                    for (float f : inv) rot.push_back(row * f);
                    for (float f : inv) rot.push_back(col * f);
                }
    return mx::array(rot, {gridH * gridW, 2 * width});
}

base::Result<mx::array> Qwen35VisionEncoder::operator()(const mx::array& pixels) const {
    const int p = dim(config_.patchSize), m = dim(config_.spatialMergeSize), f = p * m;
    // The rank is tested first because the later tests read axes 1 to 3. Zero sides need their own
    // test, since 0 is a multiple of f and would otherwise pass.
    if (pixels.ndim() != 4 || pixels.shape(3) != config_.inChannels || pixels.shape(1) == 0 || pixels.shape(2) == 0 ||
        pixels.shape(1) % f != 0 || pixels.shape(2) % f != 0)
        return std::unexpected(base::Error{"invalidInput", "Qwen3.5 vision encoder: pixels must be [batch, height, "
                                                           "width, channels] with sides multiples of " +
                                                               std::to_string(f)});
    const int gridH = pixels.shape(1) / p, gridW = pixels.shape(2) / p;
    mx::array x = child_as<Qwen35PatchEmbed>("patch_embed")(pixels, m);
    const mx::array pos = interpolatePositionEmbeddings(gridH, gridW);
    // Evaluated once here, so the statistics and the sum below share the computed values instead
    // of each extending the lazy graph.
    mx::eval(pos);
    printPositions(pos);
    x = mx::add(x, mx::expand_dims(pos, 0));
    const mx::array rot = compute2DRotaryEmb(gridH, gridW, m);
    printRotary(rot);
    const auto& blocks = child_list("blocks");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        x = static_cast<const Qwen35VisionBlock&>(*blocks[i])(x, rot);
        // Reading the first block's statistics forces evaluation at this point; the later blocks
        // stay lazy until the caller evaluates the result.
        if (i == 0) {
            mx::eval(x);
            printTagged("after block 0: mean=" + float_text::floatText(scalar(mx::mean(x))) +
                        ", norm=" + float_text::floatText(std::sqrt(scalar(mx::mean(mx::square(x))))));
        }
    }
    return child_as<Qwen35PatchMerger>("merger")(x);
}

}  // namespace qwen35_vision_encoder
