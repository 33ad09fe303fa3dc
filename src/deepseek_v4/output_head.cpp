/*
 * Turns the parallel hidden streams of a token into vocabulary logits. The flattened streams yield
 * one mix per stream and a square sum; these give each stream a weight of hc_eps + sigmoid(mix · r
 * · scale + base), with r the inverse root mean square. The weighted sum of the streams is
 * normalized and multiplied by the quantized head. Rows can be collapsed in a batch or one token
 * at a time, and both routes evaluate the mixes early because the weights are computed on the
 * host.
 */
#include "deepseek_v4/output_head.h"

#include <cmath>
#include <cstring>

#include "deepseek_v4/quantized_linear.h"
#include "deepseek_v4/try.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

// The head mixes [1, H] and the square sum [1, 1] of one token's streams.
std::pair<mx::array, mx::array> headMixes(const Dsv4Model& model, const mx::array& x) {
    const mx::array flat = mx::reshape(x, {1, static_cast<int>(model.hc.streams * model.hc.hidden)});
    // The sum keeps its axis, so it can be joined to the mixes as column H.
    return {mx::matmul(flat, model.hc_head_fn_t), mx::sum(mx::square(flat), -1, true)};
}

// The H pre weights of one token on the host, from its mixes and square sum.
std::vector<float> hostPreWeights(const Dsv4Model& model, const float* mixes_ssq) {
    // Expects H + 1 floats, the mixes followed by the square sum at index H. The weights are not
    // normalized: each lies between hc_eps and 1 + hc_eps, and a zero mix with a zero base gives
    // 0.5 + hc_eps.
    const std::uint32_t h = model.hc.streams;
    const double width = static_cast<double>(h) * model.hc.hidden;
    // Computed in double and then rounded, whereas collapseRowsHost works in float, so the last
    // bits of the two may differ.
    const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(mixes_ssq[h]) / width + model.hc.rms_eps));
    const float scale = model.hc_head_scale_host[0];
    std::vector<float> pre(h);
    for (std::uint32_t j = 0; j < h; ++j)
        pre[j] = model.hc.hc_eps + 1.0f / (1.0f + std::exp(-(mixes_ssq[j] * r * scale + model.hc_head_base_host[j])));
    return pre;
}

}  // namespace

// The same weights as a lazy graph with no evaluation; ssq needs a last axis of 1 to broadcast
// over the streams.
base::Result<mx::array> headPreWeightsGpu(const Dsv4Model& model, const mx::array& mixes, const mx::array& ssq) {
    return mx::capture([&] {
        const float width = static_cast<float>(model.hc.streams * model.hc.hidden);
        const mx::array r = mx::rsqrt(mx::add(mx::divide(ssq, mx::array(width, mx::float32)),
                                              mx::array(model.hc.rms_eps, mx::float32)));
        const mx::array scale(model.hc_head_scale_host[0], mx::float32);
        const mx::array base(model.hc_head_base_host.data(), {1, static_cast<int>(model.hc.streams)});
        const mx::array z = mx::add(mx::multiply(mx::multiply(mixes, r), scale), base);
        return mx::add(mx::sigmoid(z), mx::array(model.hc.hc_eps, mx::float32));
    });
}

// Takes x as [k, H, hidden] and returns [k, hidden]. The matrix, scale and base come from the
// caller, so another head can use it, but the sizes and epsilons are those of model.hc.
base::Result<mx::array> collapseRowsHost(const Dsv4Model& model, const mx::array& x, const mx::array& fn_t,
                                         std::span<const float> scale, std::span<const float> base) {
    const int k = x.shape(0), h = static_cast<int>(model.hc.streams), d = static_cast<int>(model.hc.hidden);
    mx::array joined;
    DSV4_ASSIGN(joined, mx::capture([&] {
                    const mx::array flat = mx::reshape(x, {k, h * d});
                    // The loop below reads raw memory with a stride of H + 1, so the joined array
                    // must be dense in row order and evaluated before its pointer is taken.
                    mx::array j = mx::contiguous(
                        mx::concatenate({mx::matmul(flat, fn_t), mx::sum(mx::square(flat), -1, true)}, -1));
                    j.eval();
                    return j;
                }));
    const float* mixes = joined.data<float>();
    if (mixes == nullptr) return base::fail("NoData", "the head mixes");
    std::vector<float> weights(static_cast<std::size_t>(k) * h);
    const float width = static_cast<float>(h * d), eps = model.hc.rms_eps;
    for (int b = 0; b < k; ++b) {
        const float* row = mixes + static_cast<std::size_t>(b) * (h + 1);
        const float r = 1.0f / std::sqrt(row[h] / width + eps);
        for (int j = 0; j < h; ++j)
            weights[static_cast<std::size_t>(b) * h + j] =
                model.hc.hc_eps + 1.0f / (1.0f + std::exp(-(row[j] * r * scale[0] + base[j])));
    }
    return mx::capture([&] {
        // The trailing 1 spreads each weight over the whole hidden row before the streams are
        // summed.
        const mx::array w(weights.data(), {k, h, 1});
        return mx::sum(mx::multiply(w, x), 1);
    });
}

base::Result<mx::array> headLogitsRows(const Dsv4Model& model, const mx::array& x) {
    mx::array h;
    DSV4_ASSIGN(h, collapseRowsHost(model, x, model.hc_head_fn_t, model.hc_head_scale_host, model.hc_head_base_host));
    DSV4_ASSIGN(h, mx::capture([&] { return mx::fast::rms_norm(h, model.norm_f32, model.hc.rms_eps); }));
    return gpuQmmB(model.globals.head, h);
}

// Takes x as [H, hidden] for a single token: the weights are [H, 1] and the sum runs over axis 0,
// so a leading batch axis would be summed in place of the streams.
base::Result<std::vector<float>> headLogitsGpu(const Dsv4Model& model, const mx::array& x) {
    auto collapsed = mx::capture([&] {
        auto [mixes, ssq] = headMixes(model, x);
        mx::array joined = mx::contiguous(mx::concatenate({mixes, ssq}, -1));
        joined.eval();
        const std::vector<float> pre = hostPreWeights(model, joined.data<float>());
        const mx::array weights(pre.data(), {static_cast<int>(model.hc.streams), 1});
        const mx::array y = mx::sum(mx::multiply(weights, x), 0, true);
        return mx::fast::rms_norm(y, model.norm_f32, model.hc.rms_eps);
    });
    if (!collapsed) return std::unexpected(collapsed.error());
    mx::array logits;
    DSV4_ASSIGN(logits, gpuQmmB(model.globals.head, *collapsed));
    HostArena scratch;
    std::span<float> host;
    DSV4_ASSIGN(host, toHostF32(scratch, logits, model.config.vocab_size));
    // The result is copied out because the scratch arena behind the span ends with this call.
    return std::vector<float>(host.begin(), host.end());
}

}  // namespace deepseek_v4
