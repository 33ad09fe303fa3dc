/*
 * Builds two of the trainer's error values and the pair of loss-with-gradient functions, main and
 * preservation, that its steps evaluate.
 */
#include "core/simple_lora_trainer.h"

#include "core/lora_training_step.h"

namespace simple_lora_trainer {

base::Error noPositionIds(const std::string& key) {
    return {"noPositionIds", "No position IDs cached for resolution: " + key};
}

base::Error notInitialized() { return {"notInitialized", "Trainer not properly initialized"}; }

void SimpleLoRATrainer::installLossFunctions() {
    const bool guidance = modelType_.usesGuidanceEmbeds();
    const bool bell = config_.lossWeighting == SimpleLoRAConfig::LossWeightingMode::bellShaped;
    // Both settings are captured by value, so a later change reaches the loss only through another
    // install. The cast throws std::bad_cast for any other module type.
    cachedLossAndGrad_ = mx::nn::value_and_grad([guidance, bell](mx::nn::Module& m, const std::vector<mx::array>& list) {
        return lora_training_step::lossFunction(dynamic_cast<Zedu2Transformer2DModel&>(m), list, guidance, bell);
    });
    // The preservation loss always passes false for bell-shaped weighting, whatever the
    // configuration says.
    cachedDOPLossAndGrad_ = mx::nn::value_and_grad([guidance](mx::nn::Module& m, const std::vector<mx::array>& list) {
        return lora_training_step::lossFunction(dynamic_cast<Zedu2Transformer2DModel&>(m), list, guidance, false);
    });
}

}  // namespace simple_lora_trainer
