/*
 * Loads one weight file through weight_map::loadFile, logs the tensor count on success and returns
 * any error unchanged.
 */
#include "video/ltx_video.h"

#include "base/logger.h"

namespace ltx_video {

base::Result<Component> loadComponent(const std::string& path) {
    auto component = weight_map::loadFile(path);
    if (component) base::logging::info("[ltx] loaded {} tensors from {}", component->size(), path);
    return component;
}

}  // namespace ltx_video
