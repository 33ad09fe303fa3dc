#pragma once
// LoRA attachment of the Krea transformer. Every linear of the transformer
// has one module name, the same text as its weight key; attaching walks the
// names, asks the adapter stack for each one's parts (one per adapter, by
// exact name: lora::loadFile has already rewritten the other trainers' names
// with the Krea key table) and records them in the linear, which adds their
// low-rank products to its output. The weights are never changed.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "diffusion/krea_dit.h"
#include "models/lora.h"

namespace krea {

// The module names in the walk's order: the 8 of each block
// (blocks.<i>.attn.wq, .wk, .wv, .gate, .wo, .mlp.gate, .up, .down), the same
// 8 under txtfusion.layerwise_blocks.0 and .1 and txtfusion.refiner_blocks.0
// and .1, then txtfusion.projector, first, tmlp.0, tmlp.2, tproj.1,
// txtmlp.1, txtmlp.3, last.linear: 8 · depth + 40 names (264 at depth 28).
std::vector<std::string> loraModuleNames(std::uint32_t depth);

// The linears of the transformer under their module names, in the walk's order.
std::vector<std::pair<std::string, MixedLinear*>> loraModules(Dit& dit);

// Detaches everything, then records the stack's parts of every module and
// returns how many part entries were recorded (0 when nothing matched). The
// linears refer to the stack's arrays: keep the stack while any is attached.
// Error: LoraShapeMismatch when a part does not fit its linear (nothing is
// attached then).
base::Result<std::uint32_t> attachLora(Dit& dit, const lora::Stack& stack);
// Sets every linear's part count to 0.
void detachLora(Dit& dit);

}  // namespace krea
