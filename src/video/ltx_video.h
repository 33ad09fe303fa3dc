#pragma once
// The LTX video model's component loader: one safetensors file into a weight map.
#include <string>

#include "base/error.h"
#include "models/weight_map.h"

namespace ltx_video {

// The weight map of one component (text encoder, transformer, VAE).
using Component = weight_map::WeightMap;

// Every tensor of one safetensors file, unchanged and mapped, not copied;
// logs "[ltx] loaded N tensors from PATH". Errors: MlxError (the file cannot
// be read or its header, dtypes, shapes or offsets are out of range; the
// detail says which).
base::Result<Component> loadComponent(const std::string& path);

}  // namespace ltx_video
