#include "deepseek_v4/hyper_connections.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "deepseek_v4/lane_sums.h"
#include "mx/custom_kernel.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

void rowSoftmax(std::span<float> comb, std::uint32_t h, float eps) {
    for (std::uint32_t j = 0; j < h; ++j) {
        float* row = comb.data() + j * h;
        float m = row[0];
        for (std::uint32_t q = 1; q < h; ++q) m = std::max(m, row[q]);
        float sum = 0;
        for (std::uint32_t q = 0; q < h; ++q) sum += row[q] = std::exp(row[q] - m);
        for (std::uint32_t q = 0; q < h; ++q) row[q] = row[q] / sum + eps;
    }
}

void sinkhorn(std::span<float> comb, std::uint32_t h, std::uint32_t iters, float eps) {
    for (std::uint32_t it = 0; it < iters; ++it) {
        if (it > 0) {
            for (std::uint32_t j = 0; j < h; ++j) {
                float sum = 0;
                for (std::uint32_t q = 0; q < h; ++q) sum += comb[j * h + q];
                for (std::uint32_t q = 0; q < h; ++q) comb[j * h + q] /= sum + eps;
            }
        }
        for (std::uint32_t q = 0; q < h; ++q) {
            float sum = 0;
            for (std::uint32_t j = 0; j < h; ++j) sum += comb[j * h + q];
            for (std::uint32_t j = 0; j < h; ++j) comb[j * h + q] /= sum + eps;
        }
    }
}

// The mixing kernels sum each output value in double, kBlock values of a
// row at a time.
constexpr std::size_t kBlock = 256;

// Per token: the split of its mixes z [M] with the square sum of its
// streams, r in double precision.
SinkhornSplit tokenSplit(const HcShape& hc, const float* mixes, float square_sum, std::span<const float> scale,
                         std::span<const float> base) {
    const std::uint32_t m = hc.mixWidth();
    const double width = static_cast<double>(hc.streams) * hc.hidden;
    const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(square_sum) / width + hc.rms_eps));
    std::array<float, (kMaxStreams + 2) * kMaxStreams> z{};
    for (std::uint32_t k = 0; k < m; ++k) z[k] = mixes[k] * r;
    return hcSplitSinkhorn(std::span<const float>(z.data(), m), scale, base, hc.streams, hc.iters, hc.hc_eps);
}

// Tasks of a mixing kernel: at least 8,192 products a chunk (a microsecond
// or two of one core), so the worker pool takes only work that pays for
// posting and joining a job: a decode step's post-mixing (4 streams of
// 2,048 values, about 10 us on one thread) goes over the pool in about 5,
// its collapse stays on the calling thread.
std::int64_t grainOf(std::size_t products_a_task) {
    return static_cast<std::int64_t>(std::max<std::size_t>(1, 8192 / std::max<std::size_t>(products_a_task, 1)));
}

// Pre-mixing of n tokens as one node. Inputs: the streams [n, H × D], the
// mixing projection's rows [M, H × D] and the scale (3 values) followed by
// the base (M values). The mixes are dot products in lanes (LaneLoops), one
// (token, mix) pair a task, and each token's square sum one more task.
// Outputs: the collapsed rows [n, D], post [n, H] and the transposed
// combination [n, H, H]. The square sums are taken from the streams the
// mixes were made of (in double, rounded to single); each collapsed value is
// summed in double and rounded once, one (token, block of the row) a task.
void preMix(const HcShape& hc, const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const std::size_t h = hc.streams, d = hc.hidden, m = hc.mixWidth();
    const auto n = static_cast<std::int64_t>(in[0].size() / (h * d));
    const float* x = in[0].data<float>();
    const float* fn = in[1].data<float>();
    const std::span<const float> scale(in[2].data<float>(), 3), base(in[2].data<float>() + 3, m);
    float* collapsed = out[0].data<float>();
    float* post = out[1].data<float>();
    float* comb_t = out[2].data<float>();
    const auto width = static_cast<std::int64_t>(h * d);
    // Per token its m mixes, then its square sum.
    std::vector<float> sums(static_cast<std::size_t>(n) * (m + 1));
    const LaneLoops& lanes = laneLoops();
    mx::parallel_for(n * static_cast<std::int64_t>(m + 1), 1, [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t v = first; v < end; ++v) {
            const std::int64_t t = v / static_cast<std::int64_t>(m + 1), k = v % static_cast<std::int64_t>(m + 1);
            const float* streams = x + t * width;
            sums[static_cast<std::size_t>(v)] = k < static_cast<std::int64_t>(m)
                                                    ? lanes.dot(streams, fn + k * width, width)
                                                    : static_cast<float>(lanes.square_sum(streams, width));
        }
    });
    std::vector<std::array<float, kMaxStreams>> pre(static_cast<std::size_t>(n));
    mx::parallel_for(n, grainOf(64 * h * h), [&](std::int64_t first, std::int64_t end) {
        for (auto t = static_cast<std::size_t>(first); t < static_cast<std::size_t>(end); ++t) {
            const float* mixes = sums.data() + t * (m + 1);
            const SinkhornSplit s = tokenSplit(hc, mixes, mixes[m], scale, base);
            pre[t] = s.pre;
            for (std::size_t c = 0; c < h; ++c) {
                post[t * h + c] = s.post[c];
                for (std::size_t q = 0; q < h; ++q) comb_t[(t * h + c) * h + q] = s.comb[q * h + c];
            }
        }
    });
    const std::size_t blocks = (d + kBlock - 1) / kBlock;
    mx::parallel_for(n * static_cast<std::int64_t>(blocks), grainOf(kBlock * h),
                     [&](std::int64_t first, std::int64_t end) {
                         std::array<double, kBlock> block;
                         for (auto u = static_cast<std::size_t>(first); u < static_cast<std::size_t>(end); ++u) {
                             const std::size_t t = u / blocks, i0 = u % blocks * kBlock;
                             const std::size_t w = std::min(kBlock, d - i0);
                             const float* streams = x + t * h * d;
                             std::fill_n(block.begin(), w, 0.0);
                             for (std::size_t c = 0; c < h; ++c)
                                 lanes.add_scaled(block.data(), w, pre[t][c], streams + c * d + i0);
                             std::copy_n(block.begin(), w, collapsed + t * d + i0);
                         }
                     });
}

// Post-mixing of n tokens as one node: from the streams x [n, H, D], the
// sub-layer's rows f [n, D], post [n, H] and the transposed combination
// [n, H, H], the new streams [n, H, D], each value summed in double and
// rounded once.
void postMix(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const std::size_t h = static_cast<std::size_t>(in[3].shape(-1));
    const std::size_t d = static_cast<std::size_t>(in[1].shape(-1));
    const auto n = static_cast<std::int64_t>(in[1].size() / std::max<std::size_t>(d, 1));
    const float* x = in[0].data<float>();
    const float* f = in[1].data<float>();
    const float* post = in[2].data<float>();
    const float* comb_t = in[3].data<float>();
    float* y = out[0].data<float>();
    // One task a (stream row, block of the row).
    const LaneLoops& lanes = laneLoops();
    const std::size_t blocks = (d + kBlock - 1) / kBlock;
    mx::parallel_for(n * static_cast<std::int64_t>(h * blocks), grainOf(kBlock * (h + 1)),
                     [&](std::int64_t first, std::int64_t end) {
                         std::array<double, kBlock> sums;
                         for (auto u = static_cast<std::size_t>(first); u < static_cast<std::size_t>(end); ++u) {
                             const std::size_t v = u / blocks, t = v / h, i0 = u % blocks * kBlock;
                             const std::size_t w = std::min(kBlock, d - i0);
                             const float* streams = x + t * h * d;
                             const float* weights = comb_t + v * h;
                             std::fill_n(sums.begin(), w, 0.0);
                             lanes.add_scaled(sums.data(), w, post[v], f + t * d + i0);
                             for (std::size_t q = 0; q < h; ++q)
                                 lanes.add_scaled(sums.data(), w, weights[q], streams + q * d + i0);
                             std::copy_n(sums.begin(), w, y + v * d + i0);
                         }
                     });
}

base::Result<mx::CustomKernel> preMixKernel(const HcShape& hc) {
    const std::string name = "dsv4_hc_pre_" + std::to_string(hc.streams) + "_" + std::to_string(hc.hidden) + "_" +
                             std::to_string(hc.iters) + "_" + std::to_string(std::bit_cast<std::uint32_t>(hc.rms_eps)) +
                             "_" + std::to_string(std::bit_cast<std::uint32_t>(hc.hc_eps));
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [hc](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                       const mx::KernelConfig&) { preMix(hc, in, out); });
    return mx::CustomKernel::create(name, {"x", "fn_rows", "scale_base"}, {"collapsed", "post", "comb_t"});
}

base::Result<mx::CustomKernel> postMixKernel() {
    const std::string name = "dsv4_hc_post";
    if (!mx::has_kernel(name)) mx::register_kernel(name, postMix);
    return mx::CustomKernel::create(name, {"x", "f", "post", "comb_t"}, {"y"});
}

// Pre-mixing of the n tokens of x (n × H × D values) as one node, its
// outputs shaped as given.
base::Result<HcPre> preMixed(const HcShape& hc, const mx::array& x, const mx::array& fn, std::span<const float> scale,
                             std::span<const float> base, const mx::Shape& collapsed, const mx::Shape& post,
                             const mx::Shape& comb) {
    auto kernel = preMixKernel(hc);
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        const int h = static_cast<int>(hc.streams);
        const mx::array streams = mx::astype(x, mx::float32);
        const mx::array rows = mx::transpose(mx::astype(fn, mx::float32));
        if (rows.shape() != mx::Shape{static_cast<int>(hc.mixWidth()), h * static_cast<int>(hc.hidden)})
            throw std::invalid_argument("hyper-connection mixing: fn is not [H × D, M]");
        std::vector<float> params(scale.begin(), scale.begin() + 3);
        params.insert(params.end(), base.begin(), base.begin() + hc.mixWidth());
        mx::KernelConfig config;
        config.add_output_arg(collapsed, mx::float32);
        config.add_output_arg(post, mx::float32);
        config.add_output_arg(comb, mx::float32);
        const std::vector<mx::array> outs =
            kernel->apply({streams, rows, mx::array(params.data(), {static_cast<int>(params.size())})}, config);
        return HcPre{outs[0], outs[1], outs[2]};
    });
}

base::Result<mx::array> postMixed(const mx::array& x, const mx::array& f, const HcPre& pre) {
    auto kernel = postMixKernel();
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        mx::KernelConfig config;
        config.add_output_arg(x.shape(), mx::float32);
        return kernel->apply({mx::astype(x, mx::float32), mx::astype(f, mx::float32), pre.post, pre.combination},
                             config)[0];
    });
}

}  // namespace

SinkhornSplit hcSplitSinkhorn(std::span<const float> z, std::span<const float> scale, std::span<const float> base,
                              std::uint32_t streams, std::uint32_t iters, float eps) {
    const std::uint32_t h = streams;
    SinkhornSplit out;
    for (std::uint32_t j = 0; j < h; ++j) {
        out.pre[j] = sigmoid(z[j] * scale[0] + base[j]) + eps;
        out.post[j] = 2 * sigmoid(z[h + j] * scale[1] + base[h + j]);
    }
    std::span<float> comb(out.comb.data(), h * h);
    for (std::uint32_t k = 0; k < h * h; ++k) comb[k] = z[2 * h + k] * scale[2] + base[2 * h + k];
    rowSoftmax(comb, h, eps);
    sinkhorn(comb, h, iters, eps);
    return out;
}

base::Result<HcPre> hcPreGpu(const HcShape& hc, const mx::array& x, const mx::array& fn,
                             std::span<const float> scale, std::span<const float> base) {
    const int h = static_cast<int>(hc.streams), d = static_cast<int>(hc.hidden);
    return preMixed(hc, x, fn, scale, base, {1, d}, {h, 1}, {h, h});
}

base::Result<mx::array> hcPostGpu(const mx::array& x, const mx::array& f, const HcPre& pre) {
    return postMixed(x, f, pre);
}

base::Result<HcPre> hcPreBatch(const HcShape& hc, const mx::array& x, const mx::array& fn,
                               std::span<const float> scale, std::span<const float> base) {
    const int n = x.shape(0), h = static_cast<int>(hc.streams), d = static_cast<int>(hc.hidden);
    return preMixed(hc, x, fn, scale, base, {n, d}, {n, h, 1}, {n, h, h});
}

base::Result<mx::array> hcPostBatch(const mx::array& x, const mx::array& f, const HcPre& pre) {
    return postMixed(x, f, pre);
}

}  // namespace deepseek_v4
