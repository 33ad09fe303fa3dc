#pragma once
// FLUX.2-klein's diffusion transformer as the server runs it: the FLUX.2
// transformer of lib/flux2 (zedu2_transformer: double-stream blocks that keep
// image and text tokens apart but attend jointly, then single-stream blocks
// over the joined sequence, text rows first) read from a pack's transformer
// folder. The record's dimensions come from tensor shapes and its depth from
// the block names present; every projection is the pack's quantized layer,
// which takes LoRA parts at run time. One evaluation per sampling step: no
// guidance input, no cache between calls, and none of the model's training
// or evaluation-point options.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "diffusion/flux_linear.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_transformer.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace flux {

// Four coordinates per token: (t, row, column, l).
using PositionId = std::array<std::int32_t, 4>;

struct Dit {
    zedu2_config::Zedu2TransformerConfig config;  // as loaded
    std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel> model;
    // The blocks' adapter-capable layers under their pack names
    // ("transformer_blocks.<i>.attn.to_q", ...): 12 per double block, then
    // 2 per single block.
    std::vector<std::pair<std::string, std::shared_ptr<PackLinear>>> loraModules;

    // The velocity of the image tokens [1, Ni, out width] for image tokens
    // [1, Ni, in width], text tokens [1, Nt, joint], one position id per
    // token of each stream and the time t on the 0..1000 scale. Errors:
    // MlxError, invalidConfiguration (inputs the record does not take).
    base::Result<mx::array> forward(const mx::array& image, const mx::array& text, std::span<const PositionId> imageIds,
                                    float t, std::span<const PositionId> textIds) const;
};

// Reads <packFolder>/transformer and logs "[flux] dit: inner=… heads=…x…
// double=… single=… joint=…"; the defaults give what a pack without the
// telling tensor falls back to. Errors: MissingFluxWeight,
// UnsupportedFluxHeadDim (a head dim other than 128; the detail gives it),
// MlxError, the folder-reading errors; nothing stays allocated after a failure.
base::Result<Dit> loadDit(const std::string& packFolder,
                          const zedu2_config::Zedu2TransformerConfig& defaults = zedu2_config::Zedu2TransformerConfig::klein4B());
// The same from the tensors of a transformer folder.
base::Result<Dit> loadDit(const weight_map::WeightMap& map,
                          const zedu2_config::Zedu2TransformerConfig& defaults = zedu2_config::Zedu2TransformerConfig::klein4B());

}  // namespace flux
