#include "deepseek_v4/hyper_connections.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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

// The sum of the squares of x[0 .. n) in double: sixteen running sums, lane
// i taking the values at i, i + 16, ..., added together in order at the end.
double squareSum(const float* x, std::size_t n) {
    constexpr std::size_t kLanes = 16;
    std::array<double, kLanes> lanes{};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) lanes[l] += static_cast<double>(x[i + l]) * x[i + l];
    for (std::size_t l = 0; i < n; ++i, ++l) lanes[l] += static_cast<double>(x[i]) * x[i];
    double sum = 0;
    for (double v : lanes) sum += v;
    return sum;
}

// The mixes of each token [n, M] and the square sum of its streams, side by
// side on the host: n × (M + 1) values. The square sums are taken on the
// host from the streams the product reads (in double, rounded to single).
std::vector<float> hostMixes(const mx::array& flat, const mx::array& fn) {
    mx::array rows = mx::contiguous(mx::astype(flat, mx::float32));
    mx::array mixes = mx::contiguous(mx::astype(mx::matmul(rows, fn), mx::float32));
    mx::eval({rows, mixes});
    const std::size_t n = static_cast<std::size_t>(rows.shape(0)), width = static_cast<std::size_t>(rows.shape(1));
    const std::size_t m = static_cast<std::size_t>(mixes.shape(1));
    const float* x = rows.data<float>();
    const float* z = mixes.data<float>();
    std::vector<float> out(n * (m + 1));
    for (std::size_t t = 0; t < n; ++t) {
        std::copy(z + t * m, z + (t + 1) * m, out.begin() + static_cast<std::ptrdiff_t>(t * (m + 1)));
        out[t * (m + 1) + m] = static_cast<float>(squareSum(x + t * width, width));
    }
    return out;
}

// Per token: the split of its row of hostMixes, r in double precision.
SinkhornSplit tokenSplit(const HcShape& hc, const float* row, std::span<const float> scale,
                         std::span<const float> base) {
    const std::uint32_t m = hc.mixWidth();
    const double width = static_cast<double>(hc.streams) * hc.hidden;
    const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(row[m]) / width + hc.rms_eps));
    std::array<float, (kMaxStreams + 2) * kMaxStreams> z{};
    for (std::uint32_t k = 0; k < m; ++k) z[k] = row[k] * r;
    return hcSplitSinkhorn(std::span<const float>(z.data(), m), scale, base, hc.streams, hc.iters, hc.hc_eps);
}

// pre, post [n, H] and the transposed combination [n, H, H] of n tokens.
struct Weights {
    std::vector<float> pre, post, comb_t;
};

Weights hostWeights(const HcShape& hc, const std::vector<float>& rows, std::size_t n, std::span<const float> scale,
                    std::span<const float> base) {
    const std::uint32_t h = hc.streams, m = hc.mixWidth();
    Weights w;
    w.pre.resize(n * h);
    w.post.resize(n * h);
    w.comb_t.resize(n * h * h);
    for (std::size_t t = 0; t < n; ++t) {
        const SinkhornSplit s = tokenSplit(hc, rows.data() + t * (m + 1), scale, base);
        for (std::uint32_t c = 0; c < h; ++c) {
            w.pre[t * h + c] = s.pre[c];
            w.post[t * h + c] = s.post[c];
            for (std::uint32_t q = 0; q < h; ++q) w.comb_t[(t * h + c) * h + q] = s.comb[q * h + c];
        }
    }
    return w;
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
    return mx::capture([&] {
        const int h = static_cast<int>(hc.streams);
        const mx::array flat = mx::reshape(x, {1, h * static_cast<int>(hc.hidden)});
        const Weights w = hostWeights(hc, hostMixes(flat, fn), 1, scale, base);
        HcPre out;
        const mx::array pre(w.pre.data(), {1, h});
        out.post = mx::array(w.post.data(), {h, 1});
        out.combination = mx::array(w.comb_t.data(), {h, h});
        out.collapsed = mx::matmul(pre, x);
        return out;
    });
}

base::Result<mx::array> hcPostGpu(const mx::array& x, const mx::array& f, const HcPre& pre) {
    return mx::capture([&] { return mx::addmm(mx::multiply(pre.post, f), pre.combination, x); });
}

base::Result<HcPre> hcPreBatch(const HcShape& hc, const mx::array& x, const mx::array& fn,
                               std::span<const float> scale, std::span<const float> base) {
    return mx::capture([&] {
        const int n = x.shape(0), h = static_cast<int>(hc.streams);
        const mx::array flat = mx::reshape(x, {n, h * static_cast<int>(hc.hidden)});
        const Weights w = hostWeights(hc, hostMixes(flat, fn), static_cast<std::size_t>(n), scale, base);
        HcPre out;
        const mx::array pre(w.pre.data(), {n, 1, h});
        out.post = mx::array(w.post.data(), {n, h, 1});
        out.combination = mx::array(w.comb_t.data(), {n, h, h});
        out.collapsed = mx::reshape(mx::matmul(pre, x), {n, x.shape(-1)});
        return out;
    });
}

base::Result<mx::array> hcPostBatch(const mx::array& x, const mx::array& f, const HcPre& pre) {
    return mx::capture([&] {
        const mx::array f3 = mx::reshape(f, {f.shape(0), 1, f.shape(-1)});
        return mx::addmm(mx::multiply(pre.post, f3), pre.combination, x);
    });
}

}  // namespace deepseek_v4
