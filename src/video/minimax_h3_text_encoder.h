#pragma once
// MiniMax-H3's text encoder: a Qwen3-VL language model (the shared Qwen3
// decoder layer over Riro-Zadu's linear layers, no final norm) that turns a
// window's conditioning items — token ids and pictures — into one sequence
// of hidden rows. Pictures go through Riro-Zadu's vision tower; their tokens
// sit between a vision-start and a vision-end row, take three-axis (time,
// row, column) rotary positions and receive the tower's deep-stack features
// after the first three layers.
//
//   auto encoder = minimax_h3::loadTextEncoder(map, geometry, mx::bfloat16);
//   if (needsVision) encoder->loadTower(map, geometry.vision);
//   auto prompt = encoder->encodeItems(items);   // rows [L, hidden] and a text mask
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "diffusion/riro_zadu_text_encoder.h"
#include "diffusion/riro_zadu_vision.h"
#include "models/weight_map.h"
#include "mx/array.h"
#include "video/minimax_h3_geometry.h"

namespace minimax_h3 {

// Token ids, or a picture: two frames [2, 3, 16 · gridH, 16 · gridW] (a still
// picture twice) with gridH and gridW even, in 16-pixel patches.
struct EncoderItem {
    std::vector<std::int32_t> ids;
    mx::array pixels;
    std::uint32_t gridT = 1, gridH = 0, gridW = 0;
    bool isVision = false;
};

// Rows [L, hidden] in the compute type and one byte a row: 1 for a text
// row, 0 for a picture's vision-start, image and vision-end rows.
struct EncodedPrompt {
    mx::array hidden;
    std::vector<std::uint8_t> textMask;
};

// Whether a MINIMAX_H3_VISION_MROPE or MINIMAX_H3_VISION_DEEPSTACK value
// leaves its feature on: anything but exactly "0".
bool visionSwitchOn(const std::optional<std::string>& value);

struct VisionOptions {
    bool threeAxisPositions = true;
    bool deepStack = true;
};

// The switch record's choices.
VisionOptions visionOptionsFromSwitches();

struct TextEncoder {
    TextEncoderSizes sizes;
    mx::Dtype dtype = mx::bfloat16;
    mx::array embedTokens;  // [vocabulary, hidden], compute type
    riro_zadu::TextEncoder layers;  // the decoder layers (its final norm unused)
    std::optional<riro_zadu::VisionTower> tower;

    // Loads the vision tower from the encoder's map, once. Errors: the
    // tower loader's.
    base::Result<void> loadTower(const weight_map::WeightMap& map, const riro_zadu::VisionConfig& config);

    // Errors: VisionTowerNotLoaded (a picture and no tower, nothing
    // computed), InvalidTokenId (an id outside the table), the tower's
    // errors, MlxError.
    base::Result<EncodedPrompt> encodeItems(std::span<const EncoderItem> items,
                                            const VisionOptions& options = visionOptionsFromSwitches()) const;
};

// A picture's pixels as the tower's patch rows [gridH · gridW, 1536], in
// merge-window order with (channel, frame, row, column) values. Throws as
// the array operations do.
mx::array patchRows(const EncoderItem& item);

// The (t, h, w) position of every row: plain positions without pictures or
// with threeAxis false; otherwise each picture's tokens at base + (0,
// merged row, merged column), the rows after it continuing from base +
// max(grid) / 2. Rows in order, three values each.
std::vector<std::int64_t> rowPositions(std::span<const EncoderItem> items, bool threeAxis);

// cos and sin [L, headDim] for the positions: frequency j (of headDim / 2)
// follows h when j mod 3 = 1 and w when j mod 3 = 2 up to the interleave
// limit, t otherwise; columns j and j + headDim / 2 hold the same angle.
riro_zadu::RotaryTables encoderRope(std::span<const std::int64_t> positions, const TextEncoderSizes& sizes,
                                    mx::Dtype dtype);

// The language model from text_encoder.safetensors ("model.embed_tokens",
// "model.layers.N"). Errors: MissingMiniMaxH3Weight (the table),
// MissingRiroZaduWeight, WeightShapeMismatch, MlxError.
base::Result<TextEncoder> loadTextEncoder(const weight_map::WeightMap& map, const Geometry& geometry, mx::Dtype dtype);

}  // namespace minimax_h3
