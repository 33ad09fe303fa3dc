/*
 * Turns caption and lyric tokens into the one condition sequence that the transformer attends to,
 * and supplies the layer primitives that both networks are built from. qwenForward gives
 * contextual caption states, while qwenEmbedLookup gives plain lyric embeddings; encodeCondition
 * joins the two with a timbre token. Weights are resolved by name at each call through getW and
 * lin, and the references belong to the map, which must outlive them. Array operations are lazy,
 * so the layer loops force their results as they go.
 */
#include "audio/acestep_encoders.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logger.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/step_failure.h"

namespace acestep {
namespace {

std::string joined(std::string_view prefix, std::string_view suffix) {
    std::string name;
    name.reserve(prefix.size() + suffix.size());
    name.append(prefix).append(suffix);
    return name;
}

std::string layerPrefix(std::string_view prefix, std::uint32_t layer) {
    return joined(prefix, ".layers." + std::to_string(layer));
}

}  // namespace

const mx::array& getW(const weight_map::WeightMap& weights, std::string_view name) {
    if (const mx::array* found = weights.find(name)) return *found;
    base::logging::err("[acestep] MISSING WEIGHT: {}", name);
    throw transformer::StepFailure{base::Error{"MissingAceStepWeight", std::string(name)}};
}

QuantLayout quantLayout(std::int64_t k, std::int64_t packedColumns, std::int64_t scaleColumns) {
    if (k <= 0 || packedColumns <= 0 || scaleColumns <= 0)
        throw std::invalid_argument("a quantized linear layer with an empty axis");
    // Both values come from shapes alone, so layers of different precision can share a pack. With
    // k = 2048, 256 packed columns and 32 scale columns, this gives 256 · 32 / 2048 = 4 bits and
    // 2048 / 32 = 64 per group.
    return {static_cast<int>(packedColumns * 32 / k), static_cast<int>(k / scaleColumns)};
}

mx::array lin(const weight_map::WeightMap& weights, const mx::array& x, std::string_view prefix) {
    const mx::array& weight = getW(weights, joined(prefix, ".weight"));
    mx::array y;
    // The presence of scales selects the quantized path. k is taken from x there, because the
    // packed weight's last axis counts 32-bit words rather than input features.
    if (const mx::array* scales = weights.find(joined(prefix, ".scales"))) {
        const mx::array& biases = getW(weights, joined(prefix, ".biases"));
        const QuantLayout q = quantLayout(x.shape(-1), weight.shape(-1), scales->shape(-1));
        y = mx::quantized_matmul(x, weight, *scales, biases, true, q.groupSize, q.bits, "affine");
    } else {
        // The dense weight is stored [out, in], so it is transposed for the product; the quantized
        // call gets the same effect from its true argument.
        y = mx::matmul(x, mx::transpose(weight));
    }
    if (const mx::array* bias = weights.find(joined(prefix, ".bias"))) y = mx::add(y, *bias);
    return y;
}

mx::array splitHeads(const mx::array& x, int heads, int headDim) {
    // A head is a consecutive run of headDim channels, so the reshape has to come first; reshaping
    // straight to [1, heads, L, headDim] would mix time steps.
    return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, headDim}), {0, 2, 1, 3});
}

mx::array mergeHeads(const mx::array& x) {
    // Transposing first puts the heads of one time step side by side again. The sizes are read
    // from x before the transpose, hence axis 2 for time.
    return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), x.shape(1) * x.shape(3)});
}

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

mx::array rmsNorm(const weight_map::WeightMap& weights, const mx::array& x, std::string_view name, float eps) {
    return mx::fast::rms_norm(x, getW(weights, name), eps);
}

mx::array slidingBandMask(int length, int window) {
    // Distances are taken in float32, as bfloat16 holds consecutive integers exactly only up to
    // 256. With length 4 and window 1, row 0 becomes 0, 0, −1e9, −1e9; added to the attention
    // scores, −1e9 leaves a softmax weight of practically zero.
    const mx::array positions = mx::arange(0.0, static_cast<double>(length), 1.0, mx::float32);
    const mx::array distance =
        mx::abs(mx::subtract(mx::reshape(positions, {length, 1}), mx::reshape(positions, {1, length})));
    const mx::array mask = mx::where(mx::less_equal(distance, static_cast<float>(window)), mx::array(0.0f),
                                     mx::array(-1e9f));
    return mx::astype(mx::reshape(mask, {1, 1, length, length}), mx::bfloat16);
}

mx::array qwenEmbedLookup(const weight_map::WeightMap& textEncoder, std::span<const std::uint32_t> ids) {
    const mx::array& table = getW(textEncoder, "embed_tokens.weight");
    std::vector<std::int32_t> rows(ids.begin(), ids.end());
    const int n = static_cast<int>(rows.size());
    // Ids must be below the table's row count, since mx::take does no bounds check.
    const mx::array index(rows, {n});
    return mx::reshape(mx::take(table, index, 0), {1, n, table.shape(-1)});
}

mx::array encoderLayer(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& h,
                       const BlockShape& shape, const std::optional<mx::array>& mask) {
    auto name = [&](std::string_view suffix) { return joined(prefix, suffix); };
    const mx::array a = rmsNorm(weights, h, name(".input_layernorm.weight"), shape.eps);
    mx::array q = splitHeads(lin(weights, a, name(".self_attn.q_proj")), shape.heads, shape.headDim);
    mx::array k = splitHeads(lin(weights, a, name(".self_attn.k_proj")), shape.kvHeads, shape.headDim);
    const mx::array v = splitHeads(lin(weights, a, name(".self_attn.v_proj")), shape.kvHeads, shape.headDim);
    q = rmsNorm(weights, q, name(".self_attn.q_norm.weight"), shape.eps);
    k = rmsNorm(weights, k, name(".self_attn.k_norm.weight"), shape.eps);
    q = mx::fast::rope(q, shape.headDim, false, shape.ropeTheta, 1.0f, 0);
    k = mx::fast::rope(k, shape.headDim, false, shape.ropeTheta, 1.0f, 0);
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.headDim));
    // The two ways of masking are not combined: qwenForward asks for causal without an array,
    // encoderStack passes an array with causal off.
    const mx::array attention =
        mx::fast::scaled_dot_product_attention(q, k, v, scale, shape.causal ? "causal" : "", mask);
    const mx::array h1 = mx::add(h, lin(weights, mergeHeads(attention), name(".self_attn.o_proj")));
    const mx::array b = rmsNorm(weights, h1, name(".post_attention_layernorm.weight"), shape.eps);
    const mx::array gated = mx::multiply(silu(lin(weights, b, name(".mlp.gate_proj"))), lin(weights, b, name(".mlp.up_proj")));
    return mx::add(h1, lin(weights, gated, name(".mlp.down_proj")));
}

mx::array qwenForward(const weight_map::WeightMap& textEncoder, const Config& config,
                      std::span<const std::uint32_t> ids) {
    // Heads and head width come from the config, but the rotary base and the norm epsilon are
    // fixed here; the final norm below repeats the same 1e-6.
    const BlockShape shape{static_cast<int>(config.textHeads), static_cast<int>(config.textKvHeads),
                           static_cast<int>(config.textHeadDim), 1'000'000.0f, 1e-6f, true};
    mx::array h = qwenEmbedLookup(textEncoder, ids);
    for (std::uint32_t i = 0; i < config.textLayers; ++i) {
        h = encoderLayer(textEncoder, "layers." + std::to_string(i), h, shape, std::nullopt);
        // Evaluating here limits the pending graph, and the intermediates it holds, to one layer.
        h.eval();
    }
    return rmsNorm(textEncoder, h, "norm.weight", 1e-6f);
}

// Shared by encoderStack and ditForward, so a change here alters the attention pattern of both.
bool layerIsBanded(std::uint32_t layer) { return layer % 2 == 0; }

mx::array encoderStack(const weight_map::WeightMap& weights, const Config& config, std::string_view prefix,
                       const mx::array& x, std::uint32_t layers) {
    const BlockShape shape{static_cast<int>(config.encHeads), static_cast<int>(config.encKvHeads),
                           static_cast<int>(config.headDim), config.ropeTheta, config.rmsEps, false};
    // Sized by x's time length and built once, then reused by the banded layers.
    const mx::array band = slidingBandMask(x.shape(1), static_cast<int>(config.slidingWindow));
    mx::array h = x;
    for (std::uint32_t i = 0; i < layers; ++i) {
        h = encoderLayer(weights, layerPrefix(prefix, i), h, shape,
                         layerIsBanded(i) ? std::optional<mx::array>(band) : std::nullopt);
        h.eval();
    }
    return rmsNorm(weights, h, joined(prefix, ".norm.weight"), config.rmsEps);
}

mx::array silenceSlice(const weight_map::WeightMap& weights, int frames) {
    const mx::array& latent = getW(weights, "silence_latent");
    const int length = latent.shape(1), channels = latent.shape(2);
    if (frames <= length) return mx::slice(latent, {0, 0, 0}, {1, frames, channels});
    std::vector<mx::array> parts{latent};
    // Each pass appends a whole copy or whatever is still lacking. For a length of 750 and 2000
    // frames the parts are 750, 750 and 500. Body and increment compute the same size, because
    // have changes only after both have read it.
    for (int have = length; have < frames; have += std::min(length, frames - have))
        parts.push_back(mx::slice(latent, {0, 0, 0}, {1, std::min(length, frames - have), channels}));
    return mx::concatenate(parts, 1);
}

mx::array encodeCondition(const weight_map::WeightMap& weights, const Config& config, const mx::array& textHidden,
                          const mx::array& lyricEmbeddings) {
    // The timbre reference is silence, so the timbre token depends on the weights and config but
    // not on the request.
    const mx::array reference = silenceSlice(weights, static_cast<int>(config.timbreFrames));
    // Caption states are only projected, having already been through the text encoder; the lyric
    // embeddings still need a stack of their own.
    const mx::array textProjected = lin(weights, textHidden, "encoder.text_projector");
    const mx::array lyric =
        encoderStack(weights, config, "encoder.lyric_encoder",
                     lin(weights, lyricEmbeddings, "encoder.lyric_encoder.embed_tokens"), config.lyricLayers);
    const mx::array& special = getW(weights, "encoder.timbre_encoder.special_token");
    const mx::array timbreIn =
        mx::concatenate({mx::reshape(special, {1, 1, -1}), lin(weights, reference, "encoder.timbre_encoder.embed_tokens")}, 1);
    const mx::array timbre = encoderStack(weights, config, "encoder.timbre_encoder", timbreIn, config.timbreLayers);
    // Position 0 is the special token, which has gathered the reference through attention; the
    // other positions are dropped.
    const mx::array timbreToken = mx::slice(timbre, {0, 0, 0}, {1, 1, timbre.shape(2)});
    // Joined along time, so the three parts must agree in channel width.
    return mx::concatenate({lyric, timbreToken, textProjected}, 1);
}

}  // namespace acestep
