#pragma once
// Image-to-3D shape generation with the Hunyuan3D-2.1 shape models: the
// subject of a photo fitted into a white 512 × 512 canvas, encoded by the
// DINOv2-L conditioner ("encode"), shape latents sampled by the diffusion
// transformer ("denoise"), decoded into latent tokens, the occupancy field
// evaluated over the grid of [−1.01, 1.01]³, coarse to fine where the
// resolution allows ("volume"), and its surface extracted ("mesh").
//
//   auto engine = hunyuan3d::Engine::load(folder, config);
//   auto mesh = (*engine)->generateMeshRaw(image, params, hooks);
//   auto glb = (*engine)->generateGlb(image, params, hooks);     // the untextured GLB
//
// The hooks are told each phase's steps and polled for a cancel after the
// encoding and after every volume batch.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/hunyuan3d_dino.h"
#include "mesh/hunyuan3d_dit.h"
#include "mesh/hunyuan3d_vae.h"
#include "models/media_engines.h"

namespace hunyuan3d {

inline constexpr std::uint32_t kCanvasSide = 512;

// The canvas, planar RGB in [0, 1] (three 512 × 512 planes): white, with the
// smallest box holding every pixel of non-zero alpha (the whole image when
// none has) scaled so its longer side covers 435.2 pixels, centred and
// composited over white. Error: BadImage (a side of 0, or fewer than
// width · height · 4 bytes).
base::Result<std::vector<float>> fitSubject(const gen::RgbaImage& image);

// The canvas resampled bilinearly to side × side and normalised with the
// ImageNet mean and deviation: the conditioner's input, planar [3, side, side].
std::vector<float> conditionerInput(const std::vector<float>& canvas, std::uint32_t side);

// One occupancy logit per point of a batch (x y z per point).
using OccupancyBatch = std::function<base::Result<void>(std::span<const float> points, std::span<float> logits)>;

// The (r + 1)³ grid of logits at the points −1.01 + (i, j, k) · 2.02/r, in
// batches of at most `batch` points, each followed by a cancel poll and the
// report "volume" batch / batches. A resolution of at least 32 divisible by 4
// is evaluated on the grid of every fourth point first; the rest of the grid
// is interpolated from it, and only the points of the coarse cells that
// cross the level, and their neighbours, are evaluated too (logged once).
// Errors: Cancelled, the batch's.
base::Result<std::vector<float>> evaluateVolume(const OccupancyBatch& occupancy, std::uint32_t resolution,
                                                std::uint32_t batch, float level, gen::ProgressHooks* hooks);

// The loaded shape models of a pack.
class Engine : public gen::MeshGenerator {
public:
    // conditioner.safetensors, dit.safetensors and vae.safetensors of the
    // folder. Errors: the loaders'.
    static base::Result<std::unique_ptr<Engine>> load(const std::string& folder, const Config& config);

    // Errors: BadImage (after "encode" 0 / 1), BadSteps, Cancelled, NoData
    // (a decoder batch without float32 logits), MlxError.
    base::Result<gen::TriangleMesh> generateMeshRaw(const gen::RgbaImage& image, const gen::MeshParams& params,
                                                    gen::ProgressHooks& hooks) override;
    // generateMeshRaw's mesh as an untextured GLB; its errors unchanged.
    base::Result<std::string> generateGlb(const gen::RgbaImage& image, const gen::MeshParams& params,
                                          gen::ProgressHooks& hooks) override;
    // hunyuan3d_paint::openPaintFolder's errors.
    base::Result<void> checkPainter(const std::string& paintFolder) override;
    // The paint engine of a paint folder (hunyuan3d_paint::PaintEngine::load's errors).
    base::Result<std::unique_ptr<gen::MeshPainter>> loadPainter(const std::string& paintFolder) override;
    base::Result<std::string> writeGlbTextured(const gen::PaintedMesh& mesh) override;

    DinoEncoder dino;
    Dit dit;
    ShapeVae vae;
    Config config;
};

}  // namespace hunyuan3d
