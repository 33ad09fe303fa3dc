#pragma once
// The LoRA trainer of the FLUX.2 transformer: its settings, the cached inputs
// it is handed, the state a run keeps (step number, position ids per image
// size, the installed value-and-gradient functions, the progress record),
// the rectified-flow training step and the checkpoint files.
//
// Randomness is keyed: step n draws its timesteps, noise and control-dropout
// from stepKey(validationSeed, n), so a resumed run draws what the
// uninterrupted one drew.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/learning_curve.h"
#include "core/lora_injected_linear.h"
#include "core/resumable_adamw.h"
#include "core/sample_pipeline.h"
#include "core/simple_lora_config.h"
#include "core/training_controller.h"
#include "core/training_state.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_transformer.h"
#include "mx/compile.h"
#include "mx/nn.h"
#include "mx/optimizers.h"

namespace simple_lora_trainer {

using simple_lora_config::SimpleLoRAConfig;
using zedu2_transformer::Zedu2Transformer2DModel;

struct CachedLatentEntry {
    std::string filename;
    mx::array latent;  // [C, h, w] or [B, C, h, w]
    int width, height;  // the image's pixel size, which selects its position ids
    std::optional<mx::array> controlLatent;
};

struct CachedEmbeddingEntry {
    std::string caption;
    mx::array embedding;
};

// "No position IDs cached for resolution: " + key.
base::Error noPositionIds(const std::string& key);
// "Trainer not properly initialized".
base::Error notInitialized();
// "No cached latents provided".
base::Error noLatents();
// "No cached embeddings provided".
base::Error noEmbeddings();
// "Failed to create validation image".
base::Error imageCreationFailed();

// A caption → its text embedding.
using TextEncoder = std::function<base::Result<mx::array>(const std::string&)>;
// (step, total steps, main loss) after every trained step.
using ProgressCallback = std::function<void(std::int64_t, std::int64_t, float)>;

// Position ids of one image size: text, image and (for image-to-image
// datasets) reference-image tokens.
struct PositionIds {
    mx::array txtIds, imgIds;
    std::optional<mx::array> refImgIds;
};

// The transformer and a step input list → (losses, gradient tree).
using LossAndGrad = mx::nn::ModuleValueAndGradFn;

struct StepLosses {
    float mainLoss;
    std::optional<float> dopLoss;  // only when a preservation pass ran
};

// The eight arrays the loss functions take: hidden states (noisy tokens,
// then control tokens when the control is used), text embedding, σ [B],
// image ids (reference ids appended with the control), text ids, target,
// guidance [B] of ones (or a scalar 0 placeholder), noisy-token count (0
// without control tokens).
struct StepInputs {
    std::vector<mx::array> list;
    int noisyTokens;  // N, the noisy latent's token count
    bool controlUsed;
};

class SimpleLoRATrainer {
public:
    SimpleLoRATrainer(SimpleLoRAConfig config, zedu2_config::Zedu2Model modelType,
                      std::shared_ptr<training_controller::TrainingController> controller = nullptr);

    // One training run: steps startStep + 1 … maxSteps on the cached
    // samples, with LoRA layers injected into the transformer (which keeps
    // them). A resumed run (startStep ≥ 1) first loads the adapters of its
    // checkpoint and, with optimizerState, the optimizer's moments and the
    // partial gradient sum of an unfinished accumulation cycle. Step n
    // trains the sample stepKey-drawn for (validationSeed, n), so a resumed
    // run repeats what the uninterrupted one did. It polls the controller
    // before every step, writes checkpoint folders, the learning curve and
    // lora_final.safetensors, and returns when the run is done, stopped or
    // had nothing to train. Errors: noLatents, noEmbeddings (before
    // anything changes); those of a load, step or write.
    base::Result<void> train(Zedu2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& cachedLatents,
                             const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings,
                             const TextEncoder& textEncoder, std::int64_t startStep,
                             const std::optional<std::filesystem::path>& optimizerState);
    // Ends the run at the top of its next step (final file, no checkpoint).
    void stop() { *shouldStop_ = true; }
    bool running() const { return isRunning_; }
    const std::shared_ptr<training_controller::TrainingController>& controller() const { return controller_; }
    void setProgressCallback(ProgressCallback callback) { progressCallback_ = std::move(callback); }
    // Where the sample images of the validation prompts come from; a run
    // with prompts and no factory fails at its first sample image.
    void setSamplePipelines(sample_pipeline::SamplePipelineFactory factory) { samplePipelines_ = std::move(factory); }
    // The (step, loss) of every logged step, which the chart draws.
    const std::vector<learning_curve::LossPoint>& lossHistory() const { return lossHistory_; }
    // DOP: each caption key's preservation caption and its embedding; kept
    // from run to run.
    const std::map<std::string, std::string>& captionToPreservationCaption() const {
        return captionToPreservationCaption_;
    }
    const std::map<std::string, CachedEmbeddingEntry>& preservationEmbeddings() const { return preservationEmbeddings_; }

    const SimpleLoRAConfig& config() const { return config_; }
    zedu2_config::Zedu2Model modelType() const { return modelType_; }

    // What a run sets up before its first step.
    std::int64_t currentStep() const { return currentStep_; }
    void setCurrentStep(std::int64_t step) { currentStep_ = step; }
    // Keyed by the image size, "<width>x<height>".
    std::map<std::string, PositionIds>& positionIdCache() { return positionIdCache_; }
    std::optional<training_state::TrainingState>& trainingState() { return trainingState_; }
    // The value-and-gradient functions of the main and the preservation
    // loss over the transformer's trainable parameters.
    void installLossFunctions();
    // The whole step as one compiled function of the input list: loss and
    // gradients, LoRA gradients kept, clipped lazily to norm 1, the
    // optimizer's update; returns [loss]. The trainer then steps through it.
    void installCompiledStep(Zedu2Transformer2DModel& transformer, mx::optimizers::AdamW& optimizer);

    // Items before the loss: the size's position ids, keyed timesteps and
    // noise, packing, the control (used unless the keyed draw falls below
    // controlDropout) and guidance. Error: noPositionIds.
    base::Result<StepInputs> prepareStepInputs(const mx::array& latent, const mx::array& embedding,
                                               const std::optional<mx::array>& controlLatent, int width,
                                               int height) const;

    // One training step at currentStep: loss and LoRA gradients, on steps
    // that are multiples of dopEveryNSteps the preservation pass (attention
    // adapters off for the base prediction), accumulation into
    // accumulatedGrads and, with shouldUpdate, scaling by
    // 1 / gradientAccumulationSteps, clipping to norm 1 and the optimizer
    // update. Errors: noPositionIds, notInitialized (no loss function
    // installed), both before anything changes; the transformer's own.
    base::Result<StepLosses> trainStep(const mx::array& latent, const mx::array& embedding,
                                       const std::optional<mx::array>& preservationEmbedding,
                                       const std::optional<mx::array>& controlLatent, int width, int height,
                                       Zedu2Transformer2DModel& transformer, mx::optimizers::AdamW& optimizer,
                                       std::optional<mx::nn::Tree>& accumulatedGrads, bool shouldUpdate);

    // ---- checkpoints ----
    // The adapters as a safetensors file (bf16 as trained) with the
    // metadata lora_rank, lora_alpha, format "diffusers", target_model and
    // software "pictrel". Error: notInitialized without adapters.
    base::Result<void> saveLoRAWeights(const Zedu2Transformer2DModel& transformer,
                                       const std::filesystem::path& path) const;
    // outputDir/checkpoint_<step as %06d>/ with lora.safetensors,
    // optimizer_state.safetensors (with the pending gradient sum of an
    // unfinished accumulation cycle as "accum_<i>", in parameter path
    // order) and (with a progress record) training_state.json, each
    // replaced through a temporary name; a pause checkpoint adds an empty
    // .pause_checkpoint, any other removes one. Prints
    // "  💾 [Pause ]Checkpoint saved: checkpoint_<step>/".
    base::Result<void> saveCheckpoint(std::int64_t step, const Zedu2Transformer2DModel& transformer,
                                      const resumable_adamw::ResumableAdamW& optimizer, bool isPauseCheckpoint);
    // "checkpoint_" + step as %06d.
    static std::string checkpointFolderName(std::int64_t step);
    // The adapter an adapter-file key belongs to; none for keys of other
    // layouts, indices outside the block lists, and plain layers.
    static lora_injected_linear::LoRAInjectedLinear* findLoRALayer(const Zedu2Transformer2DModel& transformer,
                                                                   const std::string& key);
    // Puts the file's matrices (transposed back) into their adapters; keys
    // without "lora_" or without an adapter are skipped. A tensor whose
    // shape does not fit its adapter fails "invalidCheckpoint" naming the
    // key and both shapes, before any layer changes; so do the reader's
    // errors.
    static base::Result<void> loadLoRACheckpoint(Zedu2Transformer2DModel& transformer,
                                                 const std::filesystem::path& path);
    static base::Result<void> saveOptimizerState(const resumable_adamw::ResumableAdamW& optimizer,
                                                 const std::filesystem::path& path,
                                                 const std::optional<mx::nn::Tree>& accumulated = std::nullopt);
    static base::Result<void> loadOptimizerState(resumable_adamw::ResumableAdamW& optimizer,
                                                 const Zedu2Transformer2DModel& transformer,
                                                 const std::filesystem::path& path);
    // The "accum_<i>" entries of an optimizer-state file as a gradient tree
    // over the transformer's trainable parameters; none when the file has
    // none. Error: invalidCheckpoint when their count or shapes do not fit.
    static base::Result<std::optional<mx::nn::Tree>> loadAccumulatedGradients(
        const Zedu2Transformer2DModel& transformer, const std::filesystem::path& path);

private:
    struct RunSetup;
    base::Result<void> prepareRun(Zedu2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& latents,
                                  const std::map<std::string, CachedEmbeddingEntry>& embeddings,
                                  const TextEncoder& textEncoder, std::int64_t startStep,
                                  const std::optional<std::filesystem::path>& optimizerState, RunSetup& setup);
    void printSettings(const std::vector<CachedLatentEntry>& latents, std::size_t captions, std::int64_t startStep) const;
    void cachePositionIds(const std::vector<CachedLatentEntry>& latents,
                          const std::map<std::string, CachedEmbeddingEntry>& embeddings, bool hasI2I);
    base::Result<void> resumeAdapters(Zedu2Transformer2DModel& transformer, std::int64_t startStep,
                                      const std::optional<std::filesystem::path>& optimizerState);
    // Sample images of the validation prompts: before injection into
    // outputDir/baseline, after a checkpoint into its folder with its
    // adapter loaded.
    base::Result<void> generateBaselineImages();
    base::Result<void> generateValidationImages(const std::filesystem::path& loraCheckpointPath,
                                                const std::filesystem::path& checkpointDir, std::int64_t step);
    void setUpDop(const std::map<std::string, CachedEmbeddingEntry>& embeddings, const TextEncoder& textEncoder);
    base::Result<void> runLoop(Zedu2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& latents,
                               const std::map<std::string, CachedEmbeddingEntry>& embeddings, RunSetup& setup);
    base::Result<void> finalSave(const Zedu2Transformer2DModel& transformer);
    void logStep(std::int64_t n, const StepLosses& losses, std::int64_t startStep);
    base::Result<void> checkpointAndSignal(std::int64_t step, const Zedu2Transformer2DModel& transformer,
                                           const resumable_adamw::ResumableAdamW& optimizer, bool isPauseCheckpoint);

    base::Result<StepLosses> compiledStep(Zedu2Transformer2DModel& transformer, const StepInputs& in);
    // The preservation pass: base prediction with the attention adapters
    // off, then the DOP loss and its LoRA gradients.
    base::Result<std::pair<float, mx::nn::Tree>> preservationPass(Zedu2Transformer2DModel& transformer,
                                                                  const StepInputs& in, const mx::array& embedding,
                                                                  std::string& timing);

    SimpleLoRAConfig config_;
    zedu2_config::Zedu2Model modelType_;
    std::optional<training_state::TrainingState> trainingState_;
    std::int64_t currentStep_ = 0;
    LossAndGrad cachedLossAndGrad_;
    LossAndGrad cachedDOPLossAndGrad_;
    std::shared_ptr<mx::CompiledFunction> compiledTrainingStep_;
    std::map<std::string, PositionIds> positionIdCache_;
    std::shared_ptr<training_controller::TrainingController> controller_;
    // Set from another thread; held apart so that the trainer moves.
    std::unique_ptr<std::atomic<bool>> shouldStop_ = std::make_unique<std::atomic<bool>>(false);
    bool isRunning_ = false;
    ProgressCallback progressCallback_;
    sample_pipeline::SamplePipelineFactory samplePipelines_;
    std::vector<learning_curve::LossPoint> lossHistory_;
    std::map<std::string, std::string> captionToPreservationCaption_;
    std::map<std::string, CachedEmbeddingEntry> preservationEmbeddings_;
    // The gradient sum of the accumulation cycle under way.
    std::optional<mx::nn::Tree> accumulatedGrads_;
};

}  // namespace simple_lora_trainer
