// The Laguna family's layers (laguna): binding its attention gate and
// experts, and its attention.
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/logger.h"
#include "base/switches.h"
#include "kv/kv_cache.h"
#include "kv/quant_decode_attention.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/attention_blocks.h"
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"
#include "transformer/quant_params.h"
#include "transformer/step_failure.h"
#include "transformer/traced_decode.h"
#include "transformer/weight_naming.h"

namespace transformer {

// Binds the gate and expert tensors of a layer, then runs its attention one call at a time.
// lagunaAttnWith builds a short-lived LagunaAttention whose run projects x to q, k and v,
// normalises and rotates q and k, appends to the cache and attends, gates the heads and projects
// the result. Inside that object failures travel as exceptions raised through orFail, and guarded
// at the entry point makes them a Result again. The joined projections, the cast YaRN scale and
// the rotary rows are kept on the Transformer, so a forward pass modifies the model.
base::Result<void> bindLagunaGate(const MoeBinder& b, Projection& gate) {
    BIND_TRY(gate.weight, b.required("self_attn.g_proj.weight"));
    gate.scales = b.optional("self_attn.g_proj.scales");
    BIND_TRY(gate.biases, getLayerBias(b.map, b.config.weight_prefix, b.layer, "self_attn.g_proj.biases",
                                       b.config.quant_bits, static_cast<std::uint8_t>(b.config.quant_mode)));
    return b.transposeDense(gate);
}

base::Result<ExpertLayout> bindLagunaExperts(const MoeBinder& b, MoeExperts& m) {
    ExpertLayout layout{.biased = true};
    BIND_CHECK(b.bindStored("mlp.gate", m.router));
    // An absent correction bias is no error; the field is then left an invalid array.
    m.score_bias = b.optional("mlp.gate.e_score_correction_bias");
    m.routed_scale = b.config.routed_scaling_factor;
    m.shared_always = true;
    BIND_CHECK(b.bindExpertStack(layout.experts_stem, m));
    return layout;
}

// The expert stack's gate weight serves as the probe, so a layer without it counts as having no
// experts.
bool lagunaLayerHasExperts(const MoeBinder& b) { return b.optional("mlp.switch_mlp.gate_proj.weight").valid(); }

namespace {

// Projection outputs before the split into heads, each [B, T, heads * head_dim], whether sliced
// from one product or computed separately.
struct Qkv {
    mx::array q, k, v;
};

// Whether q, k and v can be multiplied as one matrix: one dtype, 2-D, the
// same input width, scales and biases present alike and, when quantized, the
// same bits, group size and mode.
bool fusable(Transformer& m, const Projection& q, const Projection& k, const Projection& v, int in_width) {
    const Projection* parts[] = {&q, &k, &v};
    for (const Projection* p : parts) {
        // A plain bias rules fusion out because buildFusedQkv joins only weight, scales and
        // biases, so the bias would be lost.
        if (!p->present() || p->weight.ndim() != 2 || p->weight.dtype() != q.weight.dtype() ||
            p->quantized() != q.quantized() || p->biases.valid() != q.biases.valid() || p->bias.valid())
            return false;
    }
    // Dense weights hold their inputs on axis 0, so that is the size that must agree; output
    // widths may differ.
    if (!q.quantized()) return q.weight.shape(0) == k.weight.shape(0) && q.weight.shape(0) == v.weight.shape(0);
    const auto width = static_cast<std::uint32_t>(in_width);
    const QuantParams pq = quantParamsFor(m.quant_params, m.config, q.weight, q.scales, width);
    for (const Projection* p : parts) {
        // Packed rows hold 32-bit words: 2048 inputs take 256 words at 4 bits and 512 at 8, so
        // projections of mixed precision are already refused by the width test.
        if (p->weight.shape(1) != q.weight.shape(1) || p->scales.ndim() != 2 ||
            quantParamsFor(m.quant_params, m.config, p->weight, p->scales, width) != pq)
            return false;
    }
    return true;
}

// The three projections concatenated along their outputs (dense weights are
// held input-major, [in, out]; packed ones output-major), evaluated.
base::Result<FusedQkv> buildFusedQkv(const Projection& q, const Projection& k, const Projection& v) {
    return mx::capture([&] {
        const int axis = q.quantized() ? 0 : 1;
        auto join = [&](mx::array Projection::*field) {
            return mx::contiguous(mx::concatenate({q.*field, k.*field, v.*field}, axis));
        };
        FusedQkv f;
        f.proj.weight = join(&Projection::weight);
        if (q.quantized()) f.proj.scales = join(&Projection::scales);
        if (q.biases.valid()) f.proj.biases = join(&Projection::biases);
        std::vector<mx::array> made;
        for (const mx::array& a : {f.proj.weight, f.proj.scales, f.proj.biases})
            if (a.valid()) made.push_back(a);
        // MLX is lazy, so evaluating here does the join once instead of leaving it in the graph of
        // a later step. The joined arrays exist beside the separate weights, which the layer still
        // holds.
        mx::eval(made);
        const int out_axis = q.quantized() ? 0 : 1;
        // These output widths become the slice boundaries in fusedProjections, so they must follow
        // the q, k, v order of the join.
        f.q = q.weight.shape(out_axis), f.k = k.weight.shape(out_axis), f.v = v.weight.shape(out_axis);
        f.built = true;
        return f;
    });
}

// State of one attention call on one layer. It holds references to the model, context and layer
// and must not outlive them.
class LagunaAttention {
public:
    LagunaAttention(Transformer& m, ForwardCtx& ctx, const MoeLayer& layer, std::uint32_t j, std::uint64_t offset,
                    int B, int T)
        : m_(m), c_(m.config), ctx_(ctx), layer_(layer), j_(j), offset_(offset), B_(B), T_(T),
          global_(layerIsGlobal(c_, j)), Hl_(lagunaHeads(c_, j)), D_(static_cast<int>(c_.head_dim)) {
        yarn_ = global_ && c_.rope_yarn && m.rope_freqs.valid();
        // base_ stays empty under YaRN because mx::fast::rope accepts either a base or a frequency
        // array, not both.
        if (!global_) base_ = c_.rope_local_base_freq;
        else if (!yarn_) base_ = c_.rope_theta;
        const float factor = yarn_ ? c_.full_attention_partial_rotary_factor : c_.partial_rotary_factor;
        // Number of leading head dimensions that are rotated: a factor of 0.5 with head_dim 128
        // gives 64, and the other 64 pass through unrotated. The cast truncates.
        rd_ = static_cast<int>(factor * static_cast<float>(D_));
    }

    mx::array run(const mx::array& x, SlidingMasks& masks);

private:
    mx::array project(const mx::array& x, const Projection& p) { return orFail(attnProjectionStep(m_, x, p, j_)); }
    std::optional<Qkv> fusedProjections(const mx::array& x);
    std::optional<QkPair> fusedNormRope(const mx::array& q, const mx::array& k);
    QkPair generalNormRope(const mx::array& q, const mx::array& k);
    mx::array yarnScale(mx::Dtype dtype);
    mx::array attend(const QkPair& qk, const mx::array& v, SlidingMasks& masks);
    mx::array gate(const mx::array& out, const mx::array& x);

    // Members initialise in declaration order, and global_, Hl_ and D_ are computed from c_ and
    // j_, so those two must stay above them.
    Transformer& m_;
    const model::ModelConfig& c_;
    ForwardCtx& ctx_;
    const MoeLayer& layer_;
    std::uint32_t j_;
    std::uint64_t offset_;
    int B_, T_;
    bool global_;
    int Hl_, D_;
    bool yarn_ = false;
    std::optional<float> base_;
    int rd_ = 0;
};

// Returns nullopt when the switch is off or the projections can't be joined, and run then projects
// them separately.
std::optional<Qkv> LagunaAttention::fusedProjections(const mx::array& x) {
    if (!base::switches().fused_qkv) return std::nullopt;
    // Resizing can move the entries, so it has to come before the reference to this layer's entry
    // is taken.
    if (m_.fused_qkv.size() < c_.num_hidden_layers) m_.fused_qkv.resize(c_.num_hidden_layers);
    FusedQkv& entry = m_.fused_qkv[j_];
    const MoeFullAttn& w = layer_.attn;
    if (!entry.built) {
        if (!fusable(m_, w.q_proj, w.k_proj, w.v_proj, x.shape(-1))) return std::nullopt;
        // If the build fails, orFail throws before the assignment, so the entry stays unbuilt and
        // the next call tries again.
        entry = orFail(buildFusedQkv(w.q_proj, w.k_proj, w.v_proj));
        static bool logged = false;
        if (!std::exchange(logged, true))
            base::logging::info("[attn] fused QKV projection engaged: q={} k={} v={}", entry.q, entry.k, entry.v);
    }
    const mx::array y = project(x, entry.proj);
    auto part = [&](int begin, int width) { return mx::slice(y, {0, 0, begin}, {B_, T_, begin + width}); };
    // With widths q=6144, k=1024 and v=1024, the slices cover columns 0-6144, 6144-7168 and
    // 7168-8192.
    return Qkv{part(0, entry.q), part(entry.q, entry.k), part(entry.q + entry.k, entry.v)};
}

// Casts the scale once per dtype and evaluates it, so later steps reuse the array. Callers check
// that m_.yarn_scale is valid first.
mx::array LagunaAttention::yarnScale(mx::Dtype dtype) {
    if (!m_.yarn_scale_cast.valid() || m_.yarn_scale_cast.dtype() != dtype) {
        m_.yarn_scale_cast = mx::astype(m_.yarn_scale, dtype);
        m_.yarn_scale_cast.eval();
    }
    return m_.yarn_scale_cast;
}

// The fused kernel for one token of one sequence at head dimension 128; any
// failure leaves the general path to run.
std::optional<QkPair> LagunaAttention::fusedNormRope(const mx::array& q, const mx::array& k) {
    const MoeFullAttn& w = layer_.attn;
    if (!base::switches().qk_norm_rope_fused || D_ != 128 || !w.q_norm.valid() || !w.k_norm.valid() ||
        !m_.gelu_consts.eps.valid() || (yarn_ && !m_.yarn_scale.valid()))
        return std::nullopt;
    const std::optional<mx::array> freqs = yarn_ ? std::optional<mx::array>(m_.rope_freqs) : std::nullopt;
    // YaRN and plain rotation use different frequencies, so each has its own cached row of angles.
    const std::optional<mx::array> row = decodeAngleRow(ctx_, yarn_ ? m_.yarn_rope_row_cache : m_.rope_row_cache, rd_,
                                                        base_, freqs, static_cast<std::int64_t>(offset_));
    if (!row) return std::nullopt;
    const std::optional<mx::array> scale = yarn_ ? std::optional<mx::array>(yarnScale(q.dtype())) : std::nullopt;
    auto fused = fusedQkNormRope(q, k, w.q_norm, w.k_norm, *row, scale, c_.rms_norm_eps, Hl_,
                                 static_cast<int>(c_.num_key_value_heads), rd_);
    // An error and an empty result are treated alike: q and k are untouched, so generalNormRope
    // can start over from them.
    if (!fused || !*fused) return std::nullopt;
    return std::move(**fused);
}

QkPair LagunaAttention::generalNormRope(const mx::array& q, const mx::array& k) {
    const MoeFullAttn& w = layer_.attn;
    const std::optional<mx::array> freqs = yarn_ ? std::optional<mx::array>(m_.rope_freqs) : std::nullopt;
    const mx::array offset = rotaryOffset(ctx_, offset_);
    auto normRotate = [&](const mx::array& a, const mx::array& weight) {
        // The norm runs over the last axis, the head dimension. The transpose to [B, H, T, D] must
        // precede the rotation, which takes positions from the second-to-last axis.
        const mx::array n = mx::transpose(mx::fast::rms_norm(a, weight, c_.rms_norm_eps), {0, 2, 1, 3});
        return mx::fast::rope(n, rd_, false, base_, 1.0f, offset, freqs);
    };
    QkPair qk{normRotate(q, w.q_norm), normRotate(k, w.k_norm)};
    // Both sides are scaled, so a factor s enters each q-k product squared: 1.2 on both gives
    // 1.44.
    if (yarn_ && m_.yarn_scale.valid()) {
        const mx::array s = yarnScale(qk.q.dtype());
        qk = {mx::multiply(qk.q, s), mx::multiply(qk.k, s)};
    }
    return qk;
}

mx::array LagunaAttention::attend(const QkPair& qk, const mx::array& v, SlidingMasks& masks) {
    const std::uint64_t end = offset_ + static_cast<std::uint64_t>(T_);
    const std::uint32_t W = c_.sliding_window;
    const std::uint32_t window =
        global_ ? 0 : kv::slidingViewFor(c_, static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(T_)).window;
    kv::DenseKVView view = orFail(appendKeysValues(ctx_, j_, qk.k, v, window));
    // Read after the append, so that this step's positions count when the decode mask is chosen.
    const std::uint64_t stored = ctx_.cache->layers[j_].len;
    std::string mode;
    mx::array mask;
    switch (lagunaMaskFor(global_, T_, end, stored, W)) {
        case LagunaMask::none: break;
        case LagunaMask::causal: mode = "causal"; break;
        case LagunaMask::prefill_window:
            // The first local layer that needs the mask builds it and later ones reuse it, which
            // relies on their views having the same key length.
            if (!masks.prefill.valid())
                masks.prefill = orFail(createSlidingWindowMask(T_, view.keys.shape(2), static_cast<int>(W)));
            mode = "array", mask = masks.prefill;
            break;
        case LagunaMask::decode_window:
            // If the caller supplied no decode mask, mode stays empty and the view is attended
            // unmasked.
            if (masks.decode.valid()) mode = "array", mask = masks.decode;
            break;
    }
    // A query_pre_attn_scalar of 0 means unset and falls back to head_dim; a value of 256 gives a
    // scale of 1/16.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c_.query_pre_attn_scalar != 0 ? c_.query_pre_attn_scalar
                                                                                           : c_.head_dim));
    mx::array o;
    if (ctx_.allow_fused_kv_attn && kv::kvAttnFusedEligible(view.k_packed, view.quantized, T_)) {
        kv::logKvAttnFusedEngaged(view, qk.q, T_);
        o = orFail(kv::attendQuantizedView(qk.q, view, mode, mask, scale));
    } else {
        o = attendView(qk.q, view, scale, mode, mask.valid() ? std::optional<mx::array>(mask) : std::nullopt);
    }
    // Both branches above read the view, so it is released only after the output has been formed.
    view.deinit();
    return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B_, T_, Hl_ * D_});
}

// out × softplus(g) per head, g = g_proj(x) [B, T, Hl].
mx::array LagunaAttention::gate(const mx::array& out, const mx::array& x) {
    const mx::array g = project(x, layer_.extras.g_proj);
    const int width = Hl_ * D_;
    // The thread group is the width rounded up to a multiple of 32, capped at 256, and must divide
    // the width. A width of 6144 gives 256 and qualifies; 100 rounds to 128, doesn't divide, and
    // takes the general path.
    const int tg = std::clamp((width + 31) / 32 * 32, 32, 256);
    const mx::Dtype t = out.dtype();
    const bool kernel_types = t == g.dtype() && (t == mx::float16 || t == mx::float32 || t == mx::bfloat16);
    if (base::switches().attn_gate_fused && kernel_types && g.ndim() == 3 && g.shape(2) == Hl_ && width % tg == 0) {
        const mx::CustomKernel* kernel = orFail(getAttnGateKernel());
        mx::KernelConfig config;
        config.add_output_arg(out.shape(), t);
        // One thread per output element: a row is all heads of one token, and there are B * T
        // rows.
        config.set_grid(width, B_ * T_, 1);
        config.set_thread_group(tg, 1, 1);
        config.add_template_arg("T", t);
        config.add_template_arg("NH", Hl_);
        config.add_template_arg("HD", D_);
        config.add_template_arg("TG", tg);
        const std::vector<mx::array> y = kernel->apply({out, g}, config);
        if (y.size() != 1) throw StepFailure{base::Error{"MetalKernelBadOutputCount", "vantor_attn_out_gate"}};
        static bool logged = false;
        if (!std::exchange(logged, true))
            base::logging::info("[attn] fused output-gate kernel engaged: heads={} head_dim={} tg={}", Hl_, D_, tg);
        return y[0];
    }
    // logaddexp(0, g) equals log(1 + exp(g)) without overflowing for large g; g = 0 gives about
    // 0.693. It is computed in float32 for precision before the cast.
    const mx::array softplus =
        mx::astype(mx::logaddexp(mx::array(0.0f, mx::float32), mx::astype(g, mx::float32)), mx::bfloat16);
    // The trailing axis of size 1 spreads each head's gate value over its D features.
    return mx::reshape(mx::multiply(mx::reshape(out, {B_, T_, Hl_, D_}), mx::reshape(softplus, {B_, T_, Hl_, 1})),
                       {B_, T_, width});
}

mx::array LagunaAttention::run(const mx::array& x, SlidingMasks& masks) {
    const int Hkv = static_cast<int>(c_.num_key_value_heads);
    const MoeFullAttn& w = layer_.attn;
    std::optional<Qkv> qkv = fusedProjections(x);
    // Must be recorded before the next line fills qkv, because the single-token kernel is tried
    // only on separately projected q and k.
    const bool separate = !qkv;
    if (separate) qkv = Qkv{project(x, w.q_proj), project(x, w.k_proj), project(x, w.v_proj)};
    const mx::array q = mx::reshape(qkv->q, {B_, T_, Hl_, D_});
    const mx::array k = mx::reshape(qkv->k, {B_, T_, Hkv, D_});
    // Only v is transposed here; both norm-and-rotate paths take q and k as [B, T, heads, D].
    const mx::array v = mx::transpose(mx::reshape(qkv->v, {B_, T_, Hkv, D_}), {0, 2, 1, 3});

    std::optional<QkPair> qk;
    if (B_ == 1 && T_ == 1 && separate) qk = fusedNormRope(q, k);
    if (!qk) qk = generalNormRope(q, k);

    mx::array out = attend(*qk, v, masks);
    // The gate is computed from the layer input x, not from the attention output it multiplies.
    if (layer_.extras.g_proj.present()) out = gate(out, x);
    return project(out, w.o_proj);
}

}  // namespace

int lagunaHeads(const model::ModelConfig& config, std::uint32_t j) {
    // The bound check keeps j inside the fixed-size table; layers past it use the shared head
    // count.
    if (config.has_heads_per_layer && j < model::kMaxLayers && config.heads_per_layer[j] != 0)
        return static_cast<int>(config.heads_per_layer[j]);
    return static_cast<int>(config.num_attention_heads);
}

// With W = 512, a local prefill ending at 512 is causal and one ending at 513 is windowed, even if
// its own T is small. A single-token step needs the window mask from 513 stored positions on.
LagunaMask lagunaMaskFor(bool global, int T, std::uint64_t end, std::uint64_t stored, std::uint32_t W) {
    if (global) return T > 1 ? LagunaMask::causal : LagunaMask::none;
    if (T > 1) return end <= W ? LagunaMask::causal : LagunaMask::prefill_window;
    return stored > W ? LagunaMask::decode_window : LagunaMask::none;
}

base::Result<mx::array> lagunaAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& x, const MoeLayer& layer,
                                       std::uint32_t j, std::uint64_t offset, SlidingMasks& masks) {
    // attend dereferences the cache without a check of its own, so a missing one has to be refused
    // here.
    if (!ctx.cache) return base::fail("MissingCache", "the forward context has no KV cache");
    LagunaAttention attention(model, ctx, layer, j, offset, x.shape(0), x.shape(1));
    return guarded([&] { return attention.run(x, masks); });
}

}  // namespace transformer
