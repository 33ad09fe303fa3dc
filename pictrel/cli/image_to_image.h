#pragma once
// `pictrel i2i`: edits or combines up to six reference images (eight on the
// klein models) under a prompt. The output takes the first reference's size
// unless --width or --height says otherwise; models that are not on disk are
// reported by the pipeline once every option and image has been read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/generation_steps.h"

namespace image_to_image {

class ImageToImage : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::string prompt;
    std::vector<std::string> images;
    std::vector<std::string> interpret;
    std::string output = "output.png";
    std::optional<int> steps;
    std::optional<float> guidance;
    std::optional<std::uint64_t> seed;
    std::optional<int> width;
    std::optional<int> height;
    bool upsamplePrompt = false;
    std::optional<int> checkpoint;
    bool profile = false;
    generation_steps::SharedOptions shared;
};

}  // namespace image_to_image
