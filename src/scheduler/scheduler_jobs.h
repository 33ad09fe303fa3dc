#pragma once
// Work records that request threads queue for the inference thread and wait
// on: model loads, unloads and media jobs. Each lives on its requester's
// stack until the inference thread (or shutdown) marks it done.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "models/model_registry.h"
#include "scheduler/engine.h"

namespace scheduler {

struct LoadRequest {
    model_registry::LoadedModel* entry = nullptr;
    CpuState cpu;
    model_registry::Victims victims{};
    std::uint32_t victimCount = 0;

    std::mutex mutex;
    std::condition_variable cond;
    std::optional<std::string> errorText;
    bool done = false;
};

struct UnloadJob {
    model_registry::LoadedModel* entry = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};

struct MediaJob {
    model_registry::LoadedModel* entry = nullptr;
    std::function<void()> run;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    bool ran = false;
};

// Marks a job done and wakes its requester; the job must not be touched afterwards.
template <class Job>
void markJobDone(Job& job) {
    std::lock_guard lock(job.mutex);
    job.done = true;
    job.cond.notify_all();
}

template <class Job>
void waitJobDone(Job& job) {
    std::unique_lock lock(job.mutex);
    job.cond.wait(lock, [&] { return job.done; });
}

}  // namespace scheduler
