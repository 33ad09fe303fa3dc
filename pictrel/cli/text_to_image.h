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
    std::string model = "dev";
    std::string textQuant = "8bit";
    std::string transformerQuant = "qint8";
    bool debug = false;
    bool profile = false;
    bool upsamplePrompt = false;
    std::vector<std::string> interpret;
    std::optional<int> checkpoint;
    std::optional<std::string> lora;
    float loraScale = 1.0f;
    std::optional<std::string> loraConfigPath;
    std::string memoryProfile = "auto";
    std::optional<std::string> hfToken;
    std::optional<std::string> modelsDir;
};

}  // namespace text_to_image
