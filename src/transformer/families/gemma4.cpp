// The Gemma-4 family's layers (gemma4, diffusion_gemma): binding the parts
// of a mixture-of-experts layer only Gemma 4 has, its attention and its
// layer tail.
#include <cmath>
#include <optional>
#include <utility>

#include "base/switches.h"
#include "kv/kv_cache.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/attention_blocks.h"
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"
#include "transformer/feed_forward.h"
#include "transformer/moe_block.h"
#include "transformer/quant_params.h"
#include "transformer/traced_decode.h"

namespace transformer {
namespace {

// Binds the tensors Gemma layers add to the shared mixture-of-experts layer, and runs the
// attention and the tail of such a layer. Optional tensors missing at load stay invalid arrays,
// and the step tests them to choose its path. In a step, gemma4MoeAttnWith takes rotated heads
// from gemma4AttnHeads, appends keys and values to the cache and attends; gemma4MoeLayerTail then
// adds the residual and joins the dense and expert branches. The masks for sliding layers live in
// a SlidingMasks owned by the caller, so layers given the same one share them.
std::optional<mx::array> weightOrNone(const mx::array& w) {
    return w.valid() ? std::optional<mx::array>(w) : std::nullopt;
}

// router.scale × bf16(1/sqrt(hidden)), made once at load.
base::Result<mx::array> scaledRouterScale(const model::ModelConfig& c, const mx::array& scale) {
    return mx::capture([&] {
        // A hidden size of 4096 gives 1/64. The factor is cast to bfloat16 before the product
        // because a float32 array would promote a bfloat16 scale to float32.
        const float inv = 1.0f / std::sqrt(static_cast<float>(c.hidden_size));
        return mx::multiply(scale, mx::astype(mx::array(inv, mx::float32), mx::bfloat16));
    });
}

// The stacks: a packed "experts.gate_up_proj" split into gate and up halves
// (with its scales and biases), else "experts.switch_glu.".
base::Result<void> bindExpertStacks(const MoeBinder& b, MoeExperts& m) {
    mx::array packed = b.optional("experts.gate_up_proj.weight");
    if (!packed.valid()) return b.bindExpertStack("experts.switch_glu.", m);
    // An invalid input is a no-op, so scales or biases the checkpoint lacks stay unset in both
    // halves. The rank is checked before splitPackedGateUp is called.
    auto split = [&](const mx::array& a, mx::array& gate, mx::array& up) -> base::Result<void> {
        if (!a.valid()) return {};
        if (a.ndim() != 3) return base::fail("BadPackedGateUpShape", shapeText(a));
        auto halves = splitPackedGateUp(a);
        if (!halves) return std::unexpected(halves.error());
        gate = halves->first, up = halves->second;
        // The halves are made here rather than read from the checkpoint, so they are recorded in
        // b.created, as bindGemma4Experts does with the scaled router scale.
        b.created.push_back(gate), b.created.push_back(up);
        return {};
    };
    BIND_CHECK(split(packed, m.experts_gate.weight, m.experts_up.weight));
    BIND_CHECK(split(b.optional("experts.gate_up_proj.scales"), m.experts_gate.scales, m.experts_up.scales));
    BIND_CHECK(split(b.optional("experts.gate_up_proj.biases"), m.experts_gate.biases, m.experts_up.biases));
    // Only gate and up are packed together; the down projection is bound as it is stored.
    return b.bindStored("experts.down_proj", m.experts_down);
}

}  // namespace

// The norms and the scalar may be absent. In gemma4MoeLayerTail a missing norm weight still
// normalises, just without a learned scale, while a missing scalar drops the multiplication.
base::Result<void> bindGemma4Extras(const MoeBinder& b, MoeLayer& layer) {
    layer.pre_ffw_norm = b.optional("pre_feedforward_layernorm.weight");
    layer.post_ffw_norm = b.optional("post_feedforward_layernorm.weight");
    layer.pre_ffw_norm_2 = b.optional("pre_feedforward_layernorm_2.weight");
    layer.post_ffw_norm_1 = b.optional("post_feedforward_layernorm_1.weight");
    layer.post_ffw_norm_2 = b.optional("post_feedforward_layernorm_2.weight");
    layer.layer_scalar = b.optional("layer_scalar");
    BIND_TRY(layer.gemma_mlp.gate, b.triple("mlp.gate_proj"));
    BIND_TRY(layer.gemma_mlp.up, b.triple("mlp.up_proj"));
    BIND_TRY(layer.gemma_mlp.down, b.triple("mlp.down_proj"));
    return {};
}

base::Result<ExpertLayout> bindGemma4Experts(const MoeBinder& b, MoeExperts& m) {
    BIND_CHECK(b.bindStored("router.proj", m.router));
    m.per_expert_scale = b.optional("router.per_expert_scale");
    if (mx::array scale = b.optional("router.scale"); scale.valid()) {
        BIND_TRY(m.router_scale, scaledRouterScale(b.config, scale));
        b.created.push_back(m.router_scale);
    }
    BIND_CHECK(bindExpertStacks(b, m));
    return ExpertLayout{.experts_stem = "experts.", .shared_stem = "mlp.", .shared_required = true};
}

// Returns query, key and value as [B, heads, T, D], the first two already rotated. D is returned
// too, because global layers may use another head width and the caller needs it to join the heads
// again.
base::Result<Gemma4Heads> gemma4AttnHeads(Transformer& model, const ForwardCtx& ctx, const mx::array& x,
                                          const MoeFullAttn& attn, std::uint32_t layer, std::uint64_t offset) {
    const model::ModelConfig& c = model.config;
    const int B = x.shape(0), T = x.shape(1);
    const bool global = layerIsGlobal(c, layer);
    const int H = static_cast<int>(c.num_attention_heads);
    int D = static_cast<int>(c.head_dim), Hkv = static_cast<int>(c.num_key_value_heads);
    // Zero means no override. With head_dim 256 and global_head_dim 512, a global layer splits its
    // heads at 512 and a sliding one at 256.
    if (global && c.global_head_dim != 0) D = static_cast<int>(c.global_head_dim);
    if (global && c.num_global_key_value_heads != 0) Hkv = static_cast<int>(c.num_global_key_value_heads);

    // mx::fast::rope wants exactly one of base and freqs, so each branch below sets just one.
    std::optional<float> base;
    std::optional<mx::array> freqs;
    float rope_scale = 1.0f;
    if (!global) {
        base = c.rope_local_base_freq;
    } else if (model.rope_freqs.valid()) {
        freqs = model.rope_freqs;
    } else {
        base = c.rope_theta;
        // A scaling factor of 8 multiplies positions by 0.125, so position 80 rotates like
        // position 10.
        rope_scale = 1.0f / c.rope_scaling_factor;
    }
    const mx::array rope_offset = rotaryOffset(ctx, offset);
    auto rotate = [&](const mx::array& a) { return mx::fast::rope(a, D, false, base, rope_scale, rope_offset, freqs); };

    auto q = applyProjection(model, x, attn.q_proj);
    if (!q) return std::unexpected(q.error());
    auto k = applyProjection(model, x, attn.k_proj);
    if (!k) return std::unexpected(k.error());
    auto v = applyProjection(model, x, attn.v_proj);
    if (!v) return std::unexpected(v.error());
    return mx::capture([&] {
        // Queries and keys are normalised per head, hence after the split into D. The transpose
        // has to come before rotate, since rope takes the position from the second-to-last axis.
        mx::array qh = mx::fast::rms_norm(mx::reshape(*q, {B, T, H, D}), attn.q_norm, c.rms_norm_eps);
        mx::array kh = mx::fast::rms_norm(mx::reshape(*k, {B, T, Hkv, D}), attn.k_norm, c.rms_norm_eps);
        mx::array vh = mx::reshape(*v, {B, T, Hkv, D});
        // Values are normalised without a weight (a ones weight).
        if (c.gemma4_family) vh = mx::fast::rms_norm(vh, std::nullopt, c.rms_norm_eps);
        return Gemma4Heads{rotate(mx::transpose(qh, {0, 2, 1, 3})), rotate(mx::transpose(kh, {0, 2, 1, 3})),
                           mx::transpose(vh, {0, 2, 1, 3}), D};
    });
}

base::Result<mx::array> gemma4MoeAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& x,
                                          const MoeFullAttn& attn, std::uint32_t layer, std::uint64_t offset,
                                          SlidingMasks& masks) {
    const model::ModelConfig& c = model.config;
    const int B = x.shape(0), T = x.shape(1);
    const bool global = layerIsGlobal(c, layer);
    const int H = static_cast<int>(c.num_attention_heads);
    auto heads = gemma4AttnHeads(model, ctx, x, attn, layer, offset);
    if (!heads) return std::unexpected(heads.error());
    const int D = heads->D;

    // Total length once this step is in: offset 1000 with 24 new tokens gives 1024.
    const std::uint64_t L = offset + static_cast<std::uint64_t>(T);
    const kv::SlidingView sliding = kv::slidingViewFor(c, static_cast<std::uint32_t>(L), static_cast<std::uint32_t>(T));
    // Global layers pass a window of 0. Once this succeeds, each way out of the function must call
    // view->deinit().
    auto view = appendKeysValues(ctx, layer, heads->k, heads->v, global ? 0 : sliding.window);
    if (!view) return std::unexpected(view.error());

    const int W = static_cast<int>(c.sliding_window);
    const bool windowed = c.sliding_window_enabled;
    // A prefill no longer than the window attends causally in every layer.
    const bool as_global = global || !windowed || (T > 1 && L <= c.sliding_window);
    std::optional<mx::array> out;
    std::string mode;
    std::optional<mx::array> mask;
    if (T > 1) {
        // Three outcomes: an error, a finished attention output, or an empty optional. Only the
        // empty one leaves the work to attendView, so mode and mask are chosen just for that case.
        auto fused = fusedSdpa256Prefill(heads->q, view->keys, view->values, as_global ? 0 : W, 1.0f);
        if (!fused) {
            view->deinit();
            return std::unexpected(fused.error());
        }
        out = std::move(*fused);
        if (!out && as_global) mode = "causal";
        if (!out && !as_global) {
            // The mask depends on lengths and window, not on the layer's data. The first sliding
            // layer that needs it builds it and later ones reuse it, so masks must not be carried
            // into a step with other lengths.
            if (!masks.prefill.valid()) {
                auto made = createSlidingWindowMask(T, static_cast<int>(sliding.kv_len), W);
                if (!made) {
                    view->deinit();
                    return std::unexpected(made.error());
                }
                masks.prefill = *made;
            }
            mode = "array";
            mask = masks.prefill;
        }
    } else if (!as_global && ctx.cache->layers[layer].len > c.sliding_window && masks.decode.valid()) {
        // A single token needs a mask only when the layer's cache holds more than the window: with
        // a window of 1024, length 1024 attends to everything and 1025 uses masks.decode.
        mode = "array";
        mask = masks.decode;
    }
    auto result = mx::capture([&] {
        // The scale is 1 instead of 1/sqrt(D) because queries and keys were already normalised per
        // head.
        mx::array o = out ? *out : attendView(heads->q, *view, 1.0f, mode, mask);
        return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, T, H * D});
    });
    // Released before result is tested, so success and failure are both covered.
    view->deinit();
    if (!result) return result;
    return applyProjection(model, *result, attn.o_proj);
}

// Adds the normalised attention output a to x, then runs two branches from that same sum h: a
// dense MLP and the experts. Each has its own norm before and after; their sum is normalised once
// more and added to h.
base::Result<mx::array> gemma4MoeLayerTail(Transformer& model, const mx::array& x, const mx::array& a,
                                           const MoeLayer& layer, bool prompt_encoding) {
    const float eps = model.config.rms_norm_eps;
    auto norm = [eps](const mx::array& v, const mx::array& w) { return mx::fast::rms_norm(v, weightOrNone(w), eps); };
    auto h = mx::capture([&] { return mx::add(x, norm(a, layer.post_attn_norm)); });
    if (!h) return h;

    auto hn = mx::capture([&] { return norm(*h, layer.pre_ffw_norm); });
    if (!hn) return hn;
    // A layer without its own gemma_mlp gate uses layer.dense for this branch.
    auto d = moeDenseMlp(model, *hn, layer.gemma_mlp.gate.present() ? layer.gemma_mlp : layer.dense);
    if (!d) return d;

    auto z = mx::capture([&] { return norm(*h, layer.pre_ffw_norm_2); });
    if (!z) return z;
    // The experts receive h both raw and normalised, while a dense layer needs only the normalised
    // z.
    auto e = layer.is_moe ? moeMLP2(model, *h, *z, layer.moe) : moeDenseMlp(model, *z, layer.dense);
    if (!e) return e;

    return mx::capture([&] {
        const mx::array s = norm(*d, layer.post_ffw_norm_1);
        const mx::array e2 = norm(*e, layer.post_ffw_norm_2);
        // The first tail of the process under the diffusion trace shows its inputs.
        static bool trace_tail_once = true;
        // The switch is tested first, so the one-time flag is used up only while tracing is on.
        if (base::switches().diffusion_trace && std::exchange(trace_tail_once, false)) {
            debugTraceHead("tail residual", *h);
            debugTraceHead("tail shared_normed", s);
            debugTraceHead("tail expert_normed", e2);
        }
        mx::array out = mx::add(*h, norm(mx::add(s, e2), layer.post_ffw_norm));
        // During prompt encoding a valid canvas scalar takes the place of layer_scalar; the two
        // are never both applied. Either one scales the whole output, residual included.
        if (prompt_encoding && layer.canvas_layer_scalar.valid()) return mx::multiply(out, layer.canvas_layer_scalar);
        if (layer.layer_scalar.valid()) return mx::multiply(out, layer.layer_scalar);
        return out;
    });
}

}  // namespace transformer
