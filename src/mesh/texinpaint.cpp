#include "mesh/texinpaint.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <new>
#include <vector>

#include "base/error_names.h"
#include "mx/custom_kernel.h"
#include "mx/kernel_support.h"

namespace texinpaint {

namespace {

constexpr int kPatience = 2;
constexpr float kNearest = 1e-4f;  // closer neighbours count as this far
constexpr float kSettled = 1e-4f;
constexpr int kMaxSweeps = 512;

using Colour = std::array<float, 3>;

struct Atlas {
    std::span<float> texture;
    std::vector<std::uint8_t> mask;  // the working copy; empty when the caller gave none
    std::uint32_t width, height;

    bool painted(std::size_t texel) const { return texel < mask.size() && mask[texel] != 0; }
};

std::size_t texelOf(std::span<const float> uvs, std::uint32_t v, std::uint32_t width, std::uint32_t height) {
    const float column = std::round(uvs[2 * static_cast<std::size_t>(v)] * static_cast<float>(width - 1));
    const float row = std::round((1.0f - uvs[2 * static_cast<std::size_t>(v) + 1]) * static_cast<float>(height - 1));
    auto clamped = [](float value, std::uint32_t size) {
        return value > 0.0f ? std::min(static_cast<std::uint32_t>(std::min(value, 4e9f)), size - 1) : 0u;
    };
    return static_cast<std::size_t>(clamped(row, height)) * width + clamped(column, width);
}

// Each vertex's neighbours in triangle order: a triangle (a, b, c) gives a → b, b → c, c → a.
struct Neighbours {
    std::vector<std::uint32_t> start, list;

    Neighbours(std::span<const std::uint32_t> indices, std::size_t vertices)
        : start(vertices + 1, 0), list(indices.size()) {
        auto next = [&](std::size_t corner) { return indices[corner - corner % 3 + (corner % 3 + 1) % 3]; };
        for (std::size_t c = 0; c < indices.size(); ++c) ++start[indices[c] + 1];
        for (std::size_t v = 0; v < vertices; ++v) start[v + 1] += start[v];
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t c = 0; c < indices.size(); ++c) list[fill[indices[c]]++] = next(c);
    }
    std::span<const std::uint32_t> of(std::uint32_t v) const {
        return {list.data() + start[v], list.data() + start[v + 1]};
    }
};

float distance(std::span<const float> positions, std::uint32_t a, std::uint32_t b) {
    const float* p = positions.data() + 3 * static_cast<std::size_t>(a);
    const float* q = positions.data() + 3 * static_cast<std::size_t>(b);
    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Stage 1: colour spread over the vertex graph, written into the vertices' texels.
void propagate(Atlas& atlas, std::span<const float> positions, std::span<const float> uvs,
               std::span<const std::uint32_t> indices) {
    const std::size_t vertices = positions.size() / 3;
    const Neighbours neighbours(indices, vertices);
    std::vector<Colour> colour(vertices, Colour{});
    std::vector<float> painted(vertices, 0.0f);
    std::vector<std::uint32_t> unpainted;
    for (std::uint32_t v : indices) {
        const std::size_t t = texelOf(uvs, v, atlas.width, atlas.height);
        if (atlas.painted(t)) {
            painted[v] = 1.0f;
            colour[v] = {atlas.texture[3 * t], atlas.texture[3 * t + 1], atlas.texture[3 * t + 2]};
        } else {
            unpainted.push_back(v);
        }
    }
    int patience = kPatience;
    std::size_t previous = 0;
    while (patience > 0) {
        std::size_t failures = 0;
        for (std::uint32_t v : unpainted) {
            Colour sum{};
            float weights = 0.0f;
            for (std::uint32_t n : neighbours.of(v)) {
                if (!(painted[n] > 0.0f)) continue;
                const float d = std::max(distance(positions, v, n), kNearest);
                const float w = (1.0f / d) * (1.0f / d);
                for (int k = 0; k < 3; ++k) sum[k] += w * colour[n][k];
                weights += w;
            }
            if (!(weights > 0.0f)) {
                ++failures;
                continue;
            }
            for (int k = 0; k < 3; ++k) colour[v][k] = sum[k] / weights;
            painted[v] = 1.0f;
        }
        patience += failures == previous ? -1 : 1;
        previous = failures;
    }
    for (std::uint32_t v : indices) {
        if (painted[v] != 1.0f) continue;
        const std::size_t t = texelOf(uvs, v, atlas.width, atlas.height);
        std::copy(colour[v].begin(), colour[v].end(), atlas.texture.begin() + 3 * t);
        if (t < atlas.mask.size()) atlas.mask[t] = 255;
    }
}

// Rows of the texture as one sweep sees them: the values before the sweep
// of the row above, the row itself and the row below (null past the edge).
struct OldRows {
    const float* up;
    const float* row;
    const float* down;
};

// A texel's new value from its existing 4-neighbours (left, right, up,
// down, summed in that order), written to out; whether it moved by the
// settling step or more.
bool relaxTexel(const OldRows& old, float* out, std::uint32_t x, std::uint32_t w) {
    const std::size_t at = 3 * static_cast<std::size_t>(x);
    const float* near[4] = {x > 0 ? old.row + at - 3 : nullptr, x + 1 < w ? old.row + at + 3 : nullptr,
                            old.up ? old.up + at : nullptr, old.down ? old.down + at : nullptr};
    float count = 0.0f;
    for (const float* n : near) count += n != nullptr;
    bool moved = false;
    for (int k = 0; k < 3; ++k) {
        float value = old.row[at + k];
        if (count > 0.0f) {
            float sum = 0.0f;
            for (const float* n : near)
                if (n) sum += n[k];
            value = sum / count;
        }
        moved = moved || std::fabs(value - old.row[at + k]) >= kSettled;
        out[at + k] = value;
    }
    return moved;
}

// Texels 1 to w − 2 of a row with rows above and below, as flat floats: a
// channel's neighbours lie 3 floats (left, right) or a row (up, down) away.
// `keep` holds the mask once per float.
bool relaxInner(const float* __restrict c, const float* __restrict up, const float* __restrict down,
                const std::uint8_t* __restrict keep, float* __restrict out, std::size_t end) {
    std::uint32_t moved = 0;
    for (std::size_t i = 3; i < end; ++i) {
        const float mean = (((c[i - 3] + c[i + 3]) + up[i]) + down[i]) * 0.25f;
        const std::uint32_t painted = 0u - std::uint32_t(keep[i]);  // a select the vectoriser takes
        const float value = std::bit_cast<float>((std::bit_cast<std::uint32_t>(c[i]) & painted) |
                                                 (std::bit_cast<std::uint32_t>(mean) & ~painted));
        out[i] = value;
        moved |= std::uint32_t(std::fabs(value - c[i]) >= kSettled);
    }
    return moved != 0;
}

// One row's sweep, in place: `old.row` is a copy of it from before the sweep.
bool relaxRow(const OldRows& old, const std::uint8_t* mask, float* row, std::uint32_t w, const std::uint8_t* keep) {
    bool moved = false;
    if (!old.up || !old.down || w < 3) {
        for (std::uint32_t x = 0; x < w; ++x)
            if (!mask[x]) moved = relaxTexel(old, row, x, w) || moved;
        return moved;
    }
    moved = relaxInner(old.row, old.up, old.down, keep, row, 3 * std::size_t(w - 1));
    for (std::uint32_t x : {0u, w - 1})
        if (!mask[x]) moved = relaxTexel(old, row, x, w) || moved;
    return moved;
}

// Jacobi sweeps in place: bands of rows on the worker pool, each walking its
// rows with a copy of the row before it was swept, and the rows bordering
// each band saved before the sweep. Every texel's new value rests only on
// values from before the sweep, so the bands change nothing of the result.
class Relaxation {
public:
    explicit Relaxation(Atlas& atlas) : a_(atlas), w_(atlas.width), h_(atlas.height), stride_(3 * std::size_t(w_)) {
        emptyIn_.resize(h_);
        for (std::uint32_t y = 0; y < h_; ++y)
            emptyIn_[y] = std::any_of(a_.mask.begin() + std::size_t(y) * w_, a_.mask.begin() + std::size_t(y + 1) * w_,
                                      [](std::uint8_t m) { return m == 0; });
        keep_.resize(3 * std::size_t(w_) * h_);
        for (std::size_t t = 0; t < std::size_t(w_) * h_; ++t) std::fill_n(keep_.begin() + 3 * t, 3, a_.mask[t] != 0);
        bands_ = std::min<std::uint32_t>(h_, static_cast<std::uint32_t>(std::max(1, mx::cpu::thread_count())));
        edges_.resize(2 * std::size_t(bands_) * stride_);
    }

    // Whether any empty texel moved by the settling step or more.
    bool sweep() {
        float* texture = a_.texture.data();
        for (std::uint32_t b = 0; b < bands_; ++b) {
            const std::uint32_t first = begin(b), end = begin(b + 1);
            if (first > 0) std::copy_n(texture + (first - 1) * stride_, stride_, edge(b, 0));
            if (end < h_) std::copy_n(texture + end * stride_, stride_, edge(b, 1));
        }
        std::atomic<bool> moved{false};
        mx::parallel_for(bands_, 1, [&](std::int64_t from, std::int64_t to) {
            std::vector<float> copies(2 * stride_);
            bool local = false;
            for (auto b = static_cast<std::uint32_t>(from); b < static_cast<std::uint32_t>(to); ++b) {
                const std::uint32_t first = begin(b), end = begin(b + 1);
                const float* up = first > 0 ? edge(b, 0) : nullptr;
                int spare = 0;
                for (std::uint32_t y = first; y < end; ++y) {
                    float* row = texture + y * stride_;
                    const float* down = y + 1 < end ? row + stride_ : (end < h_ ? edge(b, 1) : nullptr);
                    if (!emptyIn_[y]) {  // a painted row does not change
                        up = row;
                        continue;
                    }
                    float* saved = copies.data() + spare * stride_;
                    if (saved == up) spare ^= 1, saved = copies.data() + spare * stride_;
                    std::copy_n(row, stride_, saved);
                    local = relaxRow({up, saved, down}, a_.mask.data() + std::size_t(y) * w_, row, w_,
                                     keep_.data() + y * stride_) ||
                            local;
                    up = saved;
                    spare ^= 1;
                }
            }
            if (local) moved = true;
        });
        return moved;
    }

private:
    std::uint32_t begin(std::uint32_t band) const {
        return static_cast<std::uint32_t>(std::uint64_t(h_) * band / bands_);
    }
    float* edge(std::uint32_t band, int side) { return edges_.data() + (2 * std::size_t(band) + side) * stride_; }

    Atlas& a_;
    std::uint32_t w_, h_;
    std::size_t stride_;
    std::uint32_t bands_ = 1;
    std::vector<std::uint8_t> emptyIn_;  // per row: whether it has an empty texel
    std::vector<std::uint8_t> keep_;     // the mask once per float
    std::vector<float> edges_;           // per band: the rows above and below it, before the sweep
};

// Stage 2: the empty texels start at the painted mean and relax.
void relax(Atlas& atlas) {
    const std::size_t texels = static_cast<std::size_t>(atlas.width) * atlas.height;
    std::array<double, 3> sum{};
    std::size_t count = 0;
    for (std::size_t t = 0; t < texels; ++t) {
        if (!atlas.mask[t]) continue;
        for (int k = 0; k < 3; ++k) sum[k] += atlas.texture[3 * t + k];
        ++count;
    }
    if (count == 0) return;
    for (std::size_t t = 0; t < texels; ++t)
        if (!atlas.mask[t])
            for (int k = 0; k < 3; ++k)
                atlas.texture[3 * t + k] = static_cast<float>(sum[k] / static_cast<double>(count));
    Relaxation relaxation(atlas);
    for (int s = 0; s < kMaxSweeps; ++s)
        if (!relaxation.sweep()) break;
}

}  // namespace

base::Result<void> inpaintAtlas(std::span<float> texture, std::span<const std::uint8_t> mask, std::uint32_t width,
                                std::uint32_t height, std::span<const float> positions, std::span<const float> uvs,
                                std::span<const std::uint32_t> indices) {
    const std::size_t texels = static_cast<std::size_t>(width) * height, vertices = positions.size() / 3;
    if (texture.size() != 3 * texels || (!mask.empty() && mask.size() != texels) || uvs.size() < 2 * vertices ||
        indices.size() % 3 != 0 ||
        std::any_of(indices.begin(), indices.end(), [&](std::uint32_t v) { return v >= vertices; }))
        return base::fail("BadAtlas", "texture, mask and mesh do not match");
    if (texels == 0) return {};
    try {
        Atlas atlas{texture, std::vector<std::uint8_t>(mask.begin(), mask.end()), width, height};
        propagate(atlas, positions, uvs, indices);
        if (!mask.empty()) relax(atlas);
        return {};
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory,
                          "inpainting a " + std::to_string(width) + " x " + std::to_string(height) + " atlas");
    }
}

}  // namespace texinpaint
