// Host-side preprocessing of the patch-row towers: target size, separable
// fixed-point resize with normalisation to planar floats, and patch rows in
// merge-block order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "vision/qwen_vision.h"

namespace qwen_vision {
namespace {

double bicubic(double x) {
    constexpr double a = -0.5;
    x = std::abs(x);
    if (x <= 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
    return 0.0;
}

double sinc(double t) {
    if (t == 0.0) return 1.0;
    const double pt = std::numbers::pi * t;
    return std::sin(pt) / pt;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Output sample i of one resize pass: the table's taps over source samples
// `step` bytes apart, in 22-bit fixed point, rounded and clamped to 8 bits.
std::uint8_t convolve(const ResampleTable& t, std::size_t i, const std::uint8_t* src, std::size_t step) {
    const auto [start, count] = t.bounds[i];
    const std::int32_t* k = t.coefficients.data() + i * t.taps;
    std::int64_t acc = std::int64_t{1} << (kResamplePrecisionBits - 1);
    for (std::uint64_t j = 0; j < count; ++j) acc += static_cast<std::int64_t>(k[j]) * src[(start + j) * step];
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(acc >> kResamplePrecisionBits, 0, 255));
}

float normalise(std::uint8_t v) { return static_cast<float>(v) / 127.5f - 1.0f; }

}  // namespace

std::pair<std::uint32_t, std::uint32_t> smartResizeImage(std::uint32_t height, std::uint32_t width,
                                                         std::uint32_t factor, std::uint32_t min_pixels,
                                                         std::uint32_t max_pixels) {
    const double f = factor, h = height, w = width;
    const double h_bar = std::nearbyint(h / f) * f, w_bar = std::nearbyint(w / f) * f;  // ties to even
    if (h_bar * w_bar > max_pixels) {
        const double beta = std::sqrt(h * w / max_pixels);
        return {static_cast<std::uint32_t>(std::max(f, std::floor(h / beta / f) * f)),
                static_cast<std::uint32_t>(std::max(f, std::floor(w / beta / f) * f))};
    }
    if (h_bar * w_bar < min_pixels) {
        const double beta = std::sqrt(min_pixels / (h * w));
        return {static_cast<std::uint32_t>(std::ceil(h * beta / f) * f),
                static_cast<std::uint32_t>(std::ceil(w * beta / f) * f)};
    }
    return {static_cast<std::uint32_t>(h_bar), static_cast<std::uint32_t>(w_bar)};
}

base::Result<ResampleTable> buildResampleCoefficients(std::uint32_t in_size, std::uint32_t out_size, bool lanczos) {
    if (in_size == 0 || out_size == 0) return base::fail("InvalidImageDimensions", "a resize size is 0");
    const double scale = static_cast<double>(in_size) / out_size;
    const double filterscale = std::max(scale, 1.0);
    const double support = (lanczos ? 3.0 : 2.0) * filterscale;
    ResampleTable t;
    t.taps = static_cast<std::size_t>(2 * std::ceil(support) + 1);
    if (out_size > std::numeric_limits<std::size_t>::max() / t.taps)
        return base::fail("Overflow", "resample table too large");
    t.coefficients.assign(static_cast<std::size_t>(out_size) * t.taps, 0);
    t.bounds.resize(out_size);
    std::vector<double> w(t.taps);
    for (std::uint32_t i = 0; i < out_size; ++i) {
        const double center = scale * (i + 0.5);
        const double lo = std::floor(center - support + 0.5), hi = std::floor(center + support + 0.5);
        const auto xmin = static_cast<std::int64_t>(std::clamp(lo, 0.0, static_cast<double>(in_size)));
        const auto xmax = static_cast<std::int64_t>(std::clamp(hi, 0.0, static_cast<double>(in_size)));
        const std::int64_t count = xmax - xmin;
        if (count <= 0) return base::fail("InvalidResampleCoefficients", "an output position has an empty window");
        double sum = 0.0;
        for (std::int64_t j = 0; j < count; ++j) {
            const double x = (static_cast<double>(xmin + j) + 0.5 - center) / filterscale;
            w[j] = lanczos ? lanczos3(x) : bicubic(x);
            sum += w[j];
        }
        if (sum == 0.0) return base::fail("InvalidResampleCoefficients", "an output position has a zero weight sum");
        std::int32_t* row = t.coefficients.data() + static_cast<std::size_t>(i) * t.taps;
        for (std::int64_t j = 0; j < count; ++j)
            row[j] = static_cast<std::int32_t>(std::round(w[j] / sum * (1 << kResamplePrecisionBits)));  // half away from 0
        t.bounds[i] = {static_cast<std::uint64_t>(xmin), static_cast<std::uint64_t>(count)};
    }
    return t;
}

base::Result<void> resizeRgbNormalizedChw(std::span<float> out, std::span<const std::uint8_t> src,
                                          std::uint32_t src_h, std::uint32_t src_w, std::uint32_t dst_h,
                                          std::uint32_t dst_w, bool lanczos) {
    if (src_h == 0 || src_w == 0 || dst_h == 0 || dst_w == 0)
        return base::fail("InvalidImageDimensions", "an image size is 0");
    if (src.size() != std::size_t{3} * src_h * src_w || out.size() != std::size_t{3} * dst_h * dst_w)
        return base::fail("InvalidImageBuffer", "a buffer length does not match its image size");

    std::vector<std::uint8_t> horizontal;
    const std::uint8_t* image = src.data();
    std::uint32_t width = src_w;
    if (dst_w != src_w) {
        auto table = buildResampleCoefficients(src_w, dst_w, lanczos);
        if (!table) return std::unexpected(table.error());
        horizontal.resize(std::size_t{3} * src_h * dst_w);
        for (std::uint32_t y = 0; y < src_h; ++y)
            for (std::uint32_t x = 0; x < dst_w; ++x)
                for (int c = 0; c < 3; ++c)
                    horizontal[(std::size_t{y} * dst_w + x) * 3 + c] =
                        convolve(*table, x, src.data() + std::size_t{y} * src_w * 3 + c, 3);
        image = horizontal.data();
        width = dst_w;
    }
    const std::size_t plane = std::size_t{dst_h} * dst_w;
    if (dst_h != src_h) {
        auto table = buildResampleCoefficients(src_h, dst_h, lanczos);
        if (!table) return std::unexpected(table.error());
        for (std::uint32_t y = 0; y < dst_h; ++y)
            for (std::uint32_t x = 0; x < dst_w; ++x)
                for (int c = 0; c < 3; ++c)
                    out[c * plane + std::size_t{y} * dst_w + x] =
                        normalise(convolve(*table, y, image + std::size_t{x} * 3 + c, std::size_t{width} * 3));
        return {};
    }
    for (std::size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) out[c * plane + i] = normalise(image[i * 3 + c]);
    return {};
}

void buildPixelValues(std::span<float> out, std::span<const float> planes, std::uint32_t H, std::uint32_t W,
                      std::uint32_t p, std::uint32_t T, std::uint32_t m) {
    if (p == 0 || m == 0) return;
    const std::uint32_t grid_h = H / p, grid_w = W / p;
    if (grid_h < m || grid_w < m) return;
    const std::size_t plane = std::size_t{H} * W;
    float* dst = out.data();
    for (std::uint32_t bh = 0; bh < grid_h / m; ++bh)
        for (std::uint32_t bw = 0; bw < grid_w / m; ++bw)
            for (std::uint32_t r = 0; r < m; ++r)
                for (std::uint32_t c = 0; c < m; ++c) {
                    const std::size_t y0 = std::size_t{bh * m + r} * p, x0 = std::size_t{bw * m + c} * p;
                    for (int ch = 0; ch < 3; ++ch)
                        for (std::uint32_t t = 0; t < T; ++t)
                            for (std::uint32_t y = 0; y < p; ++y) {
                                const float* row = planes.data() + ch * plane + (y0 + y) * W + x0;
                                dst = std::copy(row, row + p, dst);
                            }
                }
}

}  // namespace qwen_vision
