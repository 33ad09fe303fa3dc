/*
 * Turns each callback's arguments into a string and appends it to one list under a mutex. Readers
 * get a copy made under the same mutex, so a test can look at the events while a training thread
 * is still adding to them.
 */
#pragma once
// An observer of a training controller that writes every callback it gets
// as one short text ("status:paused", "resumed:3", "step:1/12", …).
#include <mutex>
#include <string>
#include <vector>

#include "core/training_controller.h"

namespace pictrel_test {

class ObserverRecorder : public training_controller::TrainingObserver {
public:
    void trainingStatusChanged(training_controller::TrainingStatus s) override {
        add("status:" + std::string(s.rawValue()));
    }
    // The loss is dropped, so expected texts hold no measured number.
    void trainingStepCompleted(std::int64_t step, std::int64_t total, float) override {
        add("step:" + std::to_string(step) + "/" + std::to_string(total));
    }
    // Only the last path component is kept, which leaves the test's temporary folder out of the
    // text.
    void trainingCheckpointSaved(std::int64_t step, const std::filesystem::path& path) override {
        add("checkpoint:" + std::to_string(step) + ":" + path.filename().string());
    }
    void trainingFinished(bool success, const std::string& message) override {
        add(std::string(success ? "finished:ok:" : "finished:failed:") + message);
    }
    void trainingPaused(std::int64_t step) override { add("paused:" + std::to_string(step)); }
    void trainingResumed(std::int64_t step) override { add("resumed:" + std::to_string(step)); }

    std::vector<std::string> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    // The events that start with `prefix`.
    std::vector<std::string> only(const std::string& prefix) const {
        // Filters the copy from events(), which locks by itself; holding lock_ here too would
        // deadlock, as std::mutex is not recursive.
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.starts_with(prefix)) out.push_back(e);
        return out;
    }

private:
    void add(std::string e) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

}  // namespace pictrel_test
