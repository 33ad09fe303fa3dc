#pragma once
// The MiniMax-H3 generator a video row loads: the vision canvas and the
// reference media read here, and generation through the function it is
// given.
#include <functional>

#include "models/media_engines.h"

namespace gen {

using H3Generate = std::function<base::Result<H3Result>(const H3PackPaths&, const H3GenRequest&, ProgressHooks&)>;

class MinimaxH3Generator : public H3Generator {
public:
    explicit MinimaxH3Generator(H3Generate generate) : generate_(std::move(generate)) {}

    // minimax_h3_vision::fitCanvas.
    std::pair<std::uint32_t, std::uint32_t> fitCanvas(std::uint32_t height, std::uint32_t width) const override;
    // parseH3Refs.
    base::Result<H3References> parseRefs(std::string_view body, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t frames) override;
    base::Result<H3Result> generate(const H3PackPaths& paths, const H3GenRequest& request,
                                    ProgressHooks& hooks) override;

private:
    H3Generate generate_;
};

}  // namespace gen
