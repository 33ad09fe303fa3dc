#pragma once
// The controller of one LoRA training run writing into one output folder.
// Pause, resume, stop, force-stop and checkpoint requests arrive as calls in
// this process (in-memory flags) or as empty marker files in the output
// folder (".pause", ".stop", ".checkpoint") made by another process; the
// trainer polls them around every step and reports its progress here, and
// the controller fans that out to weakly held observers.
//
// One lock guards the status, the latest progress record, the flags and the
// observer list; observers are called after it is released, on the calling
// thread, so a callback may call back into the controller.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/training_state.h"

namespace training_controller {

class TrainingStatus {
public:
    enum Case : std::uint8_t { idle, running, paused, checkpointing, completed, failed, cancelled };
    constexpr TrainingStatus(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }
    // Exact, case-sensitive.
    static std::optional<TrainingStatus> fromRawValue(std::string_view raw);
    std::string_view rawValue() const;

private:
    Case value_;
};

// Every callback does nothing unless overridden.
class TrainingObserver {
public:
    virtual ~TrainingObserver() = default;
    virtual void trainingStatusChanged(TrainingStatus) {}
    virtual void trainingStepCompleted(std::int64_t /*step*/, std::int64_t /*totalSteps*/, float /*loss*/) {}
    virtual void trainingCheckpointSaved(std::int64_t /*step*/, const std::filesystem::path& /*path*/) {}
    virtual void trainingValidationCompleted(std::int64_t /*step*/, const std::vector<std::filesystem::path>&) {}
    virtual void trainingFinished(bool /*success*/, const std::string& /*message*/) {}
    virtual void trainingPaused(std::int64_t /*atStep*/) {}
    virtual void trainingResumed(std::int64_t /*atStep*/) {}
};

class TrainingController final {
public:
    explicit TrainingController(std::filesystem::path outputDirectory);

    TrainingStatus status() const;
    std::optional<training_state::TrainingState> state() const;
    const std::filesystem::path& outputDirectory() const { return outputDirectory_; }

    // Sets the flag and makes ".pause"; observers hear `paused` while the
    // status stays as it is until the trainer waits.
    void requestPause();
    // Clears the flag and deletes ".pause"; when paused, back to running
    // and observers hear trainingResumed at the recorded step.
    void resume();
    // Sets the flag and makes ".stop".
    void requestStop();
    // Both stop flags; no file.
    void forceStop();
    void requestCheckpoint();

    bool shouldPause() const;
    bool shouldStop() const;
    bool shouldForceStop() const;
    // Consumes the in-process request first, then a ".checkpoint" file
    // (deleted, with a console line): one request, one true.
    bool shouldCheckpoint();
    // Blocks in 0.5 s polls while a pause is pending (the flag and the
    // file both count). True: go on training; false: a stop came meanwhile
    // (the status then stays paused).
    bool waitWhilePaused();

    void updateState(const training_state::TrainingState& state);
    void setStatus(TrainingStatus status);
    void notifyStepCompleted(std::int64_t step, std::int64_t totalSteps, float loss);
    void notifyCheckpointSaved(std::int64_t step, const std::filesystem::path& path);
    void notifyValidationCompleted(std::int64_t step, const std::vector<std::filesystem::path>& images);
    // completed or failed, observers, then ".pause" and ".stop" deleted.
    void notifyFinished(bool success, const std::string& message);

    // Dead entries are purged first; the same observer twice is called twice.
    void addObserver(const std::shared_ptr<TrainingObserver>& observer);
    void removeObserver(const TrainingObserver* observer);

    // Marker-file operations for another process or before a run.
    // A marker that cannot be made (no folder, a file in the way, no write
    // access) is the file system's error, and nothing is printed.
    static base::Result<void> pauseTraining(const std::filesystem::path& outputDir);
    // Error: the file system's, when ".pause" exists and cannot be deleted.
    static base::Result<void> resumeTraining(const std::filesystem::path& outputDir);
    static bool isPaused(const std::filesystem::path& outputDir);
    static base::Result<void> stopTraining(const std::filesystem::path& outputDir);
    // Deletes a stale ".pause" and ".stop" (never ".checkpoint").
    static void cleanupControlFiles(const std::filesystem::path& outputDir);

private:
    std::vector<std::shared_ptr<TrainingObserver>> liveObservers() const;
    bool pausePendingLocked() const;
    bool stopPendingLocked() const;
    std::int64_t stepLocked() const;

    mutable std::mutex lock_;
    TrainingStatus status_ = TrainingStatus::idle;
    std::optional<training_state::TrainingState> state_;
    const std::filesystem::path outputDirectory_;
    std::vector<std::weak_ptr<TrainingObserver>> observers_;
    bool pauseRequested_ = false;
    bool stopRequested_ = false;
    bool forceStopRequested_ = false;
    bool checkpointRequested_ = false;
};

}  // namespace training_controller
