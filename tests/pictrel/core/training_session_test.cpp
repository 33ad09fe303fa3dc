// The training session: the resume decisions and their refusals before
// anything changes, the compatibility check's order, a refused second
// start while a run is paused, and a whole run's report to observers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/training_session.h"
#include "lora_run_rig.h"
#include "training_observer_recorder.h"

namespace training_session_test {

namespace fs = std::filesystem;
using namespace pictrel_test;
using training_controller::TrainingStatus;
using training_session::ResumeMode;
using training_session::TrainingSession;
using zedu2_config::Zedu2Model;

// Puts a state file into the checkpoint folder named after folderStep, while the file itself
// records `recorded` finished steps, so the two numbers can be made to disagree. An existing
// folder keeps its other files and only its training_state.json is replaced. The ASSERT leaves
// just this helper when it fails; the calling test goes on.
void writeState(const fs::path& out, std::int64_t folderStep, std::int64_t recorded, const std::string& model,
                std::int64_t rank, float alpha) {
    fs::create_directories(out / SimpleLoRATrainer::checkpointFolderName(folderStep));
    const training_state::TrainingState state(recorded, 12, 0, 1, 11, "h", model, rank, alpha);
    ASSERT_TRUE(state.save(out / SimpleLoRATrainer::checkpointFolderName(folderStep) / "training_state.json"));
}

// One session with its output folder, inputs and observer. Members are built in declaration order,
// so `out` must stay above `session`, which takes its path, and the folder is removed only after
// the session is gone.
struct Rig {
    Rig() : session(out.path()), observer(std::make_shared<ObserverRecorder>()) { session.addObserver(observer); }
    // Runs the session to its end on the calling thread and returns the result, the printed lines
    // and the model. The model is loaded before the capture begins, so anything printed while
    // loading stays out of `printed`. The defaults match the klein-4b, rank 4, alpha 8 checkpoints
    // that the tests write.
    RunOutcome start(ResumeMode mode, Zedu2Model model = Zedu2Model::klein4B, std::int64_t rank = 4,
                     float alpha = 8.0f, std::int64_t maxSteps = 2) {
        auto settings = runSettings(out.path());
        settings.rank = rank;
        settings.alpha = alpha;
        settings.maxSteps = maxSteps;
        zedu2_debug::Zedu2Debug::setEnabled(false);
        RunOutcome outcome{{}, {}, loadAs(sharedFolder())};
        fixtures::OutputCapture captured(1);
        outcome.result = session.start(settings, model, mode, *outcome.model, data.latents, data.embeddings, {});
        outcome.printed = lines(captured.finish());
        return outcome;
    }
    fixtures::TempDir out;
    RunData data;
    TrainingSession session;
    std::shared_ptr<ObserverRecorder> observer;
};

TEST(TrainingSession, RefusedResumesChangeNothing) {
    struct Case {
        const char* name;
        ResumeMode mode;
        Zedu2Model model;
        std::int64_t rank;
        float alpha;
        std::string description;
    };
    // Every case meets the same checkpoint: step 300, klein-4b, rank 4, alpha 8. The rank case
    // differs in alpha as well (8 and 16.0 against 4 and 8.0), so its message shows that rank is
    // compared first.
    const std::vector<Case> cases{
        {"fresh over a checkpoint", {ResumeMode::fresh}, Zedu2Model::klein4B, 4, 8.0f,
         "Invalid training state: Checkpoint exists at step 300. Use .autoResume or .forceFresh"},
        {"a step without its folder", ResumeMode::from(7), Zedu2Model::klein4B, 4, 8.0f,
         "No checkpoint found to resume from"},
        {"another model", {ResumeMode::autoResume}, Zedu2Model::klein9B, 4, 8.0f,
         "Checkpoint is incompatible: Model type mismatch: checkpoint=klein-4b, config=klein-9b"},
        {"rank before alpha", ResumeMode::from(300), Zedu2Model::klein4B, 8, 16.0f,
         "Checkpoint is incompatible: LoRA rank mismatch: checkpoint=4, config=8"},
        {"alpha", ResumeMode::from(300), Zedu2Model::klein4B, 4, 16.0f,
         "Checkpoint is incompatible: LoRA alpha mismatch: checkpoint=8.0, config=16.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps the folder, status and events of one refusal out of the
        // next.
        Rig rig;
        writeState(rig.out.path(), 300, 300, "klein-4b", 4, 8.0f);
        const auto run = rig.start(c.mode, c.model, c.rank, c.alpha);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error().detail, c.description);
        EXPECT_EQ(rig.session.status(), TrainingStatus::idle);
        // Not even "status:running" may be reported, so the refusal has to come before the session
        // changes its status.
        EXPECT_TRUE(rig.observer->events().empty());
        EXPECT_FALSE(rig.session.state().has_value());
    }
}

TEST(TrainingSession, AWholeRunIsReportedAndResumesFromTheRecordedSteps) {
    Rig rig;
    auto run = rig.start({ResumeMode::autoResume});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_TRUE(printedLine(run, "No checkpoint found, starting fresh"));
    EXPECT_EQ(rig.session.status(), TrainingStatus::completed);
    const auto events = rig.observer->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "status:running");
    EXPECT_EQ(rig.observer->only("finished:"), std::vector<std::string>{"finished:ok:Training completed successfully"});
    EXPECT_TRUE(fs::is_regular_file(rig.out / "lora_final.safetensors"));

    // A stop checkpoint named 5 that holds 4 finished steps resumes at step 5.
    fs::remove_all(rig.out / "checkpoint_000002");
    ASSERT_TRUE(rig.start({ResumeMode::forceFresh}, Zedu2Model::klein4B, 4, 8.0f, 4).result.has_value());
    // The rename keeps the files that the four-step run really saved, so the resumed run has a
    // complete checkpoint to load; only the number in the folder's name changes.
    fs::rename(rig.out / "checkpoint_000004", rig.out / "checkpoint_000005");
    writeState(rig.out.path(), 5, 4, "klein-4b", 4, 8.0f);
    // The new limit of 6 replaces the total of 12 that writeState recorded, as the "Step 5/6" line
    // below shows.
    run = rig.start({ResumeMode::autoResume}, Zedu2Model::klein4B, 4, 8.0f, 6);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    // The first message takes its number from the folder's name (5), the second from the state
    // file (4). The recorded count decides where training goes on: 4 finished steps make 5 the
    // next one.
    EXPECT_TRUE(printedLine(run, "Resuming from checkpoint at step 5"));
    EXPECT_TRUE(printedLine(run, "RESUMING from step 4"));
    ASSERT_FALSE(printedStarting(run, "Step ").empty());
    EXPECT_TRUE(printedStarting(run, "Step ")[0].starts_with("Step 5/6 | Loss: "));
}

TEST(TrainingSession, ASecondStartWhileARunIsPausedIsRefused) {
    Rig rig;
    // Pausing before the start avoids a race: a run of two steps could be over before a later
    // pause() reached it.
    rig.session.pause();  // the run pauses at its first step
    auto running = std::async(std::launch::async, [&] { return rig.start({ResumeMode::forceFresh}); });
    while (rig.session.status() != TrainingStatus::paused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The second start gets its own data and model, so it shares only the session and the output
    // folder with the run on the other thread.
    RunData data;
    auto model = loadAs(sharedFolder());
    // With forceFresh an existing checkpoint is no ground for refusal, which leaves the paused run
    // as the reason.
    const auto refused = rig.session.start(runSettings(rig.out.path()), Zedu2Model::klein4B, {ResumeMode::forceFresh},
                                           *model, data.latents, data.embeddings, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "Training session is already running");
    // Must come before get(): the run waits for the resume, and get() waits for the run.
    rig.session.resume();
    const auto run = running.get();
    ASSERT_TRUE(run.result.has_value()) << run.result.error().text();
    EXPECT_EQ(rig.session.status(), TrainingStatus::completed);
    EXPECT_EQ(rig.observer->only("resumed:").size(), 2u);  // from resume() and from the wait
}

}  // namespace training_session_test
