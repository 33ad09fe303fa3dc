#pragma once
// The lenient readings of training words shared by the train-lora options and
// the YAML configuration: sampling and weighting words (lower-cased, unknown
// words falling back to the first case) and bucket resolution lists.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/lora_training_config.h"

namespace training_words {

// "logit_normal"/"logit-normal"/"logitnormal", "flux_shift"/…, "content",
// "style", "balanced"; anything else is uniform.
lora_training_config::TimestepSampling parseTimestepSampling(std::string_view text);
// "bell_shaped", "bell-shaped", "bellshaped", "weighted"; anything else none.
lora_training_config::LossWeighting parseLossWeighting(std::string_view text);
// Comma-separated signed decimals, blanks trimmed; pieces that do not read
// and values outside 256…2048 are dropped.
std::vector<std::int64_t> parseBucketResolutions(std::string_view text);

}  // namespace training_words
