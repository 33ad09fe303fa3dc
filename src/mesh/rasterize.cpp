#include "mesh/rasterize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/error_names.h"
#include "mx/custom_kernel.h"

namespace rasterize {

namespace {

constexpr std::uint64_t kFaceBase = (1ull << 31) - 1;  // the key's radix
constexpr std::uint64_t kUntouched = kFaceBase - 1;    // what the empty key leaves modulo the radix

// A face in screen units: corner positions, depths, the two edges from
// corner 0 and the signed area they span.
struct Screen {
    float sx[3], sy[3], depth[3];
    float e1x, e1y, e2x, e2y, area;
};

Screen screenOf(std::span<const float> clip, const std::uint32_t* corner, std::uint32_t width, std::uint32_t height) {
    Screen s;
    const float spanX = static_cast<float>(width - 1), spanY = static_cast<float>(height - 1);
    for (int i = 0; i < 3; ++i) {
        const float* v = clip.data() + 4 * static_cast<std::size_t>(corner[i]);
        s.sx[i] = ((v[0] / v[3]) * 0.5f + 0.5f) * spanX + 0.5f;
        s.sy[i] = ((v[1] * 0.5f) / v[3] + 0.5f) * spanY + 0.5f;
        s.depth[i] = (v[2] / v[3]) * 0.49998999f + 0.5f;
    }
    s.e1x = s.sx[1] - s.sx[0], s.e1y = s.sy[1] - s.sy[0];
    s.e2x = s.sx[2] - s.sx[0], s.e2y = s.sy[2] - s.sy[0];
    s.area = s.e1y * s.e2x - s.e1x * s.e2y;
    return s;
}

// Screen-space barycentrics of the point (px, py).
void weightsAt(const Screen& s, float px, float py, float b[3]) {
    const float dx = px - s.sx[0], dy = py - s.sy[0];
    const float inverse = 1.0f / s.area;
    b[2] = (s.e1y * dx - s.e1x * dy) * inverse;
    b[1] = (s.e2x * dy - s.e2y * dx) * inverse;
    b[0] = static_cast<float>(1.0 - static_cast<double>(b[1]) - static_cast<double>(b[2]));
}

bool inUnit(float b) { return b >= 0.0f && b <= 1.0f; }  // NaN fails

// The first column or row a face's range starts from: truncation toward
// zero, with NaN and negative values at 0 and huge ones saturated.
std::uint32_t rangeStart(float v) {
    if (std::isnan(v) || v <= -2e9f) return 0;
    if (v >= 2e9f) return (1u << 31) - 1;
    return v < 0.0f ? 0 : static_cast<std::uint32_t>(v);
}

std::int64_t quantised(float depth) {
    const float scaled = depth * 262144.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 2e9f) return (1ll << 31) - 1;
    if (scaled <= -2e9f) return -(1ll << 31);
    return static_cast<std::int32_t>(scaled);
}

void drawFace(std::span<const float> clip, const std::uint32_t* corner, std::uint32_t face, std::uint32_t width,
              std::uint32_t height, std::vector<std::uint64_t>& keys) {
    const Screen s = screenOf(clip, corner, width, height);
    const float minX = std::min({s.sx[0], s.sx[1], s.sx[2]}), maxX = std::max({s.sx[0], s.sx[1], s.sx[2]});
    const float minY = std::min({s.sy[0], s.sy[1], s.sy[2]}), maxY = std::max({s.sy[0], s.sy[1], s.sy[2]});
    if (s.area == 0.0f) return;
    const std::uint32_t x0 = rangeStart(minX), y0 = rangeStart(minY);
    for (std::uint32_t x = x0; static_cast<float>(x) < maxX + 1.0f && x < width; ++x) {
        for (std::uint32_t y = y0; static_cast<float>(y) < maxY + 1.0f && y < height; ++y) {
            float b[3];
            weightsAt(s, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, b);
            if (!inUnit(b[2]) || !inUnit(b[1]) || !inUnit(b[0])) continue;
            const float depth = s.depth[0] * b[0] + s.depth[1] * b[1] + s.depth[2] * b[2];
            if (depth < 0.0f) continue;
            const auto key = static_cast<std::uint64_t>(quantised(depth) * static_cast<std::int64_t>(kFaceBase) +
                                                        static_cast<std::int64_t>(face) + 1);
            std::uint64_t& stored = keys[static_cast<std::size_t>(y) * width + x];
            stored = std::min(stored, key);
        }
    }
}

}  // namespace

base::Result<Raster> rasterize(std::span<const float> clip, std::span<const std::uint32_t> indices, std::uint32_t width,
                               std::uint32_t height) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    if (pixels > std::numeric_limits<std::size_t>::max() / 16)
        return base::fail(base::errors::kOutOfMemory, "raster too large");
    Raster raster;
    if (pixels == 0) return raster;
    try {
        const std::size_t n = pixels;
        std::vector<std::uint64_t> keys(n, kEmptyKey);
        for (std::size_t f = 0; indices.size() >= 3 && f < indices.size() / 3; ++f)
            drawFace(clip, indices.data() + 3 * f, static_cast<std::uint32_t>(f), width, height, keys);
        raster.faceIds.assign(n, 0);
        raster.bary.assign(3 * n, 0.0f);
        mx::parallel_for(static_cast<std::int64_t>(n), 4096, [&](std::int64_t begin, std::int64_t end) {
            for (auto p = static_cast<std::size_t>(begin); p < static_cast<std::size_t>(end); ++p) {
                const std::uint64_t id = keys[p] % kFaceBase;
                if (id == kUntouched) continue;
                const std::uint32_t* corner = indices.data() + 3 * (id - 1);
                const Screen s = screenOf(clip, corner, width, height);
                float b[3];
                weightsAt(s, static_cast<float>(p % width) + 0.5f, static_cast<float>(p / width) + 0.5f, b);
                float w[3], sum = 0.0f;
                for (int i = 0; i < 3; ++i) {
                    w[i] = b[i] / clip[4 * static_cast<std::size_t>(corner[i]) + 3];
                    sum += w[i];
                }
                raster.faceIds[p] = static_cast<std::uint32_t>(id);
                for (int i = 0; i < 3; ++i) raster.bary[3 * p + i] = w[i] / sum;
            }
        });
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "raster of " + std::to_string(width) + " x " + std::to_string(height));
    }
    return raster;
}

}  // namespace rasterize
