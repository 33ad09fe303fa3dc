#pragma once
// The FLUX.2 networks as the model folders on disk describe them: each
// folder's config.json over the published geometry of the variant (a key the
// file leaves out or sets to null keeps the preset's value), and the folder's
// tensors put in place. A tensor whose shape disagrees with the network its
// folder describes is refused, naming the folder, the tensor and both
// shapes; a block count the folder's tensors do not bear is refused at the
// first block they lack, before any network is built. Every command builds
// its transformer and autoencoder here, so a small folder runs as a small
// model and a wrong one fails before any work.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/memory_optimization_config.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_transformer.h"

namespace model_folders {

struct Folders {
    std::optional<std::filesystem::path> transformer;
    // The autoencoder's own folder, or a whole repository holding it in "vae/".
    std::optional<std::filesystem::path> autoencoder;
};

// The networks of the folders given; the arrays are views over the mapped
// files, not yet evaluated.
struct Networks {
    std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> transformer;
    std::unique_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2> autoencoder;
};

// `model` gives the transformer's preset; the autoencoder's is the published one.
base::Result<Networks> build(const Folders& folders, zedu2_config::Zedu2Model model,
                             memory_optimization_config::MemoryOptimizationConfig memoryOptimization =
                                 memory_optimization_config::MemoryOptimizationConfig::disabled);

}  // namespace model_folders
