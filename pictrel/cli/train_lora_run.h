#pragma once
// The training run of `pictrel train-lora`: where the run starts (fresh, the
// output folder's newest checkpoint or an explicitly named one), the
// autoencoder, text encoder and bf16 base transformer, every latent and
// caption embedding computed before the first step, then the trainer under a
// controller that other processes steer through marker files.
//
// The architectures come from the components' config.json files over the
// model's presets, so a folder carries its own geometry.
#include <memory>

#include "cli/command.h"
#include "core/lora_training_config.h"
#include "core/training_text_encoder.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_transformer.h"

namespace train_lora_run {

// The whole run, with its console lines. Validation errors: an explicitly
// named checkpoint without a state file. Every other failure passes through.
command::Outcome runSimpleTrainer(const lora_training_config::LoRATrainingConfig& config,
                                  zedu2_config::Zedu2Model model);

// The autoencoder of the catalogue (downloaded when missing), built from its
// folder (model_folders), every parameter evaluated.
base::Result<std::shared_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2>> loadVAE(zedu2_config::Zedu2Model model);
// The model family's encoder at the configuration's precision, loaded.
base::Result<std::shared_ptr<training_text_encoder::TrainingTextEncoder>> loadTextEncoder(
    zedu2_config::Zedu2Model model, lora_training_config::TrainingQuantization quantization);
// The model's bf16 base checkpoint (downloaded when missing) with the
// aggressive memory preset, every parameter evaluated.
command::Expected<std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel>> loadTransformer(
    zedu2_config::Zedu2Model model);

}  // namespace train_lora_run
