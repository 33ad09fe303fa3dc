#pragma once
// Recommended LoRA training settings derived from how far the base model's
// picture is from a reference (scene and style scores out of 10), and the
// training configuration file in YAML that carries them to train-lora.
#include <cstdint>
#include <optional>
#include <string>

#include "flux2/zedu2_config.h"

namespace lora_recommendation {

using zedu2_config::Zedu2Model;

struct LoRARecommendation {
    std::int64_t steps = 0;
    std::int64_t rank = 0;
    float alpha = 0;
    float learningRate = 0;
    std::int64_t warmupSteps = 0;
    std::string timestepSampling;  // "content", "style" or "balanced"
    std::string lossWeighting;     // "bell_shaped"
    std::string targetLayers;      // "all" or "attention"
    bool useDOP = false;
    std::optional<std::string> dopClass;
    bool useGradientCheckpointing = false;
    std::string summary;
    bool operator==(const LoRARecommendation&) const = default;

    // The training configuration, lines joined by line feeds with none at
    // the end. A trigger word or dataset path that YAML would read as
    // something else is written double-quoted with escapes; the DOP class is
    // always double-quoted.
    std::string toYAML(Zedu2Model model, const std::string& triggerWord, const std::string& datasetPath) const;
};

// The settings for two scores as the vision-language model gave them
// (-1 when it gave none; counted as 0 for the gaps), the model and the DOP
// advice of the context analysis.
LoRARecommendation computeRecommendation(std::int64_t sceneScore, std::int64_t styleScore, Zedu2Model model,
                                         bool dopRecommended, const std::optional<std::string>& dopClass);

// A YAML double-quoted scalar of the text, with backslash escapes.
std::string quotedScalar(const std::string& text);

}  // namespace lora_recommendation
