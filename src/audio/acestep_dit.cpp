/*
 * Predicts the velocity that the sampler integrates, from a noisy latent and a precomputed
 * condition. crossKeysValues runs once per condition and its result is handed to ditForward at
 * each time step, since nothing in it depends on t. ditForward turns t into modulation tables
 * through timestepEmbed, folds frames into patches, sends them through ditLayer one layer after
 * another and unfolds them to the original frame count. No state is kept between calls.
 */
#include "audio/acestep_dit.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/acestep_encoders.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace acestep {
namespace {

// Shift, scale and gate for self-attention (rows 0 to 2), then the same three for the feed-forward
// block (rows 3 to 5).
constexpr int kModulationRows = 6;

std::string layerName(std::uint32_t layer, std::string_view suffix) {
    return "decoder.layers." + std::to_string(layer) + std::string(suffix);
}

// Row r of a modulation table m [1, rows, H].
mx::array row(const mx::array& m, int r) { return mx::slice(m, {0, r, 0}, {1, r + 1, m.shape(2)}); }

// Scale is an offset from 1, so zero shift and scale leave the normed activations unchanged.
mx::array modulate(const mx::array& normed, const mx::array& shift, const mx::array& scale) {
    return mx::add(mx::multiply(normed, mx::add(scale, 1.0f)), shift);
}

mx::array ditLayer(const weight_map::WeightMap& w, const Config& c, std::uint32_t i, const mx::array& h,
                   const mx::array& tproj, const std::optional<mx::array>& mask, const mx::array& keys,
                   const mx::array& values) {
    auto name = [i](std::string_view suffix) { return layerName(i, suffix); };
    const int heads = static_cast<int>(c.ditHeads), kvHeads = static_cast<int>(c.ditKvHeads);
    const int headDim = static_cast<int>(c.headDim);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    // The sum is [1, 6, H]; row() keeps the middle axis at length 1, so that each row broadcasts
    // over all patches.
    const mx::array m = mx::add(getW(w, name(".scale_shift_table")), tproj);

    const mx::array a = modulate(rmsNorm(w, h, name(".self_attn_norm.weight"), c.rmsEps), row(m, 0), row(m, 1));
    mx::array q = splitHeads(lin(w, a, name(".self_attn.q_proj")), heads, headDim);
    mx::array k = splitHeads(lin(w, a, name(".self_attn.k_proj")), kvHeads, headDim);
    const mx::array v = splitHeads(lin(w, a, name(".self_attn.v_proj")), kvHeads, headDim);
    // Rotation needs the [1, heads, L, headDim] layout, because rope reads positions from the
    // second-to-last axis. The offset is 0 as the whole sequence is present at once.
    q = mx::fast::rope(rmsNorm(w, q, name(".self_attn.q_norm.weight"), c.rmsEps), headDim, false, c.ropeTheta, 1.0f, 0);
    k = mx::fast::rope(rmsNorm(w, k, name(".self_attn.k_norm.weight"), c.rmsEps), headDim, false, c.ropeTheta, 1.0f, 0);
    const mx::array self = mx::fast::scaled_dot_product_attention(q, k, v, scale, "", mask);
    // Row 2 gates the attention output before the residual; a gate of zero would pass h through
    // untouched.
    const mx::array h1 = mx::add(h, mx::multiply(lin(w, mergeHeads(self), name(".self_attn.o_proj")), row(m, 2)));

    // Cross-attention takes no timestep modulation and no gate, and its queries are normed but not
    // rotated, matching the keys from crossKeysValues.
    const mx::array cn = rmsNorm(w, h1, name(".cross_attn_norm.weight"), c.rmsEps);
    const mx::array cq =
        rmsNorm(w, splitHeads(lin(w, cn, name(".cross_attn.q_proj")), heads, headDim), name(".cross_attn.q_norm.weight"), c.rmsEps);
    const mx::array cross = mx::fast::scaled_dot_product_attention(cq, keys, values, scale);
    const mx::array h2 = mx::add(h1, lin(w, mergeHeads(cross), name(".cross_attn.o_proj")));

    const mx::array f = modulate(rmsNorm(w, h2, name(".mlp_norm.weight"), c.rmsEps), row(m, 3), row(m, 4));
    const mx::array g = mx::multiply(silu(lin(w, f, name(".mlp.gate_proj"))), lin(w, f, name(".mlp.up_proj")));
    return mx::add(h2, mx::multiply(lin(w, g, name(".mlp.down_proj")), row(m, 5)));
}

}  // namespace

mx::array timestepFeatures(float t) {
    std::vector<float> features(256);
    for (int k = 0; k < 128; ++k) {
        // Frequencies fall geometrically from 1 at k = 0 through 0.01 at k = 64. For t = 1 these
        // give the angles 1000 and 10; for t = 0 every cosine is 1 and every sine 0.
        const float frequency = std::exp(-9.2103405f * static_cast<float>(k) * 0.0078125f);
        const float angle = 1000.0f * t * frequency;
        features[k] = std::cos(angle);
        features[128 + k] = std::sin(angle);
    }
    return mx::array(features, {1, 256});
}

TimeEmbedding timestepEmbed(const weight_map::WeightMap& weights, const Config& config, std::string_view name,
                            float t) {
    const std::string prefix = "decoder." + std::string(name);
    // The cast comes after the trigonometry: bfloat16 steps by 4 between 512 and 1024, far too
    // coarse for an angle in radians.
    const mx::array features = mx::astype(timestepFeatures(t), mx::bfloat16);
    const mx::array temb = lin(weights, silu(lin(weights, features, prefix + ".linear_1")), prefix + ".linear_2");
    const mx::array tproj = lin(weights, silu(temb), prefix + ".time_proj");
    return {temb, mx::reshape(tproj, {1, kModulationRows, static_cast<int>(config.ditHidden)})};
}

CrossKv crossKeysValues(const weight_map::WeightMap& weights, const Config& config, const mx::array& condition) {
    const mx::array embedded = lin(weights, condition, "decoder.condition_embedder");
    const int kvHeads = static_cast<int>(config.ditKvHeads), headDim = static_cast<int>(config.headDim);
    CrossKv cross;
    for (std::uint32_t i = 0; i < config.ditLayers; ++i) {
        const mx::array k = splitHeads(lin(weights, embedded, layerName(i, ".cross_attn.k_proj")), kvHeads, headDim);
        cross.keys.push_back(rmsNorm(weights, k, layerName(i, ".cross_attn.k_norm.weight"), config.rmsEps));
        cross.values.push_back(splitHeads(lin(weights, embedded, layerName(i, ".cross_attn.v_proj")), kvHeads, headDim));
        // Forces the lazy arrays now, so that the graph does not grow over all layers and the
        // sampler steps reuse finished buffers.
        mx::eval({cross.keys.back(), cross.values.back()});
    }
    return cross;
}

int patchCount(const Config& config, int frames) {
    const int patch = static_cast<int>(config.patchSize);
    // Rounds up in integers: 7 frames with patch 2 give (7 + 1) / 2 = 4, and 0 frames give 0.
    return (frames + patch - 1) / patch;
}

mx::array ditForward(const weight_map::WeightMap& weights, const Config& config, float t, const mx::array& xt,
                     const mx::array& context, const CrossKv& cross) {
    if (cross.keys.size() < config.ditLayers || cross.values.size() < config.ditLayers)
        throw std::invalid_argument("fewer cross-attention keys than transformer layers");
    const TimeEmbedding now = timestepEmbed(weights, config, "time_embed", t);
    // The time is fixed at 0, so this second embedding adds the same offset at each sampler step.
    const TimeEmbedding zero = timestepEmbed(weights, config, "time_embed_r", 0.0f);
    const mx::array temb = mx::add(now.temb, zero.temb);
    const mx::array tproj = mx::add(now.tproj, zero.tproj);

    const int frames = xt.shape(1), patch = static_cast<int>(config.patchSize);
    const int patches = patchCount(config, frames);
    mx::array input = mx::astype(mx::concatenate({context, xt}, 2), mx::bfloat16);
    // Zero frames at the end fill the last patch; without them a strided convolution with a
    // patch-wide kernel would drop the leftover. With patch 2, 7 frames become 8.
    if (patches * patch != frames) input = mx::pad(input, {{0, 0}, {0, patches * patch - frames}, {0, 0}});
    mx::array h = mx::add(mx::conv1d(input, getW(weights, "decoder.proj_in.weight"), patch),
                          getW(weights, "decoder.proj_in.bias"));

    // The window is counted in patches here, not in latent frames.
    const mx::array band = slidingBandMask(patches, static_cast<int>(config.slidingWindow));
    for (std::uint32_t i = 0; i < config.ditLayers; ++i) {
        h = ditLayer(weights, config, i, h, tproj, layerIsBanded(i) ? std::optional<mx::array>(band) : std::nullopt,
                     cross.keys[i], cross.values[i]);
        h.eval();
    }

    const int hidden = static_cast<int>(config.ditHidden);
    // temb broadcasts over the table's rows, so shift (row 0) and scale (row 1) receive the same
    // time offset.
    const mx::array m = mx::add(getW(weights, "decoder.scale_shift_table"), mx::reshape(temb, {1, 1, hidden}));
    const mx::array y = modulate(rmsNorm(weights, h, "decoder.norm_out.weight", config.rmsEps), row(m, 0), row(m, 1));
    const mx::array out = mx::add(mx::conv_transpose1d(y, getW(weights, "decoder.proj_out.weight"), patch),
                                  getW(weights, "decoder.proj_out.bias"));
    // Cuts off the frames that padding added, 8 back to 7 in the example above, and returns to
    // float32 for the sampler's arithmetic.
    return mx::astype(mx::slice(out, {0, 0, 0}, {1, frames, out.shape(2)}), mx::float32);
}

}  // namespace acestep
