#pragma once
// The image-to-3D engine's load: the pack's configuration and
// hyper-parameters, its shape models, and the search for texture-painting
// weights (HY3D_PAINT_DIR alone when set, else <pack>/paint, else the sibling
// folder hunyuan3d-2-1-paint-8bit).
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "media/engine_rows.h"
#include "models/media_engines.h"

namespace gen {

// Errors: BadHy3dConfig (a relative path, or a config.json that is no object
// with a "model_type" string beginning "hunyuan3d"), the config file's read
// and parse errors, the shape loader's, the found paint folder's check
// (MeshGenerator::checkPainter).
base::Result<std::unique_ptr<MeshEngine>> loadMeshEngine(const std::string& folder, const MediaLoaders& loaders);

// The hyper-parameters of a config object: integer keys only when the value
// is an integer, "hidden_size" over "hidden", "num_heads" over "heads".
Hy3dConfig readHy3dConfig(const nlohmann::json& config);

// The painting folder, or none (HY3D_PAINT_DIR, when set and non-empty, is the only candidate).
std::optional<std::string> findPaintFolder(const std::string& folder);

}  // namespace gen
