#pragma once
// Which media kind a model folder holds: its model-type word (config.json,
// then model_index.json, then the FLUX.2 pack layout), the modality the word
// names, and the weight file some packs cannot do without. Never fails: an
// unreadable or unknown folder is no media model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/media_engines.h"
#include "scheduler/engine.h"

namespace gen {

// The folder's model-type word; none for a relative or empty path or an unknown folder.
std::optional<std::string> peekModelType(const std::string& folder);
// The modality a word names (compared byte for byte); none for every other word.
std::optional<Modality> modalityFromType(std::string_view word);
// Both, plus the required weight file of "AudioVideo" and "minimax_h3"
// packs (a missing one logs a warn line and gives none).
std::optional<Modality> detectModality(const std::string& folder);

// The architecture word a modality's stub entry is registered with.
std::string_view architectureWord(Modality modality);

// The placeholder CPU state of a media model: default configuration with the
// modality's architecture word, an empty tokenizer, empty chat settings.
scheduler::CpuState buildStubCpuState(Modality modality);

// Whether <folder>/config.json opens for reading (absolute paths below 1,024 bytes only).
bool dirHasConfig(std::string_view folder);

}  // namespace gen
