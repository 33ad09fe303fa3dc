#pragma once
// The resumable progress record of one LoRA training run, stored as
// training_state.json in every checkpoint folder, with the fingerprint of the
// run's settings and the search for an output folder's newest checkpoint.
//
// The file is one JSON object, pretty-printed with sorted keys: bestLoss,
// bestLossStep, checkpointSteps, configHash, currentEpoch, currentStep,
// lastCheckpointAt (only once set), loraAlpha, loraRank, modelType,
// optimizerStatePath (only once set), recentLosses, rngSeed, startedAt,
// totalEpochs, totalSteps, totalTrainingTime. Dates are UTC ISO 8601 with
// whole seconds ("2025-01-31T09:05:00Z"). A loss that is not finite is
// written as null and read back as +infinity (bestLoss) or NaN (a loss of
// the window), so a run stopped before its first loss still saves.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace training_state {

using Clock = std::chrono::system_clock;
using Date = std::chrono::time_point<Clock, std::chrono::seconds>;

struct TrainingState {
    std::int64_t currentStep = 0;
    std::int64_t totalSteps = 0;
    std::int64_t currentEpoch = 0;
    std::int64_t totalEpochs = 0;
    std::vector<float> recentLosses;  // oldest first
    float bestLoss;
    std::int64_t bestLossStep = 0;
    Date startedAt;
    std::optional<Date> lastCheckpointAt;
    double totalTrainingTime = 0.0;  // seconds
    std::uint64_t rngSeed = 0;
    std::string configHash;
    std::string modelType;
    std::int64_t loraRank = 0;
    float loraAlpha = 0.0f;
    std::optional<std::string> optimizerStatePath;
    std::vector<std::int64_t> checkpointSteps;  // in recording order

    // An empty window, best loss +infinity at step 0, started now.
    TrainingState(std::int64_t currentStep, std::int64_t totalSteps, std::int64_t currentEpoch,
                  std::int64_t totalEpochs, std::uint64_t rngSeed, std::string configHash, std::string modelType,
                  std::int64_t loraRank, float loraAlpha);

    // Appends the loss (dropping the oldest entry when the window already
    // held maxHistory); a loss strictly below bestLoss becomes the best, at
    // currentStep.
    void recordLoss(float loss, std::int64_t maxHistory);
    // The single-precision mean of the window; 0 when it is empty.
    float averageLoss() const;
    // totalTrainingTime / currentStep · (totalSteps − currentStep); 0 before
    // the first step.
    double estimatedTimeRemaining() const;
    // Appends the step and sets lastCheckpointAt to now.
    void recordCheckpoint(std::int64_t step);

    // Replaces the file through a temporary name. Error: "fileWriteError".
    base::Result<void> save(const std::filesystem::path& path) const;
    // Errors: "fileReadError", "decodingError" (not JSON, a required key
    // missing, a wrong type, a date not in the form above).
    static base::Result<TrainingState> load(const std::filesystem::path& path);

    // djb2 over "modelType|rank|alpha|learningRate|datasetPath" (floats in
    // their shortest form, "16.0", "0.0001", "1e-05"), 16 hex digits.
    static std::string hashConfig(const std::string& modelType, std::int64_t rank, float alpha, float learningRate,
                                  const std::string& datasetPath);

    // The entry of the folder named "checkpoint_…" whose text after the last
    // "_" (empty pieces dropped) is a decimal integer, that holds a
    // training_state.json, with the highest such step: (step, path of its
    // state file). None when nothing qualifies or the folder cannot be listed.
    static std::optional<std::pair<std::int64_t, std::filesystem::path>> findLatestCheckpoint(
        const std::filesystem::path& outputDirectory);

    bool operator==(const TrainingState&) const = default;
};

// "2025-01-31T09:05:00Z"; parsing takes exactly that form.
std::string isoDate(Date date);
std::optional<Date> parseIsoDate(const std::string& text);

}  // namespace training_state
