#pragma once
// `pictrel test-qwen35`: the Qwen3.5 vision-language model on its own,
// loaded from a folder or downloaded on first use through the text-encoder
// facade. It answers a prompt in text only or about one picture (optionally
// with the FLUX.2 description system prompt), streaming the answer, or
// compares two pictures by the FLUX.2 criteria and prints the scene and
// style scores; then its statistics, and the model is unloaded.
#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.h"

namespace test_qwen35 {

class TestQwen35 : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::string prompt;
    std::optional<std::string> image;
    std::optional<std::string> image2;
    bool compare = false;
    std::optional<std::string> modelPath;
    std::string variant = "8bit";  // exactly "4bit" picks the 4-bit checkpoint, anything else the 8-bit one
    std::int64_t maxTokens = 512;
    float temperature = 0.7f;
    std::optional<std::string> systemPrompt;
    bool fluxDescribe = false;
};

}  // namespace test_qwen35
