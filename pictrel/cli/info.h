#pragma once
// `pictrel info`: the library version, the machine's memory with the
// quantization preset recommended for it, the presets, and which downloadable
// components are on disk. Changes nothing and makes no network request.
#include <optional>
#include <string>

#include "cli/command.h"

namespace info {

class Info : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::optional<std::string> modelsDir;
};

}  // namespace info
