#include "transformer/moe_block.h"

#include <charconv>
#include <chrono>
#include <string_view>

#include "base/switches.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/feed_forward.h"
#include "transformer/moe_kernels.h"
#include "transformer/quant_params.h"
#include "transformer/step_failure.h"

namespace transformer {
namespace {

std::uint32_t dispatchProbeCount() {
    const std::optional<std::string>& text = base::switches().dispatch_probe;
    if (!text) return 0;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    return ec == std::errc() && end == text->data() + text->size() ? n : 0;
}

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Gathered product of rows x [..., 1, K] with the experts picked by idx
// (rows picked by lhs when given, else x's own batch order); a projection
// without scales takes the configuration's quantization.
mx::array gatheredProduct(Transformer& m, const mx::array& x, const Projection& p, const std::optional<mx::array>& lhs,
                          const mx::array& idx, bool sorted, std::optional<std::uint32_t> width) {
    if (!p.quantized()) return mx::gather_mm(x, p.weight, lhs, idx, false);
    const QuantParams q = quantParamsFor(m.quant_params, m.config, p.weight, p.scales, width);
    std::optional<mx::array> biases;
    if (p.biases.valid()) biases = p.biases;
    return mx::gather_qmm(x, p.weight, p.scales, biases, lhs, idx, true, static_cast<int>(q.group),
                          static_cast<int>(q.bits), quantModeName(q.mode), sorted);
}

std::optional<std::uint32_t> expertDownWidth(const model::ModelConfig& c) {
    return c.moe_intermediate_size != 0 ? std::optional<std::uint32_t>(c.moe_intermediate_size) : std::nullopt;
}

class ExpertBlock {
public:
    ExpertBlock(Transformer& m, const MoeExperts& e, MoeRun& run)
        : m_(m), c_(m.config), e_(e), run_(run), acts_(modelActivations(m)) {
        k_ = static_cast<int>(c_.num_experts_per_tok);
        H_ = static_cast<int>(c_.hidden_size);
    }

    mx::array run(const mx::array& r, const mx::array& x_in);

private:
    QuantParams paramsOf(const Projection& p, std::optional<std::uint32_t> width) {
        if (!p.scales.valid())
            return {c_.quant_bits, c_.quant_group_size, static_cast<std::uint8_t>(c_.quant_mode)};
        return quantParamsFor(m_.quant_params, c_, p.weight, p.scales, width);
    }
    std::optional<std::uint32_t> downWidth() const { return expertDownWidth(c_); }
    mx::array project(const mx::array& x, const Projection& p) { return orFail(applyProjection(m_, x, p)); }
    mx::array act(const mx::array& g, const mx::array& u) { return orFail(computeGeglu(acts_, g, u)); }

    Routing route(const mx::array& r);
    MoePath choosePath(int N, int T) const;
    mx::array gathered(const mx::array& x, const Projection& p, const std::optional<mx::array>& lhs,
                       const mx::array& idx, bool sorted, std::optional<std::uint32_t> width);
    mx::array pathSorted(const mx::array& x, const Routing& routing);
    mx::array pathUnsorted(const mx::array& x, const Routing& routing);
    mx::array pathBatched(const mx::array& x, const Routing& routing);
    std::optional<mx::array> pathKernels(const mx::array& x, const Routing& routing, bool& reduced);
    mx::array shared(const mx::array& x, const mx::array& y);

    Transformer& m_;
    const model::ModelConfig& c_;
    const MoeExperts& e_;
    MoeRun& run_;
    ActivationSet acts_;
    int k_ = 0, H_ = 0, B_ = 0, T_ = 0;
};

Routing ExpertBlock::route(const mx::array& r) {
    mx::array input = r;
    if (e_.router_scale.valid()) input = mx::fast::rms_norm(r, e_.router_scale, c_.rms_norm_eps);
    const mx::array logits = project(input, e_.router);
    Routing routing;
    if (!e_.score_bias.valid()) {
        auto fused = orFail(moeRouterTopK(logits, {}, k_, RouterVariant::softmax, true, logits.dtype(), 1.0f));
        if (fused) {
            run_.router_kernel = true;
            routing = {fused->inds, fused->scores};
        } else {
            routing = orFail(moeRoutingUncompiled(logits, k_));
        }
    } else {
        auto fused = orFail(moeRouterTopK(logits, e_.score_bias, k_, RouterVariant::sigmoid_bias, c_.norm_topk_prob,
                                          mx::bfloat16, e_.routed_scale));
        if (fused) {
            run_.router_kernel = true;
            routing = {fused->inds, fused->scores};
        } else {
            routing = orFail(hy3RoutingChain(logits, e_.score_bias, k_, c_.norm_topk_prob, e_.routed_scale));
        }
    }
    if (e_.per_expert_scale.valid())
        routing.weights = mx::multiply(routing.weights, mx::take(e_.per_expert_scale, routing.indices, 0));
    return routing;
}

MoePath ExpertBlock::choosePath(int N, int T) const {
    if (T > 1 || N * k_ > 63) return MoePath::sorted;
    if (N != 1) return MoePath::unsorted;
    const base::Switches& sw = base::switches();
    const bool all_quantized =
        e_.experts_gate.quantized() && e_.experts_up.quantized() && e_.experts_down.quantized();
    bool kernels = false;
    if (!sw.moe_gather_decode) {
        if (sw.moe_batched_decode) {
            kernels = true;
        } else {
            const QuantParams g = quantParamsFor(m_.quant_params, c_, e_.experts_gate.weight, e_.experts_gate.scales, H_);
            const QuantParams u = quantParamsFor(m_.quant_params, c_, e_.experts_up.weight, e_.experts_up.scales, H_);
            kernels = acts_.kind == Activation::silu && sw.moe_gateup_fused && g == u;
        }
    }
    if (kernels && all_quantized) return MoePath::kernels;
    // The fallback of single-token decode.
    if (sw.moe_gather_decode) return MoePath::unsorted;
    if (sw.moe_batched_decode && all_quantized) return MoePath::batched;
    return MoePath::unsorted;
}

mx::array ExpertBlock::gathered(const mx::array& x, const Projection& p, const std::optional<mx::array>& lhs,
                                const mx::array& idx, bool sorted, std::optional<std::uint32_t> width) {
    return gatheredProduct(m_, x, p, lhs, idx, sorted, width);
}

mx::array ExpertBlock::pathSorted(const mx::array& x, const Routing& routing) {
    const int N = B_ * T_;
    const mx::array rows = orFail(sortedExpertsApply(m_, mx::reshape(x, {N, H_}), mx::reshape(routing.indices, {N, k_}),
                                                     e_.experts_gate, e_.experts_up, e_.experts_down, acts_));
    return mx::reshape(rows, {B_, T_, k_, H_});
}

mx::array ExpertBlock::pathUnsorted(const mx::array& x, const Routing& routing) {
    const int N = B_ * T_;
    // Row i of each token's k products reads the token's own input row.
    const mx::array token = mx::broadcast_to(
        mx::reshape(mx::arange(0.0, static_cast<double>(N), 1.0, mx::uint32), {B_, T_, 1}), {B_, T_, k_});
    const mx::array xr = mx::reshape(x, {N, 1, H_});
    const mx::array g = mx::squeeze(gathered(xr, e_.experts_gate, token, routing.indices, false, H_), -2);
    const mx::array u = mx::squeeze(gathered(xr, e_.experts_up, token, routing.indices, false, H_), -2);
    const int I = g.shape(-1);
    const mx::array a = mx::reshape(act(g, u), {N * k_, 1, I});
    const mx::array slot =
        mx::reshape(mx::arange(0.0, static_cast<double>(N * k_), 1.0, mx::uint32), {B_, T_, k_});
    return mx::squeeze(gathered(a, e_.experts_down, slot, routing.indices, false, downWidth()), -2);
}

mx::array ExpertBlock::pathBatched(const mx::array& x, const Routing& routing) {
    const mx::array idx = mx::reshape(routing.indices, {k_});
    const mx::array xb = mx::broadcast_to(mx::reshape(x, {1, 1, H_}), {k_, 1, H_});
    const mx::array g = orFail(batchedExpertMm(m_, xb, e_.experts_gate, idx, H_));
    const mx::array u = orFail(batchedExpertMm(m_, xb, e_.experts_up, idx, H_));
    const mx::array d = orFail(batchedExpertMm(m_, act(g, u), e_.experts_down, idx, downWidth()));
    return mx::reshape(d, {B_, T_, k_, H_});
}

// Path K: the gathered kernels. nullopt when a kernel declines (the caller
// then takes the decode fallback); `reduced` tells that the weighted sum
// over experts is already done.
std::optional<mx::array> ExpertBlock::pathKernels(const mx::array& x, const Routing& routing, bool& reduced) {
    const mx::array inds = mx::astype(mx::reshape(routing.indices, {k_}), mx::uint32);
    const mx::array xv = mx::reshape(x, {H_});
    const QuantParams qg = paramsOf(e_.experts_gate, H_);
    const QuantParams qu = paramsOf(e_.experts_up, H_);
    const QuantParams qd = paramsOf(e_.experts_down, downWidth());
    const int I = e_.experts_gate.weight.shape(1);
    const ExpertStack gate{e_.experts_gate.weight, e_.experts_gate.scales, e_.experts_gate.biases};
    const ExpertStack up{e_.experts_up.weight, e_.experts_up.scales, e_.experts_up.biases};
    const ExpertStack down{e_.experts_down.weight, e_.experts_down.scales, e_.experts_down.biases};

    const mx::array scores = mx::reshape(routing.weights, {k_});
    // The weighted sum done by down+reduce: the run's flags and log lines.
    auto reducedByKernel = [&] {
        run_.down_reduce = true;
        reduced = true;
        logGatherQmvEngaged(k_, I, H_, static_cast<int>(qg.bits), static_cast<int>(qg.group));
        logDownReduceEngaged(k_, I, H_, static_cast<int>(qd.bits), static_cast<int>(qd.group));
    };
    // Gate+up and down+reduce in one launch where all three stacks are
    // quantized alike.
    if (acts_.kind == Activation::silu && qg == qu && qd == qg) {
        auto y = orFail(gatherQmvGateUpDownReduce(xv, gate, up, down, inds, scores, static_cast<int>(qg.bits),
                                                  static_cast<int>(qg.group), qg.mode));
        if (y) {
            run_.gate_up_fused = true;
            reducedByKernel();
            return mx::reshape(*y, {B_, T_, H_});
        }
    }
    std::optional<mx::array> a;
    if (acts_.kind == Activation::silu && qg == qu)
        a = orFail(gatherQmvGateUp(xv, gate, up, inds, static_cast<int>(qg.bits), static_cast<int>(qg.group), qg.mode));
    if (a) {
        run_.gate_up_fused = true;
    } else {
        auto g = orFail(gatherQmv(xv, gate.w, gate.scales, gate.biases, inds, static_cast<int>(qg.bits),
                                  static_cast<int>(qg.group), qg.mode, false));
        if (!g) return std::nullopt;
        auto u = orFail(gatherQmv(xv, up.w, up.scales, up.biases, inds, static_cast<int>(qu.bits),
                                  static_cast<int>(qu.group), qu.mode, false));
        if (!u) return std::nullopt;
        run_.gate_up_gather = true;
        a = mx::reshape(act(mx::reshape(*g, {k_, 1, I}), mx::reshape(*u, {k_, 1, I})), {k_, I});
    }
    auto y = orFail(gatherQmvDownReduce(*a, down, inds, scores, static_cast<int>(qd.bits), static_cast<int>(qd.group),
                                        qd.mode));
    if (y) {
        reducedByKernel();
        return mx::reshape(*y, {B_, T_, H_});
    }
    auto d = orFail(gatherQmv(*a, down.w, down.scales, down.biases, inds, static_cast<int>(qd.bits),
                              static_cast<int>(qd.group), qd.mode, true));
    if (!d) return std::nullopt;
    run_.down_gather = true;
    logGatherQmvEngaged(k_, I, H_, static_cast<int>(qg.bits), static_cast<int>(qg.group));
    return mx::reshape(*d, {B_, T_, k_, H_});
}

mx::array ExpertBlock::shared(const mx::array& x, const mx::array& y) {
    if (e_.shared_always) {
        if (!e_.shared_gate.present()) return y;
        const mx::array s = project(act(project(x, e_.shared_gate), project(x, e_.shared_up)), e_.shared_down);
        return mx::add(y, s);
    }
    if (!e_.shared_expert_gate.present() || !e_.shared_gate.present()) return y;
    const mx::array s = project(act(project(x, e_.shared_gate), project(x, e_.shared_up)), e_.shared_down);
    const mx::array g = mx::sigmoid(project(x, e_.shared_expert_gate));
    return mx::add(y, mx::multiply(g, s));
}

mx::array ExpertBlock::run(const mx::array& r, const mx::array& x_in) {
    mx::array x = x_in;
    if (const std::uint32_t n = dispatchProbeCount(); n > 0)
        for (std::uint32_t i = 0; i < n; ++i) x = mx::multiply(x, m_.gelu_consts.one);
    B_ = x.shape(0);
    T_ = x.shape(1);
    const bool profile = base::switches().decode_profile && T_ == 1;
    MoeDecodeProfile& prof = moeDecodeProfile();

    std::uint64_t t0 = profile ? nowNs() : 0;
    const Routing routing = route(r);
    if (profile) {
        mx::eval({routing.indices, routing.weights});
        prof.router_ns += nowNs() - t0;
        t0 = nowNs();
    }

    run_.path = choosePath(B_ * T_, T_);
    std::optional<mx::array> routed;
    bool reduced = false;
    if (run_.path == MoePath::kernels) {
        routed = pathKernels(x, routing, reduced);
        if (!routed) {
            const base::Switches& sw = base::switches();
            const bool all_quantized =
                e_.experts_gate.quantized() && e_.experts_up.quantized() && e_.experts_down.quantized();
            run_.path = !sw.moe_gather_decode && sw.moe_batched_decode && all_quantized ? MoePath::batched
                                                                                        : MoePath::unsorted;
        }
    }
    if (!routed) {
        switch (run_.path) {
            case MoePath::sorted: routed = pathSorted(x, routing); break;
            case MoePath::batched: routed = pathBatched(x, routing); break;
            default: routed = pathUnsorted(x, routing); break;
        }
    }
    mx::array y = reduced ? *routed : mx::sum(mx::multiply(*routed, mx::expand_dims(routing.weights, -1)), -2);
    if (profile) {
        y.eval();
        prof.experts_ns += nowNs() - t0;
        t0 = nowNs();
    }
    y = shared(x, y);
    if (profile) {
        y.eval();
        prof.shared_ns += nowNs() - t0;
    }
    return y;
}

}  // namespace

ActivationSet modelActivations(const Transformer& model) {
    ActivationSet acts;
    acts.kind = model.config.silu_activation ? Activation::silu : Activation::gelu_tanh;
    acts.gelu = model.compiled_closures.gelu;
    acts.geglu = model.compiled_closures.geglu;
    return acts;
}

base::Result<mx::array> moeDenseMlp(Transformer& model, const mx::array& x, const MoeDenseMlp& w) {
    // Gate and up in one product of their stacked rows where the layer has them.
    base::Result<mx::array> gate = mx::array(), up = mx::array();
    if (w.gate_up.present()) {
        auto both = applyProjection(model, x, w.gate_up);
        if (!both) return both;
        auto parts = mx::capture([&] { return stackedParts(*both, {&w.gate, &w.up}); });
        if (!parts) return std::unexpected(parts.error());
        gate = (*parts)[0], up = (*parts)[1];
    } else {
        gate = applyProjection(model, x, w.gate), up = applyProjection(model, x, w.up);
    }
    if (!gate) return gate;
    if (!up) return up;
    auto act = computeGeglu(modelActivations(model), *gate, *up);
    if (!act) return act;
    return applyProjection(model, *act, w.down);
}

MoeDecodeProfile& moeDecodeProfile() {
    static MoeDecodeProfile profile;
    return profile;
}

base::Result<mx::array> moeMLP2(Transformer& model, const mx::array& r, const mx::array& x, const MoeExperts& experts,
                                MoeRun* run) {
    MoeRun local;
    ExpertBlock block(model, experts, run ? *run : local);
    return guarded([&] { return block.run(r, x); });
}

base::Result<Routing> moeRoutingUncompiled(const mx::array& logits, int k) {
    return mx::capture([&] {
        const mx::array p = mx::argpartition(mx::negative(logits), k - 1, -1);
        mx::Shape start(static_cast<std::size_t>(logits.ndim()), 0), stop = logits.shape();
        stop.back() = k;
        const mx::array indices = mx::slice(p, start, stop);
        const mx::array probs = mx::softmax(logits, -1, true);
        const mx::array w = mx::take_along_axis(probs, indices, -1);
        return Routing{indices, mx::divide(w, mx::expand_dims(mx::sum(w, -1), -1))};
    });
}

base::Result<Routing> hy3RoutingChain(const mx::array& logits, const mx::array& bias, int k, bool normalize,
                                      float scale) {
    return mx::capture([&] {
        const mx::array s = mx::sigmoid(mx::astype(logits, mx::float32));
        const mx::array p = mx::argpartition(mx::negative(mx::add(s, bias)), k - 1, -1);
        mx::Shape start(static_cast<std::size_t>(logits.ndim()), 0), stop = logits.shape();
        stop.back() = k;
        const mx::array indices = mx::slice(p, start, stop);
        mx::array w = mx::take_along_axis(s, indices, -1);
        if (normalize && k >= 2)
            w = mx::divide(w, mx::add(mx::sum(w, -1, true), mx::array(1e-20f, mx::float32)));
        if (scale != 1.0f) w = mx::multiply(w, mx::array(scale, mx::float32));
        return Routing{indices, mx::astype(w, mx::bfloat16)};
    });
}

base::Result<mx::array> sortedExpertsApply(Transformer& model, const mx::array& x, const mx::array& indices,
                                           const Projection& gate, const Projection& up, const Projection& down,
                                           const ActivationSet& acts) {
    const int N = x.shape(0), m = indices.shape(1), H = x.shape(1);
    struct Gathered {
        mx::array sorted, inverse, g, u;
    };
    auto front = mx::capture([&] {
        const std::optional<std::uint32_t> width = static_cast<std::uint32_t>(H);
        const mx::array flat = mx::reshape(mx::astype(indices, mx::uint32), {N * m});
        const mx::array order = mx::argsort(flat, 0);
        const mx::array sorted = mx::take(flat, order, 0);
        const mx::array rows = mx::floor_divide(order, mx::array(static_cast<std::uint32_t>(m), mx::uint32));
        const mx::array xs = mx::reshape(mx::take(x, rows, 0), {N * m, 1, H});
        return Gathered{sorted, mx::argsort(order, 0),
                        mx::squeeze(gatheredProduct(model, xs, gate, std::nullopt, sorted, true, width), 1),
                        mx::squeeze(gatheredProduct(model, xs, up, std::nullopt, sorted, true, width), 1)};
    });
    if (!front) return std::unexpected(front.error());
    auto a = computeGeglu(acts, front->g, front->u);
    if (!a) return a;
    return mx::capture([&] {
        const mx::array d = mx::squeeze(gatheredProduct(model, mx::expand_dims(*a, 1), down, std::nullopt,
                                                        front->sorted, true, expertDownWidth(model.config)),
                                        1);
        return mx::reshape(mx::take(d, front->inverse, 0), {N, m, H});
    });
}

base::Result<mx::array> batchedExpertMm(Transformer& model, const mx::array& input, const Projection& stack,
                                        const mx::array& indices, std::optional<std::uint32_t> in_width) {
    const QuantParams q = quantParamsFor(model.quant_params, model.config, stack.weight, stack.scales, in_width);
    return mx::capture([&] {
        std::optional<mx::array> biases;
        if (stack.biases.valid()) biases = mx::take(stack.biases, indices, 0);
        return mx::quantized_matmul(input, mx::take(stack.weight, indices, 0), mx::take(stack.scales, indices, 0),
                                    biases, true, static_cast<int>(q.group), static_cast<int>(q.bits),
                                    quantModeName(q.mode));
    });
}

}  // namespace transformer
