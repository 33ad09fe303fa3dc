// The second half of a training run: the step loop with its control
// checks, the log line and chart, checkpoints and validation images, and
// the final save with its weight analysis.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/lora_run_setup.h"
#include "core/lora_targets.h"
#include "core/lora_training_step.h"
#include "core/simple_lora_trainer.h"
#include "mx/ops.h"

namespace simple_lora_trainer {
namespace {

// Flushes after each line, so progress shows at once even when stdout is a pipe or a file and
// would otherwise be buffered.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Takes a printf format for one double. The buffer holds 47 characters plus the terminator;
// snprintf cuts a longer text rather than overrunning it.
std::string fixed(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A period of zero or less means never, and testing it first keeps the modulo from dividing by
// zero: every(500, 250) is true, every(500, 0) is false.
bool every(std::int64_t n, std::int64_t period) { return period >= 1 && n % period == 0; }

// The key of a sample's caption: its file name, its stem, or the only
// caption there is; none otherwise.
std::optional<std::string> findCaption(const std::string& filename,
                                       const std::map<std::string, CachedEmbeddingEntry>& embeddings) {
    // The order decides which entry wins: for "cat.png" the key "cat.png" beats "cat", and the
    // lone-caption fallback is reached only when neither exists.
    if (embeddings.contains(filename)) return filename;
    const std::string stem = std::filesystem::path(filename).stem().string();
    if (embeddings.contains(stem)) return stem;
    if (embeddings.size() == 1) return embeddings.begin()->first;
    return std::nullopt;
}

// Whole minutes, rounded down: 59 seconds give "0m", and 5400 seconds are 90 minutes, shown as
// "1h30m".
std::string eta(double seconds) {
    const auto m = static_cast<std::int64_t>(seconds / 60.0);
    if (m < 60) return " | ETA: " + std::to_string(m) + "m";
    return " | ETA: " + std::to_string(m / 60) + "h" + std::to_string(m % 60) + "m";
}

}  // namespace

// Expects trainingState_ to have been moved to step n already, since the remaining time is read
// from it.
void SimpleLoRATrainer::logStep(std::int64_t n, const StepLosses& losses, std::int64_t startStep) {
    std::string line = "Step " + std::to_string(n) + "/" + std::to_string(config_.maxSteps) +
                       " | Loss: " + fixed("%.4f", losses.mainLoss);
    if (losses.dopLoss) line += " | DOP: " + fixed("%.4f", *losses.dopLoss);
    const double remaining = trainingState_->estimatedTimeRemaining();
    // The estimate appears from the second step of this run on, counted from startStep, so a
    // resumed run also waits for two steps.
    if (trainingState_->currentStep > startStep + 1 && remaining > 0) line += eta(remaining);
    say(line);
    lossHistory_.push_back({n, losses.mainLoss});
    // The history gains points only for logged steps, and the chart is rewritten from the whole
    // history once there are two of them.
    if (config_.generateLearningCurve && lossHistory_.size() > 1)
        learning_curve::writeLearningCurve(lossHistory_, config_.learningCurveSmoothingWindow, config_.outputDir);
}

// Saves first and notifies the controller only on success, so a listener is not pointed at a
// folder whose save failed.
base::Result<void> SimpleLoRATrainer::checkpointAndSignal(std::int64_t step, const Zedu2Transformer2DModel& transformer,
                                                          const resumable_adamw::ResumableAdamW& optimizer,
                                                          bool isPauseCheckpoint) {
    if (auto saved = saveCheckpoint(step, transformer, optimizer, isPauseCheckpoint); !saved) return saved;
    if (controller_) controller_->notifyCheckpointSaved(step, config_.outputDir / checkpointFolderName(step));
    return {};
}

// Expects prepareRun to have filled setup. Leaving the loop by any break still ends in finalSave,
// so a stopped run also writes its final weights; a returned error skips that.
base::Result<void> SimpleLoRATrainer::runLoop(Zedu2Transformer2DModel& transformer,
                                              const std::vector<CachedLatentEntry>& latents,
                                              const std::map<std::string, CachedEmbeddingEntry>& embeddings,
                                              RunSetup& setup) {
    const SimpleLoRAConfig& c = config_;
    resumable_adamw::ResumableAdamW& optimizer = *setup.optimizer;
    for (std::int64_t n = setup.startStep + 1; n <= c.maxSteps; ++n) {
        // The record keeps the finished steps: it moves to n with n's loss.
        currentStep_ = n;
        if (*shouldStop_) break;
        if (controller_) {
            // Tested before the ordinary stop, so when both are requested the loop ends without
            // writing a checkpoint.
            if (controller_->shouldForceStop()) {
                say("\n⛔ Force stop requested");
                break;
            }
            if (controller_->shouldStop()) {
                say("\n🛑 Stop requested, saving checkpoint...");
                if (auto saved = checkpointAndSignal(n, transformer, optimizer, false); !saved) return saved;
                break;
            }
            if (controller_->shouldPause()) {
                say("\n⏸️  Pause requested, saving checkpoint first...");
                if (auto saved = checkpointAndSignal(n, transformer, optimizer, true); !saved) return saved;
                say("   Checkpoint saved. You can safely quit or wait for resume.");
                // Blocks while the run is paused. A false result ends the loop and leaves the
                // pause checkpoint on disk; a true one deletes it below, where a failed deletion
                // is ignored because training can go on without it.
                if (!controller_->waitWhilePaused()) break;
                say("▶️  Resuming training, cleaning up pause checkpoint...");
                std::error_code ignored;
                std::filesystem::remove_all(c.outputDir / checkpointFolderName(n), ignored);
            }
        }
        // The pick depends on the seed, the step and the number of latents alone, so a resumed run
        // draws the same sample at step n as an uninterrupted one.
        const CachedLatentEntry& sample = latents[lora_training_step::sampleIndex(c.validationSeed, n, latents.size())];
        const auto key = findCaption(sample.filename, embeddings);
        if (!key) {
            say("Warning: No embedding for caption '" + std::filesystem::path(sample.filename).stem().string() +
                "', skipping");
            continue;
        }
        std::optional<mx::array> preservation;
        // Looked up by the key that findCaption returned, which is also how setUpDop files its
        // entries. A caption without an entry trains with the main loss alone.
        if (const auto found = preservationEmbeddings_.find(*key); found != preservationEmbeddings_.end())
            preservation = found->second.embedding;
        // With accumulation over 4 steps and a maximum of 10, updates fall on steps 4, 8 and 10.
        // The last step updates in any case, so that the gradients of steps 9 and 10 are not
        // dropped.
        const bool shouldUpdate = n % c.gradientAccumulationSteps == 0 || n == c.maxSteps;
        auto losses = trainStep(sample.latent, embeddings.at(*key).embedding, preservation, sample.controlLatent,
                                sample.width, sample.height, transformer, optimizer, accumulatedGrads_, shouldUpdate);
        if (!losses) return std::unexpected(losses.error());

        // Moved only after trainStep succeeded, and before logStep and updateState, which both
        // read this record.
        trainingState_->currentStep = n;
        trainingState_->recordLoss(losses->mainLoss, 100);
        trainingState_->totalTrainingTime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - setup.started).count();
        // The first step of the run is logged whatever the interval is, which gives an early sign
        // that training works.
        if (c.logEveryNSteps >= 1 && (n % c.logEveryNSteps == 0 || n == setup.startStep + 1))
            logStep(n, *losses, setup.startStep);
        if (progressCallback_) progressCallback_(n, c.maxSteps, losses->mainLoss);
        bool requested = false;
        if (controller_) {
            controller_->notifyStepCompleted(n, c.maxSteps, losses->mainLoss);
            controller_->updateState(*trainingState_);
            // Asked after the controller has received the step and the new state, and acted on in
            // this same step.
            requested = controller_->shouldCheckpoint();
        }
        if (every(n, c.saveEveryNSteps) || requested) {
            if (auto saved = checkpointAndSignal(n, transformer, optimizer, false); !saved) return saved;
            // Nested in the checkpoint branch because the images are made from the
            // lora.safetensors just saved there. With saving every 250 steps and validation every
            // 100, images therefore come at 500 and 1000, not at 100.
            if (!c.validationPrompts.empty() && (every(n, c.validationEveryNSteps) || requested)) {
                const auto folder = c.outputDir / checkpointFolderName(n);
                if (auto made = generateValidationImages(folder / "lora.safetensors", folder, n); !made) return made;
            }
        }
    }
    return finalSave(transformer);
}

// The weights are written before the analysis, so a failure while computing the statistics cannot
// cost the trained result.
base::Result<void> SimpleLoRATrainer::finalSave(const Zedu2Transformer2DModel& transformer) {
    const auto path = config_.outputDir / "lora_final.safetensors";
    if (auto saved = saveLoRAWeights(transformer, path); !saved) return saved;
    say("");
    say("Training complete!");
    say("Final weights saved to: " + path.string());
    const auto params = lora_targets::getLoRAParameters(transformer);
    // Reading a value with item() forces the computation, which can fail; capture hands such a
    // failure back as an error.
    auto analysis = mx::capture([&] {
        float sumOfMeans = 0.0f, largest = 0.0f;
        for (const auto& [name, p] : params) {
            const mx::array a = mx::abs(mx::astype(p, mx::float32));
            sumOfMeans += mx::mean(a).item<float>();
            largest = std::max(largest, mx::max(a).item<float>());
        }
        return std::pair{sumOfMeans, largest};
    });
    if (!analysis) return std::unexpected(analysis.error());
    // An average of per-tensor means, not weighted by size: tensors with means 0.2 and 0.4 give
    // 0.3 however large each one is. The test keeps an empty list from dividing by zero.
    const float mean = params.empty() ? 0.0f : analysis->first / static_cast<float>(params.size());
    say("");
    say("Weight Analysis:");
    say("  Mean |delta_W|: " + fixed("%.6f", mean));
    say("  Max |delta_W|: " + fixed("%.6f", analysis->second));
    say("  LoRA layers: " + std::to_string(params.size()));
    isRunning_ = false;
    return {};
}

}  // namespace simple_lora_trainer
