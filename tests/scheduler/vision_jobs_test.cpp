// Vision jobs on the inference thread: the engine encodes each job's media
// between iterations, a model whose engine has no encoder gets
// "VisionEncoderNotLoaded", and a job still queued when the scheduler stops
// ends with "Shutdown".
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "models/model.h"
#include "models/model_registry.h"
#include "mx/ops.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_jobs.h"

namespace vision_jobs_test {

using namespace std::chrono_literals;

// Encodes every image as one feature row per pixel row; with `gated` the
// first job waits until the gate opens (and says when it has started).
class MediaEngine : public scheduler::Engine {
public:
    bool accepts(const std::string&) const override { return true; }
    base::Result<scheduler::CpuState> preload(const std::string&, std::uint32_t) override {
        scheduler::CpuState cpu;
        cpu.config = std::make_shared<model::ModelConfig>();
        return cpu;
    }
    base::Result<std::uint64_t> load(model_registry::LoadedModel& entry, const scheduler::CpuState& cpu, bool) override {
        scheduler::adoptCpuState(entry, cpu);
        return 1;
    }
    base::Result<std::unique_ptr<scheduler::TokenStream>> startStream(model_registry::LoadedModel&,
                                                                      const scheduler::StreamRequest&) override {
        return base::fail("Unused");
    }
    base::Result<void> encodeMedia(model_registry::LoadedModel&, scheduler::VisionJob& job) override {
        if (gated && !started.exchange(true)) {
            startedPromise.set_value();
            gate.wait();
        }
        if (job.images.empty()) return base::fail("EmptyImages");
        int rows = 0;
        for (const chat::ImageData& image : job.images) rows += static_cast<int>(image.height);
        job.features = mx::zeros({1, rows, 4}, mx::float32);
        job.imageTokens = static_cast<std::uint64_t>(rows);
        return {};
    }

    bool gated = false;
    std::atomic<bool> started{false};
    std::promise<void> startedPromise;
    std::shared_future<void> gate;
};

// An engine without an encoder (the interface's default).
class TextEngine : public MediaEngine {
public:
    base::Result<void> encodeMedia(model_registry::LoadedModel& entry, scheduler::VisionJob& job) override {
        return Engine::encodeMedia(entry, job);
    }
};

class VisionJobs : public ::testing::Test {
protected:
    void start(std::shared_ptr<scheduler::Engine> engine) {
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 4, 0));
        {
            std::lock_guard lock(registry_->mutex);
            ASSERT_TRUE(registry_->registerStubWithArch("m", "/nonexistent/m", std::nullopt, "gemma3").has_value());
        }
        scheduler::Config config;
        config.registry = registry_.get();
        config.engines = {std::move(engine)};
        config.skipMemPreflight = true;
        scheduler_ = std::make_unique<scheduler::Scheduler>(config);
        ASSERT_TRUE(scheduler_->start({}).has_value());
        auto entry = scheduler_->ensureLoaded("m");
        ASSERT_TRUE(entry.has_value());
        entry_ = *entry;
    }
    void TearDown() override {
        if (entry_) scheduler::Scheduler::release(*registry_, entry_);
        scheduler_.reset();
    }

    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::unique_ptr<scheduler::Scheduler> scheduler_;
    model_registry::LoadedModel* entry_ = nullptr;
};

TEST_F(VisionJobs, TwoImagesGiveOneArrayWithTheirRowsSummed) {
    start(std::make_shared<MediaEngine>());
    std::vector<chat::ImageData> images(2);
    images[0].height = 3;
    images[1].height = 5;
    scheduler::VisionJob job;
    job.entry = entry_;
    job.images = images;
    scheduler_->runVisionJob(job);
    ASSERT_FALSE(job.errorText) << *job.errorText;
    EXPECT_EQ(job.imageTokens, 8u);
    EXPECT_EQ(job.features.shape(1), 8);

    scheduler::VisionJob empty;
    empty.entry = entry_;
    scheduler_->runVisionJob(empty);
    EXPECT_EQ(empty.errorText, "EmptyImages");
    EXPECT_FALSE(empty.features.valid());
}

TEST_F(VisionJobs, AModelWithoutEncoderAnswersVisionEncoderNotLoaded) {
    start(std::make_shared<TextEngine>());
    std::vector<chat::ImageData> images(1);
    scheduler::VisionJob job;
    job.entry = entry_;
    job.images = images;
    scheduler_->runVisionJob(job);
    EXPECT_EQ(job.errorText, "VisionEncoderNotLoaded");
}

TEST_F(VisionJobs, AJobQueuedAtShutdownEndsWithShutdown) {
    auto engine = std::make_shared<MediaEngine>();
    engine->gated = true;
    std::promise<void> open;
    engine->gate = open.get_future().share();
    auto running = engine->startedPromise.get_future();
    start(engine);
    std::vector<chat::ImageData> images(1);
    images[0].height = 2;

    scheduler::VisionJob first, queued, late;
    for (scheduler::VisionJob* job : {&first, &queued, &late}) {
        job->entry = entry_;
        job->images = images;
    }
    std::thread firstRequester([&] { scheduler_->runVisionJob(first); });
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    // The inference thread is inside the first job: the second one waits in the queue.
    // (Should the stop come first, the job is refused with the same text.)
    std::thread queuedRequester([&] { scheduler_->runVisionJob(queued); });
    std::this_thread::sleep_for(50ms);
    scheduler::Scheduler::release(*registry_, entry_);
    entry_ = nullptr;
    std::thread stopper([&] { scheduler_->deinit(); });
    while (!scheduler_->shuttingDown()) std::this_thread::sleep_for(1ms);
    open.set_value();
    stopper.join();
    firstRequester.join();
    queuedRequester.join();

    EXPECT_FALSE(first.errorText);
    EXPECT_EQ(first.imageTokens, 2u);
    EXPECT_EQ(queued.errorText, "Shutdown");
    EXPECT_FALSE(queued.features.valid());
    // After the stop a new job is refused the same way, without waiting.
    scheduler_->runVisionJob(late);
    EXPECT_EQ(late.errorText, "Shutdown");
}

}  // namespace vision_jobs_test
