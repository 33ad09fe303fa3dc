#pragma once
// `pictrel training pause|resume|stop|status <output-dir>`: steering a
// training run from another process through the marker files of its output
// folder, and a report of its newest checkpoint's progress.
#include <string>

#include "cli/command.h"

namespace CLI {
class App;
}

namespace training_control {

class Training : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    std::string outputDir;

private:
    CLI::App* pause_ = nullptr;
    CLI::App* resume_ = nullptr;
    CLI::App* stop_ = nullptr;
    CLI::App* status_ = nullptr;
};

}  // namespace training_control
