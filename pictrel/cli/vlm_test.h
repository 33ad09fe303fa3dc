#pragma once
// `pictrel vlm-test`: loads the 4-bit Mistral Small 3.2 vision-language
// model straight through the text-encoder facade (downloading it on first
// use), shows the facade's loaded-state flags before and after, and asks one
// question about one picture under the image-editing system prompt with
// fixed sampling settings; the answer and its statistics follow at the end.
#include <string>

#include "cli/command.h"

namespace vlm_test {

class VLMTest : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::string imagePath;
    std::string prompt;
};

}  // namespace vlm_test
