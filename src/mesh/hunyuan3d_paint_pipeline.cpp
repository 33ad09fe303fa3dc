// Texture painting: the mesh unwrapped, six views rendered, the photo and
// the view maps encoded, twelve view latents denoised by the multiview UNet
// and decoded, baked into the atlas, inpainted and written as two PNGs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "base/error_names.h"
#include "mesh/bake.h"
#include "mesh/hunyuan3d_paint.h"
#include "mesh/rasterize.h"
#include "mesh/texinpaint.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "vision/png_encoder.h"
#include "xatlas_shim/xatlas_shim.h"

namespace hunyuan3d_paint {

namespace {

constexpr std::uint32_t kTrainSteps = 1000;
// The photo is scaled so that its short side is 256, and the centre square of 224 is what the
// image encoder sees.
constexpr std::uint32_t kDinoSide = 224, kDinoShortSide = 256;
constexpr float kBallDiameter = 1.15f;
// Applied per colour channel, in R, G, B order, to values already in 0 to 1.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f}, kDeviation[3] = {0.229f, 0.224f, 0.225f};
// The photo counts 1, the normal maps 6, the position maps 6 and the image tokens 1. The offsets 1
// and 7 given to encodeViewMaps in paintMesh depend on this split.
constexpr std::uint32_t kEncodeSteps = 14;

// The photo's pixel (row, column) composited over white, channel c in [0, 1].
float overWhite(const gen::RgbaImage& image, std::uint32_t row, std::uint32_t column, int c) {
    // Four bytes to a pixel, rows packed without padding. The row is widened before the product so
    // that a large photo cannot overflow 32 bits.
    const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(row) * image.width + column) * 4;
    const float a = static_cast<float>(p[3]) / 255.0f;
    // A black pixel with alpha 51 has a = 0.2 and gives 0.8; a fully transparent one gives 1
    // whatever its colour bytes hold.
    return (1.0f - a) + a * (static_cast<float>(p[c]) / 255.0f);
}

// Bilinear taps of output index i when `from` values are resampled to `to`.
struct Taps {
    std::uint32_t i0, i1;
    float f;
};

// Maps the centre of output pixel i back into the source. From 4 to 8, i = 3 gives s = 3.5 * 4 / 8
// - 0.5 = 1.25: taps 1 and 2 with f = 0.25. `from` must be at least 1, or the clamp's range is
// inverted.
Taps tapsOf(std::uint32_t i, std::uint32_t from, std::uint32_t to, bool clampBelow) {
    float s = (static_cast<float>(i) + 0.5f) * static_cast<float>(from) / static_cast<float>(to) - 0.5f;
    // At the low edge both settings read the same value by different taps. From 4 to 8, i = 0
    // gives s = -0.25: unclamped, both taps fall on pixel 0; clamped, s is 0 and pixel 0 has the
    // whole weight.
    if (clampBelow) s = std::max(s, 0.0f);
    const float fl = std::floor(s);
    const auto last = static_cast<std::int64_t>(from) - 1;
    // Signed 64-bit arithmetic lets the floor be -1 before it is clamped; cast straight to
    // unsigned it would be out of range.
    const auto i0 = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(fl), 0, last));
    const auto i1 = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(std::min<std::int64_t>(static_cast<std::int64_t>(fl) + 1, last), 0, last));
    return {i0, i1, s - fl};
}

struct Unwrapped {
    std::vector<float> positions, normals, uvs;  // uvs as the unwrap gives them (u, v)
    std::vector<std::uint32_t> indices;
};

base::Result<Unwrapped> unwrapMesh(const gen::TriangleMesh& mesh) {
    const std::size_t floats = mesh.positions.size();
    // The normals must match the positions in length because they are read through the same vertex
    // mapping below. The vertex count is tested against 32 bits since it is narrowed in the next
    // call.
    if (floats == 0 || floats % 3 != 0 || mesh.indices.size() < 3 || mesh.indices.size() % 3 != 0 ||
        mesh.normals.size() != floats || floats / 3 > std::numeric_limits<std::uint32_t>::max())
        return base::fail("UnwrapFailed", "the mesh is not whole triangles over its vertices");
    UvwResult* r = uvw_parametrize(mesh.positions.data(), static_cast<std::uint32_t>(floats / 3), mesh.indices.data(),
                                   static_cast<std::uint32_t>(mesh.indices.size()));
    if (!r) return base::fail("UnwrapFailed", "the unwrap refused the mesh");
    const std::uint32_t vertices = uvw_vertex_count(r), indices = uvw_index_count(r);
    Unwrapped u;
    // Maps each output vertex to the input vertex it came from. A vertex on a seam appears once
    // per chart with different UVs, so the output can hold more vertices than the mesh, and
    // positions and normals are copied out again through this table.
    const std::uint32_t* from = uvw_vmapping(r);
    u.indices.assign(uvw_indices(r), uvw_indices(r) + indices);
    u.uvs.assign(uvw_uvs(r), uvw_uvs(r) + 2 * static_cast<std::size_t>(vertices));
    u.positions.resize(3 * static_cast<std::size_t>(vertices));
    u.normals.resize(3 * static_cast<std::size_t>(vertices));
    for (std::size_t i = 0; i < vertices; ++i)
        for (std::size_t c = 0; c < 3; ++c) {
            u.positions[3 * i + c] = mesh.positions[3 * static_cast<std::size_t>(from[i]) + c];
            u.normals[3 * i + c] = mesh.normals[3 * static_cast<std::size_t>(from[i]) + c];
        }
    // Everything taken from the result, including `from`, has to be copied before this call, as
    // the pointers belong to it.
    uvw_free(r);
    return u;
}

// The unwrapped mesh in paint space: (−x, z, −y), centred and scaled into a
// ball of diameter 1.15; UVs flipped to (u, 1 − v).
bake::MeshGeom paintSpace(const Unwrapped& u) {
    bake::MeshGeom g;
    const std::size_t n = u.positions.size() / 3;
    g.positions.resize(3 * n);
    float lo[3], hi[3];
    std::fill(lo, lo + 3, std::numeric_limits<float>::max());
    std::fill(hi, hi + 3, -std::numeric_limits<float>::max());
    for (std::size_t v = 0; v < n; ++v) {
        const float* p = &u.positions[3 * v];
        // The point (1, 2, 3) becomes (-1, 3, -2).
        const float q[3] = {-p[0], p[2], -p[1]};
        for (int c = 0; c < 3; ++c) {
            g.positions[3 * v + c] = q[c];
            lo[c] = std::min(lo[c], q[c]);
            hi[c] = std::max(hi[c], q[c]);
        }
    }
    // The centre is the middle of the bounding box, not the mean of the vertices, so densely
    // meshed regions do not pull it. The radius is then the distance to the farthest vertex from
    // that centre.
    const float centre[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    float radius = 0.0f;
    for (std::size_t v = 0; v < n; ++v) {
        float d2 = 0.0f;
        for (int c = 0; c < 3; ++c) d2 += (g.positions[3 * v + c] - centre[c]) * (g.positions[3 * v + c] - centre[c]);
        radius = std::max(radius, std::sqrt(d2));
    }
    // A farthest vertex at distance 2 gives 1.15 / 4 = 0.2875 and lands at 0.575. When all
    // vertices coincide the radius is 0, and a scale of 1 avoids the division.
    const float scale = 2 * radius > 0.0f ? kBallDiameter / (2 * radius) : 1.0f;
    for (std::size_t v = 0; v < n; ++v)
        for (int c = 0; c < 3; ++c) g.positions[3 * v + c] = (g.positions[3 * v + c] - centre[c]) * scale;
    g.uvs.resize(u.uvs.size());
    for (std::size_t v = 0; v < u.uvs.size() / 2; ++v) {
        g.uvs[2 * v] = u.uvs[2 * v];
        g.uvs[2 * v + 1] = 1.0f - u.uvs[2 * v + 1];
    }
    g.indices = u.indices;
    // Computed after the scaling from the final positions, one normal per triangle, so renderViews
    // can look them up by face index.
    g.faceNormals = bake::computeFaceNormals(g.positions, g.indices);
    return g;
}

// The six views' normal and position maps, each planar [3, S, S], view after view.
struct ViewMaps {
    std::vector<float> normals, positions;
};

base::Result<ViewMaps> renderViews(const bake::MeshGeom& g, std::uint32_t side, gen::ProgressHooks& hooks) {
    const std::size_t plane = static_cast<std::size_t>(side) * side, each = 3 * plane;
    // Both maps start at 1, and pixels that no triangle covers keep it, so the background is white
    // in the normal and the position maps alike.
    ViewMaps maps{std::vector<float>(kViews * each, 1.0f), std::vector<float>(kViews * each, 1.0f)};
    const std::size_t vertices = g.vertexCount();
    std::vector<float> clip(4 * vertices);
    for (std::uint32_t v = 0; v < kViews; ++v) {
        const bake::Matrix m = bake::mvMat(bake::kPaintViews[v].azimuthDeg, bake::kPaintViews[v].elevationDeg);
        for (std::size_t i = 0; i < vertices; ++i) {
            const auto c = bake::paintClip(bake::transform(m, {g.positions[3 * i], g.positions[3 * i + 1],
                                                               g.positions[3 * i + 2]}));
            // Four floats per vertex, overwritten for each view; the buffer is kept outside the
            // loop to be reused.
            std::copy(c.begin(), c.end(), clip.begin() + 4 * i);
        }
        auto raster = rasterize::rasterize(clip, g.indices, side, side);
        if (!raster) return std::unexpected(raster.error());
        float* normal = maps.normals.data() + v * each;
        float* position = maps.positions.data() + v * each;
        for (std::size_t p = 0; p < plane; ++p) {
            const std::uint32_t id = raster->faceIds[p];
            // Face ids count from 1 and 0 marks an empty pixel, hence the subtraction before
            // indexing.
            if (id == 0) continue;
            const std::size_t face = id - 1;
            const std::uint32_t* corner = g.indices.data() + 3 * face;
            const float* b = raster->bary.data() + 3 * p;
            for (std::size_t c = 0; c < 3; ++c) {
                // Moves a component from -1..1 to 0..1. The face's own normal is used for the
                // whole triangle, so the shading is flat and not interpolated.
                normal[c * plane + p] = (g.faceNormals[3 * face + c] + 1.0f) / 2.0f;
                float value = 0.0f;
                // Blends the corners by their barycentric weights. Coordinates within 0.575 of the
                // centre map into 0..1 with the sign turned: -0.575 gives 1, 0 gives 0.5 and 0.575
                // gives 0. The same diameter as in paintSpace must be used or values leave the
                // range.
                for (int k = 0; k < 3; ++k)
                    value += b[k] * (0.5f - g.positions[3 * static_cast<std::size_t>(corner[k]) + c] / kBallDiameter);
                position[c * plane + p] = value;
            }
        }
        if (hooks.cancelled()) return base::fail(base::errors::kCancelled);
        hooks.progress("paint-render", v + 1, kViews);
    }
    return maps;
}

// Turns the photo into the UNet's context: crop and normalise, encode to image tokens, project
// each one to several context tokens, then layer-normalise over the context width.
base::Result<mx::array> conditioning(const PaintConditioner& c, const gen::RgbaImage& image) {
    const DinoImage prepared = dinoImage(image);
    auto input = mx::capture([&] {
        const int s = static_cast<int>(kDinoSide);
        return mx::array(prepared.pixels.data(), {1, 3, s, s});
    });
    if (!input) return input;
    auto tokens = c.dino.encode(*input);
    if (!tokens) return tokens;
    return mx::capture([&] {
        const mx::array projected = c.proj.forward(*tokens);
        // Each image token yields numContextTokens rows, so 257 tokens with 4 each become 1028
        // rows. The projection's output width must be numContextTokens * crossAttentionDim for the
        // reshape to fit, which checkUnetExtras checks at load.
        const int count = tokens->shape(1) * static_cast<int>(c.numContextTokens);
        const mx::array shaped = mx::reshape(projected, {1, count, static_cast<int>(c.crossAttentionDim)});
        mx::array cond = mx::fast::layer_norm(shaped, c.normWeight, c.normBias, 1e-5f);
        // MLX evaluates lazily; forcing the work here keeps a failure inside this capture instead
        // of letting it surface at a later use.
        cond.eval();
        return cond;
    });
}

base::Result<std::vector<float>> hostValues(const mx::array& a) {
    return mx::capture([&] {
        // The raw pointer follows memory order, so the array is made contiguous and converted to
        // float32 first, and evaluated before data() is read.
        mx::array f = mx::contiguous(mx::astype(a, mx::float32));
        f.eval();
        return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
    });
}

// Clamping first keeps the cast in range; 0.5 gives 127.5 and rounds to 128.
std::uint8_t byteOf(float v) { return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

}  // namespace

std::vector<std::uint8_t> albedoBytes(std::span<const float> texture) {
    std::vector<std::uint8_t> bytes(texture.size());
    std::transform(texture.begin(), texture.end(), bytes.begin(), byteOf);
    return bytes;
}

std::vector<std::uint8_t> metallicRoughnessBytes(std::span<const float> texture) {
    std::vector<std::uint8_t> bytes(texture.size());
    // The channels are reordered to the glTF layout, roughness in green and metalness in blue:
    // (0.2, 0.8, x) becomes (0, 204, 51), and the third input is dropped. The bound i + 2 keeps an
    // incomplete last triple from being read past its end.
    for (std::size_t i = 0; i + 2 < texture.size(); i += 3) {
        bytes[i] = 0;
        bytes[i + 1] = byteOf(texture[i + 1]);
        bytes[i + 2] = byteOf(texture[i]);
    }
    return bytes;
}

// Builds the noise schedule and the list of steps to visit, from noisiest to cleanest. Zero steps
// give an empty list.
Scheduler makeScheduler(std::uint32_t steps) {
    Scheduler s;
    s.alphasCumprod.resize(kTrainSteps);
    const float lo = std::sqrt(0.00085f), hi = std::sqrt(0.012f);
    float product = 1.0f;
    for (std::uint32_t i = 0; i < kTrainSteps; ++i) {
        // The square root of the noise amount is spaced evenly and then squared, so it runs from
        // 0.00085 to 0.012 along a curve that rises slowly at first.
        const float root = lo + (static_cast<float>(i) / 999.0f) * (hi - lo);
        product *= 1.0f - root * root;
        s.alphasCumprod[i] = product;
    }
    // Both ends are read before the loop, which overwrites the table they come from.
    const float first = std::sqrt(s.alphasCumprod.front()), last = std::sqrt(s.alphasCumprod.back());
    for (float& a : s.alphasCumprod) {
        // Shifts and rescales the square roots so that the last becomes 0, meaning pure noise at
        // step 999, while the first stays the same: (first - last) * first / (first - last) =
        // first.
        const float shifted = (std::sqrt(a) - last) * first / (first - last);
        a = shifted * shifted;
    }
    // Counts down from the end so that step 999 is always visited first. Ten steps give 999, 899,
    // down to 99; with fifteen the second is round(933.33) - 1 = 932.
    for (std::uint32_t k = 0; k < steps; ++k)
        s.timesteps.push_back(static_cast<std::int32_t>(std::nearbyint(1000.0 - k * 1000.0 / steps)) - 1);
    // Whole-number division, so fifteen steps give 66. The max keeps zero steps from dividing by
    // zero.
    s.ratio = static_cast<std::int32_t>(kTrainSteps / std::max<std::uint32_t>(steps, 1));
    return s;
}

// Moves x one step towards the clean latent without adding noise. `t` must index the table, and
// `g` must be at least as long as `x`.
void ddimStep(const Scheduler& s, std::int32_t t, std::span<float> x, std::span<const float> g) {
    const float alpha = s.alphasCumprod[static_cast<std::size_t>(t)];
    const std::int32_t prev = t - s.ratio;
    // Past the start of the table there is no noise left. With ten steps the last t is 99 and prev
    // is -1, so alphaPrev is 1, bp is 0 and x ends as x0 itself.
    const float alphaPrev = prev >= 0 ? s.alphasCumprod[static_cast<std::size_t>(prev)] : 1.0f;
    const float a = std::sqrt(alpha), b = std::sqrt(1.0f - alpha);
    const float ap = std::sqrt(alphaPrev), bp = std::sqrt(1.0f - alphaPrev);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The network predicts a velocity, and both the clean latent and the noise follow from it
        // by a rotation. Nothing is divided by a, which matters because a is 0 at step 999: there
        // x0 is -g and eps is x. Both must be computed before x[i] is overwritten.
        const float x0 = a * x[i] - b * g[i];
        const float eps = a * g[i] + b * x[i];
        x[i] = ap * x0 + bp * eps;
    }
}

// Stretches the photo to a square without keeping its proportions, and returns it planar, all red,
// then green, then blue, in 0 to 1. The photo must have at least one pixel, which paintMesh checks
// beforehand.
std::vector<float> referenceImage(const gen::RgbaImage& image, std::uint32_t side) {
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    std::vector<float> out(3 * plane);
    for (std::uint32_t y = 0; y < side; ++y) {
        const Taps ty = tapsOf(y, image.height, side, false);
        for (std::uint32_t x = 0; x < side; ++x) {
            const Taps tx = tapsOf(x, image.width, side, false);
            for (int c = 0; c < 3; ++c) {
                const float v = (1 - ty.f) * (1 - tx.f) * overWhite(image, ty.i0, tx.i0, c) +
                                (1 - ty.f) * tx.f * overWhite(image, ty.i0, tx.i1, c) +
                                ty.f * (1 - tx.f) * overWhite(image, ty.i1, tx.i0, c) +
                                ty.f * tx.f * overWhite(image, ty.i1, tx.i1, c);
                out[c * plane + static_cast<std::size_t>(y) * side + x] = v;
            }
        }
    }
    return out;
}

DinoImage dinoImage(const gen::RgbaImage& image) {
    // Both sides must be non-zero here. A photo of 1000 by 500 gives k = 0.512, so the resized
    // size is 512 by 256, with the crop starting at left 144 and top 16.
    const double k = static_cast<double>(kDinoShortSide) / std::min(image.width, image.height);
    DinoImage d;
    d.resizedWidth = std::max(kDinoSide, static_cast<std::uint32_t>(std::round(k * image.width)));
    d.resizedHeight = std::max(kDinoSide, static_cast<std::uint32_t>(std::round(k * image.height)));
    const std::uint32_t top = (d.resizedHeight - kDinoSide) / 2, left = (d.resizedWidth - kDinoSide) / 2;
    const std::size_t plane = static_cast<std::size_t>(kDinoSide) * kDinoSide;
    d.pixels.resize(3 * plane);
    for (std::uint32_t y = 0; y < kDinoSide; ++y) {
        // The resized photo is never stored: the crop's offset is added to the output index and
        // the source is sampled directly, so only the 224 by 224 pixels that are kept get
        // computed.
        const Taps ty = tapsOf(top + y, image.height, d.resizedHeight, true);
        for (std::uint32_t x = 0; x < kDinoSide; ++x) {
            const Taps tx = tapsOf(left + x, image.width, d.resizedWidth, true);
            for (int c = 0; c < 3; ++c) {
                const float v = (1 - ty.f) * (1 - tx.f) * overWhite(image, ty.i0, tx.i0, c) +
                                (1 - ty.f) * tx.f * overWhite(image, ty.i0, tx.i1, c) +
                                ty.f * (1 - tx.f) * overWhite(image, ty.i1, tx.i0, c) +
                                ty.f * tx.f * overWhite(image, ty.i1, tx.i1, c);
                d.pixels[c * plane + static_cast<std::size_t>(y) * kDinoSide + x] = (v - kMean[c]) / kDeviation[c];
            }
        }
    }
    return d;
}

// Runs the whole job in order, reporting progress by stage and polling for cancellation between
// the long steps.
base::Result<gen::PaintedMesh> PaintEngine::paintMesh(const gen::TriangleMesh& mesh, const gen::RgbaImage& image,
                                                      const gen::PaintOptions& options, gen::ProgressHooks& hooks) {
    const std::uint32_t side = geometry.viewSide(), texture = options.textureSize;
    // The caller's view size must agree with the loaded geometry, because maps, latents and
    // decoded views are all sized from it. Zero steps or a zero atlas is refused here too, before
    // any work.
    if (options.viewSize != side || texture == 0 || options.textureSteps == 0)
        return base::fail("BadPaintConfig", "views of " + std::to_string(options.viewSize) + " pixels for latents of " +
                                                std::to_string(geometry.latentSide) + " cells");
    try {
        hooks.progress("paint-unwrap", 0, 1);
        auto unwrapped = unwrapMesh(mesh);
        if (!unwrapped) return std::unexpected(unwrapped.error());
        if (hooks.cancelled()) return base::fail(base::errors::kCancelled);
        hooks.progress("paint-unwrap", 1, 1);
        const bake::MeshGeom geom = paintSpace(*unwrapped);

        auto maps = renderViews(geom, side, hooks);
        if (!maps) return std::unexpected(maps.error());

        hooks.progress("paint-encode", 0, kEncodeSteps);
        // Dividing the byte count avoids the product width * height * 4, which could overflow; the
        // zero tests come first because width is a divisor. A 100 by 100 photo needs 40000 bytes:
        // 40000 / 4 / 100 = 100.
        if (image.width == 0 || image.height == 0 ||
            image.pixels.size() / 4 / image.width < image.height)
            return base::fail("BadImage", "the photo holds fewer bytes than its size");
        auto reference = encodeChw(referenceImage(image, side), side);
        if (!reference) return std::unexpected(reference.error());
        hooks.progress("paint-encode", 1, kEncodeSteps);
        auto normalLatents = encodeViewMaps(maps->normals, side, &hooks, 1);
        if (!normalLatents) return std::unexpected(normalLatents.error());
        auto positionLatents = encodeViewMaps(maps->positions, side, &hooks, 7);
        if (!positionLatents) return std::unexpected(positionLatents.error());
        auto tokens = conditioning(conditioner, image);
        if (!tokens) return std::unexpected(tokens.error());
        if (hooks.cancelled()) return base::fail(base::errors::kCancelled);
        hooks.progress("paint-encode", kEncodeSteps, kEncodeSteps);

        // Derived from the rendered position maps rather than their latents, and computed once,
        // since the geometry does not change between denoising steps.
        auto ropes = hunyuan3d_paint_unet::voxelRopes(maps->positions, geometry);
        if (!ropes) return std::unexpected(ropes.error());
        maps->normals = {};
        hunyuan3d_paint_unet::RefCache cache;
        // The photo passes through once, before the loop, and both forward calls of each step then
        // read the filled cache.
        if (auto filled = unet->referencePass(*reference, cache); !filled) return std::unexpected(filled.error());

        const Scheduler schedule = makeScheduler(options.textureSteps);
        // Six views for each of two materials, so 12 latents: indices 0 to 5 are albedo and 6 to
        // 11 metallic-roughness. The split at kViews before baking relies on this order.
        const int n = static_cast<int>(geometry.latentSide), batch = 2 * static_cast<int>(kViews);
        const mx::Shape shape{batch, static_cast<int>(kLatentChannels), n, n};
        // The noise depends on the seed and the shape alone, so the same seed gives the same
        // starting latents.
        auto noise = hostValues(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(options.seed)));
        if (!noise) return std::unexpected(noise.error());
        std::vector<float> x = std::move(*noise), guided(x.size());
        for (std::uint32_t k = 0; k < options.textureSteps; ++k) {
            const std::int32_t t = schedule.timesteps[k];
            auto latents = mx::capture([&] { return mx::array(x.data(), shape); });
            if (!latents) return std::unexpected(latents.error());
            const float tf = static_cast<float>(t);
            // Two predictions from the same latents, differing in the flag and the last argument:
            // this one is the baseline that guidance moves away from, the next is the conditioned
            // one.
            auto u = unet->forward(*latents, *normalLatents, *positionLatents, *tokens, false, cache, *ropes, tf, 0.0f);
            if (!u) return std::unexpected(u.error());
            auto c = unet->forward(*latents, *normalLatents, *positionLatents, *tokens, true, cache, *ropes, tf, 1.0f);
            if (!c) return std::unexpected(c.error());
            // Read as plain floats in step with x, so forward has to return evaluated, contiguous
            // float32 arrays in the layout of the latents.
            const float* uv = u->data<float>();
            const float* cv = c->data<float>();
            // Steps from the baseline through the conditioned value: with u = 1, c = 1.5 and
            // guidance 3 the result is 2.5. Guidance 1 gives c alone.
            for (std::size_t i = 0; i < x.size(); ++i) guided[i] = uv[i] + options.guidance * (cv[i] - uv[i]);
            ddimStep(schedule, t, x, guided);
            if (hooks.cancelled()) return base::fail(base::errors::kCancelled);
            hooks.progress("paint-denoise", k + 1, options.textureSteps);
        }
        cache.deinit();

        std::vector<std::vector<float>> views;
        const std::size_t latentSize = kLatentChannels * static_cast<std::size_t>(n) * n;
        for (int v = 0; v < batch; ++v) {
            // Latents lie one after another in x. With 4 channels and n = 64 each takes 16384
            // floats, so index 7 starts at 114688. They are decoded one at a time, not as a batch.
            auto latent = mx::capture([&] { return mx::array(x.data() + v * latentSize, {1, 4, n, n}); });
            if (!latent) return std::unexpected(latent.error());
            auto decoded = decodeLatent(*latent);
            if (!decoded) return std::unexpected(decoded.error());
            views.push_back(std::move(*decoded));
            if (hooks.cancelled()) return base::fail(base::errors::kCancelled);
            hooks.progress("paint-decode", static_cast<std::uint32_t>(v + 1), static_cast<std::uint32_t>(batch));
        }

        // Which texels a triangle covers depends only on the geometry, so it is worked out once
        // and shared by both bakes.
        auto texels = bake::coveredTexels(geom, texture);
        if (!texels) return std::unexpected(texels.error());
        const std::span<const std::vector<float>> all(views);
        // Albedo takes the first six decoded views and the second bake the other six, both against
        // the same camera list, so view v and latent v + 6 share a camera.
        auto albedo = bake::bakeMaterial(geom, *texels, bake::kPaintViews, all.first(kViews), side, texture, &hooks,
                                         "paint-bake");
        if (!albedo) return std::unexpected(albedo.error());
        auto mr = bake::bakeMaterial(geom, *texels, bake::kPaintViews, all.subspan(kViews), side, texture, &hooks,
                                     "paint-bake-mr");
        if (!mr) return std::unexpected(mr.error());

        hooks.progress("paint-inpaint", 0, 2);
        // Holds pointers to the two bake results so that the fill works on them in place and the
        // encoders below see the filled textures.
        for (auto [result, step] : {std::pair{&*albedo, 1u}, {&*mr, 2u}}) {
            // Takes the UVs as the unwrap gave them, not the flipped ones in `geom`, so
            // `unwrapped` must stay intact until both atlases are filled.
            auto filled = texinpaint::inpaintAtlas(result->texture, result->mask, texture, texture, geom.positions,
                                                   unwrapped->uvs, geom.indices);
            if (!filled) return std::unexpected(filled.error());
            if (step == 2 && hooks.cancelled()) return base::fail(base::errors::kCancelled);
            hooks.progress("paint-inpaint", step, 2);
        }

        auto albedoPng = png::encodeRgb(albedoBytes(albedo->texture), texture, texture);
        if (!albedoPng) return std::unexpected(albedoPng.error());
        // The channels are reordered only here; baking and inpainting keep the network's own
        // order.
        auto mrPng = png::encodeRgb(metallicRoughnessBytes(mr->texture), texture, texture);
        if (!mrPng) return std::unexpected(mrPng.error());
        gen::PaintedMesh painted;
        // The result carries the caller's coordinates, not the rotated and scaled ones of paint
        // space, but the flipped UVs that the atlas was baked with. Moving out of `unwrapped` is
        // possible now because nothing reads it afterwards.
        painted.positions = std::move(unwrapped->positions);
        painted.normals = std::move(unwrapped->normals);
        painted.uvs = geom.uvs;
        painted.indices = std::move(unwrapped->indices);
        painted.albedoPng = std::move(*albedoPng);
        painted.metallicRoughnessPng = std::move(*mrPng);
        return painted;
    } catch (const std::bad_alloc&) {
        // Turns a failed host allocation into an ordinary error that names the atlas size. Other
        // exception types are not caught here.
        return base::fail(base::errors::kOutOfMemory, "painting a " + std::to_string(texture) + " atlas");
    }
}

}  // namespace hunyuan3d_paint
