/*
 * Fills one of two alternatives in a new VideoEngine: the H3 folder data with its generator, or
 * the LTX engine, whose load error is passed on and leaves no engine behind.
 */
#include "media/video_engine.h"

#include "media/h3_video.h"

namespace gen {

base::Result<std::unique_ptr<VideoEngine>> loadVideoEngine(const std::string& folder, MediaBackendId backend,
                                                           const MediaLoaders& loaders) {
    auto engine = std::make_unique<VideoEngine>();
    if (backend == MediaBackendId::minimaxH3) {
        engine->h3 = loadH3VideoEngine(folder);
        engine->h3Generator = loaders.minimaxH3();
        return engine;
    }
    auto ltx = loaders.ltx(folder);
    if (!ltx) return std::unexpected(ltx.error());
    engine->ltx = std::move(*ltx);
    return engine;
}

}  // namespace gen
