#pragma once
// `pictrel download`: fetches a model's transformer checkpoint(s) and the
// shared autoencoder from the model hub into the models root.
#include <optional>
#include <string>

#include "cli/command.h"

namespace download {

class Download : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::optional<std::string> hfToken;
    std::string model = "dev";
    std::string transformerQuant = "qint8";
    bool all = false;
    bool vaeOnly = false;
    std::optional<std::string> modelsDir;
};

}  // namespace download
