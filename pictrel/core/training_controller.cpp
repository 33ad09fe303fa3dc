/*
 * Lets other threads and other processes steer a training run. Requests arrive as flags set
 * through the methods or as marker files in the output directory, and the training loop polls for
 * them. One lock guards the flags, status, state and observer list; it is released before
 * observers are called, so a callback can use the controller without meeting a lock its own thread
 * holds. The static functions work on the marker files alone and need no controller.
 */
#include "core/training_controller.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

namespace training_controller {
namespace {

namespace fs = std::filesystem;

// The order must match the enumerators of Case, because both conversions use the position as the
// value: "paused" at index 2 becomes Case 2 and back.
constexpr std::array<std::string_view, 7> kRaw{"idle",      "running", "paused",   "checkpointing",
                                               "completed", "failed",  "cancelled"};

fs::path pauseFile(const fs::path& dir) { return dir / ".pause"; }
fs::path stopFile(const fs::path& dir) { return dir / ".stop"; }
fs::path checkpointFile(const fs::path& dir) { return dir / ".checkpoint"; }

// An empty file; a failure (no folder, say) is silent.
void touch(const fs::path& path) { std::ofstream(path, std::ios::binary | std::ios::trunc); }

// An empty marker file, replacing one that is there; the failure names it
// with the system's reason.
base::Result<void> makeMarker(const fs::path& path) {
    // Cleared first so that a leftover value from an earlier call is not reported as the reason
    // for this one.
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) return {};
    // Read before the message is built, since the string work could overwrite errno.
    const int reason = errno;
    return std::unexpected(base::Error{"fileSystemError", "Cannot create " + path.string() + ": " +
                                                              std::error_code(reason, std::generic_category()).message()});
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Flushed per line so that progress shows at once even when stdout is a pipe or a file.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

std::optional<TrainingStatus> TrainingStatus::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kRaw.size(); ++i)
        if (kRaw[i] == raw) return TrainingStatus(static_cast<Case>(i));
    return std::nullopt;
}

std::string_view TrainingStatus::rawValue() const { return kRaw[value_]; }

TrainingController::TrainingController(fs::path outputDirectory) : outputDirectory_(std::move(outputDirectory)) {}

TrainingStatus TrainingController::status() const {
    std::lock_guard guard(lock_);
    return status_;
}

std::optional<training_state::TrainingState> TrainingController::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

// Turns the weak references into owning ones under the lock. The caller's copy keeps each observer
// alive through its callback, and one removed after the copy was made may still receive that call.
std::vector<std::shared_ptr<TrainingObserver>> TrainingController::liveObservers() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<TrainingObserver>> live;
    for (const auto& weak : observers_)
        if (auto strong = weak.lock()) live.push_back(std::move(strong));
    return live;
}

// The caller must hold lock_. Flag and file count equally, so a request is withdrawn only when
// both are gone.
bool TrainingController::pausePendingLocked() const { return pauseRequested_ || present(pauseFile(outputDirectory_)); }
bool TrainingController::stopPendingLocked() const { return stopRequested_ || present(stopFile(outputDirectory_)); }
std::int64_t TrainingController::stepLocked() const { return state_ ? state_->currentStep : 0; }

// Only records the request; status_ turns to paused when the loop reaches waitWhilePaused.
void TrainingController::requestPause() {
    {
        std::lock_guard guard(lock_);
        pauseRequested_ = true;
        touch(pauseFile(outputDirectory_));
    }
    for (const auto& o : liveObservers()) o->trainingStatusChanged(TrainingStatus::paused);
}

void TrainingController::resume() {
    std::int64_t step;
    {
        std::lock_guard guard(lock_);
        pauseRequested_ = false;
        removeQuietly(pauseFile(outputDirectory_));
        // A pause that has not taken effect yet is withdrawn above without telling observers, as
        // nothing was paused.
        if (status_ != TrainingStatus::paused) return;
        status_ = TrainingStatus::running;
        step = stepLocked();
    }
    for (const auto& o : liveObservers()) o->trainingResumed(step);
}

void TrainingController::requestStop() {
    std::lock_guard guard(lock_);
    stopRequested_ = true;
    touch(stopFile(outputDirectory_));
}

void TrainingController::forceStop() {
    std::lock_guard guard(lock_);
    forceStopRequested_ = true;
    // Set as well so that code polling only shouldStop, including the wait in waitWhilePaused,
    // ends too. No marker file is written.
    stopRequested_ = true;
}

void TrainingController::requestCheckpoint() {
    std::lock_guard guard(lock_);
    checkpointRequested_ = true;
}

bool TrainingController::shouldPause() const {
    std::lock_guard guard(lock_);
    return pausePendingLocked();
}

bool TrainingController::shouldStop() const {
    std::lock_guard guard(lock_);
    return stopPendingLocked();
}

bool TrainingController::shouldForceStop() const {
    std::lock_guard guard(lock_);
    return forceStopRequested_;
}

// Consumes the request it reports, so ask once per decision and act on true. A flag and a file
// pending together yield true on two successive calls, the flag first.
bool TrainingController::shouldCheckpoint() {
    std::lock_guard guard(lock_);
    if (checkpointRequested_) {
        checkpointRequested_ = false;
        return true;
    }
    const fs::path file = checkpointFile(outputDirectory_);
    if (!present(file)) return false;
    removeQuietly(file);
    say("📸 Checkpoint requested via .checkpoint file");
    return true;
}

// Blocks the calling thread while a pause is pending and returns false when a stop ends the wait,
// true when training may go on. Each poll takes the lock only briefly, so other threads can still
// call resume or requestStop; a deleted marker is noticed within about half a second.
bool TrainingController::waitWhilePaused() {
    if (!shouldPause()) return true;
    std::int64_t step;
    {
        std::lock_guard guard(lock_);
        status_ = TrainingStatus::paused;
        step = stepLocked();
    }
    for (const auto& o : liveObservers()) o->trainingPaused(step);
    say("⏸️  Training paused at step " + std::to_string(step));
    say("   To resume: delete '" + pauseFile(outputDirectory_).string() + "' or call resume()");
    while (shouldPause() && !shouldStop()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Asked again after the loop because a stop may arrive together with the resume; the stop
    // wins, and the status stays paused for the caller to change.
    if (shouldStop()) return false;
    {
        std::lock_guard guard(lock_);
        status_ = TrainingStatus::running;
    }
    for (const auto& o : liveObservers()) o->trainingResumed(step);
    say("▶️  Training resumed");
    return true;
}

// The step in pause and resume notices comes from here, and is 0 until the first call.
void TrainingController::updateState(const training_state::TrainingState& state) {
    std::lock_guard guard(lock_);
    state_ = state;
}

void TrainingController::setStatus(TrainingStatus status) {
    {
        std::lock_guard guard(lock_);
        // Stored before observers hear of it, so a callback that reads status() does not see the
        // old value.
        status_ = status;
    }
    for (const auto& o : liveObservers()) o->trainingStatusChanged(status);
}

void TrainingController::notifyStepCompleted(std::int64_t step, std::int64_t totalSteps, float loss) {
    for (const auto& o : liveObservers()) o->trainingStepCompleted(step, totalSteps, loss);
}

void TrainingController::notifyCheckpointSaved(std::int64_t step, const fs::path& path) {
    for (const auto& o : liveObservers()) o->trainingCheckpointSaved(step, path);
}

void TrainingController::notifyValidationCompleted(std::int64_t step, const std::vector<fs::path>& images) {
    for (const auto& o : liveObservers()) o->trainingValidationCompleted(step, images);
}

// Observers get the status change first, then the finish. The markers go last, so a pause or stop
// meant for this run does not carry over to the next one in the same folder.
void TrainingController::notifyFinished(bool success, const std::string& message) {
    setStatus(success ? TrainingStatus::completed : TrainingStatus::failed);
    for (const auto& o : liveObservers()) o->trainingFinished(success, message);
    removeQuietly(pauseFile(outputDirectory_));
    removeQuietly(stopFile(outputDirectory_));
}

// Expired entries are dropped here, which keeps the list from growing as observers come and go. An
// observer added twice is called twice.
void TrainingController::addObserver(const std::shared_ptr<TrainingObserver>& observer) {
    std::lock_guard guard(lock_);
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(observer);
}

// Drops every entry of the observer and, in passing, expired ones; the pointer is only compared,
// not dereferenced.
void TrainingController::removeObserver(const TrainingObserver* observer) {
    std::lock_guard guard(lock_);
    std::erase_if(observers_, [&](const auto& weak) {
        const auto strong = weak.lock();
        return !strong || strong.get() == observer;
    });
}

base::Result<void> TrainingController::pauseTraining(const fs::path& outputDir) {
    if (auto made = makeMarker(pauseFile(outputDir)); !made) return made;
    say("Created pause signal: " + pauseFile(outputDir).string());
    say("Training will pause after the current step completes.");
    return {};
}

base::Result<void> TrainingController::resumeTraining(const fs::path& outputDir) {
    const fs::path file = pauseFile(outputDir);
    if (!present(file)) {
        say("Training is not paused (no .pause file found).");
        return {};
    }
    std::error_code ec;
    // remove returns false without an error when the file vanished after the check above; that
    // case gets the "cannot delete" text instead of a system message.
    if (!fs::remove(file, ec) || ec)
        return std::unexpected(base::Error{"fileSystemError", ec ? ec.message() : "cannot delete " + file.string()});
    say("Removed pause signal. Training will resume.");
    return {};
}

bool TrainingController::isPaused(const fs::path& outputDir) { return present(pauseFile(outputDir)); }

base::Result<void> TrainingController::stopTraining(const fs::path& outputDir) {
    if (auto made = makeMarker(stopFile(outputDir)); !made) return made;
    say("Created stop signal: " + stopFile(outputDir).string());
    say("Training will stop after the current step and save a checkpoint.");
    return {};
}

void TrainingController::cleanupControlFiles(const fs::path& outputDir) {
    std::string cleaned;
    for (const char* name : {".pause", ".stop"}) {
        if (!present(outputDir / name)) continue;
        removeQuietly(outputDir / name);
        cleaned += (cleaned.empty() ? "" : ", ") + std::string(name);
    }
    if (!cleaned.empty()) say("🧹 Cleaned up control files from previous run: " + cleaned);
}

}  // namespace training_controller
