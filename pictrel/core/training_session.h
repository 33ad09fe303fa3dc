#pragma once
// The library's one-call LoRA training: a session owns the controller of
// one output folder, settles where a run starts (a given checkpoint, the
// newest one, or step 0) and whether that checkpoint fits the settings,
// runs a trainer to its end and reports the outcome to the observers. Its
// pause, resume, stop and observer calls go to the controller and may come
// from any thread while a run is under way.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "core/simple_lora_trainer.h"
#include "core/training_controller.h"

namespace training_session {

// "Checkpoint is incompatible: " + text.
base::Error incompatibleCheckpoint(const std::string& text);
// "Invalid training state: " + text.
base::Error invalidState(const std::string& text);
// "Training session is already running".
base::Error alreadyRunning();
// "No checkpoint found to resume from".
base::Error noCheckpointFound();

// Where a run starts.
struct ResumeMode {
    enum Kind : std::uint8_t {
        fromStep,    // the checkpoint of exactly `step`; it must have a state file
        fresh,       // step 0, refused when a usable checkpoint exists
        autoResume,  // the newest usable checkpoint, else step 0
        forceFresh,  // step 0 without looking
    };
    Kind kind;
    std::int64_t step = 0;

    static ResumeMode from(std::int64_t step) { return {fromStep, step}; }
};

class TrainingSession final {
public:
    explicit TrainingSession(std::filesystem::path outputDirectory);

    training_controller::TrainingStatus status() const { return controller_->status(); }
    std::optional<training_state::TrainingState> state() const { return controller_->state(); }
    const std::filesystem::path& outputDirectory() const { return controller_->outputDirectory(); }

    // Runs a whole training and returns when the trainer has. Refused with
    // alreadyRunning unless the status is idle, completed or failed; the
    // resume errors (noCheckpointFound, invalidState, incompatibleCheckpoint,
    // the state file's) come before anything changes. A trainer error is
    // reported to the observers as a failed finish and then returned; a
    // normal end is reported as "Training completed successfully".
    base::Result<void> start(const simple_lora_config::SimpleLoRAConfig& config, zedu2_config::Zedu2Model modelType,
                             ResumeMode resumeMode, zedu2_transformer::Zedu2Transformer2DModel& transformer,
                             const std::vector<simple_lora_trainer::CachedLatentEntry>& cachedLatents,
                             const std::map<std::string, simple_lora_trainer::CachedEmbeddingEntry>& cachedEmbeddings,
                             const simple_lora_trainer::TextEncoder& textEncoder);
    // Given to every trainer the session creates.
    void setSamplePipelines(sample_pipeline::SamplePipelineFactory factory) { samplePipelines_ = std::move(factory); }

    void pause() { controller_->requestPause(); }
    void resume() { controller_->resume(); }
    void stop() { controller_->requestStop(); }
    void forceStop() { controller_->forceStop(); }
    void checkpoint() { controller_->requestCheckpoint(); }
    void addObserver(const std::shared_ptr<training_controller::TrainingObserver>& o) { controller_->addObserver(o); }
    void removeObserver(const training_controller::TrainingObserver* o) { controller_->removeObserver(o); }

private:
    // (start step, optimizer-state file). A checkpoint resumes from the
    // steps its state records as finished (a stop or pause checkpoint of
    // step n holds n − 1 of them).
    base::Result<std::pair<std::int64_t, std::optional<std::filesystem::path>>> resolveResumeMode(
        ResumeMode resumeMode, const simple_lora_config::SimpleLoRAConfig& config,
        zedu2_config::Zedu2Model modelType) const;

    std::shared_ptr<training_controller::TrainingController> controller_;
    std::unique_ptr<simple_lora_trainer::SimpleLoRATrainer> trainer_;
    sample_pipeline::SamplePipelineFactory samplePipelines_;
};

// The first mismatch of model type, LoRA rank, LoRA alpha (in that order)
// as incompatibleCheckpoint; nothing else is compared.
base::Result<void> verifyCheckpointCompatibility(const training_state::TrainingState& state,
                                                 const simple_lora_config::SimpleLoRAConfig& config,
                                                 zedu2_config::Zedu2Model modelType);

}  // namespace training_session
