/*
 * Runs the Mamba-2 recurrent mixer, with its selective scan as a custom CPU-side kernel. The mixer
 * projects the hidden state once and cuts the result into a gate, a convolution input and raw step
 * sizes; the convolution output then supplies the scan's x, Bm and Cm. Sequence state passes
 * through the caller's HybridState: the convolution reads and replaces its last input rows, and
 * the scan reads and replaces the recurrent state, so calls must follow token order. Steps are
 * scanned in groups, each starting from the state the previous group returned.
 */
#include "transformer/state_space_mixers.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "base/logger.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/feed_forward.h"
#include "transformer/kernel_support.h"

namespace transformer {
namespace {

using kernel_support::FloatView;

// The scan's evaluation points: the state is evaluated after step 0 and then
// after every step t with t mod 32 = 31, which bounds the work one evaluation
// holds during a long prefill.
constexpr int kScanEvalPeriod = 32;

// Read by all workers of one kernel run. The views keep the inputs' own dtypes and elements are
// converted to float as they are read; y is written as float32.
struct ScanArgs {
    FloatView x, dt, A, Bm, Cm, d, y;
    int B, T, H, P, G, N;
    mx::Dtype xd_type;  // type of the product x · d
};

// The lane count fixes the order in which a row's products are added, so changing it can change
// the low bits of the output.
constexpr int kLanes = 16;

// One state row p of head h at one step: s = s·decay + xdt·B, and the output
// Σ s·C, with the sum kept in kLanes partial sums.
inline float rowStep(float* __restrict row, const float* __restrict b, const float* __restrict c, float decay,
                     float xdt, int N) {
    float acc[kLanes] = {};
    int n = 0;
    // Whole blocks of kLanes go through the partial sums and the rest is added singly: N = 20
    // gives one block for n = 0..15, then n = 16..19 in the tail loop.
    for (; n + kLanes <= N; n += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            const float s = row[n + l] * decay + xdt * b[n + l];
            row[n + l] = s;
            acc[l] += s * c[n + l];
        }
    }
    float total = 0.0f;
    for (int l = 0; l < kLanes; ++l) total += acc[l];
    for (; n < N; ++n) {
        row[n] = row[n] * decay + xdt * b[n];
        total += row[n] * c[n];
    }
    return total;
}

// Every step of one (sequence, head) pair; S is the head's P × N state.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void scanHead(const ScanArgs& a, int b,
                                                                                            int h, float* S) {
    // Heads share Bm and Cm by contiguous groups: with H = 8 and G = 2, heads 0..3 read group 0
    // and heads 4..7 group 1. This needs H to be a non-zero multiple of G, which mamba2Mixer
    // checks before it scans.
    const int P = a.P, N = a.N, group = h / (a.H / a.G);
    std::vector<float> xs(static_cast<std::size_t>(P)), bs(static_cast<std::size_t>(N)),
        cs(static_cast<std::size_t>(N));
    const float A = a.A.get(h), dcoef = a.d.get(h);
    // Steps must run in order, because S is updated in place and each step decays what the step
    // before left there.
    for (int t = 0; t < a.T; ++t) {
        const std::int64_t bt = static_cast<std::int64_t>(b) * a.T + t;
        const float dt = a.dt.get(bt * a.H + h);
        // A is negative as the mixer passes it, so a positive dt gives a decay below 1 and a
        // larger dt forgets more of the state.
        const float decay = std::exp(A * dt);
        kernel_support::readFloats(a.x, (bt * a.H + h) * P, P, xs.data());
        kernel_support::readFloats(a.Bm, (bt * a.G + group) * N, N, bs.data());
        kernel_support::readFloats(a.Cm, (bt * a.G + group) * N, N, cs.data());
        float* y = static_cast<float*>(a.y.p) + (bt * a.H + h) * P;
        for (int p = 0; p < P; ++p) {
            const float sum = rowStep(S + static_cast<std::int64_t>(p) * N, bs.data(), cs.data(), decay, xs[p] * dt, N);
            // Only the skip term x · d is rounded to the type that product would have; the sum
            // over the state stays in float32.
            y[p] = sum + kernel_support::roundTo(xs[p] * dcoef, a.xd_type);
        }
    }
}

void mamba2ScanKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    // Inputs: x, dt, A, Bm, Cm, d, state_in; outputs: y, state_out.
    const mx::array& x = in[0];
    const mx::array& Bm = in[3];
    ScanArgs a{.x = FloatView(x),
               .dt = FloatView(in[1]),
               .A = FloatView(in[2]),
               .Bm = FloatView(Bm),
               .Cm = FloatView(in[4]),
               .d = FloatView(in[5]),
               .y = FloatView(out[0]),
               .B = x.shape(0),
               .T = x.shape(1),
               .H = x.shape(2),
               .P = x.shape(3),
               .G = Bm.shape(2),
               .N = Bm.shape(3),
               .xd_type = mx::promote_types(x.dtype(), in[5].dtype())};
    const float* state_in = in[6].data<float>();
    float* state_out = out[1].data<float>();
    const std::int64_t head_size = static_cast<std::int64_t>(a.P) * a.N;
    // The scan works in place, so it starts from a copy and leaves the input state untouched.
    std::copy(state_in, state_in + static_cast<std::int64_t>(a.B) * a.H * head_size, state_out);
    // Each (sequence, head) pair owns its own block of state_out and its own rows of y, so workers
    // need no locking. With H = 8, bh = 11 is sequence 1, head 3.
    mx::parallel_for(static_cast<std::int64_t>(a.B) * a.H, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t bh = begin; bh < end; ++bh)
            scanHead(a, static_cast<int>(bh / a.H), static_cast<int>(bh % a.H), state_out + bh * head_size);
    });
}

mx::array lastAxisSlice(const mx::array& a, int from, int to) {
    mx::Shape start(a.ndim(), 0), stop = a.shape();
    start.back() = from;
    stop.back() = to;
    return mx::slice(a, start, stop);
}

mx::array stepRange(const mx::array& a, int from, int to) {
    mx::Shape start(a.ndim(), 0), stop = a.shape();
    start[1] = from;
    stop[1] = to;
    return mx::slice(a, start, stop);
}

}  // namespace

base::Result<mx::array> conv1dWithCache(Transformer& model, const mx::array& x, const mx::array& weight,
                                        const mx::array& bias, kv::HybridState& state, int K, bool silu_on) {
    auto y = mx::capture([&] {
        const int B = x.shape(0), C = x.shape(2);
        const mx::array history = state.has_conv_state && state.conv_state.valid()
                                      ? state.conv_state
                                      : mx::zeros({B, K - 1, C}, mx::bfloat16);
        // K-1 earlier rows plus T new ones give exactly T outputs without padding: K = 4 and T = 1
        // convolve 4 rows into 1.
        mx::array padded = mx::concatenate({history, x}, 1);
        const int Tp = padded.shape(1);
        // A copy, so the kept rows do not hold the whole padded input alive.
        state.conv_state = mx::copy(mx::slice(padded, {0, Tp - K + 1, 0}, {B, Tp, C}));
        state.has_conv_state = true;
        if (model.spec_capture) state.conv_capture = padded;
        mx::array out = mx::conv1d(padded, weight, 1, 0, 1, C);
        return bias.valid() ? mx::add(out, bias) : out;
    });
    if (!y || !silu_on) return y;
    return silu(*y);
}

base::Result<ScanResult> mamba2Scan(const mx::array& x, const mx::array& dt, const mx::array& A, const mx::array& Bm,
                                    const mx::array& Cm, const mx::array& d, const mx::array& state) {
    // Each thread keeps its own kernel in this slot and reuses it on later calls.
    thread_local std::optional<mx::CustomKernel> slot;
    auto kernel = kernel_support::kernelOnce(slot, "mamba2_scan", {"x", "dt", "A", "Bm", "Cm", "d", "state_in"},
                                             {"y", "state_out"}, mamba2ScanKernel);
    if (!kernel) return std::unexpected(kernel.error());
    auto outs = mx::capture([&] {
        mx::KernelConfig config;
        config.add_output_arg(x.shape(), mx::float32);
        config.add_output_arg(state.shape(), mx::float32);
        // The order must match the names above and the indices in mamba2ScanKernel. The state is
        // cast because the kernel reads it through a raw float pointer; x and d keep their dtypes
        // because the kernel derives the skip term's rounding from them.
        return (*kernel)->apply({x, mx::astype(dt, mx::float32), mx::astype(A, mx::float32), Bm, Cm, d,
                                 mx::astype(state, mx::float32)},
                                config);
    });
    if (!outs) return std::unexpected(outs.error());
    if (outs->size() != 2) return base::fail("MetalKernelBadOutputCount", "mamba2_scan");
    return ScanResult{(*outs)[0], (*outs)[1]};
}

base::Result<mx::array> mamba2Mixer(Transformer& model, const mx::array& h, const HybridMamba& w,
                                    kv::HybridState& state) {
    const model::ModelConfig& c = model.config;
    const int H = static_cast<int>(c.mamba_num_heads), P = static_cast<int>(c.mamba_head_dim);
    const int G = static_cast<int>(c.ssm_n_groups), N = static_cast<int>(c.ssm_state_size);
    const int K = static_cast<int>(c.ssm_conv_kernel);
    // The projection's columns are gate, convolution input, then one dt per head. With H = 4, P =
    // 8, G = 2, N = 16, D_in is 32 and W is 96: gate [0, 32), convolution [32, 128), dt [128,
    // 132).
    const int D_in = H * P, W = D_in + 2 * G * N;
    // G == 0 is tested before H % G, which would otherwise divide by zero. Divisibility also makes
    // D_in / G exact in the group norm.
    if (H == 0 || P == 0 || G == 0 || H % G != 0)
        return base::fail("UnsupportedMambaConfig", "mamba_num_heads must be a non-zero multiple of n_groups");
    const int B = h.shape(0), T = h.shape(1);

    auto u = applyProjection(model, h, w.in_proj);
    if (!u) return u;
    auto xbc = conv1dWithCache(model, lastAxisSlice(*u, D_in, D_in + W), w.conv1d_weight, w.conv1d_bias, state, K,
                               true);
    if (!xbc) return xbc;

    struct ScanInputs {
        mx::array x, Bm, Cm, dt, A;
    };
    auto inputs = mx::capture([&] {
        ScanInputs in;
        in.x = mx::reshape(lastAxisSlice(*xbc, 0, D_in), {B, T, H, P});
        in.Bm = mx::reshape(lastAxisSlice(*xbc, D_in, D_in + G * N), {B, T, G, N});
        in.Cm = mx::reshape(lastAxisSlice(*xbc, D_in + G * N, W), {B, T, G, N});
        // dt comes straight from the projection, not the convolution, and is widened before the
        // exponential.
        mx::array dt = mx::add(mx::astype(lastAxisSlice(*u, D_in + W, D_in + W + H), mx::float32), w.dt_bias);
        // Softplus, so a raw 0 becomes about 0.693. A raw value large enough to overflow exp gives
        // infinity, which the clip below turns into time_step_max.
        dt = mx::log1p(mx::exp(dt));
        in.dt = mx::minimum(mx::maximum(dt, mx::array(c.time_step_min, mx::float32)),
                            mx::array(c.time_step_max, mx::float32));
        in.A = mx::astype(mx::negative(mx::exp(w.a_log)), mx::float32);
        return in;
    });
    if (!inputs) return std::unexpected(inputs.error());
    const ScanInputs& in = *inputs;
    if (!state.ssm_state.valid()) state.ssm_state = mx::zeros({B, H, P, N}, mx::float32);

    // Groups of steps [0, 1), [1, 32), [32, 64), ...; the state is evaluated
    // after each but the last (which the step's caller evaluates).
    std::vector<mx::array> ys;
    for (int from = 0; from < T;) {
        // T = 70 gives [0, 1), [1, 32), [32, 64), [64, 70). A one-token call is a single group and
        // evaluates nothing here.
        const int to = from == 0 ? 1 : std::min(T, (from / kScanEvalPeriod + 1) * kScanEvalPeriod);
        auto step = mamba2Scan(stepRange(in.x, from, to), stepRange(in.dt, from, to), in.A,
                               stepRange(in.Bm, from, to), stepRange(in.Cm, from, to), w.d, state.ssm_state);
        if (!step) return std::unexpected(step.error());
        // The next group scans from this state, so it must be stored before the loop goes on.
        state.ssm_state = step->state;
        if (to < T)
            if (auto ok = mx::capture([&] { state.ssm_state.eval(); }); !ok) return std::unexpected(ok.error());
        if (from == 0) base::logging::debug("[mamba2] timestep 0 ok");
        ys.push_back(step->y);
        from = to;
    }

    auto z = silu(lastAxisSlice(*u, 0, D_in));
    if (!z) return z;
    // Gated group norm: silu(z) ⊙ Y, normalised per group without a scale,
    // then scaled by the norm weight.
    auto normed = mx::capture([&] {
        mx::array Y = mx::reshape(ys.size() == 1 ? ys[0] : mx::concatenate(ys, 1), {B, T, D_in});
        mx::array g = mx::reshape(mx::multiply(*z, Y), {B, T, G, D_in / G});
        // The weight of ones leaves the normalised values unscaled; the learned scale spans all
        // D_in channels and is applied after the groups are joined again.
        g = mx::fast::rms_norm(g, mx::ones({D_in / G}, mx::bfloat16), c.rms_norm_eps);
        return mx::multiply(mx::reshape(g, {B, T, D_in}), w.norm_weight);
    });
    if (!normed) return normed;
    return applyProjection(model, *normed, w.out_proj);
}

}  // namespace transformer
