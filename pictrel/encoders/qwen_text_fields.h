#pragma once
// The architecture fields the Qwen3 and Qwen3-VL text configurations share,
// read from one JSON layout with the same keys, defaults and refusals.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "text_towers/qwen_layers.h"

namespace qwen_text_fields {

struct QwenTextFields {
    // Required keys.
    std::int64_t vocabSize = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t numKeyValueHeads = 0;
    std::int64_t maxPositionEmbeddings = 0;
    // Keys with defaults.
    float rmsNormEps = 1e-6f;
    float ropeTheta = 1000000.0f;
    bool tieWordEmbeddings = false;
    std::string hiddenAct = "silu";
    bool attentionBias = false;
    float attentionDropout = 0.0f;
};

// Reads the thirteen keys from `json` (an object) into `fields`: a missing
// or null required key, or a value of the wrong type, fails with
// "decodingError"; other keys are ignored.
base::Result<void> readTextFields(const nlohmann::json& json, QwenTextFields& fields);

// The thirteen keys in the order above.
nlohmann::ordered_json textFieldsJson(const QwenTextFields& fields);

// The fields of the released 36-layer checkpoints: 151,936 tied rows, 32
// query and 8 key/value heads, and the given widths.
QwenTextFields releasedFields(std::int64_t hidden, std::int64_t intermediate, std::int64_t maxPositions);

// The shape of the decoder layers of these fields and head width.
qwen_layers::LayerShape layerShape(const QwenTextFields& fields, std::int64_t headDim);

}  // namespace qwen_text_fields
