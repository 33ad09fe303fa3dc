#pragma once
// The video engine's load by the folder's word: a MiniMax-H3 pack (its folder
// and task flag; the generator reads the weights per request) or LTX.
#include <memory>
#include <string>

#include "base/error.h"
#include "media/engine_rows.h"
#include "models/media_engines.h"

namespace gen {

base::Result<std::unique_ptr<VideoEngine>> loadVideoEngine(const std::string& folder, MediaBackendId backend,
                                                           const MediaLoaders& loaders);

}  // namespace gen
