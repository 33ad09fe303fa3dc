/*
 * Encodes a batch of channels-last pixels as a sequence of patch features. The encoder checks the
 * shape before any array work, cuts the picture into patches with a convolution, flattens the grid
 * row by row and passes it through the layers in order. The rotary table is built once at
 * construction; each call gathers the rows for its own grid and hands the same cosine and sine
 * pair to every layer. Submodules are fetched by the string keys they were registered under, so
 * constructors and call operators must agree on key and type. A call is const yet replaces the
 * encoder's checkpoint record.
 */
#include "encoders/pixtral_vision_encoder.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/error_names.h"
#include "base/switches.h"
#include "encoders/vision_diagnostics.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "text_towers/rms_norm.h"

namespace pixtral_vision_encoder {
namespace {

base::Error decodingError(const std::string& text) { return {base::errors::kDecodingError, text}; }
base::Error invalidInput(const std::string& text) { return {"invalidInput", "Pixtral vision encoder: " + text}; }

// Throws a JSON exception both for an absent key and for a value of the wrong type, which lets
// fromJson handle either in one catch block.
template <class T>
void read(const nlohmann::json& json, const char* key, T& field) {
    field = json.at(key).get<T>();
}

int dim(std::int64_t v) { return static_cast<int>(v); }

// The function-local static takes its starting value from the switches at the first call, with
// thread-safe initialisation. Being atomic, the flag can be changed while another thread is
// encoding.
std::atomic<bool>& debugFlag() {
    static std::atomic<bool> flag(base::switches().vlm_debug);
    return flag;
}

void logArray(const char* step, const mx::array& x) {
    const auto stats = vision_diagnostics::statsOf(x);
    vision_diagnostics::line(std::string("[VisionEnc] After ") + step + ": shape=" + vision_diagnostics::shape(x) +
                             ", mean=" + vision_diagnostics::number(stats.mean) +
                             ", std=" + vision_diagnostics::number(stats.std));
}

void logLayer(int i, const mx::array& x) {
    const auto stats = vision_diagnostics::statsOf(x);
    // snprintf cuts an overlong line to the buffer instead of writing past it.
    char text[96];
    std::snprintf(text, sizeof text, "[VisionEnc] Layer %2d: std=%.4f, max_abs=%.4f", i, stats.std, stats.maxAbs);
    vision_diagnostics::line(text);
}

mx::array linear(const mx::nn::Module& m, const char* key, const mx::array& x) {
    return m.child_as<mx::nn::Linear>(key)(x);
}

mx::array norm(const mx::nn::Module& m, const char* key, const mx::array& x) {
    return m.child_as<rms_norm::RMSNorm>(key)(x);
}

}  // namespace

const PixtralVisionConfig PixtralVisionConfig::mistralSmall{};

base::Result<PixtralVisionConfig> PixtralVisionConfig::fromJson(const nlohmann::json& json) {
    try {
        PixtralVisionConfig c;
        read(json, "hiddenSize", c.hiddenSize);
        read(json, "intermediateSize", c.intermediateSize);
        read(json, "numHiddenLayers", c.numHiddenLayers);
        read(json, "numAttentionHeads", c.numAttentionHeads);
        read(json, "headDim", c.headDim);
        read(json, "patchSize", c.patchSize);
        read(json, "imageSize", c.imageSize);
        read(json, "numChannels", c.numChannels);
        read(json, "hiddenAct", c.hiddenAct);
        read(json, "ropeTheta", c.ropeTheta);
        read(json, "attentionDropout", c.attentionDropout);
        read(json, "normEps", c.normEps);
        return c;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(decodingError(e.what()));
    }
}

nlohmann::ordered_json PixtralVisionConfig::toJson() const {
    // Each inner pair starts with a string, so the JSON library builds an object from the list,
    // not an array of arrays. The ordered type keeps the keys in this sequence.
    return {{"hiddenSize", hiddenSize},     {"intermediateSize", intermediateSize},
            {"numHiddenLayers", numHiddenLayers}, {"numAttentionHeads", numAttentionHeads},
            {"headDim", headDim},           {"patchSize", patchSize},
            {"imageSize", imageSize},       {"numChannels", numChannels},
            {"hiddenAct", hiddenAct},       {"ropeTheta", ropeTheta},
            {"attentionDropout", attentionDropout}, {"normEps", normEps}};
}

// The header dimension must be a multiple of 4 for the quarters to fill a row. With headDim 8 and
// theta 10000 the frequencies are 1, 0.1, 0.01 and 0.001; fh gets 1 and 0.01, fw gets 0.1 and
// 0.001. Row 2, column 3 then holds 2, 0.02, 0.3, 0.003, and the same four again. The empty array
// is a placeholder until the table is filled.
PixtralRoPE::PixtralRoPE(int headDim, float ropeTheta, int maxPatchesPerSide) : table_(mx::zeros({0})) {
    const int half = headDim / 2, quarter = headDim / 4, m = maxPatchesPerSide;
    std::vector<float> fh, fw;
    for (int k = 0; k < half; ++k) {
        const float f = 1.0f / std::pow(ropeTheta, static_cast<float>(2 * k) / static_cast<float>(headDim));
        (k % 2 == 0 ? fh : fw).push_back(f);
    }
    // The cast comes first so that the product is formed in size_t. The default configuration
    // gives 110 x 110 x 64 = 774400 floats.
    std::vector<float> table(static_cast<std::size_t>(m) * m * headDim);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) {
            float* row = table.data() + (static_cast<std::size_t>(r) * m + c) * headDim;
            for (int q = 0; q < quarter; ++q) {
                // The copy half a row further on is required by rotateHalf, which pairs channel i
                // with channel i + half: both members of a pair must turn by the same angle.
                row[q] = row[q + half] = static_cast<float>(r) * fh[q];
                row[quarter + q] = row[quarter + q + half] = static_cast<float>(c) * fw[q];
            }
        }
    table_ = mx::array(table, {m * m, headDim});
}

std::pair<mx::array, mx::array> PixtralRoPE::operator()(const mx::array& x, const mx::array& positionIds) const {
    const mx::array angles = mx::take(table_, positionIds, 0);
    // Cosine and sine are taken at the table's float32 precision and converted afterwards, so a
    // lower-precision x does not coarsen the angles. Nothing but the type of x is used.
    return {mx::astype(mx::cos(angles), x.dtype()), mx::astype(mx::sin(angles), x.dtype())};
}

// maxWidth must be the side of the rotary table, not the width of the grid. For a side of 110, a 2
// x 3 grid gives 0, 1, 2, 110, 111, 112; with a stride of 3, the first patch of the second row
// would get id 3 and be read as row 0, column 3.
mx::array positionIdsInMeshgrid(int height, int width, int maxWidth) {
    std::vector<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(height) * width);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) ids.push_back(r * maxWidth + c);
    return mx::array(ids, {height * width});
}

mx::array rotateHalf(const mx::array& x) {
    const std::vector<mx::array> halves = mx::split(x, 2, -1);
    return mx::concatenate({mx::negative(halves[1]), halves[0]}, -1);
}

PixtralAttention::PixtralAttention(const PixtralVisionConfig& c)
    : numHeads_(dim(c.numAttentionHeads)),
      headDim_(dim(c.headDim)),
      scale_(1.0f / std::sqrt(static_cast<float>(c.headDim))) {
    // inner need not equal the hidden size; o_proj maps it back. In the default configuration both
    // are 1024 (16 heads of 64).
    const int inner = numHeads_ * headDim_, hidden = dim(c.hiddenSize);
    register_child("q_proj", std::make_shared<mx::nn::Linear>(hidden, inner, false));
    register_child("k_proj", std::make_shared<mx::nn::Linear>(hidden, inner, false));
    register_child("v_proj", std::make_shared<mx::nn::Linear>(hidden, inner, false));
    register_child("o_proj", std::make_shared<mx::nn::Linear>(inner, hidden, false));
}

mx::array PixtralAttention::operator()(const mx::array& x, const std::pair<mx::array, mx::array>& rope) const {
    const int b = x.shape(0), l = x.shape(1);
    // Splits a projection into heads and moves the head axis ahead of the patches, [B, L, inner]
    // to [B, heads, L, headDim], so that attention runs over patches within each head.
    auto heads = [&](const char* key) {
        return mx::transpose(mx::reshape(linear(*this, key, x), {b, l, numHeads_, headDim_}), {0, 2, 1, 3});
    };
    // The pair becomes [1, L, headDim] and broadcasts over batch and heads, so the images of a
    // batch share one patch grid.
    const mx::array cos = mx::expand_dims(rope.first, 0), sin = mx::expand_dims(rope.second, 0);
    // For a channel pair (a, b) this gives (a cos - b sin, b cos + a sin), a plain rotation that
    // keeps the pair's length.
    auto rotate = [&](const mx::array& t) { return mx::add(mx::multiply(t, cos), mx::multiply(rotateHalf(t), sin)); };
    // Values stay unrotated: position influences the attention weights but not the content being
    // mixed.
    const mx::array q = rotate(heads("q_proj")), k = rotate(heads("k_proj")), v = heads("v_proj");
    const mx::array out = mx::fast::scaled_dot_product_attention(q, k, v, scale_);
    // The head axis must move back behind the patches before the reshape, otherwise values of
    // different patches would be joined into one vector.
    return linear(*this, "o_proj", mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, numHeads_ * headDim_}));
}

PixtralMLP::PixtralMLP(const PixtralVisionConfig& c) {
    const int hidden = dim(c.hiddenSize), inner = dim(c.intermediateSize);
    register_child("gate_proj", std::make_shared<mx::nn::Linear>(hidden, inner, false));
    register_child("up_proj", std::make_shared<mx::nn::Linear>(hidden, inner, false));
    register_child("down_proj", std::make_shared<mx::nn::Linear>(inner, hidden, false));
}

mx::array PixtralMLP::operator()(const mx::array& x) const {
    return linear(*this, "down_proj",
                  mx::multiply(mx::nn::silu(linear(*this, "gate_proj", x)), linear(*this, "up_proj", x)));
}

PixtralTransformerLayer::PixtralTransformerLayer(const PixtralVisionConfig& c) {
    register_child("attention", std::make_shared<PixtralAttention>(c));
    register_child("feed_forward", std::make_shared<PixtralMLP>(c));
    register_child("attention_norm", std::make_shared<rms_norm::RMSNorm>(dim(c.hiddenSize), c.normEps));
    register_child("ffn_norm", std::make_shared<rms_norm::RMSNorm>(dim(c.hiddenSize), c.normEps));
}

mx::array PixtralTransformerLayer::operator()(const mx::array& x, const std::pair<mx::array, mx::array>& rope) const {
    // The norm applies to the input of the branch while the sum takes x itself, so an unnormalised
    // path runs through the whole stack. The feed-forward step below starts from h and so already
    // sees the attention result.
    const mx::array h = mx::add(x, child_as<PixtralAttention>("attention")(norm(*this, "attention_norm", x), rope));
    return mx::add(h, child_as<PixtralMLP>("feed_forward")(norm(*this, "ffn_norm", h)));
}

VisionTransformer::VisionTransformer(const PixtralVisionConfig& c) {
    std::vector<std::shared_ptr<mx::nn::Module>> layers;
    for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<PixtralTransformerLayer>(c));
    register_list("layers", std::move(layers));
}

// The unchecked cast holds because the constructor puts nothing but PixtralTransformerLayer into
// the list. i must lie in 0 to numHiddenLayers - 1.
const PixtralTransformerLayer& VisionTransformer::layer(int i) const {
    return static_cast<const PixtralTransformerLayer&>(*child_list("layers")[static_cast<std::size_t>(i)]);
}

VisionEncoder::VisionEncoder(const PixtralVisionConfig& c)
    : config_(c), rope_(dim(c.headDim), c.ropeTheta, c.maxPatchesPerSide()) {
    const int hidden = dim(c.hiddenSize), p = dim(c.patchSize);
    // Kernel and stride are both the patch size with no padding, so patches neither overlap nor
    // leave gaps, and each yields one hidden-size vector.
    register_child("patch_conv", std::make_shared<mx::nn::Conv2d>(dim(c.numChannels), hidden, p, p, 0, false));
    register_child("ln_pre", std::make_shared<rms_norm::RMSNorm>(hidden, c.normEps));
    register_child("transformer", std::make_shared<VisionTransformer>(c));
}

// Takes the height first and checks nothing. For sizes the encoder accepts, the result matches its
// output: 1036 x 1540 gives 74 x 110, or 8140 patches.
OutputInfo VisionEncoder::getOutputInfo(int imageHeight, int imageWidth) const {
    const int h = imageHeight / dim(config_.patchSize), w = imageWidth / dim(config_.patchSize);
    return {h * w, h, w};
}

base::Result<void> VisionEncoder::checkInput(const mx::array& pixels) const {
    const int p = dim(config_.patchSize), m = config_.maxPatchesPerSide();
    // The rank is tested first because reading axis 3 needs four axes.
    if (pixels.ndim() != 4 || pixels.shape(3) != config_.numChannels)
        return std::unexpected(invalidInput("pixels must be [batch, height, width, " +
                                            std::to_string(config_.numChannels) + "]"));
    // Zero is a multiple of any patch size and passes the remainder tests, hence the separate
    // comparisons.
    if (pixels.shape(1) % p != 0 || pixels.shape(2) % p != 0 || pixels.shape(1) == 0 || pixels.shape(2) == 0)
        return std::unexpected(invalidInput("the sides must be whole patches of " + std::to_string(p)));
    // Ids are row times m plus column, so a column past the limit would silently take another
    // position's angles: with m = 110, row 0, column 110 has the same id as row 1, column 0. A row
    // past it would lie outside the table.
    if (pixels.shape(1) / p > m || pixels.shape(2) / p > m)
        return std::unexpected(invalidInput("more than " + std::to_string(m) + " patches per side"));
    return {};
}

base::Result<mx::array> VisionEncoder::operator()(const mx::array& pixels) const {
    if (auto valid = checkInput(pixels); !valid) return std::unexpected(valid.error());
    const bool debug = visionDebug();
    const mx::array patches = child_as<mx::nn::Conv2d>("patch_conv")(pixels);
    if (debug) logArray("patch_conv", patches);
    const int b = patches.shape(0), h = patches.shape(1), w = patches.shape(2), hidden = patches.shape(3);
    // The reshape runs row by row, the same order in which positionIdsInMeshgrid lists its ids, so
    // each patch meets its own angles.
    mx::array x = norm(*this, "ln_pre", mx::reshape(patches, {b, h * w, hidden}));
    if (debug) logArray("ln_pre", x);
    const auto rope = rope_(x, positionIdsInMeshgrid(h, w, config_.maxPatchesPerSide()));
    const auto& transformer = child_as<VisionTransformer>("transformer");
    // Clears the record of the previous call. Input rejected above leaves that record in place.
    checkpoints_ = {};
    for (int i = 0; i < dim(config_.numHiddenLayers); ++i) {
        x = transformer.layer(i)(x, rope);
        if (debug && (i % 5 == 0 || i > 20)) logLayer(i, x);
        // The layer is passed here counted from one, whereas the log line counts from zero.
        text_encoder_memory_config::afterLayer(memoryConfig, i + 1, x, false, checkpoints_);
    }
    // The last layer's output is returned as it is, with no closing norm.
    return x;
}

bool visionDebug() { return debugFlag().load(); }
void setVisionDebug(bool on) { debugFlag().store(on); }

VisionModel::VisionModel(const PixtralVisionConfig& config) {
    register_child("vision_model", std::make_shared<VisionEncoder>(config));
}

}  // namespace pixtral_vision_encoder
