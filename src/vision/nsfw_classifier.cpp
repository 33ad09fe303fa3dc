/*
 * Builds a vision transformer from named tensors and runs one image through it on each classify
 * call. geometryFromWeights reads the shape from the tensors, and Classifier::load then fetches
 * the weights through ownWeight, so a missing name is logged and returned as an error. classify
 * resizes the image on the CPU in preprocess, turns it into patch tokens behind a class token,
 * passes them through the encoder layers and reads the result from the class token alone. The
 * geometry given to load must match the weights, because the reshapes in classify and splitHeads
 * take their sizes from it.
 */
#include "vision/nsfw_classifier.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/logger.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace nsfw {

namespace {

// The tensors of one encoder layer, failing at the first missing one.
base::Result<EncoderLayer> loadLayer(const weight_map::WeightMap& weights, int index) {
    const std::string p = "vit.encoder.layer." + std::to_string(index);
    EncoderLayer layer;
    auto linear = [&](Linear& out, std::string_view name) -> base::Result<void> {
        auto loaded = Linear::load(weights, p + std::string(name));
        if (!loaded) return std::unexpected(loaded.error());
        out = std::move(*loaded);
        return {};
    };
    auto before = LayerNormW::load(weights, p + ".layernorm_before");
    if (!before) return std::unexpected(before.error());
    layer.before = std::move(*before);
    // Each pair ties a field of the layer to its name suffix, so a tensor goes to its field by
    // this table and not by position in the checkpoint.
    for (auto [out, name] : {std::pair{&layer.query, ".attention.attention.query"},
                             std::pair{&layer.key, ".attention.attention.key"},
                             std::pair{&layer.value, ".attention.attention.value"},
                             std::pair{&layer.output, ".attention.output.dense"}}) {
        if (auto ok = linear(*out, name); !ok) return std::unexpected(ok.error());
    }
    auto after = LayerNormW::load(weights, p + ".layernorm_after");
    if (!after) return std::unexpected(after.error());
    layer.after = std::move(*after);
    if (auto ok = linear(layer.intermediate, ".intermediate.dense"); !ok) return std::unexpected(ok.error());
    if (auto ok = linear(layer.down, ".output.dense"); !ok) return std::unexpected(ok.error());
    return layer;
}

// GELU in its exact erf form, where 0.70710677 is 1/√2. An input of 1 gives 0.5 · (1 + 0.6827),
// about 0.841.
mx::array geluExact(const mx::array& m) { return m * 0.5f * (1.0f + mx::erf(m * 0.70710677f)); }

}  // namespace

base::Result<mx::array> ownWeight(const weight_map::WeightMap& weights, std::string_view name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) {
        base::logging::err("[nsfw] MISSING WEIGHT: {}", name);
        return base::fail("MissingNsfwWeight", std::string(name));
    }
    // Copying an MLX array shares its data, so the handle costs no tensor copy and stays valid
    // after the map is gone.
    return *found;
}

base::Result<Geometry> geometryFromWeights(const weight_map::WeightMap& weights) {
    auto patch = ownWeight(weights, "vit.embeddings.patch_embeddings.projection.weight");
    if (!patch) return std::unexpected(patch.error());
    auto positions = ownWeight(weights, "vit.embeddings.position_embeddings");
    if (!positions) return std::unexpected(positions.error());
    auto intermediate = ownWeight(weights, "vit.encoder.layer.0.intermediate.dense.weight");
    if (!intermediate) return std::unexpected(intermediate.error());
    auto bad = [](std::string why) { return base::fail("BadNsfwCheckpoint", std::move(why)); };
    // The rank is tested first, since the shape reads after it need four axes.
    if (patch->ndim() != 4 || patch->shape(1) != 3 || patch->shape(2) != patch->shape(3) || patch->shape(2) < 1)
        return bad("patch convolution is not [hidden, 3, p, p]");
    Geometry g;
    g.hidden = patch->shape(0);
    g.patchSize = patch->shape(2);
    // With 64 units per head, a hidden size of 768 gives 12 heads. A remainder would leave units
    // that belong to no head.
    if (g.hidden < 64 || g.hidden % 64 != 0) return bad("hidden size is not a multiple of 64");
    g.heads = g.hidden / 64;
    if (positions->ndim() != 3 || positions->shape(2) != g.hidden || positions->shape(1) < 2)
        return bad("position table is not [1, tokens, hidden]");
    // One position belongs to the class token and the rest must form a square. 197 positions leave
    // 196, so the side is 14, and patches of 16 pixels give an input of 224. Rounding absorbs
    // error in the square root, and the check below rejects counts that are not square.
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(positions->shape(1) - 1))));
    if (side * side != positions->shape(1) - 1) return bad("position table holds no square of patches");
    g.imageSize = side * g.patchSize;
    if (intermediate->ndim() != 2 || intermediate->shape(1) != g.hidden) return bad("MLP is not [width, hidden]");
    g.intermediate = intermediate->shape(0);
    // Makes a checkpoint without layer 0 fail with the missing name instead of yielding zero
    // layers.
    if (auto first = ownWeight(weights, "vit.encoder.layer.0.layernorm_before.weight"); !first)
        return std::unexpected(first.error());
    g.layers = 0;
    // Uses find rather than ownWeight, so reaching the end of the layers logs no missing weight.
    // Counting stops at the first gap in the numbering.
    while (weights.find("vit.encoder.layer." + std::to_string(g.layers) + ".layernorm_before.weight") != nullptr)
        ++g.layers;
    return g;
}

base::Result<LayerNormW> LayerNormW::load(const weight_map::WeightMap& weights, std::string_view prefix) {
    auto weight = ownWeight(weights, std::string(prefix) + ".weight");
    if (!weight) return std::unexpected(weight.error());
    auto bias = ownWeight(weights, std::string(prefix) + ".bias");
    if (!bias) return std::unexpected(bias.error());
    return LayerNormW{*weight, *bias};
}

base::Result<Linear> Linear::load(const weight_map::WeightMap& weights, std::string_view prefix) {
    auto weight = ownWeight(weights, std::string(prefix) + ".weight");
    if (!weight) return std::unexpected(weight.error());
    auto bias = ownWeight(weights, std::string(prefix) + ".bias");
    if (!bias) return std::unexpected(bias.error());
    // The checkpoint keeps the weight as [out, in]; forward multiplies x from the left and needs
    // [in, out]. Copying and evaluating it here does the transposition once, not on each call.
    mx::array transposed = mx::contiguous(mx::astype(mx::transpose(*weight, {1, 0}), mx::float32));
    transposed.eval();
    return Linear{transposed, mx::astype(*bias, mx::float32)};
}

// addmm computes bias + x · weight in one operation.
mx::array Linear::forward(const mx::array& x) const { return mx::addmm(bias, x, weight); }

base::Result<Classifier> Classifier::load(const weight_map::WeightMap& weights, const Geometry& geometry) {
    Classifier c;
    c.geometry_ = geometry;
    auto patch = ownWeight(weights, "vit.embeddings.patch_embeddings.projection.weight");
    if (!patch) return std::unexpected(patch.error());
    // MLX convolutions are channels-last, so [hidden, 3, p, p] becomes [hidden, p, p, 3]. classify
    // transposes its input to match.
    c.patchWeight = mx::contiguous(mx::astype(mx::transpose(*patch, {0, 2, 3, 1}), mx::float32));
    auto patchBias = ownWeight(weights, "vit.embeddings.patch_embeddings.projection.bias");
    if (!patchBias) return std::unexpected(patchBias.error());
    c.patchBias = mx::astype(*patchBias, mx::float32);
    auto cls = ownWeight(weights, "vit.embeddings.cls_token");
    if (!cls) return std::unexpected(cls.error());
    c.classToken = mx::astype(*cls, mx::float32);
    auto positions = ownWeight(weights, "vit.embeddings.position_embeddings");
    if (!positions) return std::unexpected(positions.error());
    c.positions = mx::astype(*positions, mx::float32);
    for (int i = 0; i < geometry.layers; ++i) {
        auto layer = loadLayer(weights, i);
        if (!layer) return std::unexpected(layer.error());
        c.layers_.push_back(std::move(*layer));
    }
    auto final = LayerNormW::load(weights, "vit.layernorm");
    if (!final) return std::unexpected(final.error());
    c.final_ = std::move(*final);
    auto head = Linear::load(weights, "classifier");
    if (!head) return std::unexpected(head.error());
    c.head_ = std::move(*head);
    // These tensors are still lazy here, while the linear weights were evaluated in Linear::load.
    mx::eval({c.patchWeight, c.patchBias, c.classToken, c.positions});
    return c;
}

// Expects a batch of 1 and exactly tokens() positions. With the default geometry (1, 197, 768)
// becomes (1, 197, 12, 64), then (1, 12, 197, 64), so that attention runs separately in each head.
mx::array Classifier::splitHeads(const mx::array& x) const {
    const Geometry& g = geometry_;
    return mx::swapaxes(mx::reshape(x, {1, g.tokens(), g.heads, g.headDim()}), 1, 2);
}

std::vector<float> Classifier::preprocess(const float* px, int height, int width) const {
    const int size = geometry_.imageSize;
    const std::size_t plane = static_cast<std::size_t>(size) * size;
    std::vector<float> out(plane * 3);
    // The two source indices that one output position blends, and the weight of the second.
    struct Tap {
        int i0, i1;
        float f;
    };
    // Sample positions are the same for every row, column and channel, so they are worked out once
    // per axis.
    auto taps = [size](int source) {
        std::vector<Tap> t(static_cast<std::size_t>(size));
        const float scale = static_cast<float>(source) / static_cast<float>(size);
        for (int o = 0; o < size; ++o) {
            // Pixel centres are aligned: shrinking 448 to 224 puts output 0 at 0.5, halfway
            // between sources 0 and 1. When enlarging, the first positions fall below zero and are
            // clamped to the edge.
            float s = std::max(scale * (static_cast<float>(o) + 0.5f) - 0.5f, 0.0f);
            int i0 = std::min(static_cast<int>(std::floor(s)), source - 1);
            // At the last source pixel both indices are equal, so the blend returns that pixel
            // whatever the weight.
            t[o] = {i0, i0 < source - 1 ? i0 + 1 : source - 1, s - std::floor(s)};
        }
        return t;
    };
    const auto rows = taps(height), cols = taps(width);
    const std::size_t sourcePlane = static_cast<std::size_t>(height) * width;
    for (int c = 0; c < 3; ++c) {
        const float* src = px + c * sourcePlane;
        for (int y = 0; y < size; ++y) {
            const Tap& r = rows[y];
            const float* row0 = src + static_cast<std::size_t>(r.i0) * width;
            const float* row1 = src + static_cast<std::size_t>(r.i1) * width;
            for (int x = 0; x < size; ++x) {
                const Tap& k = cols[x];
                // Blends along the row in both source rows first, then between the two results.
                float top = row0[k.i0] + (row0[k.i1] - row0[k.i0]) * k.f;
                float bottom = row1[k.i0] + (row1[k.i1] - row1[k.i0]) * k.f;
                float v = top + (bottom - top) * r.f;
                out[c * plane + static_cast<std::size_t>(y) * size + x] = 2.0f * v - 1.0f;
            }
        }
    }
    return out;
}

base::Result<float> Classifier::classify(const mx::array& image) const {
    if (image.dtype() != mx::float32 || image.ndim() != 4 || image.shape(0) < 1 || image.shape(1) != 3 ||
        image.shape(2) < 1 || image.shape(3) < 1)
        return base::fail("NoData");
    const Geometry& g = geometry_;
    // The image may be a view with other strides. preprocess walks a raw pointer, so it needs
    // evaluated, row-major data; the first image then starts at offset 0.
    mx::array source = mx::contiguous(image);
    source.eval();
    std::vector<float> planes = preprocess(source.data<float>(), image.shape(2), image.shape(3));

    mx::array input(planes.data(), {1, 3, g.imageSize, g.imageSize});
    // The stride equals the patch size, so each patch is seen once and yields one vector of hidden
    // values.
    mx::array patches = mx::conv2d(mx::transpose(input, {0, 2, 3, 1}), patchWeight, {g.patchSize, g.patchSize});
    const int n = g.patchesPerSide() * g.patchesPerSide();
    mx::array x = mx::reshape(patches, {1, n, g.hidden}) + patchBias;
    // The class token goes first, which the slice after the last layer relies on. Positions are
    // added after joining because their table has a row for it too.
    x = mx::concatenate({classToken, x}, 1) + positions;

    // The usual attention scaling by the root of the head width: 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(g.headDim()));
    for (const EncoderLayer& layer : layers_) {
        // Normalisation feeds only the branch; the sum below adds to the unnormalised x.
        mx::array h = mx::fast::layer_norm(x, layer.before.weight, layer.before.bias, g.layerNormEps);
        mx::array q = splitHeads(layer.query.forward(h));
        mx::array k = splitHeads(layer.key.forward(h));
        mx::array v = splitHeads(layer.value.forward(h));
        mx::array attention = mx::fast::scaled_dot_product_attention(q, k, v, scale);
        // The head axis must move back behind the tokens before the reshape, or values of
        // different tokens would be mixed.
        attention = mx::reshape(mx::swapaxes(attention, 1, 2), {1, g.tokens(), g.hidden});
        x = x + layer.output.forward(attention);
        h = mx::fast::layer_norm(x, layer.after.weight, layer.after.bias, g.layerNormEps);
        x = x + layer.down.forward(geluExact(layer.intermediate.forward(h)));
    }
    x = mx::fast::layer_norm(x, final_.weight, final_.bias, g.layerNormEps);
    mx::array token = mx::reshape(mx::slice(x, {0, 0, 0}, {1, 1, g.hidden}), {1, g.hidden});
    mx::array probabilities = mx::softmax(head_.forward(token), -1, true);
    probabilities.eval();
    // The row holds one probability per class and is evaluated before its data is read. The head
    // must have at least two outputs for index 1 to exist.
    return probabilities.data<float>()[1];
}

}  // namespace nsfw
