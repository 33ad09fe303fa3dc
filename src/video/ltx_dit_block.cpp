/*
 * Builds the computation of one transformer layer over a video and an audio token stream. ditBlock
 * runs blockGraph inside runDit, so helpers can return plain arrays and throw DitFailure when a
 * tensor is missing. blockGraph first combines the timestep modulations with the layer's tables,
 * then updates the streams through self-attention, text attention, the optional exchange and
 * feed-forward, in that order, each step reading the result of the one before. Every linear goes
 * through dQLin, which is where quantized weights and adapters meet.
 */
#include "video/ltx_dit_block.h"

#include <algorithm>
#include <cmath>

#include "models/lora.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "video/ltx_edges.h"
#include "video/ltx_text.h"

namespace ltx_video {
namespace {

constexpr std::string_view kTransformerPrefix = "transformer.";

// Adds each adapter's update for the module: its part under the exact name,
// else under the other feed-forward form, at most one per adapter.
mx::array withAdapters(const lora::Stack& stack, const mx::array& x, mx::array y, const std::string& key) {
    // Adapter parts are looked up without the leading "transformer.", so it is removed from the
    // tensor key first. A key without it is used whole.
    const std::string_view name =
        std::string_view(key).starts_with(kTransformerPrefix) ? std::string_view(key).substr(kTransformerPrefix.size())
                                                              : std::string_view(key);
    const std::string alias = ffAlias(name);
    std::vector<lora::ActivePart> parts;
    for (std::size_t i = 0; i < stack.count; ++i) {
        const auto& adapterParts = stack.adapters[i].parts;
        auto found = std::find_if(adapterParts.begin(), adapterParts.end(), [&](const lora::Part& p) { return p.key == name; });
        // The alias is tried only when the exact name is not found, so an adapter that holds both
        // forms is not applied twice.
        if (found == adapterParts.end() && !alias.empty())
            found = std::find_if(adapterParts.begin(), adapterParts.end(), [&](const lora::Part& p) { return p.key == alias; });
        // The adapter's strength in the stack and the part's own scale multiply: 0.8 and 0.5 give
        // 0.4.
        if (found != adapterParts.end()) parts.push_back({found->a, found->b, stack.scales[i] * found->scale});
    }
    if (parts.empty()) return y;
    // The updates are computed from the module's input x, not from its output, and added in one
    // sum.
    return mx::add(y, lora::deltaSum(x, parts));
}

// The tables T[0:rows, 0:width] under `key` of the layer.
mx::array tableRows(const Component& map, const std::string& key, int rows, int width) {
    // Takes only the leading rows, so a table may have more than asked for. The cross tables rely
    // on this: four rows are read here and row 4 is left to avGate.
    return mx::slice(needDit(map, key), {0, 0}, {rows, width});
}

// The modulation plus its table: [1, rows, width], or [1, ntok, rows, width]
// with a row set per token.
mx::array adalnUnpack(const Component& map, const mx::array& modulation, const std::string& key, int rows, int width,
                      std::uint32_t ntok) {
    const mx::array t = tableRows(map, key, rows, width);
    // With ntok 0 one row set serves all tokens. With ntok = 2, 9 rows and width 4096, a [2,
    // 36864] modulation becomes [1, 2, 9, 4096], and the table broadcasts over the token axis.
    if (ntok == 0) return mx::add(mx::reshape(modulation, {1, rows, width}), mx::reshape(t, {1, rows, width}));
    return mx::add(mx::reshape(modulation, {1, static_cast<int>(ntok), rows, width}), mx::reshape(t, {1, 1, rows, width}));
}

// Row r of a combined table: [1, 1, width], or [1, ntok, width].
mx::array adalnRowN(const mx::array& combined, int r, int width, std::uint32_t ntok) {
    // Both forms broadcast against a [1, T, width] stream, so callers need not know whether
    // modulation is per token.
    if (ntok == 0) return mx::slice(combined, {0, r, 0}, {1, r + 1, width});
    const int n = combined.shape(1);
    return mx::reshape(mx::slice(combined, {0, 0, r, 0}, {1, n, r + 1, width}), {1, n, width});
}

// The exchange gate: the gate modulation plus row 4 of the cross table.
mx::array avGate(const Component& map, const mx::array& gate, const std::string& key, int width) {
    const mx::array row = mx::slice(needDit(map, key), {4, 0}, {5, width});
    return mx::reshape(mx::add(gate, row), {1, 1, width});
}

// The weightless RMS norm over the stream width, in the stream's element type.
mx::array norm(const mx::array& x, float eps) { return mx::fast::rms_norm(x, std::nullopt, eps); }

mx::array modulate(const mx::array& x, const mx::array& scale, const mx::array& shift) {
    // The scale is an offset from 1, so zero scale and zero shift leave x unchanged. Scale comes
    // before shift in the arguments, while the main tables store shift first.
    return mx::add(mx::multiply(x, mx::add(scale, mx::array(1.0f))), shift);
}

mx::array ditFF(const DitWeights& weights, const mx::array& x, const std::string& prefix) {
    return dQLin(weights, geluApprox(dQLin(weights, x, prefix + ".proj_in")), prefix + ".proj_out");
}

// [1, T, heads · dim] → [1, heads, T, dim].
mx::array splitHeads(const mx::array& x, int heads, int dim) {
    return mx::transpose(mx::reshape(x, {1, x.shape(1), heads, dim}), {0, 2, 1, 3});
}

bool listed(const std::vector<std::uint32_t>& layers, std::uint32_t layer) {
    return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

// The nine rows of a main table.
struct Rows {
    std::vector<mx::array> r;
    const mx::array& operator[](int i) const { return r[static_cast<std::size_t>(i)]; }
};
Rows rowsOf(const mx::array& combined, int count, int width, std::uint32_t ntok) {
    Rows rows;
    for (int i = 0; i < count; ++i) rows.r.push_back(adalnRowN(combined, i, width, ntok));
    return rows;
}

// Main table rows come in threes of shift, scale and gate: 0-2 for self-attention, 3-5 for
// feed-forward, 6-8 for text attention. The streams v and a start as the inputs and each step adds
// its gated result to them.
std::pair<mx::array, mx::array> blockGraph(const DitWeights& weights, const LtxConfig& config, std::uint32_t layer,
                                           const mx::array& video, const mx::array& audio, const DitLayerInputs& in) {
    const Component& map = weights.weights;
    const int vh = static_cast<int>(config.video_heads), vd = static_cast<int>(config.video_head_dim);
    const int ah = static_cast<int>(config.audio_heads), ad = static_cast<int>(config.audio_head_dim);
    const int dv = vh * vd, da = ah * ad;
    const float eps = config.norm_eps;
    const DitModulations& mod = in.mod;
    auto key = [&](std::string_view module) { return blockKey(layer, module); };

    const Rows V = rowsOf(adalnUnpack(map, mod.video, key("scale_shift_table"), 9, dv, mod.ntok_v), 9, dv, mod.ntok_v);
    const Rows A = rowsOf(adalnUnpack(map, mod.audio, key("audio_scale_shift_table"), 9, da, mod.ntok_a), 9, da, mod.ntok_a);
    const Rows CV = rowsOf(adalnUnpack(map, mod.video_cross, key("scale_shift_table_a2v_ca_video"), 4, dv, mod.ntok_v),
                           4, dv, mod.ntok_v);
    const Rows CA = rowsOf(adalnUnpack(map, mod.audio_cross, key("scale_shift_table_a2v_ca_audio"), 4, da, mod.ntok_a),
                           4, da, mod.ntok_a);
    const mx::array gA2v = avGate(map, mod.a2v_gate, key("scale_shift_table_a2v_ca_video"), dv);
    const mx::array gV2a = avGate(map, mod.v2a_gate, key("scale_shift_table_a2v_ca_audio"), da);

    mx::array v = video, a = audio;
    const DitRopeTables& rope = in.rope;

    // Queries and keys come from the same tokens and share one pair of rotary tables. In a layer
    // listed for the pass, the attention is skipped and the values stand in for it.
    AttentionSpec videoSelf{vh, vd, &rope.video_cos, &rope.video_sin, &rope.video_cos, &rope.video_sin,
                            listed(in.pass.video_stg_blocks, layer), &in.masks.video_self};
    mx::array q = modulate(norm(v, eps), V[1], V[0]);
    v = mx::add(v, mx::multiply(ditAttention(weights, q, q, key("attn1"), eps, videoSelf), V[2]));

    AttentionSpec audioSelf{ah, ad, &rope.audio_cos, &rope.audio_sin, &rope.audio_cos, &rope.audio_sin,
                            listed(in.pass.audio_stg_blocks, layer), nullptr};
    q = modulate(norm(a, eps), A[1], A[0]);
    a = mx::add(a, mx::multiply(ditAttention(weights, q, q, key("audio_attn1"), eps, audioSelf), A[2]));

    const mx::array pv = adalnUnpack(map, mod.video_prompt, key("prompt_scale_shift_table"), 2, dv, 0);
    // The text context is modulated anew in each layer from the unmodified input, with row 1 as
    // scale and row 0 as shift. Its ntok is 0 even when the video stream is modulated per token.
    const mx::array cv = modulate(in.video_context, adalnRowN(pv, 1, dv, 0), adalnRowN(pv, 0, dv, 0));
    q = modulate(norm(v, eps), V[7], V[6]);
    // Only heads and head size are given, so text attention has no rotary tables and no mask.
    v = mx::add(v, mx::multiply(ditAttention(weights, q, cv, key("attn2"), eps, {vh, vd}), V[8]));

    const mx::array pa = adalnUnpack(map, mod.audio_prompt, key("audio_prompt_scale_shift_table"), 2, da, 0);
    const mx::array ca = modulate(in.audio_context, adalnRowN(pa, 1, da, 0), adalnRowN(pa, 0, da, 0));
    q = modulate(norm(a, eps), A[7], A[6]);
    a = mx::add(a, mx::multiply(ditAttention(weights, q, ca, key("audio_attn2"), eps, {ah, ad}), A[8]));

    if (!in.pass.isolate_modalities) {
        // Both streams are normalised before either is updated, so each direction sees the other
        // stream as it was before the exchange.
        const mx::array nv = norm(v, eps), na = norm(a, eps);
        // Both directions use the audio head layout, which is why the video side needs its own
        // time tables over audio heads. Queries take the receiving stream's tables, keys the
        // sending stream's.
        AttentionSpec a2v{ah, ad, &rope.video_time_cos, &rope.video_time_sin, &rope.audio_time_cos, &rope.audio_time_sin,
                          false, &in.masks.audio_to_video};
        // The cross tables store scale before shift, the reverse of the main ones. Rows 0 and 1
        // serve audio to video on both streams, rows 2 and 3 serve video to audio.
        const mx::array toVideo = ditAttention(weights, modulate(nv, CV[0], CV[1]), modulate(na, CA[0], CA[1]),
                                               key("audio_to_video_attn"), eps, a2v);
        AttentionSpec v2a{ah, ad, &rope.audio_time_cos, &rope.audio_time_sin, &rope.video_time_cos, &rope.video_time_sin,
                          false, &in.masks.video_to_audio};
        const mx::array toAudio = ditAttention(weights, modulate(na, CA[2], CA[3]), modulate(nv, CV[2], CV[3]),
                                               key("video_to_audio_attn"), eps, v2a);
        v = mx::add(v, mx::multiply(toVideo, gA2v));
        a = mx::add(a, mx::multiply(toAudio, gV2a));
    }

    // Feed-forward reads the streams after the exchange, so what one took from the other passes
    // through here in the same layer.
    v = mx::add(v, mx::multiply(ditFF(weights, modulate(norm(v, eps), V[4], V[3]), key("ff")), V[5]));
    a = mx::add(a, mx::multiply(ditFF(weights, modulate(norm(a, eps), A[4], A[3]), key("audio_ff")), A[5]));
    return {v, a};
}

}  // namespace

std::string blockKey(std::uint32_t layer, std::string_view module) {
    std::string key = "transformer.transformer_blocks." + std::to_string(layer) + ".";
    key += module;
    return key;
}

const mx::array& needDit(const Component& map, const std::string& key) {
    const mx::array* t = map.find(key);
    // Has to be called under runDit, which turns the exception into an error value.
    if (t == nullptr) throw DitFailure{{"MissingDitWeight", key}};
    return *t;
}

mx::array dQLin(const DitWeights& weights, const mx::array& x, const std::string& key) {
    const Component& map = weights.weights;
    const mx::array& w = needDit(map, key + ".weight");
    const mx::array& s = needDit(map, key + ".scales");
    const mx::array& b = needDit(map, key + ".biases");
    // Group size and bits come from the DitWeights record, not from LtxConfig, so they have to
    // describe the weights held in that record. The true argument multiplies by the transposed
    // weight.
    mx::array y = mx::quantized_matmul(x, w, s, b, true, static_cast<int>(weights.quant_group_size),
                                       static_cast<int>(weights.quant_bits), "affine");
    if (weights.loras != nullptr && weights.loras->count > 0) y = withAdapters(*weights.loras, x, std::move(y), key);
    if (const mx::array* bias = map.find(key + ".bias")) y = mx::add(y, *bias);
    return y;
}

mx::array ditAttention(const DitWeights& weights, const mx::array& qIn, const mx::array& kvIn, const std::string& prefix,
                       float eps, const AttentionSpec& attn) {
    const Component& map = weights.weights;
    mx::array q = dQLin(weights, qIn, prefix + ".to_q");
    mx::array k = dQLin(weights, kvIn, prefix + ".to_k");
    mx::array v = splitHeads(dQLin(weights, kvIn, prefix + ".to_v"), attn.heads, attn.headDim);
    // Queries and keys are normalised over the full heads x headDim width, before the split, so
    // the norm weights span all heads.
    q = splitHeads(mx::fast::rms_norm(q, needDit(map, prefix + ".q_norm.weight"), eps), attn.heads, attn.headDim);
    k = splitHeads(mx::fast::rms_norm(k, needDit(map, prefix + ".k_norm.weight"), eps), attn.heads, attn.headDim);
    // The gate depends on the query input alone and gives one logit per token and head.
    mx::array gate = dQLin(weights, qIn, prefix + ".to_gate_logits");
    const int tq = qIn.shape(1);
    mx::array o;
    // Each token keeps its own value here and q and k go unused. This needs as many key tokens as
    // query tokens, as in self-attention, since the reshape below counts tq.
    if (attn.useValues) {
        o = v;
    } else {
        // The rotary tables are float32, so the rotated arrays are cast back to the element type
        // of the values. A null qCos skips both rotations; otherwise all four tables must be set.
        if (attn.qCos != nullptr) {
            q = mx::astype(applyRopeSplit(q, *attn.qCos, *attn.qSin), v.dtype());
            k = mx::astype(applyRopeSplit(k, *attn.kCos, *attn.kSin), v.dtype());
        }
        // The usual attention scaling by head size: headDim 64 gives 0.125.
        const float scale = 1.0f / std::sqrt(static_cast<float>(attn.headDim));
        // A mask can be absent in two ways, a null pointer or an empty optional, and both lead to
        // the unmasked call.
        o = attn.mask != nullptr && attn.mask->has_value()
                ? mx::fast::scaled_dot_product_attention(q, k, v, scale, "array", **attn.mask)
                : mx::fast::scaled_dot_product_attention(q, k, v, scale);
    }
    // The logits go from [1, tq, heads] to [1, heads, tq, 1] to scale each head of each token. The
    // factor lies between 0 and 2, and a logit of 0 gives 1, which leaves the head unchanged.
    gate = mx::reshape(mx::transpose(mx::multiply(mx::sigmoid(gate), mx::array(2.0f)), {0, 2, 1}), {1, attn.heads, tq, 1});
    o = mx::multiply(o, gate);
    // Token axis back in front of the heads before merging them; reshaping without the transpose
    // would mix values of different tokens.
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, tq, attn.heads * attn.headDim});
    return dQLin(weights, o, prefix + ".to_out");
}

base::Result<std::pair<mx::array, mx::array>> ditBlock(const DitWeights& weights, const LtxConfig& config,
                                                       std::uint32_t layer, const mx::array& video,
                                                       const mx::array& audio, const DitLayerInputs& in) {
    // The inputs are captured by reference, which is enough because the lambda runs before this
    // call returns.
    return runDit([&] { return blockGraph(weights, config, layer, video, audio, in); });
}

}  // namespace ltx_video
