// A whole training run on the tiny transformer: the fresh run's report,
// log lines, checkpoints and final file; nothing to train at the target;
// pause, stop and force stop through the controller on a test thread;
// DOP set-up; the input errors and the skipped caption.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/training_controller.h"
#include "lora_run_rig.h"
#include "training_observer_recorder.h"

namespace lora_training_run_test {

namespace fs = std::filesystem;
using namespace pictrel_test;
using training_controller::TrainingController;

// Runs the trainer end to end on small cached data and judges it by what it leaves behind: its
// result, the printed lines, the observer's events and the files in a temporary folder. Most tests
// call runTrainer and wait for it. Those that pause or stop a run put it on a second thread and
// act from the progress callback, which runs there after a finished step, while the test thread
// watches for marker files. A pause asked for after step n is handled at the top of step n + 1,
// which is why its checkpoint carries the later number.
TEST(LoRATrainingRun, AFreshRunReportsLogsSavesAndEndsWithTheFinalFile) {
    fixtures::TempDir out;
    const RunData data;
    auto controller = std::make_shared<TrainingController>(out.path());
    auto observer = std::make_shared<ObserverRecorder>();
    controller->addObserver(observer);
    SimpleLoRATrainer trainer(runSettings(out.path()), zedu2_config::Zedu2Model::klein4B, controller);
    std::vector<std::int64_t> progress;
    trainer.setProgressCallback([&](std::int64_t step, std::int64_t total, float) {
        EXPECT_EQ(total, 12);
        progress.push_back(step);
    });
    const auto run = runTrainer(trainer, data);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_TRUE(printedLine(run, "  Cached 2 resolutions"));
    EXPECT_TRUE(printedLine(run, "  Rank: 4, Alpha: 8.0"));
    EXPECT_TRUE(printedLine(run, "  DOP: DISABLED"));
    EXPECT_TRUE(printedLine(run, "  Unique captions: 2"));
    const auto logged = printedStarting(run, "Step ");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_TRUE(logged[0].starts_with("Step 1/12 | Loss: "));
    // The first report comes without an ETA. It is also extra to the period of 5, which alone
    // would give only steps 5 and 10.
    EXPECT_EQ(logged[0].find("ETA"), std::string::npos);
    EXPECT_TRUE(logged[1].starts_with("Step 5/12 | Loss: "));
    EXPECT_TRUE(logged[2].starts_with("Step 10/12 | Loss: "));
    // The history grows with the logged steps, not with the trained ones: 3 entries for 12 steps.
    // The checkpoint's recentLosses below holds all 12.
    EXPECT_EQ(trainer.lossHistory().size(), 3u);
    EXPECT_TRUE(fs::is_regular_file(out / "learning_curve.svg"));
    EXPECT_TRUE(fs::is_regular_file(out / "learning_curve.png"));
    for (const char* name : {"checkpoint_000004", "checkpoint_000008", "checkpoint_000012"})
        EXPECT_TRUE(fs::is_regular_file(out / name / "training_state.json")) << name;
    EXPECT_FALSE(fs::exists(out / "checkpoint_000005"));
    EXPECT_TRUE(fs::is_regular_file(out / "lora_final.safetensors"));
    EXPECT_TRUE(printedLine(run, "  LoRA layers: 56"));
    EXPECT_TRUE(printedLine(run, "Final weights saved to: " + (out / "lora_final.safetensors").string()));
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(observer->only("checkpoint:"),
              (std::vector<std::string>{"checkpoint:4:checkpoint_000004", "checkpoint:8:checkpoint_000008",
                                        "checkpoint:12:checkpoint_000012"}));
    EXPECT_EQ(observer->only("step:").size(), 12u);
    EXPECT_FALSE(trainer.running());
    const auto state = training_state::TrainingState::load(out / "checkpoint_000012" / "training_state.json");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->currentStep, 12);
    EXPECT_EQ(state->recentLosses.size(), 12u);
    EXPECT_EQ(state->checkpointSteps, (std::vector<std::int64_t>{4, 8, 12}));

    // At the target: nothing to train, success told, no final file.
    fs::remove(out / "lora_final.safetensors");
    SimpleLoRATrainer again(runSettings(out.path()), zedu2_config::Zedu2Model::klein4B, controller);
    // 12 is the number of steps already done, equal to the configured target, so no step is left.
    const auto done = runTrainer(again, data, 12);
    ASSERT_TRUE(done.result.has_value()) << done.result.error().text();
    const std::string message = "Nothing to train: resume step 12 already at the target 12.";
    EXPECT_TRUE(printedLine(done, message));
    EXPECT_TRUE(printedLine(done, "RESUMING from step 12"));
    EXPECT_TRUE(printedLine(done, "  Loaded from: lora.safetensors"));
    // The observer has been attached to the shared controller since the first run, yet this is the
    // one finished event it holds.
    EXPECT_EQ(observer->only("finished:"), std::vector<std::string>{"finished:ok:" + message});
    EXPECT_FALSE(fs::exists(out / "lora_final.safetensors"));
}

TEST(LoRATrainingRun, ImageToImageSamplesAreReportedAndKeepTheStepEager) {
    fixtures::TempDir out;
    auto settings = runSettings(out.path());
    settings.maxSteps = 1;
    settings.controlDropout = 0.15f;
    // Asks for compilation although the run cannot have it. The request must be turned down with a
    // line in the log, not fail the run.
    settings.compileTraining = true;
    settings.gradientAccumulationSteps = 3;
    RunData data;
    // Only one of the two samples gets a control latent, which gives the 1/2 in the report. One is
    // enough to turn on the reference IDs for the run.
    data.latents[0].controlLatent = seeded({32, 16, 16}, 8);
    SimpleLoRATrainer trainer(settings, zedu2_config::Zedu2Model::klein4B);
    const auto run = runTrainer(trainer, data);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    for (const char* line : {"  I2I samples: 1/2", "  Control dropout: 15%", "  Cached 2 resolutions (with I2I reference IDs)",
                             "  Gradient accumulation: 3 steps (effective batch = 3)",
                             "  Compiled training step: DISABLED (incompatible with gradient checkpointing, DOP, I2I, "
                             "or accumulation)"})
        EXPECT_TRUE(printedLine(run, line)) << line;
    // The cache is keyed by picture size written as text. Its reference part is optional and is
    // filled only when the run has image-to-image samples.
    EXPECT_TRUE(trainer.positionIdCache().at("128x64").refImgIds.has_value());
}

TEST(LoRATrainingRun, PeriodsBelowOneSwitchSavingLoggingAndValidationOff) {
    fixtures::TempDir out;
    auto settings = runSettings(out.path());
    settings.maxSteps = 3;
    // Values below one mean off, zero as well as negative. A period used as a divisor without this
    // rule would divide by zero.
    settings.saveEveryNSteps = 0;
    settings.logEveryNSteps = 0;
    settings.validationEveryNSteps = -1;
    SimpleLoRATrainer trainer(settings, zedu2_config::Zedu2Model::klein4B);
    const auto run = runTrainer(trainer, RunData{});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    // Switching logging off also drops the report of step 1, which otherwise comes regardless of
    // the period.
    EXPECT_TRUE(printedStarting(run, "Step ").empty());
    EXPECT_TRUE(trainer.lossHistory().empty());
    for (const auto& e : fs::directory_iterator(out.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("checkpoint_")) << e.path();
    // The final file does not depend on the save period, so a run without checkpoints still leaves
    // its result.
    EXPECT_TRUE(fs::is_regular_file(out / "lora_final.safetensors"));
}

// Runs the trainer on a thread; `atStep` runs on it after that step.
struct Threaded {
    // The callback is set before the thread starts, so even a request after step 1 cannot be
    // missed. It holds its own copies of atStep and action because the parameters end with the
    // constructor. Both lambdas keep this, so the object has to stay where it was built.
    Threaded(const fs::path& out, std::int64_t atStep, std::function<void(TrainingController&)> action,
             simple_lora_config::SimpleLoRAConfig settings)
        : controller(std::make_shared<TrainingController>(out)),
          trainer(std::move(settings), zedu2_config::Zedu2Model::klein4B, controller) {
        trainer.setProgressCallback([this, atStep, action](std::int64_t step, std::int64_t, float) {
            if (step == atStep) action(*controller);
        });
        running = std::async(std::launch::async, [this] { return runTrainer(trainer, data); });
    }
    // The member order matters. Data, controller and trainer are built before the thread that uses
    // them starts.
    RunData data;
    std::shared_ptr<TrainingController> controller;
    SimpleLoRATrainer trainer;
    // Last, so destroyed first. A future from std::async waits in its destructor for the thread to
    // end, which keeps the trainer and its data alive until then, even when a test returns early.
    std::future<RunOutcome> running;
};

void waitFor(const fs::path& file) {
    // Polls for up to 600 * 10 ms, about 6 seconds, and leaves as soon as the file is there. The
    // check after the loop tells a timeout from success.
    for (int i = 0; i < 600 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(file)) << file;
}

TEST(LoRATrainingRun, APauseSavesACheckpointThatGoesWhenTheRunResumes) {
    fixtures::TempDir out;
    auto settings = runSettings(out.path());
    settings.maxSteps = 8;
    // Pauses through the file in the output folder, as another process would, rather than through
    // the controller object. The request made after step 4 is met at the top of step 5, hence
    // checkpoint_000005 below.
    Threaded t(out.path(), 4, [](TrainingController& c) { TrainingController::pauseTraining(c.outputDirectory()); },
               settings);
    const fs::path pauseCheckpoint = out / "checkpoint_000005";
    waitFor(pauseCheckpoint / ".pause_checkpoint");
    // The marker file and the status are separate signals. Waiting for both makes sure that the
    // run is really held before its checkpoint is read.
    while (t.controller->status() != training_controller::TrainingStatus::paused)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto held = training_state::TrainingState::load(pauseCheckpoint / "training_state.json");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->currentStep, 4);  // the steps finished before the pause
    // Deleting the file is what resumes the run. It has to come after the load above, because
    // resuming deletes the pause checkpoint.
    fs::remove(out / ".pause");
    // Waits for the thread to finish, so the files below are read only after the run has ended.
    const auto run = t.running.get();
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_TRUE(printedLine(run, "⏸️  Pause requested, saving checkpoint first..."));
    EXPECT_TRUE(printedLine(run, "▶️  Resuming training, cleaning up pause checkpoint..."));
    EXPECT_FALSE(fs::exists(pauseCheckpoint));
    const auto state = training_state::TrainingState::load(out / "checkpoint_000008" / "training_state.json");
    ASSERT_TRUE(state.has_value());
    // Four losses from before the pause and four after it. A step skipped or trained twice around
    // the pause would change the count.
    EXPECT_EQ(state->recentLosses.size(), 8u);  // step 5 was trained after the pause
    EXPECT_FALSE(fs::exists(out / "checkpoint_000008" / ".pause_checkpoint"));
}

TEST(LoRATrainingRun, AStopDuringAPauseKeepsItsCheckpointAndAForceStopWritesNone) {
    {
        fixtures::TempDir out;
        // Pauses through the controller this time, after step 2, so the checkpoint is numbered 3.
        Threaded t(out.path(), 2, [](TrainingController& c) { c.requestPause(); }, runSettings(out.path()));
        waitFor(out / "checkpoint_000003" / ".pause_checkpoint");
        // Stops while the run is held. The pause has to give way to the stop, or get() below would
        // wait forever.
        t.controller->requestStop();
        const auto run = t.running.get();
        ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
        // Only resuming cleans up a pause checkpoint. After a stop it stays as the saved state to
        // go on from.
        EXPECT_TRUE(fs::exists(out / "checkpoint_000003" / ".pause_checkpoint"));
        EXPECT_TRUE(fs::is_regular_file(out / "lora_final.safetensors"));
        EXPECT_TRUE(printedLine(run, "  LoRA layers: 56"));
    }
    {
        fixtures::TempDir out;
        // Forced after step 2, before the first periodic save at step 4, so any checkpoint found
        // below could only come from the stop itself. The final file is still written.
        Threaded t(out.path(), 2, [](TrainingController& c) { c.forceStop(); }, runSettings(out.path()));
        const auto run = t.running.get();
        ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
        EXPECT_TRUE(printedLine(run, "⛔ Force stop requested"));
        EXPECT_TRUE(fs::is_regular_file(out / "lora_final.safetensors"));
        for (const auto& e : fs::directory_iterator(out.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("checkpoint_")) << e.path();
    }
    {
        // A checkpoint asked for through the file (made by the progress
        // callback, just before the controller is asked): one extra checkpoint.
        fixtures::TempDir out;
        Threaded t(out.path(), 1, [](TrainingController& c) { fixtures::writeFile(c.outputDirectory() / ".checkpoint", ""); },
                   runSettings(out.path()));
        const auto run = t.running.get();
        ASSERT_TRUE(run.result.has_value());
        EXPECT_TRUE(printedLine(run, "📸 Checkpoint requested via .checkpoint file"));
        // The file is picked up within the step that created it, so the number is 1 and not 2.
        // That checkpoint_000002 is absent shows that the request is served once and does not
        // linger into the next step.
        EXPECT_TRUE(fs::exists(out / "checkpoint_000001"));
        EXPECT_FALSE(fs::exists(out / "checkpoint_000002"));
    }
}

// Caption → [1, 24, 192] from its bytes, counting its calls.
struct CountingEncoder {
    // Shared, not a plain vector: the function returned by fn() is copied into the trainer, and
    // the copies have to write to the list that the test reads.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    simple_lora_trainer::TextEncoder fn() const {
        return [calls = calls](const std::string& caption) -> base::Result<mx::array> {
            calls->push_back(caption);
            std::uint64_t seed = 1469598103934665603ull;
            // Mixes each byte into the seed, so the same caption gives the same tensor on every
            // call. Reading it as unsigned char keeps bytes above 127 from being sign-extended
            // into the upper bits.
            for (unsigned char ch : caption) seed = (seed ^ ch) * 1099511628211ull;
            return seeded({1, 24, 192}, seed);
        };
    }
};

TEST(LoRATrainingRun, DopSharesOnePreservationEmbeddingAndWithoutAnEncoderRefusesToCompile) {
    fixtures::TempDir out;
    auto settings = runSettings(out.path());
    settings.maxSteps = 2;
    settings.dopEnabled = true;
    settings.triggerWord = "sks";
    settings.dopPreservationClass = "dog";
    settings.dopMultiplier = 0.5f;
    settings.compileTraining = true;
    // Replacing "sks" by "dog" turns the first caption into the second, and the second has no
    // trigger word and stays as it is. Two captions therefore share one preservation text.
    const RunData data;  // "a photo of sks cat" and "a photo of dog cat"
    const CountingEncoder encoder;
    SimpleLoRATrainer trainer(settings, zedu2_config::Zedu2Model::klein4B);
    const auto run = runTrainer(trainer, data, 0, std::nullopt, encoder.fn());
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_TRUE(printedLine(run, "  DOP: ENABLED (trigger='sks', class='dog', multiplier=0.5)"));
    EXPECT_TRUE(printedLine(run, "  Encoding 2 preservation captions..."));
    EXPECT_TRUE(printedLine(run, "  Encoded 2 preservation embeddings (1 unique)"));
    // Encoded once for both samples: the second one reuses the stored embedding, which is the "1
    // unique" in the line above.
    EXPECT_EQ(*encoder.calls, std::vector<std::string>{"a photo of dog cat"});
    // The map is keyed by the sample's short name, not by its caption.
    EXPECT_EQ(trainer.captionToPreservationCaption().at("cat"), "a photo of dog cat");
    EXPECT_TRUE(printedStarting(run, "Step 1/2 | Loss: ")[0].find(" | DOP: ") != std::string::npos);
    EXPECT_TRUE(printedLine(
        run, "  Compiled training step: DISABLED (incompatible with gradient checkpointing, DOP, I2I, or accumulation)"));

    fixtures::TempDir bare;
    auto s2 = settings;
    s2.outputDir = bare.path();
    SimpleLoRATrainer without(s2, zedu2_config::Zedu2Model::klein4B);
    // No encoder is passed. The run goes on with a warning instead of failing.
    const auto second = runTrainer(without, data);
    ASSERT_TRUE(second.result.has_value()) << second.result.error().text();
    const auto& p = second.printed;
    const auto warning = std::find(p.begin(), p.end(), "  Warning: textEncoder not provided, DOP disabled");
    ASSERT_NE(warning, p.end());
    // Checked before the next line is read, since the warning could be the last thing printed.
    ASSERT_NE(warning + 1, p.end());
    EXPECT_EQ(*(warning + 1), "  DOP ready ✓");
    // Compilation stays off although no preservation embedding exists: the setting decides, not
    // whether an encoder was given.
    EXPECT_TRUE(printedLine(
        second, "  Compiled training step: DISABLED (incompatible with gradient checkpointing, DOP, I2I, or accumulation)"));

    // A caption that fails to encode gets a warning and no embedding.
    fixtures::TempDir failing;
    s2.outputDir = failing.path();
    SimpleLoRATrainer refused(s2, zedu2_config::Zedu2Model::klein4B);
    // The code and the detail given here are joined by a colon in the warning, which is the text
    // looked for below.
    const auto third = runTrainer(refused, data, 0, std::nullopt, [](const std::string&) -> base::Result<mx::array> {
        return base::fail("encoderFailed", "no encoder here");
    });
    ASSERT_TRUE(third.result.has_value()) << third.result.error().text();
    // Two warnings for one and the same text: a failure is not remembered, so the second sample
    // tries again. Neither failure ends the run.
    EXPECT_EQ(printedStarting(third, "  Warning: Failed to encode preservation caption: encoderFailed: no encoder here")
                  .size(),
              2u);
    EXPECT_TRUE(printedLine(third, "  Encoded 0 preservation embeddings (0 unique)"));
    EXPECT_TRUE(refused.preservationEmbeddings().empty());
}

TEST(LoRATrainingRun, MissingInputsFailFirstAndACaptionWithNoKeyIsSkipped) {
    fixtures::TempDir out;
    RunData empty;
    empty.latents.clear();
    // Points at a folder that does not exist yet, so that its absence later shows that the inputs
    // are checked before anything is created. The same trainer takes both failing calls, so a
    // refused run must leave it usable.
    SimpleLoRATrainer trainer(runSettings(out / "run"), zedu2_config::Zedu2Model::klein4B);
    auto run = runTrainer(trainer, empty);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().text(), "noLatents: No cached latents provided");
    empty = RunData{};
    empty.embeddings.clear();
    run = runTrainer(trainer, empty);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().text(), "noEmbeddings: No cached embeddings provided");
    EXPECT_FALSE(fs::exists(out / "run"));  // nothing happened
    EXPECT_FALSE(trainer.running());

    // bird.png has no caption among two: skipped; with one caption it trains on it.
    RunData stray;
    stray.latents = {{"bird.png", seeded({32, 16, 16}, 3), 128, 128, std::nullopt}};
    auto settings = runSettings(out.path());
    settings.maxSteps = 2;
    // Logs each step, so that a missing "Step " line means that the step was not trained, not that
    // it fell between two reports.
    settings.logEveryNSteps = 1;
    SimpleLoRATrainer skipping(settings, zedu2_config::Zedu2Model::klein4B);
    run = runTrainer(skipping, stray);
    ASSERT_TRUE(run.result.has_value());
    // One warning for each of the 2 steps. A skipped sample still uses up its step, so the run
    // ends even when nothing can be trained.
    EXPECT_EQ(printedStarting(run, "Warning: No embedding for caption 'bird', skipping").size(), 2u);
    EXPECT_TRUE(printedStarting(run, "Step ").empty());
    // Leaves a single embedding, which then serves any sample whose name has no match. Both steps
    // are trained this time.
    stray.embeddings.erase("cat");
    SimpleLoRATrainer single(settings, zedu2_config::Zedu2Model::klein4B);
    run = runTrainer(single, stray);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(printedStarting(run, "Step ").size(), 2u);
}

}  // namespace lora_training_run_test
