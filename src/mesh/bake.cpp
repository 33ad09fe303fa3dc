/*
 * Projects painted views of a mesh onto its texture atlas. coveredTexels first lists each atlas
 * texel under a triangle with its 3D position; bakeMaterial then takes the views in turn,
 * rasterizes the mesh from each camera into ViewMaps, looks every texel up in that view's image
 * and merges what is visible into running weighted sums. Dividing by the summed weights gives the
 * colours, and the mask marks the texels that got one. Views are order-dependent, because merge
 * skips a view that adds almost nothing to the earlier ones.
 */
#include "mesh/bake.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "base/error_names.h"
#include "mesh/rasterize.h"
#include "mx/custom_kernel.h"

namespace bake {

namespace {

constexpr float kClipScale = 1.6666666f;       // 1 / 0.6: the window is 1.2 units wide
constexpr float kFacingCosine = -0.25881907f;  // cos 75°, as a view-space normal's z
// In the mesh's own length units, as the view matrix does not scale. Larger lets paint reach
// surfaces just behind the visible one; smaller makes a surface fail against its own interpolated
// depth.
constexpr float kDepthTolerance = 0.003f;
constexpr float kEdgeGradient = 80.0f;
constexpr float kCoveredShare = 0.99f;
// A depth range this small is rounding, not relief: a face square to the
// camera has one depth up to the last bit of its interpolation, and
// stretching that noise over 0–255 would mark the whole face as edges.
constexpr float kFlatDepthRange = 1e-5f;

using Dvec = std::array<double, 3>;

Dvec normalised(const Dvec& v) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}
double dot(const Dvec& a, const Dvec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// What one view shows per pixel: coverage (eroded away from silhouettes and
// depth edges), the view-space depth and the facing cosine.
struct ViewMaps {
    std::vector<std::uint8_t> cover;
    std::vector<float> depth, cosine;
};

// 1 at depth discontinuities: the Sobel gradient of the normalised depth
// (times 255) above 80; the image border is 0, and so is a view whose
// depths are all one.
std::vector<std::uint8_t> depthEdges(const ViewMaps& maps, std::uint32_t s) {
    const std::size_t n = static_cast<std::size_t>(s) * s;
    float low = std::numeric_limits<float>::max(), high = std::numeric_limits<float>::lowest();
    // The range covers seen pixels only. With none covered it stays inverted, so the difference
    // below is negative and every scaled depth remains 0.
    for (std::size_t p = 0; p < n; ++p)
        if (maps.cover[p]) low = std::min(low, maps.depth[p]), high = std::max(high, maps.depth[p]);
    std::vector<float> scaled(n, 0.0f);
    const float range = high - low;
    // Depth is view-space z, which grows toward the camera, so the farthest point maps to 0 and
    // the nearest to 255. Uncovered pixels also stay 0, which turns the outline of near parts into
    // an edge.
    for (std::size_t p = 0; p < n; ++p)
        if (maps.cover[p] && range > kFlatDepthRange) scaled[p] = (maps.depth[p] - low) / range * 255.0f;
    std::vector<std::uint8_t> edge(n, 0);
    auto at = [&](std::uint32_t y, std::uint32_t x) { return scaled[static_cast<std::size_t>(y) * s + x]; };
    for (std::uint32_t y = 1; y + 1 < s; ++y)
        for (std::uint32_t x = 1; x + 1 < s; ++x) {
            // A straight vertical step of 21 on the 0–255 scale gives 21 + 42 + 21 = 84 and is an
            // edge; a step of 20 gives 80 and is not.
            const float gx = (at(y - 1, x + 1) + 2.0f * at(y, x + 1) + at(y + 1, x + 1)) -
                             (at(y - 1, x - 1) + 2.0f * at(y, x - 1) + at(y + 1, x - 1));
            const float gy = (at(y + 1, x - 1) + 2.0f * at(y + 1, x) + at(y + 1, x + 1)) -
                             (at(y - 1, x - 1) + 2.0f * at(y - 1, x) + at(y - 1, x + 1));
            edge[static_cast<std::size_t>(y) * s + x] = std::sqrt(gx * gx + gy * gy) > kEdgeGradient;
        }
    return edge;
}

// Whether every (or any) pixel of each pixel's (2r + 1)² window, clipped to
// the image, is set: one pass along the rows, one down the columns.
std::vector<std::uint8_t> windowed(const std::vector<std::uint8_t>& in, std::uint32_t s, std::uint32_t r, bool every) {
    // The two strides let one loop serve both directions: "along" steps from pixel to pixel within
    // a line, "across" from line to line.
    auto pass = [&](const std::vector<std::uint8_t>& from, std::size_t along, std::size_t across) {
        std::vector<std::uint8_t> to(from.size());
        for (std::uint32_t i = 0; i < s; ++i)
            for (std::uint32_t j = 0; j < s; ++j) {
                // Starts from the neutral value: true for "every", false for "any".
                bool value = every;
                // The test before the subtraction keeps the unsigned index from wrapping near the
                // left or top border.
                for (std::uint32_t k = j > r ? j - r : 0; k <= std::min(j + r, s - 1); ++k) {
                    const bool set = from[i * across + k * along] != 0;
                    value = every ? value && set : value || set;
                }
                to[i * across + j * along] = value;
            }
        return to;
    };
    // A square window splits into two line passes, so a pixel costs about 2(2r + 1) reads instead
    // of (2r + 1)². Swapping the strides makes the second pass run down the columns.
    return pass(pass(in, 1, s), s, 1);
}

// Keeps a pixel covered only when its whole window is covered and holds no depth edge.
void erode(ViewMaps& maps, const std::vector<std::uint8_t>& edge, std::uint32_t s, std::uint32_t r) {
    const std::vector<std::uint8_t> inside = windowed(maps.cover, s, r, true), nearEdge = windowed(edge, s, r, false);
    for (std::size_t p = 0; p < maps.cover.size(); ++p) maps.cover[p] = inside[p] && !nearEdge[p];
}

// Renders the mesh from one camera. View-space positions are kept beside the clip ones because
// depths and normals must be in the units that lookUp compares with.
base::Result<ViewMaps> viewMaps(const MeshGeom& geom, const Matrix& m, std::uint32_t s) {
    const std::size_t vertices = geom.vertexCount();
    std::vector<float> view(3 * vertices), clip(4 * vertices);
    for (std::size_t v = 0; v < vertices; ++v) {
        const Vec3 q = transform(m, {geom.positions[3 * v], geom.positions[3 * v + 1], geom.positions[3 * v + 2]});
        const auto c = paintClip(q);
        std::copy(q.begin(), q.end(), view.begin() + 3 * v);
        std::copy(c.begin(), c.end(), clip.begin() + 4 * v);
    }
    const std::vector<float> normals = computeFaceNormals(view, geom.indices);
    auto raster = rasterize::rasterize(clip, geom.indices, s, s);
    if (!raster) return std::unexpected(raster.error());
    const std::size_t n = static_cast<std::size_t>(s) * s;
    ViewMaps maps{std::vector<std::uint8_t>(n, 0), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    for (std::size_t p = 0; p < n; ++p) {
        // Face ids are stored plus one, so 0 means that no triangle covers the pixel and triangle
        // 0 has id 1.
        const std::uint32_t id = raster->faceIds[p];
        if (id == 0) continue;
        const std::uint32_t* corner = geom.indices.data() + 3 * static_cast<std::size_t>(id - 1);
        const float* b = raster->bary.data() + 3 * p;
        maps.cover[p] = 1;
        // Plain barycentric mixing is exact here because paintClip gives every vertex w = 1, so
        // there is no perspective to correct.
        maps.depth[p] =
            b[0] * view[3 * corner[0] + 2] + b[1] * view[3 * corner[1] + 2] + b[2] * view[3 * corner[2] + 2];
        const float nz = normals[3 * static_cast<std::size_t>(id - 1) + 2];
        // Corner order matters: a face with nz = -0.8 gets the weight 0.8, and with its corners
        // reversed it would have nz = 0.8 and get 0.
        maps.cosine[p] = nz <= kFacingCosine ? -nz : 0.0f;
    }
    const std::vector<std::uint8_t> edge = depthEdges(maps, s);
    // The erosion radius follows the view size: 512 gives 2, a 5 by 5 window. Below 256 it is 0,
    // and neither coverage nor edges cut anything away.
    if (const std::uint32_t r = s / 256; r > 0) erode(maps, edge, s, r);
    // Pixels lost to erosion still carry a cosine; clearing it keeps the weight at 0 wherever
    // cover is 0.
    for (std::size_t p = 0; p < n; ++p)
        if (!maps.cover[p]) maps.cosine[p] = 0.0f;
    return maps;
}

// Where a clip point falls in an S × S view: its pixel and the fractions
// past that pixel's corner.
struct ViewPixel {
    std::uint32_t column, row;
    float fx, fy;
};

std::uint32_t pixelOf(float scaled, std::uint32_t s) {
    const float floored = std::floor(scaled);
    // The negated test also sends NaN to pixel 0, before the cast to unsigned, which is undefined
    // for negative values.
    if (!(floored > 0.0f)) return 0;
    return std::min(static_cast<std::uint32_t>(floored), s - 1);
}

// With s = 512, ndc 0 scales to 256, column 256 with fraction 0. Ndc 1 scales to 512, which is
// capped to column 511 with fraction 1.
ViewPixel viewPixel(float ndcX, float ndcY, std::uint32_t s) {
    const float sx = (ndcX * 0.5f + 0.5f) * static_cast<float>(s), sy = (ndcY * 0.5f + 0.5f) * static_cast<float>(s);
    const std::uint32_t column = pixelOf(sx, s), row = pixelOf(sy, s);
    return {column, row, sx - static_cast<float>(column), sy - static_cast<float>(row)};
}

std::array<float, 3> bilinear(std::span<const float> image, std::uint32_t s, const ViewPixel& at) {
    // At the last column or row the neighbour is the pixel itself, so a fraction of 1 there still
    // gives that pixel's colour.
    const std::uint32_t c1 = std::min(at.column + 1, s - 1), r1 = std::min(at.row + 1, s - 1);
    auto pixel = [&](std::uint32_t r, std::uint32_t c) {
        return image.data() + 3 * (static_cast<std::size_t>(r) * s + c);
    };
    const float *p00 = pixel(at.row, at.column), *p01 = pixel(at.row, c1), *p10 = pixel(r1, at.column),
                *p11 = pixel(r1, c1);
    std::array<float, 3> colour;
    for (int k = 0; k < 3; ++k)
        colour[k] = (1.0f - at.fy) * ((1.0f - at.fx) * p00[k] + at.fx * p01[k]) +
                    at.fy * ((1.0f - at.fx) * p10[k] + at.fx * p11[k]);
    return colour;
}

// The colour and facing weight one view gives each texel (weight 0: none).
struct ViewTexels {
    std::vector<float> colour, weight;
};

ViewTexels lookUp(const Textiles& texels, const Matrix& m, const ViewMaps& maps, std::span<const float> image,
                  std::uint32_t s) {
    const std::size_t count = texels.count();
    ViewTexels out{std::vector<float>(3 * count, 0.0f), std::vector<float>(count, 0.0f)};
    // Each index writes only its own slots of the output, so the ranges can run in parallel
    // without locks.
    mx::parallel_for(static_cast<std::int64_t>(count), 2048, [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            const Vec3 p{texels.positions[3 * i], texels.positions[3 * i + 1], texels.positions[3 * i + 2]};
            // The scale must be the one paintClip uses, or texels would look up other pixels than
            // those the mesh was rasterized to.
            const float ndcX = rowDot(m, 0, p) * kClipScale, ndcY = rowDot(m, 1, p) * kClipScale;
            // Texels outside the window keep weight 0; the negated form drops NaN as well.
            if (!(std::fabs(ndcX) <= 1.0f && std::fabs(ndcY) <= 1.0f)) continue;
            const ViewPixel at = viewPixel(ndcX, ndcY, s);
            const std::size_t pixel = static_cast<std::size_t>(at.row) * s + at.column;
            // The depth map holds the surface the camera sees, so a texel whose own depth differs
            // by the tolerance or more is hidden behind another part. The second condition rejects
            // eroded pixels and faces turned too far away.
            const bool visible = std::fabs(rowDot(m, 2, p) - maps.depth[pixel]) < kDepthTolerance &&
                                 maps.cosine[pixel] * static_cast<float>(maps.cover[pixel]) > 0.0f;
            if (!visible) continue;
            const auto colour = bilinear(image, s, at);
            std::copy(colour.begin(), colour.end(), out.colour.begin() + 3 * i);
            out.weight[i] = maps.cosine[pixel];
        }
    });
    return out;
}

// Adds a view into the running sums unless nearly all it sees is covered already.
void merge(const ViewTexels& view, float viewWeight, std::vector<float>& acc, std::vector<float>& wsum) {
    std::size_t seen = 0, covered = 0;
    // Counts the texels this view sees and how many of them already have colour. If 995 of 1000
    // do, the share is 0.995 and the whole view is skipped; at 980 it is added everywhere it sees,
    // covered texels included.
    for (std::size_t i = 0; i < wsum.size(); ++i)
        if (view.weight[i] > 0.0f) ++seen, covered += wsum[i] > 0.0f;
    if (seen > 0 && static_cast<float>(covered) / static_cast<float>(seen) > kCoveredShare) return;
    mx::parallel_for(static_cast<std::int64_t>(wsum.size()), 4096, [&](std::int64_t begin, std::int64_t end) {
        for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end); ++i) {
            if (!(view.weight[i] > 0.0f)) continue;
            // The fourth power favours the view that faces the surface most directly: cosine 1
            // weighs 1 and cosine 0.5 weighs 0.0625, sixteen times less.
            const float w = viewWeight * std::pow(view.weight[i], 4.0f);
            for (int k = 0; k < 3; ++k) acc[3 * i + k] += w * view.colour[3 * i + k];
            wsum[i] += w;
        }
    });
}

}  // namespace

Matrix mvMat(float azimuthDeg, float elevationDeg) {
    // The quarter turn puts azimuth 0, elevation 0 at eye (0, 1.45, 0), looking along -y with z
    // up. Elevation is negated on the next line, so 30 degrees places the eye at z = -0.725.
    const double a = (static_cast<double>(azimuthDeg) + 90.0) * std::numbers::pi / 180.0;
    const double e = -static_cast<double>(elevationDeg) * std::numbers::pi / 180.0;
    const double r = static_cast<double>(1.45f);
    const Dvec eye{r * std::cos(e) * std::cos(a), r * std::cos(e) * std::sin(a), r * std::sin(e)};
    const Dvec f = normalised({-eye[0], -eye[1], -eye[2]});
    // This is the cross product of the forward direction with the z axis, which gives the
    // horizontal right vector.
    const Dvec s = normalised({f[1], -f[0], 0.0});
    const Dvec u = normalised({s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]});
    // The rows are right, up and backward, each with the shift that moves the eye to the origin.
    // The mesh origin lands at z = -1.45, so points in front of the camera have negative z.
    const double rows[4][4] = {{s[0], s[1], s[2], -dot(s, eye)},
                               {u[0], u[1], u[2], -dot(u, eye)},
                               {-f[0], -f[1], -f[2], dot(f, eye)},
                               {0.0, 0.0, 0.0, 1.0}};
    Matrix m;
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(rows[i / 4][i % 4]);
    return m;
}

// The matrix is stored row by row, with the translation in each row's fourth entry; p is taken as
// a point with w = 1.
float rowDot(const Matrix& m, int row, const Vec3& p) {
    const float* r = m.data() + 4 * row;
    return r[0] * p[0] + r[1] * p[1] + r[2] * p[2] + r[3];
}

Vec3 transform(const Matrix& m, const Vec3& p) { return {rowDot(m, 0, p), rowDot(m, 1, p), rowDot(m, 2, p)}; }

std::array<float, 4> paintClip(const Vec3& view) {
    // x = 0.6 maps to the window's edge at 1. The z terms map view z from -0.1 to -100 onto -1 to
    // 1, and w = 1 makes the projection orthographic, so size does not change with distance.
    return {view[0] * kClipScale, view[1] * kClipScale, -0.02002002f * view[2] - 1.002002f, 1.0f};
}

std::vector<float> computeFaceNormals(std::span<const float> positions, std::span<const std::uint32_t> indices) {
    const std::size_t faces = indices.size() / 3;
    std::vector<float> normals(3 * faces, 0.0f);
    for (std::size_t f = 0; f < faces; ++f) {
        const float* p0 = positions.data() + 3 * static_cast<std::size_t>(indices[3 * f]);
        const float* p1 = positions.data() + 3 * static_cast<std::size_t>(indices[3 * f + 1]);
        const float* p2 = positions.data() + 3 * static_cast<std::size_t>(indices[3 * f + 2]);
        const float a[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const float b[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        const float n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const float nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        // A triangle without area keeps the zero normal instead of dividing by 0; viewMaps then
        // gives it cosine 0, since 0 is above the facing limit.
        if (nn == 0.0f) continue;
        const float length = std::sqrt(nn);
        for (int k = 0; k < 3; ++k) normals[3 * f + k] = n[k] / length;
    }
    return normals;
}

base::Result<Textiles> coveredTexels(const MeshGeom& geom, std::uint32_t textureSize) {
    try {
        std::vector<float> clip(4 * geom.vertexCount());
        for (std::size_t v = 0; v < geom.vertexCount(); ++v) {
            // The triangles are drawn flat in UV space, so pixels of this raster are atlas texels:
            // u = 0.25 becomes -0.5, a quarter across. The constant z below gives no triangle
            // precedence by depth.
            clip[4 * v] = 2.0f * geom.uvs[2 * v] - 1.0f;
            clip[4 * v + 1] = 2.0f * geom.uvs[2 * v + 1] - 1.0f;
            clip[4 * v + 2] = -1.0f;
            clip[4 * v + 3] = 1.0f;
        }
        auto raster = rasterize::rasterize(clip, geom.indices, textureSize, textureSize);
        if (!raster) return std::unexpected(raster.error());
        Textiles texels;
        texels.textureSize = textureSize;
        for (std::size_t p = 0; p < raster->faceIds.size(); ++p) {
            const std::uint32_t id = raster->faceIds[p];
            if (id == 0) continue;
            const std::uint32_t* corner = geom.indices.data() + 3 * static_cast<std::size_t>(id - 1);
            const float* b = raster->bary.data() + 3 * p;
            for (int k = 0; k < 3; ++k)
                texels.positions.push_back(b[0] * geom.positions[3 * corner[0] + k] +
                                           b[1] * geom.positions[3 * corner[1] + k] +
                                           b[2] * geom.positions[3 * corner[2] + k]);
            // Coordinates are stored as row, then column, and bakeMaterial reads them in that
            // order. Pixel 2050 of a 1024 atlas is row 2, column 2.
            texels.coords.push_back(static_cast<std::uint32_t>(p / textureSize));
            texels.coords.push_back(static_cast<std::uint32_t>(p % textureSize));
        }
        return texels;
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "atlas texel list");
    }
}

// Both coordinates should lie in [-1, 1]: beyond that the pixel is capped but the fraction is not,
// and the blend would extrapolate. viewSize must not be 0.
std::array<float, 3> sampleView(std::span<const float> image, std::uint32_t viewSize, float ndcX, float ndcY) {
    return bilinear(image, viewSize, viewPixel(ndcX, ndcY, viewSize));
}

base::Result<BakeResult> bakeMaterial(const MeshGeom& geom, const Textiles& texels, std::span<const PaintView> views,
                                      std::span<const std::vector<float>> images, std::uint32_t viewSize,
                                      std::uint32_t textureSize, gen::ProgressHooks* hooks, std::string_view stage) {
    const std::size_t viewPixels = static_cast<std::size_t>(viewSize) * viewSize;
    // lookUp indexes the images without bounds checks, so their count and sizes are settled here.
    // A zero view size is refused because the pixel caps use s - 1.
    if (images.size() != views.size() || viewSize == 0 ||
        std::any_of(images.begin(), images.end(), [&](const auto& image) { return image.size() != 3 * viewPixels; }))
        return base::fail("BadViews",
                          "each view needs " + std::to_string(viewSize) + " x " + std::to_string(viewSize) + " RGB");
    const std::uint64_t atlas = static_cast<std::uint64_t>(textureSize) * textureSize;
    // One texel takes 12 bytes of float colour. Testing by division keeps the byte count itself
    // from overflowing.
    if (atlas > std::numeric_limits<std::size_t>::max() / 12) return base::fail(base::errors::kOutOfMemory, "atlas too large");
    try {
        const std::size_t count = texels.count();
        // The sums have one slot per covered texel, in the order of the texel list, and not one
        // per atlas pixel.
        std::vector<float> acc(3 * count, 0.0f), wsum(count, 0.0f);
        for (std::size_t v = 0; v < views.size(); ++v) {
            const Matrix m = mvMat(views[v].azimuthDeg, views[v].elevationDeg);
            auto maps = viewMaps(geom, m, viewSize);
            if (!maps) return std::unexpected(maps.error());
            merge(lookUp(texels, m, *maps, images[v], viewSize), views[v].weight, acc, wsum);
            // Cancellation is seen once per view, after its merge, and the sums gathered so far
            // are dropped.
            if (hooks && hooks->cancelled()) return base::fail(base::errors::kCancelled);
            if (hooks)
                hooks->progress(stage, static_cast<std::uint32_t>(v + 1), static_cast<std::uint32_t>(views.size()));
        }
        BakeResult result{std::vector<float>(3 * atlas, 0.0f), std::vector<std::uint8_t>(atlas, 0), textureSize};
        for (std::size_t i = 0; i < count; ++i) {
            // The list must have been made with this same textureSize, since its rows and columns
            // are turned into offsets with it.
            const std::size_t texel =
                static_cast<std::size_t>(texels.coords[2 * i]) * textureSize + texels.coords[2 * i + 1];
            // The floor avoids 0 / 0 for texels no view reached: they come out black with mask 0.
            const float divisor = std::max(wsum[i], 1e-8f);
            for (int k = 0; k < 3; ++k) result.texture[3 * texel + k] = acc[3 * i + k] / divisor;
            result.mask[texel] = wsum[i] > 1e-8f;
        }
        return result;
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "baking a " + std::to_string(textureSize) + " atlas");
    }
}

}  // namespace bake
