#pragma once
// `pictrel test-vl`: loads the language tower of a Qwen3-VL checkpoint
// through the text-encoder facade, from a folder or by downloading the
// chosen checkpoint, streams a continuation of one prompt to the console
// with fixed sampling settings, prints its statistics and unloads the tower.
// No image is read or made.
#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.h"

namespace test_vl_generation {

class TestVLGeneration : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::string prompt;
    std::string vlVariant = "vl-4b-8bit";
    std::optional<std::string> vlModelPath;
    std::int64_t maxTokens = 200;
    float temperature = 0.7f;
};

}  // namespace test_vl_generation
