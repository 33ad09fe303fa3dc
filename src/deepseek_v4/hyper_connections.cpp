#include "deepseek_v4/hyper_connections.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "deepseek_v4/lane_sums.h"
#include "deepseek_v4/layer_weights.h"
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

// A token's mixes are summed over fixed segments of its H × D stream
// values, kSegment at a time (dot products in lanes, LaneLoops), the
// segments' sums then added in order, and so is its square sum: the order
// depends on neither the threads nor the chunk, and one decode token's
// mixing spreads over the cores as sixteen tasks.
constexpr std::size_t kSegment = 512;

std::size_t segmentsOf(std::size_t width) { return std::max<std::size_t>(1, (width + kSegment - 1) / kSegment); }

// Per (token, segment): its m partial mixes, and its partial square sum.
struct MixPartials {
    std::size_t m = 0, segments = 0;
    std::vector<float> dots;
    std::vector<double> squares;

    MixPartials(std::size_t n, std::size_t m_, std::size_t segments_)
        : m(m_), segments(segments_), dots(n * segments_ * m_), squares(n * segments_) {}
};

// Segment `s` of one token's streams [width] against the mixing rows
// (hcMixRows' layout) into the partials of task u = (token, segment).
void mixSegment(const LaneLoops& lanes, const float* streams, const float* rows, std::size_t width, std::size_t s,
                std::size_t u, MixPartials& parts) {
    const std::size_t s0 = s * kSegment;
    const auto len = static_cast<std::int64_t>(std::min(kSegment, width - s0));
    lanes.dots(streams + s0, rows + s * parts.m * kSegment, static_cast<std::int64_t>(kSegment),
               static_cast<std::int64_t>(parts.m), len, parts.dots.data() + u * parts.m);
    parts.squares[u] = lanes.square_sum(streams + s0, len);
}

// The split and the collapsed rows of n tokens from their partials and
// streams x [n, H × D]. Outputs as preMix's. The square sums are taken in
// double and rounded to single; each collapsed value is summed in double and
// rounded once, one (token, block of the row) a task.
void finishPre(const HcShape& hc, std::int64_t n, const MixPartials& parts, const float* x,
               std::span<const float> scale, std::span<const float> base, std::vector<mx::array>& out) {
    const std::size_t h = hc.streams, d = hc.hidden, m = hc.mixWidth();
    float* collapsed = out[0].data<float>();
    float* post = out[1].data<float>();
    float* comb_t = out[2].data<float>();
    const LaneLoops& lanes = laneLoops();
    std::vector<std::array<float, kMaxStreams>> pre(static_cast<std::size_t>(n));
    mx::parallel_for(n, grainOf(64 * h * h), [&](std::int64_t first, std::int64_t end) {
        std::vector<float> mixes(m);
        for (auto t = static_cast<std::size_t>(first); t < static_cast<std::size_t>(end); ++t) {
            std::fill(mixes.begin(), mixes.end(), 0.0f);
            double squares = 0;
            for (std::size_t s = 0; s < parts.segments; ++s) {
                const std::size_t u = t * parts.segments + s;
                for (std::size_t k = 0; k < m; ++k) mixes[k] += parts.dots[u * m + k];
                squares += parts.squares[u];
            }
            const SinkhornSplit split = tokenSplit(hc, mixes.data(), static_cast<float>(squares), scale, base);
            pre[t] = split.pre;
            for (std::size_t c = 0; c < h; ++c) {
                post[t * h + c] = split.post[c];
                for (std::size_t q = 0; q < h; ++q) comb_t[(t * h + c) * h + q] = split.comb[q * h + c];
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

// The scale (3 values) and base (M values) of a mixing kernel's last input.
std::span<const float> scaleOf(const mx::array& params) { return {params.data<float>(), 3}; }
std::span<const float> baseOf(const HcShape& hc, const mx::array& params) {
    return {params.data<float>() + 3, hc.mixWidth()};
}

// Pre-mixing of n tokens as one node. Inputs: the streams [n, H × D], the
// mixing rows (hcMixRows) and the scale (3 values) followed by the base (M
// values). One (token, segment) a task. Outputs: the collapsed
// rows [n, D], post [n, H] and the transposed combination [n, H, H].
void preMix(const HcShape& hc, const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const std::size_t width = std::size_t{hc.streams} * hc.hidden;
    const auto n = static_cast<std::int64_t>(in[0].size() / width);
    const float* x = in[0].data<float>();
    const float* rows = in[1].data<float>();
    const std::size_t segments = segmentsOf(width);
    MixPartials parts(static_cast<std::size_t>(n), hc.mixWidth(), segments);
    const LaneLoops& lanes = laneLoops();
    mx::parallel_for(n * static_cast<std::int64_t>(segments), 1, [&](std::int64_t first, std::int64_t end) {
        for (auto u = static_cast<std::size_t>(first); u < static_cast<std::size_t>(end); ++u)
            mixSegment(lanes, x + u / segments * width, rows, width, u % segments, u, parts);
    });
    finishPre(hc, n, parts, x, scaleOf(in[2]), baseOf(hc, in[2]), out);
}

// The post-mixing inputs of n tokens: the streams x [n, H, D], the
// sub-layer's rows f [n, D], post [n, H] and the transposed combination
// [n, H, H]; y the new streams [n, H, D].
struct PostInputs {
    std::size_t h = 0, d = 0;
    const float *x = nullptr, *f = nullptr, *post = nullptr, *comb_t = nullptr;
    float* y = nullptr;
};

PostInputs postInputs(const std::vector<mx::array>& in, float* y) {
    PostInputs p;
    p.h = static_cast<std::size_t>(in[3].shape(-1));
    p.d = static_cast<std::size_t>(in[1].shape(-1));
    p.x = in[0].data<float>();
    p.f = in[1].data<float>();
    p.post = in[2].data<float>();
    p.comb_t = in[3].data<float>();
    p.y = y;
    return p;
}

// New stream values [j0, j1) of token t's H × D: each value summed in double
// (post × f, then the combination's streams in order) and rounded once,
// kBlock values of a stream at a time.
void postValues(const LaneLoops& lanes, const PostInputs& p, std::size_t t, std::size_t j0, std::size_t j1) {
    std::array<double, kBlock> sums;
    const float* streams = p.x + t * p.h * p.d;
    for (std::size_t j = j0; j < j1;) {
        const std::size_t c = j / p.d, i0 = j % p.d;
        const std::size_t w = std::min({kBlock, p.d - i0, j1 - j});
        const std::size_t v = t * p.h + c;
        const float* weights = p.comb_t + v * p.h;
        std::fill_n(sums.begin(), w, 0.0);
        lanes.add_scaled(sums.data(), static_cast<std::int64_t>(w), p.post[v], p.f + t * p.d + i0);
        for (std::size_t q = 0; q < p.h; ++q)
            lanes.add_scaled(sums.data(), static_cast<std::int64_t>(w), weights[q], streams + q * p.d + i0);
        std::copy_n(sums.begin(), w, p.y + v * p.d + i0);
        j += w;
    }
}

// Post-mixing of n tokens as one node (inputs as PostInputs), one (stream
// row, block of the row) a task.
void postMix(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const PostInputs p = postInputs(in, out[0].data<float>());
    const auto n = static_cast<std::int64_t>(in[1].size() / std::max<std::size_t>(p.d, 1));
    const LaneLoops& lanes = laneLoops();
    const std::size_t blocks = (p.d + kBlock - 1) / kBlock;
    mx::parallel_for(n * static_cast<std::int64_t>(p.h * blocks), grainOf(kBlock * (p.h + 1)),
                     [&](std::int64_t first, std::int64_t end) {
                         for (auto u = static_cast<std::size_t>(first); u < static_cast<std::size_t>(end); ++u) {
                             const std::size_t v = u / blocks, i0 = u % blocks * kBlock;
                             const std::size_t j0 = v % p.h * p.d + i0;
                             postValues(lanes, p, v / p.h, j0, j0 + std::min(kBlock, p.d - i0));
                         }
                     });
}

// Post-mixing and the next sub-layer's pre-mixing of n tokens as one node:
// inputs postMix's, then the next mixing rows and scale and base as
// preMix's; outputs the new streams, then preMix's. Each (token, segment)
// task makes its segment of the new streams and at once its partial mixes
// of them, so the streams are read where they were written: the same bits
// as postMix followed by preMix.
void postPreMix(const HcShape& hc, const std::vector<mx::array>& in, std::vector<mx::array>& out) {
    const std::size_t width = std::size_t{hc.streams} * hc.hidden;
    const auto n = static_cast<std::int64_t>(in[0].size() / width);
    float* y = out[0].data<float>();
    const PostInputs p = postInputs(in, y);
    const float* rows = in[4].data<float>();
    const std::size_t segments = segmentsOf(width);
    MixPartials parts(static_cast<std::size_t>(n), hc.mixWidth(), segments);
    const LaneLoops& lanes = laneLoops();
    mx::parallel_for(n * static_cast<std::int64_t>(segments), 1, [&](std::int64_t first, std::int64_t end) {
        for (auto u = static_cast<std::size_t>(first); u < static_cast<std::size_t>(end); ++u) {
            const std::size_t t = u / segments, s0 = u % segments * kSegment;
            postValues(lanes, p, t, s0, std::min(width, s0 + kSegment));
            mixSegment(lanes, y + t * width, rows, width, u % segments, u, parts);
        }
    });
    std::vector<mx::array> pre(out.begin() + 1, out.end());
    finishPre(hc, n, parts, y, scaleOf(in[5]), baseOf(hc, in[5]), pre);
}

base::Result<mx::CustomKernel> preMixKernel(const HcShape& hc) {
    const std::string name = "dsv4_hc_pre_" + std::to_string(hc.streams) + "_" + std::to_string(hc.hidden) + "_" +
                             std::to_string(hc.iters) + "_" + std::to_string(std::bit_cast<std::uint32_t>(hc.rms_eps)) +
                             "_" + std::to_string(std::bit_cast<std::uint32_t>(hc.hc_eps));
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [hc](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                       const mx::KernelConfig&) { preMix(hc, in, out); });
    return mx::CustomKernel::create(name, {"x", "mix_rows", "scale_base"}, {"collapsed", "post", "comb_t"});
}

base::Result<mx::CustomKernel> postPreMixKernel(const HcShape& hc) {
    const std::string name = "dsv4_hc_post_pre_" + std::to_string(hc.streams) + "_" + std::to_string(hc.hidden) +
                             "_" + std::to_string(hc.iters) + "_" +
                             std::to_string(std::bit_cast<std::uint32_t>(hc.rms_eps)) + "_" +
                             std::to_string(std::bit_cast<std::uint32_t>(hc.hc_eps));
    if (!mx::has_kernel(name))
        mx::register_kernel(name, [hc](const std::vector<mx::array>& in, std::vector<mx::array>& out,
                                       const mx::KernelConfig&) { postPreMix(hc, in, out); });
    return mx::CustomKernel::create(name, {"x", "f", "post", "comb_t", "mix_rows", "scale_base"},
                                    {"y", "collapsed", "post", "comb_t"});
}

base::Result<mx::CustomKernel> postMixKernel() {
    const std::string name = "dsv4_hc_post";
    if (!mx::has_kernel(name)) mx::register_kernel(name, postMix);
    return mx::CustomKernel::create(name, {"x", "f", "post", "comb_t"}, {"y"});
}

// The shape of hcMixRows' layout: [segments, M, kSegment].
mx::Shape mixRowsShape(const HcShape& hc) {
    return {static_cast<int>(segmentsOf(std::size_t{hc.streams} * hc.hidden)), static_cast<int>(hc.mixWidth()),
            static_cast<int>(kSegment)};
}

// The pre-mixing kernels' operands: the mixing rows (hcMixRows), and the
// scale (3 values) followed by the base (M values).
struct MixOperands {
    mx::array rows, params;
};

MixOperands mixOperands(const HcShape& hc, const mx::array& rows, std::span<const float> scale,
                        std::span<const float> base) {
    if (rows.shape() != mixRowsShape(hc) || rows.dtype() != mx::float32)
        throw std::invalid_argument("hyper-connection mixing: the mixing rows are not hcMixRows' layout");
    std::vector<float> params(scale.begin(), scale.begin() + 3);
    params.insert(params.end(), base.begin(), base.begin() + hc.mixWidth());
    return {rows, mx::array(params.data(), {static_cast<int>(params.size())})};
}

// The shapes of pre-mixing's outputs for streams x: one token [H, D] gives
// collapsed [1, D], post [H, 1] and the combination [H, H]; a chunk [n, H, D]
// gives [n, D], [n, H, 1] and [n, H, H].
void addPreOutputs(const HcShape& hc, const mx::array& x, mx::KernelConfig& config) {
    const int h = static_cast<int>(hc.streams), d = static_cast<int>(hc.hidden);
    const bool one = x.ndim() == 2;
    const int n = one ? 1 : x.shape(0);
    config.add_output_arg({n, d}, mx::float32);
    config.add_output_arg(one ? mx::Shape{h, 1} : mx::Shape{n, h, 1}, mx::float32);
    config.add_output_arg(one ? mx::Shape{h, h} : mx::Shape{n, h, h}, mx::float32);
}

// Pre-mixing of the n tokens of x (n × H × D values) as one node.
base::Result<HcPre> preMixed(const HcShape& hc, const mx::array& x, const mx::array& rows,
                             std::span<const float> scale, std::span<const float> base) {
    auto kernel = preMixKernel(hc);
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        const MixOperands mix = mixOperands(hc, rows, scale, base);
        mx::KernelConfig config;
        addPreOutputs(hc, x, config);
        const std::vector<mx::array> outs = kernel->apply({mx::astype(x, mx::float32), mix.rows, mix.params}, config);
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

base::Result<mx::array> hcMixRows(const HcShape& hc, const mx::array& fn) {
    const int width = static_cast<int>(hc.streams * hc.hidden), m = static_cast<int>(hc.mixWidth());
    if (fn.shape() != mx::Shape{width, m})
        return base::fail("UnsupportedDsv4Config", "a hyper-connection mixing projection is not [H × D, M]");
    const mx::Shape blocked = mixRowsShape(hc);
    return evaluated([&] {
        const mx::array rows = mx::transpose(mx::astype(fn, mx::float32));
        const mx::array padded = mx::pad(rows, {{0, 0}, {0, blocked[0] * blocked[2] - width}});
        return mx::contiguous(mx::transpose(mx::reshape(padded, {m, blocked[0], blocked[2]}), {1, 0, 2}));
    });
}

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

base::Result<HcPre> hcPreGpu(const HcShape& hc, const mx::array& x, const mx::array& rows,
                             std::span<const float> scale, std::span<const float> base) {
    return preMixed(hc, x, rows, scale, base);
}

base::Result<mx::array> hcPostGpu(const mx::array& x, const mx::array& f, const HcPre& pre) {
    return postMixed(x, f, pre);
}

base::Result<HcPre> hcPreBatch(const HcShape& hc, const mx::array& x, const mx::array& rows,
                               std::span<const float> scale, std::span<const float> base) {
    return preMixed(hc, x, rows, scale, base);
}

base::Result<mx::array> hcPostBatch(const mx::array& x, const mx::array& f, const HcPre& pre) {
    return postMixed(x, f, pre);
}

base::Result<HcPostPre> hcPostPre(const HcShape& hc, const mx::array& x, const mx::array& f, const HcPre& pre,
                                  const mx::array& rows, std::span<const float> scale, std::span<const float> base) {
    auto kernel = postPreMixKernel(hc);
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        const MixOperands mix = mixOperands(hc, rows, scale, base);
        mx::KernelConfig config;
        config.add_output_arg(x.shape(), mx::float32);
        addPreOutputs(hc, x, config);
        const std::vector<mx::array> outs = kernel->apply({mx::astype(x, mx::float32), mx::astype(f, mx::float32),
                                                           pre.post, pre.combination, mix.rows, mix.params},
                                                          config);
        return HcPostPre{outs[0], HcPre{outs[1], outs[2], outs[3]}};
    });
}

}  // namespace deepseek_v4
