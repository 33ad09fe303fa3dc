#pragma once
// What fusing LoRA adapters into the transformer reads of them: the layer
// paths that have pairs ("transformerBlocks.0.attn.toQ") and each path's
// pairs in load order, with their effective scale. Pictrel's LoRA manager
// is one such source.
#include <string>
#include <vector>

#include "mx/array.h"

namespace lora_pair_source {

// One pair as fusing and run-time application use it.
struct ScaledPair {
    float scale;
    mx::array loraA;  // [rank, in]
    mx::array loraB;  // [out, rank]
};

class LoRAPairSource {
public:
    virtual ~LoRAPairSource() = default;
    // The paths that have pairs, in plain text order.
    virtual std::vector<std::string> loadedLayerPaths() const = 0;
    // The path's pairs in load order; empty when none.
    virtual std::vector<ScaledPair> getLoRAPairs(const std::string& layerPath) const = 0;
};

}  // namespace lora_pair_source
