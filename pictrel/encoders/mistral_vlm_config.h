#pragma once
// The configuration of a Mistral Small 3.x vision-language folder: the
// Pixtral tower, the projector and the language model settings, the image
// token and the vision feature layer. Read leniently from config.json (a key
// that is missing or of the wrong kind takes the Mistral Small 3.x value),
// and saved and restored through a JSON form of its own, which is strict.
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "encoders/mistral_config.h"
#include "encoders/multimodal_projector.h"
#include "encoders/pixtral_vision_encoder.h"

namespace mistral_vlm_config {

struct MistralVLMConfig {
    pixtral_vision_encoder::PixtralVisionConfig visionConfig;
    multimodal_projector::MultiModalProjectorConfig projectorConfig;
    mistral_config::MistralTextConfig textConfig;
    std::int64_t imageTokenIndex = 10;
    std::int64_t visionFeatureLayer = -1;  // the tower's final output

    // `path` is the config.json file or its folder. Only an unreadable file
    // or text that is not JSON fails; "tie_word_embeddings" is read from the
    // top level, never from "text_config".
    static base::Result<MistralVLMConfig> load(const std::filesystem::path& path);

    // The five keys (the field names), the nested records in their own forms.
    nlohmann::ordered_json toJson() const;
    // Every key required; a missing key or a value of the wrong type fails.
    static base::Result<MistralVLMConfig> fromJson(const nlohmann::json& json);
};

}  // namespace mistral_vlm_config
