#pragma once
// `pictrel download`: fetches a model's transformer checkpoint(s) and the
// shared autoencoder from the model hub into the models root. Ctrl-C keeps
// what a rerun can continue; a rerun continues it.
#include <optional>
#include <string>

#include "cli/command.h"
#include "core/model_downloader.h"

namespace download {

// The progress line of the file being fetched, as a terminal shows it:
// "  [37%] Downloading x.safetensors... 1.2 MB / 4.0 MB, 3.4 MB/s, 1s left"
// (the whole size, the rate and the time left when they are known).
std::string fileProgressLine(const model_downloader::FileProgress& progress);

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
