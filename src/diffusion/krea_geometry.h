#pragma once
// The geometry of the Krea image model: one record that every loader and
// forward pass reads. The backend takes it from the pack's tensors
// (packGeometry), the defaults being the model's own sizes; component tests
// pass a tiny record. What the constants below fix stays
// fixed whatever the record: the rotary tables assume heads of 128, the
// conditioner has 36 layers of which the states entering layers 2, 5, …, 35
// are kept, the prompt has 546 positions of which the first 34 are dropped,
// latents have 16 channels and are patched 2 × 2.
#include <cstdint>

#include "models/weight_map.h"

namespace krea {

inline constexpr int kHeadDim = 128;
inline constexpr int kConditionerLayers = 36;
inline constexpr int kFirstTap = 2;     // the first conditioner layer whose entering state is kept
inline constexpr int kTapStride = 3;    // then every third layer
inline constexpr int kTextLayers = 12;  // kept states per text token
inline constexpr int kPromptPositions = 546;
inline constexpr int kDroppedPositions = 34;
inline constexpr int kPatch = 2;
inline constexpr int kLatentChannels = 16;
inline constexpr int kTokenWidth = kLatentChannels * kPatch * kPatch;  // 64

// The diffusion transformer.
struct DitConfig {
    std::uint32_t dim = 6144;         // model width D
    std::uint32_t timeFreqDim = 256;  // sinusoidal time features
    std::uint32_t textDim = 2560;     // width of the conditioner's states
    std::uint32_t heads = 48;         // query heads of the blocks' attention
    std::uint32_t kvHeads = 12;       // key/value heads of the blocks' attention
    std::uint32_t mlpRatio = 4;       // in the text-fusion MLP width rule
    std::uint32_t depth = 28;         // blocks
    std::uint32_t mlpHidden = 16384;  // the blocks' MLP width
    float ropeTheta = 1000.0f;
    std::uint32_t textHeads = 20;  // heads of the text-fusion attention (query and key/value)

    // The text-fusion MLP width: ((2 · textDim) / 3) · mlpRatio rounded up to a multiple of 128.
    std::uint32_t textMlpHidden() const { return ((2 * textDim / 3) * mlpRatio + 127) / 128 * 128; }
};

// The text conditioner (a Qwen3 language model without final norm or head).
struct ConditionerConfig {
    std::uint32_t hidden = 2560;
    std::uint32_t heads = 32;
    std::uint32_t kvHeads = 8;
    std::uint32_t mlpHidden = 9728;
    float ropeTheta = 5000000.0f;
    float eps = 0.000001f;
};

struct Geometry {
    DitConfig dit;
    ConditionerConfig conditioner;
};

// The sizes a pack's tensors declare (Krea packs carry no configuration
// file): from the conditioner's maps (text_encoder/, names with or without
// "language_model.") its width (the token table's columns), heads and
// key/value heads (the widths of layer 0's q_proj and k_proj over heads of
// 128) and MLP width (gate_proj's rows); from the transformer's map its
// width ("first"'s rows), text width (txtmlp.0's scale), depth (one past
// the highest block number), heads, key/value heads and MLP width of
// block 0, the text-fusion heads and the MLP ratio whose width rule gives
// the fusion MLP's rows. A size whose tensor is absent keeps its default;
// the loaders then refuse the tensors that disagree, naming them.
Geometry packGeometry(const weight_map::WeightMap& textEncoder, const weight_map::WeightMap& transformer);

}  // namespace krea
