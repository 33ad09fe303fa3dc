/*
 * Forwards the calls of a video generator: canvas fitting to the vision module, reference parsing
 * to the body reader, and generation to the function object held since construction, which is its
 * only state.
 */
#include "media/h3_generator.h"

#include "media/h3_video_refs.h"
#include "video/minimax_h3_vision.h"

namespace gen {

std::pair<std::uint32_t, std::uint32_t> MinimaxH3Generator::fitCanvas(std::uint32_t height,
                                                                      std::uint32_t width) const {
    return minimax_h3_vision::fitCanvas(height, width);
}

base::Result<H3References> MinimaxH3Generator::parseRefs(std::string_view body, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t frames) {
    return parseH3Refs(body, width, height, frames);
}

base::Result<H3Result> MinimaxH3Generator::generate(const H3PackPaths& paths, const H3GenRequest& request,
                                                    ProgressHooks& hooks) {
    // Calling an empty std::function throws std::bad_function_call, so the constructor must be
    // given a callable one.
    return generate_(paths, request, hooks);
}

}  // namespace gen
