#pragma once
// Krea's text conditioner: a Qwen3 language model (the pack's text_encoder
// folder) run once, causally, over the whole prompt. Instead of its output,
// the states entering layers 2, 5, …, 35 are kept for every token and
// stacked, so each text token carries 12 vectors; the first 34 positions
// (the fixed instruction prefix) are dropped. No final norm, no head. The
// model runs as the shared Qwen3 tower (text_towers/qwen3_tower) over the
// pack's weights.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "diffusion/krea_geometry.h"
#include "mx/array.h"
#include "text_towers/qwen3_tower.h"

namespace krea {

struct Conditioner {
    ConditionerConfig config;
    // kConditionerLayers over the bfloat16 token table, rotary over whole
    // heads of 128 (feature i against i + 64); norms float32.
    std::shared_ptr<qwen3_tower::Qwen3Tower> tower;

    // The text condition [1, n − 34, 12, hidden] (bfloat16) of n token ids
    // with their mask (1 real, 0 padding). Error: MlxError (also for n ≤ 34
    // or a mask of another length).
    base::Result<mx::array> encode(std::span<const std::int32_t> ids, std::span<const std::int32_t> mask) const;
};

// Reads <packFolder>/text_encoder. Its names carry the prefix
// "language_model." when the map has "language_model.embed_tokens.weight",
// none otherwise. Errors: the folder-reading errors (NoWeightFiles, …),
// MissingKreaWeight, MlxError; nothing stays allocated after a failure.
base::Result<Conditioner> loadConditioner(const std::string& packFolder, const ConditionerConfig& config = {});
// The same from the map of text_encoder/'s tensors.
base::Result<Conditioner> loadConditioner(const weight_map::WeightMap& map, const ConditionerConfig& config);

}  // namespace krea
