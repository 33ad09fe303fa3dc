#pragma once
// The configuration summary train-lora prints before a run.
#include "core/lora_training_config.h"
#include "flux2/zedu2_config.h"

namespace training_summary {

void printConfigSummary(const lora_training_config::LoRATrainingConfig& config, zedu2_config::Zedu2Model model);

}  // namespace training_summary
