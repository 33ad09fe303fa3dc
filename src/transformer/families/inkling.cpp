// The Inkling family's layers (inkling_mm_model): binding its norms,
// convolutions, attention and experts, and its whole layer step.
#include <cmath>

#include "kv/kv_cache.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/bind_try.h"
#include "transformer/family_layers.h"
#include "transformer/feed_forward.h"
#include "transformer/moe_block.h"
#include "transformer/quant_params.h"
#include "transformer/step_failure.h"

namespace transformer {
namespace {

// The first element of a stored scale in whatever float type it has; 1 when
// it holds no float data.
base::Result<float> firstFloat(const mx::array& a) {
    // A result of 1 is neutral for bindInklingExperts, which multiplies its routed scale by it.
    const mx::Dtype t = a.dtype();
    if (a.size() == 0 || (t != mx::float32 && t != mx::float16 && t != mx::bfloat16)) return 1.0f;
    // Flattening first lets a scale of any rank be read. item() evaluates at once, inside the
    // capture, so a failure is returned from here.
    return mx::capture([&] { return mx::astype(mx::take(mx::reshape(a, {-1}), 0, 0), mx::float32).item<float>(); });
}

// Inkling routes with a float32 product by its router: a quantized router
// becomes its float32 values here, read once at load.
base::Result<void> dequantizeRouter(const MoeBinder& b, Projection& router) {
    if (!router.quantized()) return {};
    // The hidden size is the router's input width, as the router multiplies hidden states.
    const QuantParams q = computeQuantParams(b.config, router.weight, router.scales, b.config.hidden_size);
    auto dense = mx::capture([&] {
        std::optional<mx::array> biases;
        if (router.biases.valid()) biases = router.biases;
        mx::array w = mx::dequantize(router.weight, router.scales, biases, static_cast<int>(q.group),
                                     static_cast<int>(q.bits), quantModeName(q.mode), mx::float32);
        // Without this the dequantized router would stay a lazy graph, and a failure in it would
        // appear in some later forward instead of at load.
        w.eval();
        return w;
    });
    if (!dense) return std::unexpected(dense.error());
    // Clearing scales and biases also makes the router count as dense from here on.
    router = Projection{*dense, {}, {}, {}};  // transposed with the other dense weights later
    return {};
}

}  // namespace

// The norm stored as mlp_norm goes into post_attn_norm, which inklingLayerStep applies just before
// the feed-forward part. Only the global scale may be missing.
base::Result<void> bindInklingNorms(const MoeBinder& b, MoeLayer& layer) {
    BIND_TRY(layer.input_norm, b.required("attn_norm.weight"));
    BIND_TRY(layer.post_attn_norm, b.required("mlp_norm.weight"));
    BIND_TRY(layer.attn_sconv, b.required("attn_sconv.weight"));
    BIND_TRY(layer.mlp_sconv, b.required("mlp_sconv.weight"));
    layer.mlp_global_scale = b.optional("mlp.global_scale");
    return {};
}

// Besides query, key, value and output there is a fourth input projection, r_proj. Its output is
// combined with rel_logits_proj in additiveMask to give the relative-position bias.
base::Result<void> bindInklingAttn(const MoeBinder& b, MoeLayer& layer) {
    BIND_TRY(layer.attn.q_proj, b.triple("attn.wq_du"));
    BIND_TRY(layer.attn.k_proj, b.triple("attn.wk_dv"));
    BIND_TRY(layer.attn.v_proj, b.triple("attn.wv_dv"));
    BIND_TRY(layer.attn.o_proj, b.triple("attn.wo_ud"));
    BIND_TRY(layer.extras.r_proj, b.triple("attn.wr_du"));
    BIND_TRY(layer.attn.q_norm, b.required("attn.q_norm.weight"));
    BIND_TRY(layer.attn.k_norm, b.required("attn.k_norm.weight"));
    BIND_TRY(layer.extras.rel_logits_proj, b.required("attn.rel_logits_proj.proj"));
    BIND_TRY(layer.extras.k_sconv, b.required("attn.k_sconv.weight"));
    BIND_TRY(layer.extras.v_sconv, b.required("attn.v_sconv.weight"));
    return {};
}

base::Result<ExpertLayout> bindInklingExperts(const MoeBinder& b, MoeExperts& m) {
    const ExpertLayout layout{.experts_stem = "mlp.experts.",
                              .shared_stem = "mlp.shared_experts.",
                              .shared_required = true,
                              .router_scores_shared = true,
                              .biased = true};
    BIND_CHECK(b.bindStored("mlp.gate", m.router));
    // Has to follow the binding of the router, because it replaces that projection in place.
    BIND_CHECK(dequantizeRouter(b, m.router));
    m.score_bias = b.optional("mlp.gate.bias");
    m.gate_global_scale = b.optional("mlp.gate.global_scale");
    m.routed_scale = b.config.routed_scaling_factor;
    if (m.gate_global_scale.valid()) {
        auto first = firstFloat(m.gate_global_scale);
        if (!first) return std::unexpected(first.error());
        // Both factors are folded into one float at load: a configured 2.0 and a stored 0.5 give
        // 1.0, and inklingRouting applies just that product.
        m.routed_scale *= *first;
    }
    BIND_CHECK(b.bindExpertStack(layout.experts_stem, m));
    return layout;
}

namespace {

// Columns begin up to but not including end of a two-dimensional array, with all rows kept.
mx::array columns(const mx::array& a, int begin, int end) {
    return mx::slice(a, {0, begin}, {a.shape(0), end});
}

// One attention call for one layer. It holds references to the model, context and layer, so it
// must not outlive the call that built it. Its steps report failure through orFail, which is why
// run belongs inside guarded.
class InklingAttention {
public:
    InklingAttention(Transformer& m, ForwardCtx& ctx, const MoeLayer& layer, std::uint32_t j, std::uint64_t offset,
                     int B, int T)
        : m_(m), c_(m.config), ctx_(ctx), layer_(layer), j_(j), offset_(offset), B_(B), T_(T),
          end_(offset + static_cast<std::uint64_t>(T)), global_(layerIsGlobal(c_, j)) {}

    InklingAttn run(const mx::array& x, const kv::HybridState& state);

private:
    mx::array project(const mx::array& x, const Projection& p) { return orFail(attnProjectionStep(m_, x, p, j_)); }
    // Relative bias and mask [B, H, T, Tk] (float32) for Tk keys ending at end_.
    mx::array additiveMask(const mx::array& r, int Tk) const;
    // The per-query log scale [1, 1, T, 1] of global layers, or nullopt.
    std::optional<mx::array> logScale() const;

    Transformer& m_;
    const model::ModelConfig& c_;
    ForwardCtx& ctx_;
    const MoeLayer& layer_;
    std::uint32_t j_;
    std::uint64_t offset_;
    int B_, T_;
    // One past the last query's position: offset 10 with 4 tokens gives 14.
    std::uint64_t end_;
    // Members are initialised in declaration order and global_ is computed from c_, so c_ must
    // stay declared above it.
    bool global_;
};

// Joins relative bias and attention mask in one array to be added to the scores. Every pair of
// query and key is described by its distance d: negative means the key lies in the future and is
// blocked, 0 is the token itself. With offset 10, T = 4 and Tk = 14, the third query is position
// 12, so key 13 has d = -1 and key 0 has d = 12.
mx::array InklingAttention::additiveMask(const mx::array& r, int Tk) const {
    const int H = static_cast<int>(c_.num_attention_heads);
    const mx::array& table = layer_.extras.rel_logits_proj;  // [d_rel, E]
    const int d_rel = table.shape(0), E = table.shape(1);
    // Each query and head gets one score for each distance from 0 to E-1, by multiplying its d_rel
    // features with the table.
    const mx::array rl = mx::transpose(
        mx::matmul(mx::astype(mx::reshape(r, {B_, T_, H, d_rel}), mx::float32), mx::astype(table, mx::float32)),
        {0, 2, 1, 3});  // [B, H, T, E]
    // Distance of query i from key j: (offset + i) - (end - Tk + j).
    const auto first_key = static_cast<std::int64_t>(end_) - Tk;
    // Positions are absolute, so the distances stay right when the cache returns fewer keys than
    // tokens seen: with end_ = 100 and Tk = 64 the first key is position 36.
    const mx::array rows = mx::reshape(mx::arange(static_cast<double>(offset_), static_cast<double>(end_), 1.0, mx::int64), {T_, 1});
    const mx::array keys =
        mx::reshape(mx::arange(static_cast<double>(first_key), static_cast<double>(end_), 1.0, mx::int64), {1, Tk});
    const mx::array d = mx::subtract(rows, keys);  // [T, Tk]
    const mx::array zero(std::int64_t{0}, mx::int64);
    // Clipping only keeps the gather index valid; in_extent decides whether the value counts. With
    // E = 8, d = 20 reads entry 7 but ends up with bias 0 and may still be attended, while d = -3
    // reads entry 0 and is blocked below.
    const mx::array idx = mx::broadcast_to(
        mx::astype(mx::clip(d, zero, mx::array(static_cast<std::int64_t>(E - 1), mx::int64)), mx::int32), {B_, H, T_, Tk});
    const mx::array in_extent =
        mx::logical_and(mx::greater_equal(d, zero), mx::less(d, mx::array(static_cast<std::int64_t>(E), mx::int64)));
    const mx::array bias = mx::where(in_extent, mx::take_along_axis(rl, idx, -1), mx::array(0.0f, mx::float32));
    mx::array allowed = mx::greater_equal(d, zero);
    // A window of 4 keeps distances 0 to 3. The test is needed for each pair because the queries
    // of a multi-token step share one range of keys.
    if (!global_ && c_.sliding_window_enabled)
        allowed = mx::logical_and(allowed, mx::less(d, mx::array(static_cast<std::int64_t>(c_.sliding_window), mx::int64)));
    // A large finite negative drives the softmax weight of a blocked pair to zero. Cast to float16
    // it overflows to minus infinity, with the same effect.
    return mx::where(allowed, bias, mx::array(-1e30f, mx::float32));
}

// Nothing is scaled on sliding layers, when the floor is 0, or while the last query, whose 1-based
// position is end_, has not passed the floor. The zero test also protects the division below.
std::optional<mx::array> InklingAttention::logScale() const {
    const std::uint64_t n_floor = c_.log_scaling_n_floor;
    if (!global_ || n_floor == 0 || end_ <= n_floor) return std::nullopt;
    // 1-based positions of the queries.
    const mx::array p = mx::arange(static_cast<double>(offset_ + 1), static_cast<double>(end_ + 1), 1.0, mx::float32);
    // Clamping the ratio at 1 makes the logarithm 0, so queries up to the floor keep a factor of
    // 1. With a floor of 1000 and alpha 0.1, position 500 gives 1 and position 2718 about 1.1.
    const mx::array ratio = mx::maximum(mx::divide(p, mx::array(static_cast<float>(n_floor), mx::float32)),
                                        mx::array(1.0f, mx::float32));
    const mx::array s = mx::add(mx::array(1.0f, mx::float32),
                                mx::multiply(mx::array(c_.log_scaling_alpha, mx::float32), mx::log(ratio)));
    return mx::reshape(s, {1, 1, T_, 1});
}

// Keys and values pass through their short convolutions before they are split into heads, and the
// cache stores the convolved ones. The new convolution states are only returned; inklingLayerStep
// stores them.
InklingAttn InklingAttention::run(const mx::array& x, const kv::HybridState& state) {
    const int H = static_cast<int>(c_.num_attention_heads), Hkv = static_cast<int>(c_.num_key_value_heads);
    const int D = static_cast<int>(c_.head_dim), kvw = Hkv * D;
    const MoeFullAttn& w = layer_.attn;
    const mx::array q = project(x, w.q_proj);
    const mx::array k = project(x, w.k_proj);
    const mx::array v = project(x, w.v_proj);
    const mx::array r = project(x, layer_.extras.r_proj);
    // The saved state holds the key channels first and the value channels right after them, each
    // Hkv * D wide.
    const SconvResult ks = orFail(inklingSconvCore(k, layer_.extras.k_sconv, orFail(inklingConvSlot(state, 0, kvw))));
    const SconvResult vs = orFail(inklingSconvCore(v, layer_.extras.v_sconv, orFail(inklingConvSlot(state, kvw, kvw))));

    mx::array qh = mx::transpose(mx::fast::rms_norm(mx::reshape(q, {B_, T_, H, D}), w.q_norm, c_.rms_norm_eps), {0, 2, 1, 3});
    const mx::array kh =
        mx::transpose(mx::fast::rms_norm(mx::reshape(ks.y, {B_, T_, Hkv, D}), w.k_norm, c_.rms_norm_eps), {0, 2, 1, 3});
    const mx::array vh = mx::transpose(mx::reshape(vs.y, {B_, T_, Hkv, D}), {0, 2, 1, 3});

    const std::uint32_t window =
        global_ ? 0 : kv::slidingViewFor(c_, static_cast<std::uint32_t>(end_), static_cast<std::uint32_t>(T_)).window;
    // The update has to come before additiveMask, which takes the number of keys from the returned
    // view.
    kv::DenseKVView view = orFail(ctx_.cache->update(j_, kh, vh, window));
    mx::array mask = additiveMask(r, view.keys.shape(2));
    // The scores are q·k·scale plus the mask. Multiplying both the queries and the mask by s
    // scales that whole sum; scaling only one would shift the balance between content and
    // position.
    if (const std::optional<mx::array> s = logScale()) {
        qh = mx::astype(mx::multiply(mx::astype(qh, mx::float32), *s), qh.dtype());
        mask = mx::multiply(mask, *s);
    }
    // The scale comes from its own config value, not from the head width: 256 gives 1/16.
    const float scale = 1.0f / std::sqrt(static_cast<float>(c_.query_pre_attn_scalar));
    // The mask is built in float32 and cast to the query's type, because MLX rejects a mask whose
    // type does not promote to that of the output.
    const mx::array o = mx::fast::scaled_dot_product_attention(qh, view.keys, view.values, scale, "",
                                                               mx::astype(mask, qh.dtype()));
    view.deinit();
    const mx::array out = project(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B_, T_, H * D}), w.o_proj);
    return {out, ks.state, vs.state};
}

}  // namespace

// A causal convolution that treats each channel on its own (groups = C) and adds its input back.
// The K-1 frames before this step are put in front, so no padding is needed and T frames come out:
// K = 4 and T = 5 make a sequence of 8 frames and 5 outputs. Without a previous state the context
// is zeros, as at the start of a sequence.
base::Result<SconvResult> inklingSconvCore(const mx::array& x, const mx::array& weight,
                                           const std::optional<mx::array>& previous) {
    return mx::capture([&] {
        const int B = x.shape(0), T = x.shape(1), C = x.shape(2), K = weight.shape(1);
        const mx::array xf = mx::astype(x, mx::float32);
        const mx::array context = previous ? mx::astype(*previous, mx::float32) : mx::zeros({B, K - 1, C}, mx::float32);
        const mx::array sequence = mx::concatenate({context, xf}, 1);
        const mx::array y = mx::add(mx::conv1d(sequence, mx::astype(weight, mx::float32), 1, 0, 1, C), xf);
        // The new state is the last K-1 frames of the joined sequence, not of x, so short steps
        // work too: with K = 4 and T = 1 it keeps two old frames and the new one. It stays in
        // float32, while y returns to x's type.
        return SconvResult{mx::astype(y, x.dtype()), mx::slice(sequence, {0, T, 0}, {B, T + K - 1, C})};
    });
}

// Cuts one convolution's channels out of the shared state. An empty optional means there is no
// state yet, which inklingSconvCore turns into zeros.
base::Result<std::optional<mx::array>> inklingConvSlot(const kv::HybridState& state, int start, int width) {
    if (!state.has_conv_state || !state.conv_state.valid()) return std::optional<mx::array>{};
    return mx::capture([&] {
        const mx::array& s = state.conv_state;
        return std::optional<mx::array>(mx::slice(s, {0, 0, start}, {s.shape(0), s.shape(1), start + width}));
    });
}

base::Result<InklingAttn> inklingAttnWith(Transformer& model, ForwardCtx& ctx, const mx::array& x,
                                          const MoeLayer& layer, const kv::HybridState& state, std::uint32_t j,
                                          std::uint64_t offset) {
    // run dereferences the cache without a test of its own, so a missing one is turned away here.
    if (!ctx.cache) return base::fail("MissingCache", "the forward context has no KV cache");
    InklingAttention attention(model, ctx, layer, j, offset, x.shape(0), x.shape(1));
    return guarded([&] { return attention.run(x, state); });
}

// logits hold the routed experts' columns first and the shared ones after them. Only the routed
// columns compete for the k places, so k must lie between 1 and routed; the shared experts always
// take part in the weights.
base::Result<InklingRouting> inklingRouting(const mx::array& logits, const mx::array& score_bias, int routed, int k,
                                            float routed_scale) {
    return mx::capture([&] {
        const int total = logits.shape(1);
        const mx::array r = columns(logits, 0, routed);
        // Negated because argpartition puts the smallest keys first; the first k columns are then
        // the best k, in no particular order. The bias affects only this selection, as the weights
        // below use the raw logits.
        const mx::array keys = mx::negative(mx::add(mx::sigmoid(r), score_bias));
        const mx::array sel = mx::astype(columns(mx::argpartition(keys, k - 1, -1), 0, k), mx::uint32);
        const mx::array chosen = mx::concatenate({mx::take_along_axis(r, sel, -1), columns(logits, routed, total)}, 1);
        // log-sigmoid(z) = -logaddexp(0, -z); its softmax is sigmoid over the sum of sigmoids.
        const mx::array log_sigmoid = mx::negative(mx::logaddexp(mx::array(0.0f, mx::float32), mx::negative(chosen)));
        // Selected and shared weights together sum to routed_scale. Sigmoids of 0.8 and 0.6 for
        // two routed experts and 0.6 for a shared one give 0.4, 0.3 and 0.3 times the scale.
        const mx::array weights =
            mx::multiply(mx::softmax(log_sigmoid, -1, true), mx::array(routed_scale, mx::float32));
        return InklingRouting{sel, weights};
    });
}

base::Result<mx::array> inklingMoeMlp(Transformer& model, const mx::array& x, const MoeExperts& e) {
    const model::ModelConfig& c = model.config;
    const int B = x.shape(0), T = x.shape(1), C = x.shape(2), N = B * T;
    const int E = static_cast<int>(c.num_experts), k = static_cast<int>(c.num_experts_per_tok);
    // A local copy, so switching the kind to gelu_tanh leaves the model's own activations alone.
    ActivationSet geglu = modelActivations(model);
    geglu.kind = Activation::gelu_tanh;
    return guarded([&] {
        const mx::array x2 = mx::reshape(x, {N, C});
        // The plain product needs the router weight as [C, experts], so it must already be
        // transposed when a step runs.
        const mx::array logits = mx::matmul(mx::astype(x2, mx::float32), mx::astype(e.router.weight, mx::float32));
        // Columns beyond the E routed experts belong to shared ones; 64 routed experts and 66
        // columns leave S = 2.
        const int S = logits.shape(1) - E;
        const InklingRouting routing = orFail(inklingRouting(logits, e.score_bias, E, k, e.routed_scale));
        const mx::array routed_rows =
            orFail(sortedExpertsApply(model, x2, routing.sel, e.experts_gate, e.experts_up, e.experts_down, geglu));
        const mx::array w_routed = mx::astype(columns(routing.weights, 0, k), x.dtype());
        mx::array y = mx::sum(mx::multiply(routed_rows, mx::expand_dims(w_routed, -1)), 1);
        if (S > 0) {
            // Every token uses every shared expert, so each row is simply 0 to S-1, and the same
            // routine as for the routed experts can be used.
            const mx::array all_shared = mx::broadcast_to(
                mx::reshape(mx::arange(0.0, static_cast<double>(S), 1.0, mx::uint32), {1, S}), {N, S});
            const mx::array shared_rows =
                orFail(sortedExpertsApply(model, x2, all_shared, e.shared_gate, e.shared_up, e.shared_down, geglu));
            // The inner cast rounds the weights to x's type before the sum runs in float32;
            // leaving it out would slightly change the results.
            const mx::array w_shared = mx::astype(mx::astype(columns(routing.weights, k, k + S), x.dtype()), mx::float32);
            const mx::array s =
                mx::sum(mx::multiply(mx::astype(shared_rows, mx::float32), mx::expand_dims(w_shared, -1)), 1);
            y = mx::add(y, mx::astype(s, y.dtype()));
        }
        return mx::reshape(y, {B, T, C});
    });
}

// Runs attention and feed-forward, each as norm, sublayer, short convolution and residual. state
// is read throughout but replaced only after the whole step has succeeded, so a failure leaves the
// old convolution state in place.
base::Result<mx::array> inklingLayerStep(Transformer& model, ForwardCtx& ctx, const mx::array& x,
                                         const MoeLayer& layer, kv::HybridState& state, std::uint32_t j,
                                         std::uint64_t offset) {
    const model::ModelConfig& c = model.config;
    const int C = static_cast<int>(c.hidden_size), kvw = static_cast<int>(c.num_key_value_heads * c.head_dim);
    struct Step {
        mx::array out, conv_state;
    };
    auto step = guarded([&] {
        const mx::array h = mx::fast::rms_norm(x, layer.input_norm, c.rms_norm_eps);
        const InklingAttn a = orFail(inklingAttnWith(model, ctx, h, layer, state, j, offset));
        const SconvResult sa = orFail(inklingSconvCore(a.out, layer.attn_sconv, orFail(inklingConvSlot(state, 2 * kvw, C))));
        const mx::array x1 = mx::add(x, sa.y);
        const mx::array h2 = mx::fast::rms_norm(x1, layer.post_attn_norm, c.rms_norm_eps);
        mx::array m = layer.is_moe ? orFail(inklingMoeMlp(model, h2, layer.moe)) : orFail(moeDenseMlp(model, h2, layer.dense));
        // Applies to dense layers only; expert layers carry their scale in routed_scale.
        if (!layer.is_moe && layer.mlp_global_scale.valid()) m = mx::multiply(m, layer.mlp_global_scale);
        const SconvResult sm =
            orFail(inklingSconvCore(m, layer.mlp_sconv, orFail(inklingConvSlot(state, 2 * kvw + C, C))));
        // The order of the four states must match the offsets passed to inklingConvSlot. With kvw
        // = 256 and C = 1024, keys start at 0, values at 256, the attention output at 512 and the
        // feed-forward output at 1536, for 2560 channels in all.
        return Step{mx::add(x1, sm.y), mx::concatenate({a.k_state, a.v_state, sa.state, sm.state}, 2)};
    });
    if (!step) return std::unexpected(step.error());
    state.conv_state = step->conv_state;
    state.has_conv_state = true;
    return step->out;
}

}  // namespace transformer
