#pragma once
// Work records that request threads queue for the inference thread and wait
// on: model loads, unloads, media jobs and vision jobs. Each lives on its requester's
// stack until the inference thread (or shutdown) marks it done.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "chat/message.h"
#include "models/model_registry.h"
#include "mx/array.h"
#include "scheduler/engine.h"

namespace scheduler {

struct LoadRequest {
    model_registry::LoadedModel* entry = nullptr;
    CpuState cpu;
    model_registry::Victims victims{};
    std::uint32_t victimCount = 0;

    std::mutex mutex;
    std::condition_variable cond;
    std::optional<base::Error> error;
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
    std::optional<std::string> failure;  // what the run threw, if it threw
};

// The images and audio clips of one request, encoded by the model's engine
// into one feature array (images first, in order, then the clips, joined along
// the token axis). The media stay the requester's, who waits until done.
struct VisionJob {
    model_registry::LoadedModel* entry = nullptr;
    std::span<const chat::ImageData> images;
    std::span<const chat::AudioData> audio;
    bool queued = false;  // the requester's: the scheduler took the job

    std::mutex mutex;
    std::condition_variable cond;
    mx::array features;               // [1, tokens, width], evaluated
    std::uint64_t imageTokens = 0;    // feature rows of the images
    std::uint64_t audioTokens = 0;    // feature rows of the clips
    std::optional<std::string> errorText;
    bool done = false;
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
