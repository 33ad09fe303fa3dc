/*
 * Decides where a LoRA run begins, then drives one trainer from there to its end. start first
 * checks the controller's status, then resolves the resume mode into a step and an optional
 * optimizer file, and only then creates the trainer and publishes the new state. The controller is
 * shared with the trainer, so requests made on the session reach the running loop through it. Both
 * outcomes pass through notifyFinished before start returns.
 */
#include "core/training_session.h"

#include <cstdio>

#include "base/float_text.h"

namespace training_session {
namespace {

namespace fs = std::filesystem;
using training_controller::TrainingStatus;
using training_state::TrainingState;

// Flushes after each line so that it appears at once even when standard output is a pipe or a
// file, which is usually buffered in blocks.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The optimizer state is optional: without the file a run still resumes, just with no optimizer
// path. The error code overload keeps a file system error from throwing, and such an error counts
// as no file.
std::optional<fs::path> optimizerBeside(const fs::path& folder) {
    const fs::path file = folder / "optimizer_state.safetensors";
    std::error_code ec;
    if (fs::exists(file, ec)) return file;
    return std::nullopt;
}

}  // namespace

base::Error incompatibleCheckpoint(const std::string& text) {
    return {"incompatibleCheckpoint", "Checkpoint is incompatible: " + text};
}
base::Error invalidState(const std::string& text) { return {"invalidState", "Invalid training state: " + text}; }
base::Error alreadyRunning() { return {"alreadyRunning", "Training session is already running"}; }
base::Error noCheckpointFound() { return {"noCheckpointFound", "No checkpoint found to resume from"}; }

base::Result<void> verifyCheckpointCompatibility(const TrainingState& state,
                                                 const simple_lora_config::SimpleLoRAConfig& config,
                                                 zedu2_config::Zedu2Model modelType) {
    const std::string model(modelType.rawValue());
    if (state.modelType != model)
        return std::unexpected(
            incompatibleCheckpoint("Model type mismatch: checkpoint=" + state.modelType + ", config=" + model));
    if (state.loraRank != config.rank)
        return std::unexpected(incompatibleCheckpoint("LoRA rank mismatch: checkpoint=" + std::to_string(state.loraRank) +
                                                      ", config=" + std::to_string(config.rank)));
    // Alpha is compared exactly, with no tolerance, so any difference in the value refuses the
    // checkpoint.
    if (state.loraAlpha != config.alpha)
        return std::unexpected(incompatibleCheckpoint("LoRA alpha mismatch: checkpoint=" +
                                                      float_text::floatText(state.loraAlpha) +
                                                      ", config=" + float_text::floatText(config.alpha)));
    return {};
}

// The trainer doesn't exist until start makes one, but the controller does, so observers can be
// added and requests made before the first run. The folder given here is the controller's;
// checkpoints are looked up in the outputDir of the config passed to start.
TrainingSession::TrainingSession(fs::path outputDirectory)
    : controller_(std::make_shared<training_controller::TrainingController>(std::move(outputDirectory))) {}

// Only reads files and prints, so a refusal leaves the session as it was.
base::Result<std::pair<std::int64_t, std::optional<fs::path>>> TrainingSession::resolveResumeMode(
    ResumeMode resumeMode, const simple_lora_config::SimpleLoRAConfig& config,
    zedu2_config::Zedu2Model modelType) const {
    using Start = std::pair<std::int64_t, std::optional<fs::path>>;
    // Shared by both ways of resuming, so an explicit step and the newest checkpoint get the same
    // compatibility check. The printed step is the checkpoint's own, while the returned one is
    // what its state records as finished: a stop checkpoint of step 500 prints 500 and returns
    // 499.
    const auto resumeFrom = [&](std::int64_t step, const fs::path& stateFile) -> base::Result<Start> {
        auto state = TrainingState::load(stateFile);
        if (!state) return std::unexpected(state.error());
        if (auto fits = verifyCheckpointCompatibility(*state, config, modelType); !fits)
            return std::unexpected(fits.error());
        say("Resuming from checkpoint at step " + std::to_string(step));
        return Start{state->currentStep, optimizerBeside(stateFile.parent_path())};
    };
    switch (resumeMode.kind) {
        case ResumeMode::fromStep: {
            // The folder name comes from the trainer's own function, so the naming scheme is kept
            // in one place.
            const fs::path stateFile = config.outputDir /
                                       simple_lora_trainer::SimpleLoRATrainer::checkpointFolderName(resumeMode.step) /
                                       "training_state.json";
            std::error_code ec;
            if (!fs::exists(stateFile, ec)) return std::unexpected(noCheckpointFound());
            return resumeFrom(resumeMode.step, stateFile);
        }
        // Refuses to begin at step 0 over an existing checkpoint; the caller has to choose between
        // continuing and starting over.
        case ResumeMode::fresh:
            if (const auto found = TrainingState::findLatestCheckpoint(config.outputDir))
                return std::unexpected(invalidState("Checkpoint exists at step " + std::to_string(found->first) +
                                                    ". Use .autoResume or .forceFresh"));
            return Start{0, std::nullopt};
        case ResumeMode::autoResume:
            if (const auto found = TrainingState::findLatestCheckpoint(config.outputDir))
                return resumeFrom(found->first, found->second);
            say("No checkpoint found, starting fresh");
            return Start{0, std::nullopt};
        // Doesn't look for checkpoints and deletes none; it leaves the switch for the step 0
        // result below.
        case ResumeMode::forceFresh: break;
    }
    return Start{0, std::nullopt};
}

base::Result<void> TrainingSession::start(
    const simple_lora_config::SimpleLoRAConfig& config, zedu2_config::Zedu2Model modelType, ResumeMode resumeMode,
    zedu2_transformer::Zedu2Transformer2DModel& transformer,
    const std::vector<simple_lora_trainer::CachedLatentEntry>& cachedLatents,
    const std::map<std::string, simple_lora_trainer::CachedEmbeddingEntry>& cachedEmbeddings,
    const simple_lora_trainer::TextEncoder& textEncoder) {
    const TrainingStatus now = controller_->status();
    // Running, paused, checkpointing and cancelled all refuse a new start. A finished or failed
    // run doesn't, so one session can train several times in a row.
    if (now != TrainingStatus::idle && now != TrainingStatus::completed && now != TrainingStatus::failed)
        return std::unexpected(alreadyRunning());
    auto start = resolveResumeMode(resumeMode, config, modelType);
    if (!start) return std::unexpected(start.error());
    // Replaces the trainer of any earlier run. This comes after the resume checks, so a refused
    // start keeps the old one.
    trainer_ = std::make_unique<simple_lora_trainer::SimpleLoRATrainer>(config, modelType, controller_);
    trainer_->setSamplePipelines(samplePipelines_);
    const std::string model(modelType.rawValue());
    // The state is set before the status, so whoever sees running also finds this run's record and
    // not the last one's. It begins at the resolved step, which is above 0 on a resume with
    // finished steps.
    controller_->updateState(TrainingState(start->first, config.maxSteps, 0, 1, config.validationSeed,
                                           TrainingState::hashConfig(model, config.rank, config.alpha,
                                                                     config.learningRate, config.outputDir.string()),
                                           model, config.rank, config.alpha));
    controller_->setStatus(TrainingStatus::running);
    // Runs on the calling thread and blocks it until the trainer returns, so pause and stop calls
    // have to come from another thread, an observer callback or a marker file.
    auto trained = trainer_->train(transformer, cachedLatents, cachedEmbeddings, textEncoder, start->first,
                                   start->second);
    if (!trained) {
        // Prefers the error's detail and falls back to its general text when the detail is empty.
        // Reporting the failure also moves the status to failed, which lets a later start through.
        controller_->notifyFinished(false, trained.error().detail.empty() ? trained.error().text()
                                                                          : trained.error().detail);
        return trained;
    }
    controller_->notifyFinished(true, "Training completed successfully");
    return {};
}

}  // namespace training_session
