/*
 * Implements the four training subcommands. declare registers them with one shared output
 * directory argument, and run then checks that folder and acts on the one that was parsed: pause,
 * resume and stop go to TrainingController, while status prints a report read from the pause
 * marker and the newest checkpoint's state file. Status works from what is on disk, so it can be
 * asked for whether or not a training process is running.
 */
#include "cli/training_control.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/console_output.h"
#include "base/float_text.h"
#include "core/training_controller.h"
#include "core/training_state.h"

namespace training_control {
namespace {

using console_output::printLine;
using training_controller::TrainingController;

// The format must take exactly one double. snprintf cuts text that would not fit the 64 bytes
// instead of writing past them.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The remaining-time line for an estimate in seconds; none under a minute.
std::optional<std::string> remainingLine(double seconds) {
    const double minutes_exact = seconds / 60.0;
    // Written as a negated test so that NaN, which fails this comparison, also yields no line. An
    // estimate of 5400 seconds gives 90 minutes and prints as 1h 30m.
    if (!(minutes_exact >= 1.0)) return std::nullopt;
    const auto minutes = static_cast<std::int64_t>(minutes_exact);
    if (minutes >= 60) {
        return "  Estimated remaining: " + std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
    }
    return "  Estimated remaining: " + std::to_string(minutes) + "m";
}

std::string recentSteps(const std::vector<std::int64_t>& steps) {
    std::string text;
    // Index of the first of the last five steps. Seven checkpoints start at index 2; the size test
    // keeps the unsigned subtraction from wrapping when there are fewer than five.
    const std::size_t first = steps.size() > 5 ? steps.size() - 5 : 0;
    for (std::size_t i = first; i < steps.size(); ++i) text += (i == first ? "" : ", ") + std::to_string(steps[i]);
    return text;
}

void printProgress(const training_state::TrainingState& state) {
    printLine();
    printLine("Training Progress:");
    printLine("  Current step: " + std::to_string(state.currentStep) + " / " + std::to_string(state.totalSteps));
    const float progress = static_cast<float>(state.currentStep) / static_cast<float>(state.totalSteps) * 100.0f;
    printLine("  Progress: " + formatted("%.1f", progress) + "%");
    printLine();
    printLine("Loss:");
    printLine("  Recent average: " + formatted("%.4f", state.averageLoss()));
    printLine("  Best loss: " + formatted("%.4f", state.bestLoss) + " (step " + std::to_string(state.bestLossStep) + ")");
    printLine();
    printLine("Timing:");
    // Whole seconds, split by integer division: 7384 gives 2h and, from the remaining 184, 3m.
    const auto seconds = static_cast<std::int64_t>(state.totalTrainingTime);
    printLine("  Total training time: " + std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) +
              "m");
    if (auto line = remainingLine(state.estimatedTimeRemaining())) printLine(*line);
    printLine();
    printLine("Configuration:");
    printLine("  Model: " + state.modelType);
    printLine("  LoRA rank: " + std::to_string(state.loraRank));
    printLine("  LoRA alpha: " + float_text::floatText(state.loraAlpha));
    printLine();
    printLine("Checkpoints saved: " + std::to_string(state.checkpointSteps.size()));
    if (!state.checkpointSteps.empty()) printLine("  Recent: " + recentSteps(state.checkpointSteps));
}

void printStatus(const std::string& outputDir) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(outputDir, error);
    const bool paused = TrainingController::isPaused(folder);
    const auto latest = training_state::TrainingState::findLatestCheckpoint(folder);
    printLine("Training Session Status");
    printLine(std::string(40, '-'));
    printLine("Output directory: " + outputDir);
    printLine();
    if (paused) {
        printLine("Status: PAUSED");
        printLine("  A .pause file exists in the output directory.");
        printLine("  Run 'pictrel training resume " + outputDir + "' to continue.");
    } else {
        // A missing marker says only that the session is not paused, not whether a process is
        // alive, hence the double wording.
        printLine("Status: Running or Idle");
    }
    printLine();
    if (!latest) {
        printLine("No checkpoints found.");
        printLine("Training may not have started or saved any checkpoints yet.");
        return;
    }
    printLine("Latest checkpoint: step " + std::to_string(latest->first));
    auto state = training_state::TrainingState::load(latest->second);
    if (!state) {
        printLine("  (Could not load training state: " + command::readableDescription(state.error()) + ")");
        return;
    }
    printProgress(*state);
}

}  // namespace

void Training::declare(CLI::App& app) {
    // Exactly one subcommand is required, which is why run() can test the four pointers in turn
    // and act on one of them. The pointers belong to app, so app must still exist when run() uses
    // them.
    app.require_subcommand(1);
    const auto add = [&](const char* word, const char* abstract) {
        CLI::App* sub = app.add_subcommand(word, abstract);
        sub->add_option("output-dir", outputDir, "Output directory of the training session")->required();
        return sub;
    };
    pause_ = add("pause", "Pause a running training session");
    resume_ = add("resume", "Resume a paused training session");
    stop_ = add("stop", "Stop a running training session gracefully (saves checkpoint)");
    status_ = add("status", "Show status of a training session");
}

command::Outcome Training::run() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(outputDir, error);
    // symlink_status does not follow links, so the path counts as found when the entry itself
    // exists, even a link whose target is gone.
    if (error || !std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
        return std::unexpected(command::Failure{command::ValidationError{"Output directory not found: " + outputDir}});
    }
    // Starts out as success and is left so by status, which only prints; the other three overwrite
    // it with their result.
    base::Result<void> done;
    if (pause_->parsed()) done = TrainingController::pauseTraining(folder);
    if (resume_->parsed()) done = TrainingController::resumeTraining(folder);
    if (stop_->parsed()) done = TrainingController::stopTraining(folder);
    if (status_->parsed()) printStatus(outputDir);
    if (!done) return std::unexpected(command::Failure{done.error()});
    return {};
}

}  // namespace training_control
