#pragma once
// vision::VisionEncoder: the vision tower of a multimodal chat model, built
// once per model load from the parsed configuration and the weight map.
// The family comes from the configuration, in this order: the encoder-free
// unified tower ("gemma4_unified"), the Qwen3-VL tower, the VEDI tower, and
// otherwise the SigLIP-style tower. The encoder holds the weight map's
// arrays (shared handles, nothing copied); the map must outlive it.
//
//   auto encoder = vision::VisionEncoder::init(config, weights);
//   if (!encoder && encoder.error().name == base::errors::kMissingVisionWeights) { /* load without vision */ }
//   auto soft = encoder->forward(pixels);  // [1, 3, H, W] in [0, 1] → [1, M, hidden]
//
// The Qwen3-VL and VEDI towers take patch rows with a grid instead
// (qwen_vision.h, vedi_vision.h).
#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/error_names.h"
#include "models/model.h"
#include "mx/array.h"
#include "models/weight_map.h"
#include "vision/qwen_vision.h"
#include "vision/vedi_vision.h"

namespace vision {

// A linear whose input and output may be clamped to stored bounds
// (x · Wᵀ with weight [out, in]).
struct ClippedLinear {
    mx::array weight;
    mx::array input_min, input_max, output_min, output_max;  // empty unless clipped
    bool clipped = false;
};

struct SiglipLayer {
    mx::array input_layernorm, post_attention_layernorm, pre_feedforward_layernorm, post_feedforward_layernorm;
    ClippedLinear q_proj, k_proj, v_proj, o_proj;
    mx::array q_norm, k_norm;
    ClippedLinear gate_proj, up_proj, down_proj;
};

struct VisionEncoder {
    model::ModelConfig config;
    mx::array half, one;  // bf16 0.5 and 1.0
    std::uint32_t proj_bits = 4;
    std::uint32_t group_size = 64;
    float eps = 1e-6f;

    // SigLIP-style tower.
    mx::array patch_proj;  // [hidden, 3·p·p]
    mx::array pos_table;   // [2, P, hidden]: column table, row table
    std::vector<SiglipLayer> layers;
    mx::array projector, projector_scales, projector_biases;
    mx::array std_scale, std_bias;  // optional

    // Encoder-free unified tower.
    bool unified = false;
    mx::array patch_ln1_weight, patch_ln1_bias;
    mx::array patch_dense, patch_dense_scales, patch_dense_biases, patch_dense_bias;
    mx::array patch_ln2_weight, patch_ln2_bias;
    mx::array pos_embedding;  // [P, 2, D]
    mx::array pos_norm_weight, pos_norm_bias;
    mx::array embed_projection, embed_projection_scales, embed_projection_biases;
    mx::array audio_projection, audio_projection_scales, audio_projection_biases;
    bool has_audio_projection = false;
    std::uint32_t patch_dense_bits = 4, projection_bits = 4, audio_projection_bits = 4;
    std::uint32_t patch_size = 48;

    // Patch-row towers.
    std::optional<qwen_vision::QwenVision> qwen;
    std::optional<vedi_vision::VediVision> vedi;

    // Builds the family the configuration names. Errors: MissingVisionWeights
    // (a required tensor is absent; logged), MlxError, and those of the VEDI
    // tower.
    static base::Result<VisionEncoder> init(const model::ModelConfig& config, const weight_map::WeightMap& weights);

    // Soft tokens of one image: pixels [B, 3, H, W] float32 in [0, 1], H and
    // W multiples of the patch size → [B, M, hidden of the text model].
    // Errors: PixelsMissingPatchGrid (a Qwen3-VL or VEDI encoder),
    // InvalidPixels (shape), TooManyPatches (more patches than the SigLIP-style
    // tower's budget of pooling_kernel_size² · default_output_length, or more
    // patch rows or columns than the unified tower's position table),
    // InvalidVisionConfig (a pooling kernel of 0), MlxError.
    base::Result<mx::array> forward(const mx::array& pixels) const;

    // y = x · Wᵀ (+ bias); a quantized product with the given bits, the
    // encoder's group size and the model's mode when scales are present.
    mx::array quantLinear(const mx::array& x, const mx::array& weight, const mx::array& scales,
                          const mx::array& biases, std::uint32_t bits, const mx::array& bias = {}) const;
    // RMS normalisation over the last axis with a unit weight.
    mx::array rmsNormNoScale(const mx::array& x) const;

private:
    mx::array siglipForward(const mx::array& pixels) const;
    mx::array unifiedForward(const mx::array& pixels) const;
    mx::array transformerLayer(const mx::array& h, const SiglipLayer& layer, const mx::array& positions,
                               const std::optional<mx::array>& mask, int B, int T) const;
    mx::array applyMultidimensionalRope(const mx::array& x, const mx::array& positions) const;
};

// Bits of an affine-quantized linear from its packed width and group count:
// c · 32 / (group_size · g); 4 when there are no 2-D scales.
std::uint32_t detectProjBits(const mx::array& weight, const mx::array& scales, std::uint32_t group_size);

// [B, 3, Hp·p, Wp·p] → [B, Hp·Wp, p·p·3]: each patch runs over its rows,
// then columns, then channels.
mx::array patchify(const mx::array& pixels, int Hp, int Wp, int p);

// The model's quantization mode as the array runtime names it.
const char* quantModeName(model::QuantMode mode);

}  // namespace vision
