#pragma once
// How the Mistral-based text encoders bring Mistral Small 3.2 into the
// text-encoder facade: from a folder (never downloading), or the checkpoint
// of their quantization, fetched when it is not on disk with "Download: "
// progress lines in the image library's log.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "encoders/text_encoder_model_registry.h"
#include "flux2/quantization_config.h"

namespace mistral_text_model_load {

// The facade's checkpoint of a quantization: the same four cases, in order.
text_encoder_model_registry::ModelVariant modelVariant(quantization_config::MistralQuantization quantization);

// Logs the opening line, loads, and on success logs the closing one; the
// facade's error is passed on unchanged, with nothing more logged.
base::Result<void> loadMistralTextModel(quantization_config::MistralQuantization quantization,
                                        const std::optional<std::filesystem::path>& folder,
                                        const std::string& opening, const std::string& closing);

}  // namespace mistral_text_model_load
