#pragma once
// Checkpoint tensor names: a prefix, an optional layer index and a stem,
// composed into a fixed 256-byte buffer and looked up in the weight map.
// Required lookups log "MISSING WEIGHT: <name>" and fail with MissingWeight;
// optional lookups give an empty array. A name that does not fit the buffer
// is never truncated: it counts as absent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "mx/array.h"
#include "models/weight_map.h"

namespace transformer {

class NameBuffer {
public:
    static constexpr std::size_t kCapacity = 256;

    // prefix + stem; false when the name does not fit.
    bool compose(std::string_view prefix, std::string_view stem);
    // prefix + ".layers." + layer + "." + suffix.
    bool composeLayer(std::string_view prefix, std::uint32_t layer, std::string_view suffix);
    std::string_view view() const { return {bytes_, len_}; }

private:
    bool append(std::string_view part);
    char bytes_[kCapacity];
    std::size_t len_ = 0;
};

// The LM-head prefix for a language-model prefix: "language_model" for
// "language_model.model", else the prefix itself.
std::string_view headPrefix(std::string_view prefix);

// An empty array when absent.
mx::array findWeight(const weight_map::WeightMap& map, std::string_view name);

// prefix + stem.
base::Result<mx::array> getWeightFmt(const weight_map::WeightMap& map, std::string_view prefix, std::string_view stem);
mx::array getWeightFmtOpt(const weight_map::WeightMap& map, std::string_view prefix, std::string_view stem);

// prefix + ".layers." + layer + "." + suffix.
base::Result<mx::array> getLayerWeight(const weight_map::WeightMap& map, std::string_view prefix,
                                       std::uint32_t layer, std::string_view suffix);
mx::array getLayerWeightOpt(const weight_map::WeightMap& map, std::string_view prefix, std::uint32_t layer,
                            std::string_view suffix);

// The ".biases" companion of a quantized layer weight: bits 0 gives an empty
// array without a lookup; microscaling modes (mode & 3 non-zero) an empty
// array when absent; affine requires it.
base::Result<mx::array> getLayerBias(const weight_map::WeightMap& map, std::string_view prefix, std::uint32_t layer,
                                     std::string_view suffix, std::uint32_t bits, std::uint8_t mode);

// "encoder.layer." + layer + "." + suffix; required.
base::Result<mx::array> getBertLayerWeight(const weight_map::WeightMap& map, std::uint32_t layer,
                                           std::string_view suffix);

}  // namespace transformer
