// The training controller: in-process requests and marker files, the
// consumed checkpoint request, waiting out a pause on another thread,
// weakly held observers, the end of a run and the marker-file operations
// of another process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/training_controller.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "flux2/zedu2_debug.h"
#include "training_observer_recorder.h"

namespace training_controller_test {

namespace fs = std::filesystem;
using pictrel_test::ObserverRecorder;
using training_controller::TrainingController;
using training_controller::TrainingStatus;

// The argument 1 is the descriptor of standard output. Messages are compared as whole strings in
// the tests, so anything else printed during the work would make them fail.
std::string printed(const std::function<void()>& work) {
    fixtures::OutputCapture out(1);
    work();
    return out.finish();
}

struct Rig {
    // The controller keeps no owning reference to its observers, so the rig itself has to hold the
    // shared pointer for as long as events are expected.
    Rig() : controller(dir.path()), observer(std::make_shared<ObserverRecorder>()) {
        controller.addObserver(observer);
        // The state puts the run at step 3 of 12, which is where the 3 in "paused:3" and
        // "resumed:3" comes from. Setting it neither notifies the observer nor changes the idle
        // status.
        controller.updateState({3, 12, 0, 1, 42, "h", "klein-4b", 4, 8.0f});
    }
    bool has(const char* marker) const { return fs::exists(dir / marker); }
    // The order of these members matters: the folder is declared first because the controller is
    // constructed from its path, and being destroyed in reverse order, the folder outlives the
    // controller.
    fixtures::TempDir dir;
    TrainingController controller;
    std::shared_ptr<ObserverRecorder> observer;
};

TEST(TrainingController, RequestsSetTheirFlagAndMarkerAndTellWhatTheySay) {
    struct Case {
        const char* name;
        std::function<void(TrainingController&)> request;
        const char* marker;  // the file it leaves, or none
        bool pause, stop, force;
        std::vector<std::string> heard;
    };
    // A pause or stop request leaves both a flag and a file. A forced stop sets the ordinary stop
    // flag too but writes no file, and a checkpoint request stays in memory. Only the pause is
    // announced to observers.
    const std::vector<Case> cases{
        {"pause", [](auto& c) { c.requestPause(); }, ".pause", true, false, false, {"status:paused"}},
        {"stop", [](auto& c) { c.requestStop(); }, ".stop", false, true, false, {}},
        {"force stop", [](auto& c) { c.forceStop(); }, nullptr, false, true, true, {}},
        {"checkpoint", [](auto& c) { c.requestCheckpoint(); }, nullptr, false, false, false, {}},
        {"resume while running", [](auto& c) { c.resume(); }, nullptr, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags last as long as their controller, so each case gets its own rig and folder.
        Rig rig;
        c.request(rig.controller);
        // All three names are checked, so a request that also created a second marker would fail.
        // The null test comes first because a std::string must not be built from a null pointer.
        for (const char* marker : {".pause", ".stop", ".checkpoint"})
            EXPECT_EQ(rig.has(marker), c.marker != nullptr && std::string(c.marker) == marker) << marker;
        EXPECT_EQ(rig.controller.shouldPause(), c.pause);
        EXPECT_EQ(rig.controller.shouldStop(), c.stop);
        EXPECT_EQ(rig.controller.shouldForceStop(), c.force);
        EXPECT_EQ(rig.observer->events(), c.heard);
        EXPECT_EQ(rig.controller.status(), TrainingStatus::idle);  // no request sets the status
    }
    // Marker files made by another process count the same.
    Rig files;
    // These static functions know nothing of the controller object; the folder is the only link
    // between them. The controller therefore has to look at the files when asked and cannot rely
    // on its flags alone.
    TrainingController::pauseTraining(files.dir.path());
    TrainingController::stopTraining(files.dir.path());
    EXPECT_TRUE(files.controller.shouldPause());
    EXPECT_TRUE(files.controller.shouldStop());
    // There is no marker for a forced stop, so another process can ask for the ordinary one but
    // not for this.
    EXPECT_FALSE(files.controller.shouldForceStop());
}

TEST(TrainingController, ACheckpointRequestIsConsumedOnceFlagFirstThenFile) {
    Rig rig;
    rig.controller.requestCheckpoint();
    // The file's existence is the signal, and its content plays no part.
    fixtures::writeFile(rig.dir / ".checkpoint", "any content");
    std::vector<bool> answers;
    const std::string out = printed([&] {
        for (int i = 0; i < 3; ++i) answers.push_back(rig.controller.shouldCheckpoint());
    });
    // The first answer uses up the flag and leaves the file alone, the second finds the file and
    // removes it, and the third finds neither. Two requests that arrive by different routes thus
    // give two checkpoints.
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
    // Just one line appears for two positive answers: the one taken from the flag is silent.
    EXPECT_EQ(out, "📸 Checkpoint requested via .checkpoint file\n");
    EXPECT_FALSE(rig.has(".checkpoint"));
}

// Runs waitWhilePaused on a thread, does `release` once it is paused and
// returns (its answer, seconds from the release to the answer).
std::pair<bool, double> waitAndRelease(Rig& rig, const std::function<void()>& release) {
    // The async policy is needed because a deferred task would not start until get(), and the loop
    // below would wait forever for the status to change.
    auto waiting = std::async(std::launch::async, [&] { return rig.controller.waitWhilePaused(); });
    // The pause must be requested before this helper is called. On a controller that is not
    // paused, waitWhilePaused returns at once without setting this status, and the loop would
    // never end.
    while (rig.controller.status() != TrainingStatus::paused)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The clock starts before the release, so any time spent inside the release itself counts
    // towards the result.
    const auto released = std::chrono::steady_clock::now();
    release();
    const bool answer = waiting.get();
    return {answer, std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count()};
}

TEST(TrainingController, APauseEndsWhenItsFileGoesAndAStopEndsItForGood) {
    // Debug output is switched off for the whole process, since the printed text is compared
    // exactly below.
    zedu2_debug::Zedu2Debug::setEnabled(false);
    // One poll is 0.5 s; the bound leaves room for a loaded machine.
    constexpr double kWithinAPoll = 1.5;
    {
        Rig rig;
        // This pause exists as a file alone, with no flag set in the controller, so deleting the
        // file is enough to end it.
        TrainingController::pauseTraining(rig.dir.path());
        std::pair<bool, double> answer;
        const std::string out =
            printed([&] { answer = waitAndRelease(rig, [&] { fs::remove(rig.dir / ".pause"); }); });
        EXPECT_TRUE(answer.first);
        EXPECT_LT(answer.second, kWithinAPoll);
        // The rig started out idle; leaving a pause sets the status to running whatever it was
        // before.
        EXPECT_EQ(rig.controller.status(), TrainingStatus::running);
        // A pause that came from a file is announced when the wait begins and ends, without the
        // "status:paused" event that requestPause sends.
        EXPECT_EQ(rig.observer->events(), (std::vector<std::string>{"paused:3", "resumed:3"}));
        EXPECT_EQ(out, "⏸️  Training paused at step 3\n   To resume: delete '" + (rig.dir / ".pause").string() +
                           "' or call resume()\n▶️  Training resumed\n");
    }
    {
        Rig rig;
        TrainingController::pauseTraining(rig.dir.path());
        std::pair<bool, double> answer;
        // The pause file is still there when the stop arrives, so the wait has to look for a stop
        // in its loop as well. The answer false tells the training loop not to take another step.
        printed([&] { answer = waitAndRelease(rig, [&] { TrainingController::stopTraining(rig.dir.path()); }); });
        EXPECT_FALSE(answer.first);
        EXPECT_LT(answer.second, kWithinAPoll);
        EXPECT_EQ(rig.controller.status(), TrainingStatus::paused);
        // A wait ended by a stop sends no "resumed" event and leaves the status at paused, so an
        // observer should not count on getting pairs.
        EXPECT_EQ(rig.observer->events(), std::vector<std::string>{"paused:3"});
    }
    {
        // An in-process pause outlives its file until resume().
        Rig rig;
        // This sets the flag as well as the file, so removing the file takes away just one of the
        // two reasons to stay paused.
        rig.controller.requestPause();
        std::pair<bool, double> answer;
        printed([&] {
            answer = waitAndRelease(rig, [&] {
                fs::remove(rig.dir / ".pause");
                // 700 ms is longer than one poll of 0.5 s, giving the waiting thread time to look
                // again with the file gone. No upper bound is checked for this case, as the
                // measured time includes this sleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                EXPECT_TRUE(rig.controller.shouldPause());
                EXPECT_EQ(rig.controller.status(), TrainingStatus::paused);
                rig.controller.resume();
            });
        });
        EXPECT_TRUE(answer.first);
        // "resumed:3" is heard twice because resume() announces it during a pause, and the waiting
        // thread does so again as it leaves the wait. An observer has to tolerate the repetition.
        EXPECT_EQ(rig.observer->events(),
                  (std::vector<std::string>{"status:paused", "paused:3", "resumed:3", "resumed:3"}));
    }
    Rig idle;
    // With nothing paused the call returns true at once, prints nothing and tells nobody, so it
    // can be made at every step.
    EXPECT_TRUE(printed([&] { EXPECT_TRUE(idle.controller.waitWhilePaused()); }).empty());
    EXPECT_TRUE(idle.observer->events().empty());
}

TEST(TrainingController, ObserversAreHeldWeaklyInOrderAndRemovedByIdentity) {
    Rig rig;
    auto second = std::make_shared<ObserverRecorder>();
    auto released = std::make_shared<ObserverRecorder>();
    std::weak_ptr<ObserverRecorder> gone = released;
    rig.controller.addObserver(second);
    rig.controller.addObserver(second);  // twice: called twice
    rig.controller.addObserver(released);
    // This drops the last owner while the observer is still registered. The notification below
    // then has to pass over the dead entry without calling it.
    released.reset();
    EXPECT_TRUE(gone.expired());
    rig.controller.notifyStepCompleted(4, 12, 0.5f);
    EXPECT_EQ(rig.observer->events(), std::vector<std::string>{"step:4/12"});
    EXPECT_EQ(second->events(), (std::vector<std::string>{"step:4/12", "step:4/12"}));

    // One removal takes out both registrations of this observer, as its event count stays at 2
    // after the next notification.
    rig.controller.removeObserver(second.get());
    ObserverRecorder stranger;
    // Removing an observer that was never added has no effect on the others.
    rig.controller.removeObserver(&stranger);
    rig.controller.notifyCheckpointSaved(4, rig.dir / "checkpoint_000004");
    EXPECT_EQ(second->events().size(), 2u);
    EXPECT_EQ(rig.observer->events().back(), "checkpoint:4:checkpoint_000004");
}

TEST(TrainingController, FinishingSetsTheStatusAndClearsPauseAndStopButNotCheckpoint) {
    for (const bool success : {true, false}) {
        Rig rig;
        rig.controller.requestPause();
        rig.controller.requestStop();
        // The checkpoint marker is written directly because requestCheckpoint would set a flag and
        // leave no file.
        fixtures::writeFile(rig.dir / ".checkpoint", "");
        rig.controller.notifyFinished(success, "done");
        EXPECT_EQ(rig.controller.status(), success ? TrainingStatus::completed : TrainingStatus::failed);
        EXPECT_FALSE(rig.has(".pause"));
        EXPECT_FALSE(rig.has(".stop"));
        EXPECT_TRUE(rig.has(".checkpoint"));
        const std::string status = success ? "status:completed" : "status:failed";
        // The status event comes before the final one, so an observer that reacts to "finished"
        // has already heard of the new status.
        EXPECT_EQ(rig.observer->events(), (std::vector<std::string>{"status:paused", status,
                                                                     success ? "finished:ok:done" : "finished:failed:done"}));
        // Finishing deletes the files but does not reset the requests in memory, so this
        // controller still reports a pause although .pause is gone.
        EXPECT_TRUE(rig.controller.shouldPause());  // the flags stay
    }
}

TEST(TrainingController, MarkerFileOperationsOfAnotherProcess) {
    fixtures::TempDir dir;
    const fs::path d = dir.path();
    struct Case {
        std::vector<const char*> present;
        std::string cleanup;
    };
    // The cases share one folder and run in order, each relying on the cleanup before it. The
    // message names the files that were really removed, pause before stop, and nothing is printed
    // when there were none. The .checkpoint file of the last case is left in place and is checked
    // after the loop.
    for (const auto& c : std::vector<Case>{{{}, ""},
                                           {{".stop"}, "🧹 Cleaned up control files from previous run: .stop\n"},
                                           {{".pause", ".stop", ".checkpoint"},
                                            "🧹 Cleaned up control files from previous run: .pause, .stop\n"}}) {
        for (const char* name : c.present) fixtures::writeFile(d / name, "");
        EXPECT_EQ(printed([&] { TrainingController::cleanupControlFiles(d); }), c.cleanup);
        EXPECT_FALSE(fs::exists(d / ".pause") || fs::exists(d / ".stop"));
    }
    EXPECT_TRUE(fs::exists(d / ".checkpoint"));

    // Resuming without a pause is a success with a notice, so a script may call it without asking
    // isPaused first.
    EXPECT_EQ(printed([&] { EXPECT_TRUE(TrainingController::resumeTraining(d)); }),
              "Training is not paused (no .pause file found).\n");
    EXPECT_EQ(printed([&] { TrainingController::pauseTraining(d); }),
              "Created pause signal: " + (d / ".pause").string() +
                  "\nTraining will pause after the current step completes.\n");
    EXPECT_TRUE(TrainingController::isPaused(d));
    EXPECT_EQ(printed([&] { EXPECT_TRUE(TrainingController::resumeTraining(d)); }),
              "Removed pause signal. Training will resume.\n");
    EXPECT_FALSE(TrainingController::isPaused(d));
    EXPECT_EQ(printed([&] { TrainingController::stopTraining(d); }),
              "Created stop signal: " + (d / ".stop").string() +
                  "\nTraining will stop after the current step and save a checkpoint.\n");
    // A marker that cannot be made is an error, with nothing printed.
    fixtures::writeFile(d / "plain", "a file, not a folder");
    // The first path has no folder and the second is a plain file, so a marker can be made in
    // neither. The calls must report that and must not claim in print that a signal was created.
    for (const fs::path& where : {d / "missing", d / "plain"}) {
        EXPECT_EQ(printed([&] {
                      auto paused = TrainingController::pauseTraining(where);
                      // The ASSERTs leave only the lambda, so the captured text is still compared
                      // after a failure.
                      ASSERT_FALSE(paused);
                      EXPECT_EQ(paused.error().name, "fileSystemError");
                      auto stopped = TrainingController::stopTraining(where);
                      ASSERT_FALSE(stopped);
                      EXPECT_NE(stopped.error().detail.find(".stop"), std::string::npos);
                  }),
                  "");
    }
    // The failed calls did not create the folder on the way.
    EXPECT_FALSE(fs::exists(d / "missing"));
}

TEST(TrainingController, StatusRawValuesAreExact) {
    for (const auto s : {TrainingStatus::idle, TrainingStatus::running, TrainingStatus::paused,
                         TrainingStatus::checkpointing, TrainingStatus::completed, TrainingStatus::failed,
                         TrainingStatus::cancelled})
        EXPECT_EQ(TrainingStatus::fromRawValue(TrainingStatus(s).rawValue()), s);
    EXPECT_EQ(TrainingStatus::fromRawValue("Paused"), std::nullopt);
    EXPECT_EQ(TrainingStatus(TrainingStatus::checkpointing).rawValue(), "checkpointing");
}

}  // namespace training_controller_test
