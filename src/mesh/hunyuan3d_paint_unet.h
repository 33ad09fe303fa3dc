#pragma once
// The texture painter's multiview UNet (Stable Diffusion 2 layout with 2.5-D
// attention): its records, their loading from a weight map, the per-request
// records the forward pass reads, and the forward pass itself.
//
//   auto base = hunyuan3d_paint_unet::BaseUnet::load(src, geometry, true);   // unet.safetensors
//   auto dual = hunyuan3d_paint_unet::BaseUnet::load(src2, geometry, false); // unet_dual.safetensors
//   unet.referencePass(refLatent, cache);                // fills the cache once per request
//   auto ropes = hunyuan3d_paint_unet::voxelRopes(positionMaps, geometry);
//   auto v = unet.forward(latents, normals, positions, tokens, true, cache, *ropes, t, 1.0f);
//
// The main UNet carries the extras (material self-attention, multiview
// attention with 3-D rotary positions, reference attention, image-token
// attention); the dual one runs once on the reference latent and leaves each
// transformer block's first normalised hidden states in a RefCache slot
// named by the block's layer index (down 0–5, mid 6, up 7–15).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/hunyuan3d_linear.h"
#include "mesh/hunyuan3d_paint_geometry.h"
#include "mx/array.h"

namespace hunyuan3d_paint_unet {

using hunyuan3d::MixedLinear;
using hunyuan3d::WeightSource;
using hunyuan3d_paint::PaintGeometry;

inline constexpr std::uint32_t kCacheSlots = 16;

// A 2-D convolution, weight [out, kh, kw, in] and bias [out], as stored.
struct Conv {
    mx::array weight, bias;
};

// Loading steps over one weight source that stop at the first failure, for
// the painter's networks.
class LoadChain {
public:
    explicit LoadChain(const WeightSource& src) : src_(src) {}

    // The tensor as stored, or converted to `dtype` (and evaluated).
    void tensor(const std::string& key, mx::array& into, std::optional<mx::Dtype> dtype = std::nullopt);
    void linear(const std::string& prefix, std::uint32_t inFeatures, MixedLinear& into);
    // prefix + ".weight" and prefix + ".bias".
    void conv(const std::string& prefix, Conv& into, std::optional<mx::Dtype> dtype = std::nullopt);

    const WeightSource& source() const { return src_; }
    const base::Result<void>& status() const { return status_; }

private:
    const WeightSource& src_;
    base::Result<void> status_;
};

struct Resnet {
    mx::array norm1Weight, norm1Bias;
    Conv conv1;
    MixedLinear timeEmbProj;
    mx::array norm2Weight, norm2Bias;
    Conv conv2;
    std::optional<Conv> shortcut;  // only when both its weight and bias are stored
};

// The linears only the main UNet has.
struct BlockExtras {
    MixedLinear qMr, kMr, vMr, outMr;          // attn1, metallic-roughness branch
    MixedLinear mvQ, mvK, mvV, mvOut;          // attn_multiview
    MixedLinear refQ, refK, refV, refOut;      // attn_refview
    MixedLinear refVMr, refOutMr;              // attn_refview, metallic-roughness branch
    MixedLinear dinoQ, dinoK, dinoV, dinoOut;  // attn_dino
};

struct TransformerBlock {
    mx::array norm1Weight, norm1Bias, norm2Weight, norm2Bias, norm3Weight, norm3Bias;  // float32
    MixedLinear q, k, v, out;                  // attn1, albedo branch
    MixedLinear textQ, textK, textV, textOut;  // attn2
    MixedLinear ffIn, ffOut;                   // C → 8C, 4C → C
    std::optional<BlockExtras> extras;
    std::uint64_t layerIndex = 0;
    std::uint32_t heads = 0;
};

struct AttnModule {
    mx::array normWeight, normBias;
    MixedLinear projIn, projOut;
    TransformerBlock block;
};

struct DownBlock {
    std::array<Resnet, 2> resnets;
    std::vector<AttnModule> attentions;  // none or two
    std::optional<Conv> downsampler;
};

struct MidBlock {
    Resnet resnet0;
    AttnModule attention;
    Resnet resnet1;
};

struct UpBlock {
    std::array<Resnet, 3> resnets;
    std::vector<AttnModule> attentions;  // none or three
    std::optional<Conv> upsampler;
};

struct BaseUnet {
    Conv convIn;
    MixedLinear time1, time2;
    std::array<DownBlock, 4> down;
    MidBlock mid;
    std::array<UpBlock, 4> up;
    mx::array normOutWeight, normOutBias;
    Conv convOut;

    // The block plan: attention on down levels 0–2, up levels 1–3 and the
    // mid block; down- and upsamplers on levels 0–2. Widths from the
    // geometry, heads of 64. Errors: MissingHy3dWeight (after the
    // "[hy3d] MISSING WEIGHT: " line; the extras are required when asked
    // for and not looked up otherwise), MlxError.
    static base::Result<BaseUnet> load(const WeightSource& src, const PaintGeometry& geometry, bool extras);
};

// Each transformer block's first normalised hidden states of the reference
// pass, [1, L, C], by layer index.
struct RefCache {
    std::array<std::optional<mx::array>, kCacheSlots> entries;
    void deinit();  // clears every slot; a second call does nothing
};

// Per level, the cosine and sine factors of every token of the six views,
// float32 [1, 1, 6 · g², 64].
struct VoxelRopes {
    std::array<mx::array, hunyuan3d_paint::kLevels> cos, sin;
};

// Host rotary tables of one axis: for position p and even i < dim,
// θ = p / 10000^(i / dim) fills channels i and i + 1 of row p.
struct Rope3d {
    std::vector<float> cos, sin;  // positions × dim
};
Rope3d ropeAxisTables(std::uint32_t dim, std::uint32_t positions);

// The voxel index of one token's b × b pixel block of a planar [3, S, S]
// position map: the block's mean over the pixels with no channel at exactly
// 1.0, times R − 1, rounded half away from zero; (0, 0, 0) when fewer than
// b² / 16 pixels count.
std::array<std::uint32_t, 3> voxelIndex(std::span<const float> map, std::uint32_t side, std::uint32_t row,
                                        std::uint32_t column, std::uint32_t block, std::uint32_t resolution);

// The rotary tables of the six planar position maps (6 · 3 · S · S floats, S
// the geometry's view side): x and y take 24 channels each, z 16. Errors:
// BadPaintInput (a map list of another size), MlxError.
base::Result<VoxelRopes> voxelRopes(std::span<const float> positionMaps, const PaintGeometry& geometry);

// The pieces the autoencoder shares: SiLU, a convolution of a channels-last
// input cast to float16 (weight [out, kh, kw, in], optional bias), and
// 32-group normalisation of [N, H, W, C] in float32, the result float16.
// Throw as the array operations do.
mx::array silu(const mx::array& x);
mx::array conv2d(const mx::array& x, const mx::array& weight, const std::optional<mx::array>& bias, int stride,
                 int padding);
mx::array groupNorm(float eps, const mx::array& x, const mx::array& weight, const mx::array& bias);

struct PaintUnet {
    BaseUnet base, dual;
    mx::array textAlbedo, textMr, textRef;  // [77, context width], as stored
    PaintGeometry geometry;

    // [1, timeWidth]: the sinusoidal features of t (cosines first) through
    // the UNet's time MLP.
    mx::array timeEmbedding(const BaseUnet& unet, float t) const;

    // The dual UNet at t = 0 on the reference latent [1, 4, n, n]: fills
    // every cache slot (a present entry is replaced) and discards the output.
    // Error: MlxError.
    base::Result<void> referencePass(const mx::array& referenceLatent, RefCache& cache) const;

    // The main UNet's prediction for the twelve latents [12, 4, n, n]
    // (albedo views 0–5, then metallic-roughness views 0–5) given the view
    // maps' latents [6, 4, n, n], the image tokens [1, T, context width]
    // (zeros of that shape when useTokens is false), the filled cache and the
    // request's rotary tables. Result float32 [12, 4, n, n], evaluated.
    // Errors: EmptyRefCache (a block's slot was never written), BadTokenCount
    // (a grid outside the geometry's four levels), MlxError.
    base::Result<mx::array> forward(const mx::array& latents, const mx::array& normalLatents,
                                    const mx::array& positionLatents, const mx::array& tokens, bool useTokens,
                                    const RefCache& cache, const VoxelRopes& ropes, float t, float refScale) const;
};

}  // namespace hunyuan3d_paint_unet
