// The head's one transformer layer over a run of (token, trunk hidden) pairs.
#include <cmath>

#include "generate/mtp.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/attention_blocks.h"
#include "transformer/moe_block.h"
#include "transformer/quant_params.h"
#include "transformer/quantized_products.h"

namespace mtp {
namespace {

// Runs a graph-building step and returns a result to test, so that a failing MLX call becomes an
// error the pass can hand back.
template <class F>
auto lazy(F&& fn) {
    return mx::capture(std::forward<F>(fn));
}

// The five arrays of the layer's front half.
struct FrontOut {
    mx::array q, k, v;  // [1, heads, L, hd]; q and k normalised, not yet rotated
    mx::array gate;     // [1, L, nh·hd] (native heads), else empty
    mx::array residual; // the input projection's output [1, L, H]
};

// One forward run of the head over L_ pairs. It borrows the model, trunk and cache by reference,
// so they must outlive it, and run() has to set L_ before front() and attend() shape their arrays
// with it.
class HeadPass {
public:
    HeadPass(const MtpModel& head, transformer::Transformer& trunk, kv::KVCache& cache, std::uint32_t position,
             const transformer::MropePositions* mrope)
        : head_(head), trunk_(trunk), c_(trunk.config), cache_(cache), position_(position), mrope_(mrope) {}

    base::Result<HeadStep> run(const mx::array& tokens, const mx::array& hidden, bool wantLogits);

private:
    base::Result<FrontOut> front(const mx::array& tokens, const mx::array& hidden);
    base::Result<std::pair<mx::array, mx::array>> rotate(const mx::array& q, const mx::array& k);
    base::Result<mx::array> attend(const FrontOut& f);
    base::Result<mx::array> mlp(const mx::array& yn);
    base::Result<mx::array> logits(const mx::array& out);
    float eps() const { return c_.rms_norm_eps; }

    const MtpModel& head_;
    transformer::Transformer& trunk_;
    const model::ModelConfig& c_;
    kv::KVCache& cache_;
    std::uint32_t position_;
    const transformer::MropePositions* mrope_;
    int L_ = 0;
};

// The token embedding comes from the trunk, not the head. Embedding and hidden state are
// normalised separately, each with its own weights, then joined into rows of width 2H that the
// input projection brings back to H.
base::Result<FrontOut> HeadPass::front(const mx::array& tokens, const mx::array& hidden) {
    const int H = static_cast<int>(c_.hidden_size), nh = static_cast<int>(c_.num_attention_heads);
    const int nkv = static_cast<int>(c_.num_key_value_heads), hd = static_cast<int>(c_.head_dim);
    // L_ comes from the hidden states, so tokens must hold exactly that many ids; another count
    // fails in this reshape.
    auto ids = lazy([&] { return mx::reshape(mx::astype(tokens, mx::int32), {1, L_}); });
    if (!ids) return std::unexpected(ids.error());
    auto embedded = trunk_.rawEmbedding(*ids);
    if (!embedded) return std::unexpected(embedded.error());
    auto joined = lazy([&] {
        const mx::array e = mx::fast::rms_norm(mx::reshape(*embedded, {1, L_, H}), head_.embedNorm, eps());
        const mx::array h = mx::fast::rms_norm(hidden, head_.hiddenNorm, eps());
        return mx::concatenate({e, h}, -1);
    });
    if (!joined) return std::unexpected(joined.error());
    FrontOut f;
    if (head_.isHy3()) {
        auto x = qLinearFwd(head_, *joined, *head_.ehProj);
        if (!x) return std::unexpected(x.error());
        f.residual = *x;
    } else {
        auto x = lazy([&] { return mx::matmul(*joined, head_.fc); });
        if (!x) return std::unexpected(x.error());
        f.residual = *x;
    }
    auto xn = lazy([&] { return mx::fast::rms_norm(f.residual, head_.inputLayernorm, eps()); });
    if (!xn) return std::unexpected(xn.error());
    auto q = qLinearFwd(head_, *xn, head_.qProj);
    if (!q) return std::unexpected(q.error());
    mx::array queries;
    if (head_.isHy3()) {
        auto r = lazy([&] { return mx::reshape(*q, {1, L_, nh, hd}); });
        if (!r) return std::unexpected(r.error());
        queries = *r;
    } else {
        // The split is made inside each head, so the reshape must come first. With nh = 2 and hd =
        // 4 a row has 16 values: queries take 0-3 and 8-11, the gate takes 4-7 and 12-15. Halving
        // the flat row would mix the two.
        auto halves = lazy([&] { return mx::split(mx::reshape(*q, {1, L_, nh, 2 * hd}), 2, -1); });
        if (!halves) return std::unexpected(halves.error());
        if (halves->size() != 2) return base::fail("UnexpectedSplitCount", "the gated query projection");
        queries = (*halves)[0];
        auto gate = lazy([&] { return mx::reshape((*halves)[1], {1, L_, nh * hd}); });
        if (!gate) return std::unexpected(gate.error());
        f.gate = *gate;
    }
    auto k = qLinearFwd(head_, *xn, head_.kProj);
    if (!k) return std::unexpected(k.error());
    auto v = qLinearFwd(head_, *xn, head_.vProj);
    if (!v) return std::unexpected(v.error());
    // The norms act on the last axis, one head at a time; values are not normalised. The swap puts
    // heads before positions, because rope counts positions along the second to last axis.
    auto heads = lazy([&] {
        const std::vector<int> swap = {0, 2, 1, 3};
        f.q = mx::transpose(mx::fast::rms_norm(queries, head_.qNorm, eps()), swap);
        f.k = mx::transpose(mx::fast::rms_norm(mx::reshape(*k, {1, L_, nkv, hd}), head_.kNorm, eps()), swap);
        f.v = mx::transpose(mx::reshape(*v, {1, L_, nkv, hd}), swap);
    });
    if (!heads) return std::unexpected(heads.error());
    return f;
}

// Picks one of three position schemes: plain rope at position_ without mrope_, the three-axis
// tables while the run starts inside them, and plain rope with a shifted offset beyond their end.
base::Result<std::pair<mx::array, mx::array>> HeadPass::rotate(const mx::array& q, const mx::array& k) {
    // Only the first r values of each head are rotated, and the product is truncated: a factor of
    // 0.25 with head_dim 256 gives 64.
    const int r = static_cast<int>(c_.partial_rotary_factor * static_cast<float>(c_.head_dim));
    std::int64_t offset = position_;
    if (mrope_) {
        // first shifts the head's position into the numbering of the tables. The sum is widened to
        // 64 bits so that it cannot wrap, and only the run's first position decides the branch.
        if (std::int64_t{mrope_->first} + position_ < mrope_->n) {
            transformer::MropeParams params;
            params.rope_theta = c_.rope_theta;
            params.partial_rotary_factor = c_.partial_rotary_factor;
            params.head_dim = c_.head_dim;
            for (int i = 0; i < 3; ++i) params.mrope_section[i] = c_.mrope_section[static_cast<std::size_t>(i)];
            auto tables = transformer::buildMropeCosSin(params, *mrope_, static_cast<int>(position_), L_);
            if (!tables) return std::unexpected(tables.error());
            auto qr = transformer::applyMrope(q, tables->cos, tables->sin, r);
            if (!qr) return std::unexpected(qr.error());
            auto kr = transformer::applyMrope(k, tables->cos, tables->sin, r);
            if (!kr) return std::unexpected(kr.error());
            return std::pair{*qr, *kr};
        }
        // Past the tables the three axes no longer differ, so one number is enough. With first =
        // 10, position_ = 95, n = 100 and text_offset = -20, the run starts at 85.
        offset = std::int64_t{mrope_->first} + position_ + mrope_->text_offset;
    }
    return lazy([&] {
        const int at = static_cast<int>(offset);
        return std::pair{mx::fast::rope(q, r, false, c_.rope_theta, 1.0f, at),
                         mx::fast::rope(k, r, false, c_.rope_theta, 1.0f, at)};
    });
}

base::Result<mx::array> HeadPass::attend(const FrontOut& f) {
    auto rotated = rotate(f.q, f.k);
    if (!rotated) return std::unexpected(rotated.error());
    // Keys go into the cache already rotated, so later calls reuse them as they are and rotate
    // only their own. The head has a single layer, hence index 0.
    auto view = cache_.update(0, rotated->second, f.v, 0);
    if (!view) return std::unexpected(view.error());
    // A zero query_pre_attn_scalar means unset and falls back to head_dim; 64 gives a scale of
    // 1/8.
    const float s = static_cast<float>(c_.query_pre_attn_scalar != 0 ? c_.query_pre_attn_scalar : c_.head_dim);
    const float scale = 1.0f / std::sqrt(s);
    std::optional<mx::array> fused;
    // The fused kernel is tried for runs of two or more pairs. An empty optional is not an error:
    // it means that the standard attention below has to do the work.
    if (L_ >= 2) {
        auto tried = transformer::fusedSdpa256Prefill(rotated->first, view->keys, view->values, 0, scale);
        if (!tried) {
            view->deinit();
            return std::unexpected(tried.error());
        }
        fused = std::move(*tried);
    }
    const int width = static_cast<int>(c_.num_attention_heads * c_.head_dim);
    auto out = lazy([&] {
        // Within a longer run the causal mask keeps a pair from seeing those after it. A single
        // query is the newest entry, so it may attend to everything cached and needs no mask.
        mx::array o = fused ? *fused
                            : mx::fast::scaled_dot_product_attention(rotated->first, view->keys, view->values, scale,
                                                                     L_ >= 2 ? "causal" : "");
        o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, L_, width});
        return f.gate.valid() ? mx::multiply(o, mx::sigmoid(f.gate)) : o;
    });
    // The view is given back on success and failure alike, but only after the attention graph has
    // taken its keys and values.
    view->deinit();
    if (!out) return out;
    return qLinearFwd(head_, *out, head_.oProj);
}

base::Result<mx::array> HeadPass::mlp(const mx::array& yn) {
    if (head_.isMoe) return transformer::moeMLP2(trunk_, yn, yn, head_.moe);
    auto g = qLinearFwd(head_, yn, head_.gateProj);
    if (!g) return g;
    auto u = qLinearFwd(head_, yn, head_.upProj);
    if (!u) return u;
    // g times sigmoid(g) is the SiLU activation, which makes this a SwiGLU block: the activated
    // gate scales the up projection before the down projection.
    auto a = lazy([&] { return mx::multiply(mx::multiply(*g, mx::sigmoid(*g)), *u); });
    if (!a) return a;
    return qLinearFwd(head_, *a, head_.downProj);
}

// The head's own quantised output matrix wins when it is there. Otherwise the trunk's is used,
// quantised if it has scales and dense if not.
base::Result<mx::array> HeadPass::logits(const mx::array& out) {
    if (head_.draftHead) {
        const MtpLinear& d = *head_.draftHead;
        return lazy([&] {
            return mx::quantized_matmul(out, d.weight, d.scales, d.biases, true, static_cast<int>(head_.draftHeadGroupSize),
                                        static_cast<int>(head_.draftHeadBits), "affine");
        });
    }
    if (trunk_.lm_head_scales.valid()) {
        const transformer::QuantParams p = transformer::computeQuantParams(
            c_, trunk_.lm_head, trunk_.lm_head_scales, static_cast<std::uint32_t>(out.shape(-1)));
        return transformer::qmatmulBits(out, trunk_.lm_head, trunk_.lm_head_scales, trunk_.lm_head_biases, p.bits,
                                        p.group, p.mode);
    }
    // The dense matrix is stored as [V, H], so it is transposed here; the quantised products
    // handle the same layout themselves.
    return lazy([&] { return mx::matmul(out, mx::transpose(trunk_.lm_head, {1, 0})); });
}

// A pre-norm layer: attention and MLP each read a normalised input and add to the unnormalised
// sum. The hidden state returned has passed finalNorm, and the same array feeds the logits.
base::Result<HeadStep> HeadPass::run(const mx::array& tokens, const mx::array& hidden, bool wantLogits) {
    L_ = hidden.shape(1);
    auto f = front(tokens, hidden);
    if (!f) return std::unexpected(f.error());
    auto attn = attend(*f);
    if (!attn) return std::unexpected(attn.error());
    auto h1 = lazy([&] { return mx::add(f->residual, *attn); });
    if (!h1) return std::unexpected(h1.error());
    auto yn = lazy([&] { return mx::fast::rms_norm(*h1, head_.postAttentionLayernorm, eps()); });
    if (!yn) return std::unexpected(yn.error());
    auto m = mlp(*yn);
    if (!m) return std::unexpected(m.error());
    auto out = lazy([&] { return mx::fast::rms_norm(mx::add(*h1, *m), head_.finalNorm, eps()); });
    if (!out) return std::unexpected(out.error());
    HeadStep step;
    // Without logits the states of all L_ positions are returned, and the run has still extended
    // the cache.
    if (!wantLogits) {
        step.hidden = *out;
        return step;
    }
    // Only the last position can propose the next token, so the slice spares the output matrix the
    // other L_ - 1 rows. step.hidden then has length 1, unlike in the branch above.
    if (L_ > 1) {
        auto last = lazy([&] { return mx::slice(*out, {0, L_ - 1, 0}, {1, L_, out->shape(2)}); });
        if (!last) return std::unexpected(last.error());
        step.hidden = *last;
    } else {
        step.hidden = *out;
    }
    auto lg = logits(step.hidden);
    if (!lg) return std::unexpected(lg.error());
    step.logits = *lg;
    return step;
}

}  // namespace

// Dense weights are multiplied as stored, whereas quantised ones are multiplied with the transpose
// flag set, so the two kinds are laid out differently.
base::Result<mx::array> qLinearFwd(const MtpModel& head, const mx::array& x, const MtpLinear& p) {
    if (!p.quantized()) return lazy([&] { return mx::matmul(x, p.weight); });
    std::uint32_t bits = head.fallbackBits, group = head.fallbackGroupSize;
    // Bits and group size are read off the array shapes where possible, since layers may be
    // quantised differently. For example, 1024 inputs at 4 bits pack into 128 32-bit words, and 16
    // scales per row mean groups of 64. The head's fallback values serve otherwise.
    if (x.ndim() >= 1 && x.shape(-1) >= 1)
        if (auto own = transformer::affineParamsFromGeometry(p.weight, p.scales, static_cast<std::uint32_t>(x.shape(-1)))) {
            bits = own->bits;
            group = own->group;
        }
    // A value here is the finished product; an empty optional passes the work on to the stock MLX
    // operation.
    auto verified = transformer::verifyQmm(x, p.weight, p.scales, p.biases, bits, group);
    if (!verified) return std::unexpected(verified.error());
    if (*verified) return std::move(**verified);
    return lazy([&] {
        return mx::quantized_matmul(x, p.weight, p.scales, p.biases, true, static_cast<int>(group),
                                    static_cast<int>(bits), "affine");
    });
}

// A null mrope selects plain rotary positions. position must be where the first pair lands in the
// head's cache, since it sets the rotation of the whole run.
base::Result<HeadStep> forwardWithMrope(const MtpModel& head, transformer::Transformer& trunk, kv::KVCache& cache,
                                        const mx::array& tokens, const mx::array& hidden, std::uint32_t position,
                                        bool wantLogits, const transformer::MropePositions* mrope) {
    HeadPass pass(head, trunk, cache, position, mrope);
    return pass.run(tokens, hidden, wantLogits);
}

}  // namespace mtp
