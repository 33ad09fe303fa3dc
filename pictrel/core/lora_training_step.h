#pragma once
// The pieces of a rectified-flow LoRA training step: keyed timestep
// sampling, the step's key, and the main and preservation losses over a
// step input list (see simple_lora_trainer.h for the list).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/simple_lora_config.h"
#include "flux2/zedu2_transformer.h"
#include "mx/array.h"

namespace lora_training_step {

using Mode = simple_lora_config::SimpleLoRAConfig::TimestepSamplingMode;

// The key step n of a run with this seed draws from.
mx::array stepKey(std::uint64_t seed, std::int64_t step);
// The cached sample step n trains, uniform over [0, count): a stream of
// its own from the same seed material as stepKey. count ≥ 1.
std::size_t sampleIndex(std::uint64_t seed, std::int64_t step, std::size_t count);

// int32 timesteps [batchSize] in [0, 999]: uniform integers, or from
// uniform u and v drawn from `key`, cast(clip(f · 1000)) with f = u³
// (content), 1 − u³ (style) or, per element, style when v > 0.5 and content
// otherwise (balanced).
mx::array sampleTimesteps(Mode mode, int batchSize, const mx::array& key);
// The content, style and balanced forms of given u and v.
mx::array timestepsFrom(Mode mode, const mx::array& u, const mx::array& v);

// The first output of the transformer on the list, cut to its first
// noisy-token count rows when that count is positive, against the target:
// mean squared error, or with bell weighting Σ w·d / (Σ w · S · F) with
// w = exp(−2 ((1000σ − 500) / 1000)²) per batch element. Returns [loss].
std::vector<mx::array> lossFunction(zedu2_transformer::Zedu2Transformer2DModel& model,
                                    const std::vector<mx::array>& arrays, bool usesGuidance, bool bellShaped);

}  // namespace lora_training_step
