#include "audio/acestep.h"

#include "base/logger.h"

namespace acestep {

base::Result<weight_map::WeightMap> loadFileWeights(const std::string& folder, const std::string& file) {
    auto weights = weight_map::loadFile(folder + "/" + file);
    if (!weights) return std::unexpected(weights.error());
    base::logging::info("[acestep] loaded {} tensors from {}", weights->size(), file);
    return weights;
}

}  // namespace acestep
