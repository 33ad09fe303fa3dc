#pragma once
// The DINOv2 image encoders: a vision transformer over 14-pixel patches that
// turns a normalised square RGB image into its class token and patch tokens
// after the final layer norm. The L size conditions shape generation; the
// giant size (SwiGLU feed-forward, its position table resampled bicubically
// to the input's grid) conditions texture painting.
//
//   auto dino = hunyuan3d::loadDino(config, folder);       // conditioner.safetensors
//   auto tokens = dino->encode(image);                      // [1, 3, S, S] → [1, 1 + n², C]
//
// Both sizes share the record, the loading steps (loadDinoWeights, given the
// opened weight map) and the forward; they differ in their MLP, their keys,
// the stored layout of the patch weight and the names of their log lines and
// errors.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/hunyuan3d_linear.h"
#include "mx/array.h"

namespace hunyuan3d {

enum class DinoSize : std::uint8_t { large, giant };

struct DinoGeometry {
    std::uint32_t hidden = 1024;      // C
    std::uint32_t layers = 24;
    std::uint32_t heads = 16;
    std::uint32_t patch = 14;         // p
    std::uint32_t imageSize = 518;    // the trained size: the position table holds (imageSize / p)² + 1 rows
    std::uint32_t intermediate = 0;   // giant: the SwiGLU width I (the L MLP is 4C wide)
};

struct DinoBlock {
    mx::array norm1Weight, norm1Bias;  // float32
    MixedLinear q, k, v, out;
    mx::array ls1;                     // float16
    mx::array norm2Weight, norm2Bias;  // float32
    MixedLinear mlpIn, mlpOut;         // L: C → 4C → C; giant: C → 2I, I → C
    mx::array ls2;                     // float16
};

struct DinoEncoder {
    mx::array classToken;   // [1, 1, C] float16
    mx::array positions;    // [1, 1 + N0², C] float16, row 0 the class token's
    mx::array patchWeight;  // [C, p, p, 3] float16
    mx::array patchBias;    // [C] float16
    std::vector<DinoBlock> blocks;
    mx::array normWeight, normBias;  // float32
    DinoGeometry geometry;
    DinoSize size = DinoSize::large;

    // image [1, 3, H, H] normalised with the ImageNet statistics (L: H is
    // the trained size; giant: any square of at least p) → [1, 1 + n², C]
    // with n = H / p, the class token first. Error: MlxError.
    base::Result<mx::array> encode(const mx::array& image) const;
};

// The loading steps over an opened weight map: the embeddings (the position
// table checked against the trained grid), the layers, the final norm; the
// ready line. src names the size's log tag and missing-weight error. Errors:
// the size's config error (BadHy3dConfig, BadPaintConfig: a patch or head
// count of 0, a width the heads do not divide), its weights error
// (BadHy3dWeights, BadPaintWeights: a position table of rank below 2 or of
// the wrong length), WeightShapeMismatch, the missing-weight error, MlxError.
base::Result<DinoEncoder> loadDinoWeights(const WeightSource& src, const DinoGeometry& geometry, DinoSize size);

// Every tensor of the map the geometry gives a shape has it: the class
// token, the patch embedding (L [C, 3, p, p], giant [C, p, p, 3]), each
// layer's norms, projections, scales and MLP (L C → 4C → C, giant C → 2I,
// I → C), the final norm. loadDinoWeights runs it after the position
// table's check. Error: WeightShapeMismatch naming the first that does not.
base::Result<void> checkDinoShapes(const weight_map::WeightMap& map, const DinoGeometry& geometry, DinoSize size);

// The L encoder of <dir>/conditioner.safetensors at the pack's dino_* sizes.
base::Result<DinoEncoder> loadDino(const Config& config, std::string_view dir);

// The [n, n0] matrix that resamples n0 grid rows to n with the cubic
// convolution kernel (a = −0.75, half-pixel centres); taps past the border
// add to the border column, so every row sums to 1.
std::vector<float> bicubicMatrix(int n, int n0);

}  // namespace hunyuan3d
