#pragma once
// The texture painter of one textured image-to-3D request: the paint folder's
// four networks (an SD2.x image autoencoder, the DINOv2-giant conditioner with
// its image projection, and the main and dual multiview UNets with three
// learned text tables), loaded for the request and dropped at its end.
//
//   auto painter = hunyuan3d_paint::PaintEngine::load(folder);
//   auto painted = (*painter)->paintMesh(mesh, photo, options, hooks);
//
// config.json: "model_type" beginning with "hunyuan3d" and the "vae", "dino",
// "image_proj" and "unet" objects and "texture_size" (every key optional; see
// hunyuan3d_paint_layout.h for where the sizes come from); vae.safetensors,
// dino.safetensors, unet.safetensors (the projection, the main UNet and the
// text tables) and unet_dual.safetensors. The autoencoder, encoder and
// projection report a missing tensor as "[hy3d-paint] MISSING WEIGHT: " and
// MissingPaintWeight; the UNet stage, read through the shape side's loader,
// as "[hy3d] MISSING WEIGHT: " and MissingHy3dWeight.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/hunyuan3d_dino.h"
#include "mesh/hunyuan3d_linear.h"
#include "mesh/hunyuan3d_paint_geometry.h"
#include "mesh/hunyuan3d_paint_unet.h"
#include "models/media_engines.h"

namespace hunyuan3d_paint {

using hunyuan3d::MixedLinear;
using hunyuan3d_paint_unet::Conv;

// The configuration file's values, in the order of its table.
struct PaintConfig {
    float scalingFactor = 0.18215f;      // "vae"
    std::uint32_t dinoHidden = 1536;     // "dino"
    std::uint32_t dinoLayers = 40;
    std::uint32_t dinoHeads = 24;
    std::uint32_t dinoPatch = 14;
    std::uint32_t dinoImageSize = 518;
    std::uint32_t dinoIntermediate = 4096;
    std::uint32_t clipEmbeddingsDim = 1536;  // "image_proj"
    std::uint32_t crossAttentionDim = 1024;
    std::uint32_t numContextTokens = 4;
};

// The autoencoder's residual block: no time embedding; each shortcut tensor
// is optional on its own.
struct VaeResnet {
    mx::array norm1Weight, norm1Bias, conv1Weight, conv1Bias;
    mx::array norm2Weight, norm2Bias, conv2Weight, conv2Bias;
    std::optional<mx::array> shortcutWeight, shortcutBias;

    // conv2(SiLU(GN(conv1(SiLU(GN(x)))))) + shortcut(x) or x. Throws as the array operations do.
    mx::array forward(const mx::array& x) const;
};

// Single-head self-attention over all positions of [1, H, W, C].
struct VaeAttn {
    mx::array normWeight, normBias;
    MixedLinear query, key, value, projAttn;

    mx::array forward(const mx::array& x) const;
};

// The SD2.x autoencoder, float16, in load order.
struct SdVae {
    Conv encoderIn;
    std::array<VaeResnet, 8> encoderResnets;  // level i, block j at 2i + j
    std::array<Conv, 3> downsamplers;
    VaeResnet encoderMid0;
    VaeAttn encoderMidAttn;
    VaeResnet encoderMid1;
    mx::array encoderNormWeight, encoderNormBias;
    Conv encoderOut, quantConv, postQuantConv, decoderIn;
    VaeResnet decoderMid0;
    VaeAttn decoderMidAttn;
    VaeResnet decoderMid1;
    std::array<VaeResnet, 12> decoderResnets;  // level i, block j at 3i + j
    std::array<Conv, 3> upsamplers;
    mx::array decoderNormWeight, decoderNormBias;
    Conv decoderOut;
    float scalingFactor = 0.18215f;
};

// The DINOv2-giant encoder with the image projection to context tokens.
struct PaintConditioner {
    hunyuan3d::DinoEncoder dino;
    MixedLinear proj;
    mx::array normWeight, normBias;  // float32
    std::uint32_t numContextTokens = 4, crossAttentionDim = 1024;
};

// The giant encoder of the opened dino.safetensors at the configuration's
// sizes. Errors: MissingPaintWeight, BadPaintWeights, BadPaintConfig, MlxError.
base::Result<hunyuan3d::DinoEncoder> loadDinoGiant(const PaintConfig& config, const weight_map::WeightMap& map);

class PaintEngine : public gen::MeshPainter {
public:
    // The networks of the folder at the sizes it declares. Errors: those of
    // openPaintFolder (BadPaintConfig, FileNotFound, StreamTooLong,
    // SyntaxError, MlxError with unet_dual.safetensors missing among others,
    // WeightShapeMismatch), then MissingPaintWeight, MissingHy3dWeight,
    // BadPaintWeights, MlxError.
    static base::Result<std::unique_ptr<PaintEngine>> load(const std::string& folder);

    // A planar [3, S, S] image in [0, 1] → its latent [1, 4, S/8, S/8] float32
    // (the posterior mean times the scaling factor). Errors: BadPaintInput (a
    // side that is not a multiple of 8, or another count of values), MlxError.
    base::Result<mx::array> encodeChw(std::span<const float> pixels, std::uint32_t side) const;
    // Six planar maps back to back → [6, 4, S/8, S/8], evaluated; "paint-encode"
    // first + m of 14 after map m, a cancel polled before each report.
    // Errors: BadPaintInput, Cancelled, MlxError.
    base::Result<mx::array> encodeViewMaps(std::span<const float> maps, std::uint32_t side, gen::ProgressHooks* hooks,
                                           std::uint32_t first) const;
    // One latent [1, 4, n, n] → the view it decodes to, 8n × 8n × 3 floats in
    // [0, 1], pixel-interleaved. Error: MlxError.
    base::Result<std::vector<float>> decodeLatent(const mx::array& latent) const;

    // Errors: BadPaintConfig (a view side other than 8 × the latent side),
    // UnwrapFailed, BadImage, Cancelled, OutOfMemory, MlxError and those of
    // the stages, unchanged.
    gen::PaintSides sides() const override { return {geometry.textureSide, geometry.viewSide()}; }
    base::Result<gen::PaintedMesh> paintMesh(const gen::TriangleMesh& mesh, const gen::RgbaImage& image,
                                             const gen::PaintOptions& options, gen::ProgressHooks& hooks) override;

    SdVae vae;
    PaintConditioner conditioner;
    std::unique_ptr<hunyuan3d_paint_unet::PaintUnet> unet;
    PaintConfig config;
    PaintGeometry geometry;
};

// The DDIM schedule of a painting: alphas_cumprod of 1000 scaled-linear
// steps rescaled to zero terminal SNR, and the trailing timesteps.
struct Scheduler {
    std::vector<float> alphasCumprod;  // 1000
    std::vector<std::int32_t> timesteps;
    std::int32_t ratio = 0;  // 1000 / steps
};
Scheduler makeScheduler(std::uint32_t steps);

// One DDIM step with v-prediction (eta 0) over the latents x and the guided prediction g.
void ddimStep(const Scheduler& s, std::int32_t t, std::span<float> x, std::span<const float> g);

// A baked texture (3 floats per texel) as 8-bit RGB: each value clamped to
// [0, 1], times 255, rounded half away from zero. The metallic-roughness
// layout glTF reads: red 0, green from channel 1, blue from channel 0.
std::vector<std::uint8_t> albedoBytes(std::span<const float> texture);
std::vector<std::uint8_t> metallicRoughnessBytes(std::span<const float> texture);

// The photo stretched to a planar [3, S, S] square, composited over white,
// sampled bilinearly at half-pixel centres. The caller has checked the photo.
std::vector<float> referenceImage(const gen::RgbaImage& image, std::uint32_t side);
// The conditioner's input: the photo over white with its shorter side
// resized to 256 (each side at least 224), cropped to the centre 224 × 224
// and normalised with the ImageNet statistics; planar [3, 224, 224].
// Also the resized size, for the caller's checks.
struct DinoImage {
    std::vector<float> pixels;
    std::uint32_t resizedWidth = 0, resizedHeight = 0;
};
DinoImage dinoImage(const gen::RgbaImage& image);

}  // namespace hunyuan3d_paint
