#pragma once
// The configuration summary train-lora prints before a run. It shows what
// the trainer applies; settings it does not apply are named once in a
// warning above the summary instead.
#include <string>
#include <vector>

#include "core/lora_training_config.h"
#include "flux2/zedu2_config.h"

namespace training_summary {

// The settings of the record the trainer does not apply, as the warning
// names them ("LR scheduler Cosine annealing", "100 warmup steps"); empty
// when it applies them all.
std::vector<std::string> unappliedSettings(const lora_training_config::LoRATrainingConfig& config);

void printConfigSummary(const lora_training_config::LoRATrainingConfig& config, zedu2_config::Zedu2Model model);

}  // namespace training_summary
