#pragma once
// `pictrel t2i` (also `pictrel <prompt>`): validates its options, prints its
// configuration and summary, stops when the transformer or the autoencoder
// is not on disk, then generates one image with a live progress line and
// optional intermediate images, and writes it as PNG or JPEG.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/generation_steps.h"

namespace text_to_image {

class TextToImage : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::string prompt;
    std::string output = "output.png";
    int width = 1024;
    int height = 1024;
    std::optional<int> steps;
    std::optional<float> guidance;
    std::optional<std::uint64_t> seed;
    bool debug = false;
    bool profile = false;
    bool upsamplePrompt = false;
    std::vector<std::string> interpret;
    std::optional<int> checkpoint;
    generation_steps::SharedOptions shared;
};

}  // namespace text_to_image
