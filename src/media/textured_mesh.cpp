/*
 * Runs a textured 3D request in stages: shape, painter load, painting, GLB writing, each starting
 * only if the one before succeeded. The seed in MeshParams drives both the shape and the paint.
 */
#include "media/textured_mesh.h"

#include "media/body_scan.h"

namespace gen {

namespace {

constexpr std::uint32_t kDefaultTextureSteps = 30, kMaxTextureSteps = 100;

}  // namespace

PaintOptions paintOptionsFor(const MeshParams& params, std::string_view body, const PaintSides& sides) {
    PaintOptions options;
    options.seed = params.seed;
    options.textureSize = sides.texture;
    options.viewSize = sides.view;
    // An absent value becomes 0, which is out of range like 101, so both give 30 steps; 100 is
    // kept.
    const std::uint64_t steps = extractJsonInt(body, "texture_steps").value_or(0);
    options.textureSteps =
        steps >= 1 && steps <= kMaxTextureSteps ? static_cast<std::uint32_t>(steps) : kDefaultTextureSteps;
    return options;
}

base::Result<std::string> paintedGlb(MeshEngine& engine, const RgbaImage& image, const MeshParams& params,
                                     std::string_view body, ProgressHooks& hooks) {
    if (!engine.paintFolder) return base::fail("PaintUnavailable", "the model has no texture-painting weights");
    MeshGenerator& generator = *engine.generator;
    auto mesh = generator.generateMeshRaw(image, params, hooks);
    if (!mesh) return std::unexpected(mesh.error());
    // Made after the mesh, the painting models go before it.
    auto painter = generator.loadPainter(*engine.paintFolder);
    if (!painter) return std::unexpected(painter.error());
    // The options can only be built now, because the atlas and view sides come from the loaded
    // painter.
    auto painted = (*painter)->paintMesh(*mesh, image, paintOptionsFor(params, body, (*painter)->sides()), hooks);
    if (!painted) return std::unexpected(painted.error());
    return generator.writeGlbTextured(*painted);
}

}  // namespace gen
